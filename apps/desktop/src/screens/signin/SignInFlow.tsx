import { useEffect, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { Copy, LoaderCircle, TriangleAlert } from "lucide-react";
import { toast } from "sonner";
import { useTranslations } from "use-intl";
import { commands, subscribeWhileMounted } from "../../bridge/commands";
import type { BrowserLogin } from "../../bridge/types";
import { afterSuccess } from "../../query/triggers";
import { buttonClass, DialogContent } from "../../ui/Dialog";

export type SignInStatus = "idle" | "waiting" | "failed";

export interface SignInFlow {
  status: SignInStatus;
  // The address of the sign-in under way, to open by hand; whether the
  // program opened it in the browser.
  login: BrowserLogin | null;
  submittingCode: boolean;
  start(): void;
  submitCode(code: string): Promise<void>;
  reset(): void;
}

export function useSignInFlow(onComplete: () => void): SignInFlow {
  const [status, setStatus] = useState<SignInStatus>("idle");
  const [login, setLogin] = useState<BrowserLogin | null>(null);
  const [submittingCode, setSubmitting] = useState(false);
  const inFlight = useRef(false);
  const complete = useRef(onComplete);
  complete.current = onComplete;

  useEffect(() => {
    const endComplete = subscribeWhileMounted("login_complete", () => {
      void afterSuccess.loginComplete().then(() => complete.current());
    });
    const endFailed = subscribeWhileMounted("login_failed", () => setStatus("failed"));
    return () => {
      endComplete();
      endFailed();
    };
  }, []);

  return {
    status,
    login,
    submittingCode,
    start() {
      setStatus("waiting");
      commands.startBrowserLogin().then(
        (answer) => {
          setLogin(answer);
          if (answer && !answer.opened) setStatus("failed");
        },
        () => setStatus("failed"),
      );
    },
    // One code at a time, until the account is refreshed: a second submit
    // before then would send the used code again.
    async submitCode(code: string) {
      if (inFlight.current) return;
      inFlight.current = true;
      setSubmitting(true);
      const done = () => {
        inFlight.current = false;
        setSubmitting(false);
      };
      try {
        await commands.submitLoginCode(code);
      } catch {
        setStatus("failed");
        done();
        return;
      }
      try {
        await afterSuccess.submitLoginCode();
      } finally {
        done();
      }
      complete.current();
    },
    reset() {
      setStatus("idle");
      setLogin(null);
    },
  };
}

export function LoginCodeForm({ flow }: { flow: SignInFlow }) {
  const t = useTranslations("common.loginCodeForm");
  const [code, setCode] = useState("");
  const blank = code.trim() === "";
  return (
    <form
      className="flex flex-col gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        if (blank || flow.submittingCode) return;
        void flow.submitCode(code);
      }}
    >
      <p className="text-sm text-muted-foreground">{t("label")}</p>
      <div className="flex gap-2">
        <input
          name="code"
          aria-label="code"
          autoComplete="off"
          spellCheck={false}
          value={code}
          onChange={(e) => setCode(e.target.value)}
          className="h-8 min-w-0 flex-1 rounded-md border border-input bg-transparent px-2 text-sm"
        />
        <button type="submit" disabled={flow.submittingCode} aria-disabled={flow.submittingCode || blank}
          className={buttonClass.primary}>
          {flow.submittingCode && <LoaderCircle data-testid="code-spinner" className="size-4 animate-spin" />}
          {t("submit")}
        </button>
      </div>
    </form>
  );
}

// The sign-in's address, selectable and with a button that copies it, for a
// desktop whose browser did not open (or opened elsewhere).
export function SignInAddress({ flow }: { flow: SignInFlow }) {
  const t = useTranslations("common.signInAddress");
  if (!flow.login) return null;
  const { address, opened } = flow.login;
  return (
    <div data-testid="sign-in-address" className="flex flex-col gap-1">
      <p className="text-sm text-muted-foreground">{opened ? t("addressLabel") : t("notOpened")}</p>
      <div className="flex gap-2">
        <input
          readOnly
          value={address}
          aria-label={t("addressLabel")}
          spellCheck={false}
          onFocus={(e) => e.currentTarget.select()}
          // WebKitGTK's own handling of the press that focuses the field puts
          // the caret where it was pressed, after the focus selected the
          // address (and a click's select() does not survive it either):
          // that press is the page's, so that Ctrl+C copies the whole address.
          onMouseDown={(e) => {
            if (e.button !== 0 || document.activeElement === e.currentTarget) return;
            e.preventDefault();
            e.currentTarget.focus();
            e.currentTarget.select();
          }}
          className="h-8 min-w-0 flex-1 rounded-md border border-input bg-muted px-2 font-mono text-xs select-all"
        />
        <button
          type="button"
          aria-label={t("copy")}
          className={buttonClass.outline}
          onClick={() => {
            // A refused copy says nothing: the address stays there to select.
            void Promise.resolve()
              .then(() => navigator.clipboard.writeText(address))
              .then(() => toast.success(t("copied")), () => undefined);
          }}
        >
          <Copy className="size-4" />
        </button>
      </div>
    </div>
  );
}

export function FailedAlert({ text }: { text: string }) {
  return (
    <div role="alert" className="flex items-center gap-2 rounded-md border border-destructive/50 px-3 py-2 text-sm text-destructive">
      <TriangleAlert className="size-4 shrink-0" />
      {text}
    </div>
  );
}

// Opening it starts the browser sign-in at once; closing it resets the flow,
// though the program's pending sign-in goes on.
export function SignInDialog({ trigger }: { trigger: React.ReactNode }) {
  const t = useTranslations("settings.signInDialog");
  const [open, setOpen] = useState(false);
  const flow = useSignInFlow(() => setOpen(false));
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) flow.start();
        else flow.reset();
      }}
    >
      <Dialog.Trigger asChild>{trigger}</Dialog.Trigger>
      <DialogContent title={t("title")}>
        {flow.status === "failed" && <FailedAlert text={t("failed")} />}
        <p className="text-sm">
          {/* Not where the browser did not open, or the sign-in failed. */}
          {flow.status === "waiting" && <>{t("waiting")}{" "}</>}
          <button type="button" onClick={() => flow.start()} className="underline">
            {t("reopen")}
          </button>
        </p>
        <SignInAddress flow={flow} />
        <LoginCodeForm flow={flow} />
      </DialogContent>
    </Dialog.Root>
  );
}
