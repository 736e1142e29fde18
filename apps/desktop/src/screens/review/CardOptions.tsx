import { useState } from "react";
import { AlertDialog, Dialog, Switch, Tooltip } from "radix-ui";
import { ChevronRight, Ellipsis, Info } from "lucide-react";
import { toast } from "sonner";
import { useTranslations } from "use-intl";
import type { CardViewModel } from "../../entry/viewModels";
import { preferences, usePreferences } from "../../prefs/store";
import { changeCardsStatus, removeCards } from "../../cards/operations";
import { useReview } from "./context";

const row = "flex w-full items-center justify-between gap-2 rounded-md px-3 py-2 text-left text-sm hover:bg-accent disabled:opacity-50";

export function CardOptions({ card }: { card: CardViewModel }) {
  const t = useTranslations();
  const { engine } = useReview();
  const mode = usePreferences((p) => p.answerMode);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  // On success the card leaves the session and the dialog closes; on failure
  // both stay.
  const run = async (operation: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await operation();
      engine.send({ type: "REMOVE", cardId: card.id });
      setOpen(false);
    } catch {
      toast.error(t("review.cardOptionsDialog.failed"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger aria-label={t("review.cardOptionsDialog.title")} className="flex size-11 items-center justify-center rounded-full border hover:bg-accent">
        <Ellipsis className="size-5" />
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          aria-describedby={undefined}
          onKeyDown={(e) => e.stopPropagation()}
          className="fixed left-1/2 top-1/2 z-50 w-72 -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-3 text-popover-foreground shadow-lg"
        >
          <Dialog.Title className="px-3 pb-2 text-sm font-semibold">{t("review.cardOptionsDialog.title")}</Dialog.Title>
          <button type="button" disabled={busy} className={row} onClick={() => void run(() => changeCardsStatus([card], "known"))}>
            {t("review.cardOptionsDialog.markKnown")}
          </button>
          <label className={row}>
            <span className="flex items-center gap-1">
              {t("review.cardOptionsDialog.typeMode")}
              {!card.typeModeEnabled && (
                <Tooltip.Root>
                  <Tooltip.Trigger asChild>
                    <Info aria-label={t("review.cardOptionsDialog.typeModeDisabled")} className="size-3.5 text-icon" />
                  </Tooltip.Trigger>
                  <Tooltip.Portal>
                    <Tooltip.Content className="z-50 rounded bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
                      {t("review.cardOptionsDialog.typeModeDisabled")}
                    </Tooltip.Content>
                  </Tooltip.Portal>
                </Tooltip.Root>
              )}
            </span>
            <Switch.Root
              checked={mode === "type"}
              disabled={!card.typeModeEnabled}
              onCheckedChange={(on) => preferences().set("answerMode", on ? "type" : "flip")}
              className="relative h-5 w-9 rounded-full bg-accent data-[state=checked]:bg-primary disabled:opacity-50"
            >
              <Switch.Thumb className="block size-4 translate-x-0.5 rounded-full bg-background transition-transform data-[state=checked]:translate-x-[18px]" />
            </Switch.Root>
          </label>
          <AlertDialog.Root>
            <AlertDialog.Trigger className={`${row} text-destructive`}>
              {t("review.cardOptionsDialog.deleteCard")}
              <ChevronRight className="size-4" />
            </AlertDialog.Trigger>
            <AlertDialog.Portal>
              <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/30" />
              <AlertDialog.Content
                onKeyDown={(e) => e.stopPropagation()}
                className="fixed left-1/2 top-1/2 z-50 w-80 -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-4 text-popover-foreground shadow-lg"
              >
                <AlertDialog.Title className="font-semibold">{t("common.deleteCardDialog.title")}</AlertDialog.Title>
                <AlertDialog.Description className="mt-1 text-sm text-muted-foreground">
                  {t("common.deleteCardDialog.description")}
                </AlertDialog.Description>
                <div className="mt-4 flex justify-end gap-2">
                  <AlertDialog.Cancel className="rounded-md border px-3 py-1.5 text-sm">{t("common.deleteCardDialog.cancel")}</AlertDialog.Cancel>
                  <button
                    type="button"
                    disabled={busy}
                    onClick={() => void run(() => removeCards([card]))}
                    className="rounded-md bg-destructive px-3 py-1.5 text-sm text-destructive-foreground"
                  >
                    {t("common.deleteCardDialog.delete")}
                  </button>
                </div>
              </AlertDialog.Content>
            </AlertDialog.Portal>
          </AlertDialog.Root>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
