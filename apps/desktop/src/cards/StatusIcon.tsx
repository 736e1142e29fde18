import { CircleCheck, Clock, GalleryVerticalEnd } from "lucide-react";
import type { CardStatus } from "../bridge/types";

export function StatusIcon({ status, className = "size-4" }: { status: CardStatus; className?: string }) {
  if (status === "learning") return <GalleryVerticalEnd data-status-icon="learning" className={`${className} text-icon-accent`} />;
  if (status === "later") return <Clock data-status-icon="later" className={`${className} text-icon`} />;
  return <CircleCheck data-status-icon="known" className={`${className} text-icon-active`} />;
}
