import { useState } from "react";
import { Tooltip } from "radix-ui";
import { Volume, Volume2 } from "lucide-react";
import { useTranslations } from "use-intl";

// Each click plays from a new player, so a second click while one plays
// starts a second playback.
export function AudioButton({ src, gender }: { src: string; gender: string }) {
  const t = useTranslations("common.audioPlayer");
  const [playing, setPlaying] = useState(0);
  const tip = gender === "male" ? t("male") : gender === "female" ? t("female") : "";
  const play = () => {
    const audio = new Audio(src);
    // A playback that fails, before or after it started, stops counting too.
    let started = false;
    const done = () => {
      if (!started) return;
      started = false;
      setPlaying((n) => Math.max(0, n - 1));
    };
    audio.addEventListener("playing", () => {
      if (started) return;
      started = true;
      setPlaying((n) => n + 1);
    });
    audio.addEventListener("ended", done, { once: true });
    audio.addEventListener("error", done, { once: true });
    void audio.play().catch(done);
  };
  const Icon = playing > 0 ? Volume2 : Volume;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label={t("play")}
          data-playing={playing > 0}
          onClick={play}
          className="rounded-md p-1 text-icon hover:bg-accent hover:text-foreground"
        >
          <Icon className="size-4" />
        </button>
      </Tooltip.Trigger>
      {tip && (
        <Tooltip.Portal>
          <Tooltip.Content side="bottom" className="z-50 rounded-md bg-tooltip px-2 py-1 text-xs text-tooltip-foreground">
            {tip}
          </Tooltip.Content>
        </Tooltip.Portal>
      )}
    </Tooltip.Root>
  );
}
