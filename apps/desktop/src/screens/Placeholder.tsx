import { useTranslations } from "use-intl";

// Stands in for a screen that is still to be built.
export function Placeholder({ id, title }: { id: string; title: string }) {
  const t = useTranslations();
  return (
    <section data-screen={id} className="flex flex-1 flex-col overflow-auto p-4">
      <h1 className="text-lg font-semibold">{t(title)}</h1>
    </section>
  );
}
