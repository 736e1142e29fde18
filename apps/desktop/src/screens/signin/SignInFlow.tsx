import { useEffect, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { LoaderCircle, TriangleAlert } from "lucide-react";
import { useTranslations } from "use-intl";
import { commands, subscribeWhileMounted } from "../../bridge/commands";
import { afterSuccess } from "../../query/triggers";
import { buttonClass, DialogContent } from "../../ui/Dialog";

export type SignInStatus = "idle" | "waiting" | "failed";

export interface SignInFlow {
  status: SignInStatus;
  submittingCode: boolean;
  start(): void;
  submitCode(code: string): Promise<void>;
  reset(): void;
}

export function useSignInFlow(onComplete: () => void): SignInFlow {
  const [status, setStatus] = useState<SignInStatus>("idle");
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
    submittingCode,
    start() {
      setStatus("waiting");
      commands.startBrowserLogin().catch(() => setStatus("failed"));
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
          {t("waiting")}{" "}
          <button type="button" onClick={() => flow.start()} className="underline">
            {t("reopen")}
          </button>
        </p>
        <LoginCodeForm flow={flow} />
      </DialogContent>
    </Dialog.Root>
  );
}
