import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { FeedbackDialog } from "../src/screens/dictionary/FeedbackDialog";
import { refuse } from "../src/bridge/fake";
import { createQueryClient } from "../src/query/client";
import { queries } from "../src/query/queries";
import { afterSuccess } from "../src/query/triggers";
import { deferred, freshShell, settle } from "./helpers";
import { renderInRouter } from "./render";

describe("feedback dialog", () => {
  it("a guest's Report shows the sign-in toast, goes to /account and calls nothing", async () => {
    const fake = freshShell({});
    const { router } = renderInRouter(() => <FeedbackDialog account={null} entryId="e1" />);
    fireEvent.click(await screen.findByText("Report"));
    expect(await screen.findByText("Please sign in")).toBeTruthy();
    expect(screen.getByText("You must be logged in to submit feedback")).toBeTruthy();
    await waitFor(() => expect(router.state.location.pathname).toBe("/account"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.calls.filter((c) => c.cmd === "create_feedback_report")).toEqual([]);
  });

  it("sends the chosen kind and the notes; Submit waits for a kind and shows the spinner while sending", async () => {
    const fake = freshShell({});
    const held = deferred<null>();
    fake.answer("create_feedback_report", held.promise);
    renderInRouter(() => <FeedbackDialog account={{ email: "u1@example.org", username: "u1" }} entryId="e7" />);
    fireEvent.click(await screen.findByText("Report"));
    const submit = () => screen.getByRole("button", { name: "Submit" }) as HTMLButtonElement;
    expect(submit().disabled).toBe(true);
    const kinds = screen.getAllByRole("radio").map((r) => r.parentElement!.textContent);
    expect(kinds).toEqual(["Wrong Definition", "Wrong Pronunciation/Reading", "Wrong Part of Speech",
      "Wrong Example Sentence", "Wrong Spelling", "Audio Issues", "Difficulty in Understanding", "Other"]);
    fireEvent.click(screen.getByRole("radio", { name: "Audio Issues" }));
    expect((screen.getByPlaceholderText("Provide additional details") as HTMLTextAreaElement).maxLength).toBe(500);
    fireEvent.click(submit());
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(fake.callsOf("create_feedback_report")).toEqual([{ feedbackReport: { entry_id: "e7", issue: "audio", notes: "" } }]);

    // reopened while the call runs: the report being sent, Submit disabled with a spinner
    fireEvent.click(screen.getByText("Report"));
    expect(screen.getByTestId("spinner")).toBeTruthy();
    expect(screen.getByRole("radio", { name: "Audio Issues" }).getAttribute("aria-checked")).toBe("true");
    await act(async () => held.resolve(null));
    await act(() => settle());
    expect(screen.queryByTestId("spinner")).toBeNull();
    // sent: the next opening is empty
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await act(() => settle());
    fireEvent.click(screen.getByText("Report"));
    expect(screen.getAllByRole("radio").some((r) => r.getAttribute("aria-checked") === "true")).toBe(false);
  });

  it("a report whose sending failed keeps its text and says so", async () => {
    const fake = freshShell({ create_feedback_report: refuse("network down") });
    renderInRouter(() => <FeedbackDialog account={{ email: "u1@example.org", username: "u1" }} entryId="e3" />);
    fireEvent.click(await screen.findByText("Report"));
    fireEvent.click(screen.getByRole("radio", { name: "Wrong Spelling" }));
    fireEvent.change(screen.getByPlaceholderText("Provide additional details"), { target: { value: "kanji typo" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    expect(await screen.findByText("Couldn't send the report. Your text is kept; try again.")).toBeTruthy();
    expect(fake.callsOf("create_feedback_report")).toHaveLength(1);
    fireEvent.click(screen.getByText("Report"));
    expect((screen.getByPlaceholderText("Provide additional details") as HTMLTextAreaElement).value).toBe("kanji typo");
    expect(screen.getByRole("radio", { name: "Wrong Spelling" }).getAttribute("aria-checked")).toBe("true");
  });

  it("a report begun is forgotten at sign-out and when another account signs in", async () => {
    const client = createQueryClient();
    const begin = async (entryId: string, text: string) => {
      const shown = renderInRouter(() => <FeedbackDialog account={{ email: "u1@example.org", username: "u1" }} entryId={entryId} />, client);
      fireEvent.click(await screen.findByText("Report"));
      fireEvent.change(screen.getByPlaceholderText("Provide additional details"), { target: { value: text } });
      fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
      await act(() => settle());
      shown.unmount();
    };
    const shownTo = async (id: string) => {
      const shown = renderInRouter(() => <FeedbackDialog account={{ email: `${id}@example.org`, username: id }} entryId="e1" />, client);
      fireEvent.click(await screen.findByText("Report"));
      const text = (screen.getByPlaceholderText("Provide additional details") as HTMLTextAreaElement).value;
      shown.unmount();
      return text;
    };
    // The account as the program answers it, so that the refetch after a
    // sign-out asks the fake rather than failing and retrying.
    const fake = freshShell({ logout: null });
    const signedIn = async (account: { email: string; username: string } | null) => {
      fake.answer("get_account", account);
      await act(() => client.fetchQuery({ ...queries.getAccount(), staleTime: 0 }));
    };

    await signedIn({ email: "u1@example.org", username: "u1" });
    await begin("e1", "from u1");
    // the same account seen again keeps it
    await signedIn({ email: "u1@example.org", username: "u1" });
    expect(await shownTo("u1")).toBe("from u1");
    await signedIn({ email: "u2@example.org", username: "u2" });
    expect(await shownTo("u2")).toBe("");

    await signedIn({ email: "u1@example.org", username: "u1" });
    await begin("e1", "from u1 again");
    await act(() => afterSuccess.logout(client));
    expect(await shownTo("u2")).toBe("");

    // signed out by the program (no logout from the page): the account is gone
    await signedIn({ email: "u1@example.org", username: "u1" });
    await begin("e1", "from u1 once more");
    await signedIn(null);
    expect(await shownTo("u1")).toBe("");
  });

  it("Escape keeps what was begun for the entry; the close button and Submit end it", async () => {
    const fake = freshShell({ create_feedback_report: null });
    renderInRouter(() => <><FeedbackDialog account={{ email: "u1@example.org", username: "u1" }} entryId="e1" /><FeedbackDialog account={{ email: "u1@example.org", username: "u1" }} entryId="e2" /></>);
    const details = () => screen.getByPlaceholderText("Provide additional details") as HTMLTextAreaElement;
    const checked = () => screen.getAllByRole("radio").filter((r) => r.getAttribute("aria-checked") === "true")
      .map((r) => r.parentElement!.textContent);
    const open = async (n: number) => {
      fireEvent.click((await screen.findAllByText("Report"))[n]!);
    };
    await open(0);
    fireEvent.click(screen.getByRole("radio", { name: "Other" }));
    fireEvent.change(details(), { target: { value: "typo in the" } });
    // an Escape that ends a composition leaves the dialog open
    fireEvent.keyDown(details(), { key: "Escape", isComposing: true });
    await act(() => settle());
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    await open(1);
    expect([details().value, checked()]).toEqual(["", []]);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await act(() => settle());
    await open(0);
    expect([details().value, checked()]).toEqual(["typo in the", ["Other"]]);

    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(() => settle());
    await open(0);
    expect([details().value, checked()]).toEqual(["", []]);
    fireEvent.click(screen.getByRole("radio", { name: "Wrong Spelling" }));
    fireEvent.change(details(), { target: { value: "typo" } });
    fireEvent.click(screen.getByRole("button", { name: "Submit" }));
    await act(() => settle());
    await open(0);
    expect([details().value, checked()]).toEqual(["", []]);
    expect(fake.callsOf("create_feedback_report")).toEqual([{ feedbackReport: { entry_id: "e1", issue: "spelling", notes: "typo" } }]);
  });
});
