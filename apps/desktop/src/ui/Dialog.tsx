import type { ReactNode } from "react";
import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";

// A small modal dialog with the standard close button at its top right.
export function DialogContent({
  title, description, children, className = "max-w-sm", onCloseButton,
}: { title: ReactNode; description?: ReactNode; children?: ReactNode; className?: string; onCloseButton?: () => void }) {
  return (
    <D.Portal>
      <D.Overlay className="fixed inset-0 z-50 bg-black/40" />
      <D.Content
        {...(description ? {} : { "aria-describedby": undefined })}
        className={`fixed top-1/2 left-1/2 z-50 grid w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-3 rounded-lg border bg-background p-5 text-foreground shadow-lg ${className}`}
      >
        <D.Title className="pr-6 text-base font-semibold">{title}</D.Title>
        {description ? (
          <D.Description className="text-sm text-muted-foreground">{description}</D.Description>
        ) : null}
        {children}
        <D.Close aria-label="Close" onClick={onCloseButton} className="absolute top-3 right-3 rounded-md p-1 text-icon hover:bg-accent">
          <X className="size-4" />
        </D.Close>
      </D.Content>
    </D.Portal>
  );
}

export const buttonClass = {
  primary: "inline-flex h-8 items-center justify-center gap-1.5 rounded-md bg-primary px-3 text-sm font-medium text-primary-foreground hover:opacity-90 disabled:opacity-50",
  outline: "inline-flex h-8 items-center justify-center gap-1.5 rounded-md border border-input bg-background px-3 text-sm font-medium hover:bg-accent disabled:opacity-50",
  destructive: "inline-flex h-8 items-center justify-center gap-1.5 rounded-md bg-destructive px-3 text-sm font-medium text-destructive-foreground hover:opacity-90 disabled:opacity-50",
  link: "inline-flex items-center gap-1 text-sm text-link hover:underline disabled:opacity-50",
};

export interface ConfirmDialogProps {
  trigger?: ReactNode;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  title: ReactNode;
  description: ReactNode;
  cancelLabel: ReactNode;
  confirmLabel: ReactNode;
  onConfirm: () => unknown;
}

// Either footer button closes it; the confirm action is not waited for.
export function ConfirmDialog({ trigger, open, onOpenChange, title, description, cancelLabel, confirmLabel, onConfirm }: ConfirmDialogProps) {
  return (
    <D.Root open={open} onOpenChange={onOpenChange}>
      {trigger ? <D.Trigger asChild>{trigger}</D.Trigger> : null}
      <DialogContent title={title} description={description}>
        <div className="flex justify-end gap-2">
          <D.Close className={buttonClass.outline}>{cancelLabel}</D.Close>
          <D.Close className={buttonClass.destructive} onClick={() => void onConfirm()}>
            {confirmLabel}
          </D.Close>
        </div>
      </DialogContent>
    </D.Root>
  );
}
