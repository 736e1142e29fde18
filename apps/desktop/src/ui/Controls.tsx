import type { ReactNode } from "react";
import { Select as S, Switch as Sw } from "radix-ui";
import { ChevronDown } from "lucide-react";

export function Switch({ checked, onChange, label, disabled }: {
  checked: boolean; onChange: (on: boolean) => void; label: string; disabled?: boolean;
}) {
  return (
    <Sw.Root
      checked={checked}
      onCheckedChange={onChange}
      aria-label={label}
      disabled={disabled}
      className="relative h-5 w-9 shrink-0 rounded-full bg-accent transition-colors data-[state=checked]:bg-primary disabled:opacity-50"
    >
      <Sw.Thumb className="block size-4 translate-x-0.5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-4" />
    </Sw.Root>
  );
}

// A select whose closed form may show a shorter text than its list.
export function Select({ value, onChange, label, options, shown, width = "w-28" }: {
  value: string; onChange: (v: string) => void; label: string;
  options: { value: string; text: ReactNode }[]; shown?: ReactNode; width?: string;
}) {
  return (
    <S.Root value={value} onValueChange={onChange}>
      <S.Trigger aria-label={label}
        className={`flex h-8 items-center justify-between gap-1 rounded-md border border-input bg-background px-2 text-sm ${width}`}>
        <S.Value>{shown}</S.Value>
        <S.Icon>
          <ChevronDown className="size-4 text-icon" />
        </S.Icon>
      </S.Trigger>
      <S.Portal>
        <S.Content position="popper" sideOffset={4} className="z-50 min-w-[var(--radix-select-trigger-width)] rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
          <S.Viewport>
            {options.map((o) => (
              <S.Item key={o.value} value={o.value}
                className="cursor-default rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent">
                <S.ItemText>{o.text}</S.ItemText>
              </S.Item>
            ))}
          </S.Viewport>
        </S.Content>
      </S.Portal>
    </S.Root>
  );
}
