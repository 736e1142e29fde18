import { useState } from "react";
import { useNavigate } from "@tanstack/react-router";
import { Dialog, RadioGroup } from "radix-ui";
import { LoaderCircle } from "lucide-react";
import { toast } from "sonner";
import { useTranslations } from "use-intl";
import { commands } from "../../bridge/commands";
import type { KavrenAccount } from "../../bridge/types";
import { buttonClass, DialogContent } from "../../ui/Dialog";
import { Drafts } from "../../ui/drafts";

export const issueKinds = [
  ["definition", "wrongDefinition"],
  ["pronunciation", "wrongPronunciation"],
  ["pos", "wrongPartOfSpeech"],
  ["example", "wrongExampleSentence"],
  ["spelling", "wrongSpelling"],
  ["audio", "audioIssues"],
  ["understanding", "difficultyUnderstanding"],
  ["other", "other"],
] as const;

const NOTES_MAX = 500;

interface Report {
  issue: string;
  notes: string;
}

const isReport = (v: unknown): v is Report =>
  typeof v === "object" && v !== null && typeof (v as Report).issue === "string" && typeof (v as Report).notes === "string";

// A report begun and neither sent nor cancelled with the close button, by
// entry: Escape or a click beside the dialog only hides it, and a report
// whose sending failed stays until it is sent.
export const reportDrafts = new Drafts<Report>("reports", isReport);

export function FeedbackDialog({ account, entryId }: { account: KavrenAccount | null | undefined; entryId: string }) {
  const t = useTranslations("dictionary.feedbackDialog");
  const tDrafts = useTranslations("common.drafts");
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  // Kept with the link, so it outlives the dialog.
  const [sending, setSending] = useState(false);

  const link = "text-xs text-muted-foreground hover:text-foreground hover:underline";
  if (!account) {
    return (
      <button
        type="button"
        className={link}
        onClick={() => {
          toast.info(t("pleaseSignIn"), { description: t("mustBeLoggedIn") });
          void navigate({ to: "/account" });
        }}
      >
        {t("report")}
      </button>
    );
  }

  const send = (issue: string, notes: string) => {
    setSending(true);
    void commands
      .createFeedbackReport({ entry_id: entryId, issue, notes })
      .then(
        () => {
          const kept = reportDrafts.get(entryId);
          if (kept && kept.issue === issue && kept.notes === notes) reportDrafts.drop(entryId);
        },
        () => {
          toast.error(tDrafts("reportNotSent"));
        },
      )
      .finally(() => setSending(false));
  };

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger className={link}>{t("report")}</Dialog.Trigger>
      {open && (
        <FeedbackForm
          entryId={entryId}
          sending={sending}
          onSubmit={(issue, notes) => {
            setOpen(false);
            send(issue, notes);
          }}
        />
      )}
    </Dialog.Root>
  );
}

// Mounted per opening: it starts from the entry's draft, else empty.
function FeedbackForm({ entryId, sending, onSubmit }: {
  entryId: string; sending: boolean; onSubmit: (issue: string, notes: string) => void;
}) {
  const t = useTranslations("dictionary.feedbackDialog");
  const [report, setReport] = useState<Report>(() => reportDrafts.get(entryId) ?? { issue: "", notes: "" });
  const { issue, notes } = report;
  const change = (next: Partial<Report>) => {
    const r = { ...report, ...next };
    if (r.issue === "" && r.notes === "") reportDrafts.drop(entryId);
    else reportDrafts.set(entryId, r);
    setReport(r);
  };
  return (
    <DialogContent title={t("title")} onCloseButton={() => reportDrafts.drop(entryId)}>
      <form
        className="grid gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          // Only the eight kinds reach the command, which refuses any other.
          if (issue === "" || sending) return;
          // Kept until the report is sent: a failed sending loses nothing.
          reportDrafts.set(entryId, report);
          onSubmit(issue, notes);
        }}
      >
        <RadioGroup.Root name="issue" value={issue} onValueChange={(v) => change({ issue: v })} className="grid gap-2">
          {issueKinds.map(([value, key]) => (
            <label key={value} className="flex items-center gap-2 text-sm">
              <RadioGroup.Item
                value={value}
                className="grid size-4 place-items-center rounded-full border border-border-strong data-[state=checked]:border-primary"
              >
                <RadioGroup.Indicator className="size-2 rounded-full bg-primary" />
              </RadioGroup.Item>
              {t(key)}
            </label>
          ))}
        </RadioGroup.Root>
        <textarea
          name="notes"
          maxLength={NOTES_MAX}
          value={notes}
          onChange={(e) => change({ notes: e.target.value.slice(0, NOTES_MAX) })}
          placeholder={t("detailsPlaceholder")}
          className="min-h-20 w-full rounded-md border border-input bg-transparent px-2 py-1 text-sm placeholder:text-placeholder"
        />
        <div className="flex justify-end">
          <button type="submit" disabled={sending || issue === ""} className={buttonClass.primary}>
            {sending && <LoaderCircle data-testid="spinner" className="size-4 animate-spin" />}
            {t("submit")}
          </button>
        </div>
      </form>
    </DialogContent>
  );
}
