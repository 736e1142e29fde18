import { useEffect, useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { useTranslations } from "use-intl";
import { onFocusChanged } from "../../bridge/commands";
import { queries } from "../../query/queries";
import { resumableSession, type ReviewEngine } from "../../review/engine";
import { fetchOpenSession, reviewEngine } from "../../review/stores";
import { Completion } from "./Completion";
import { ReviewProvider } from "./context";
import { Picker } from "./Picker";
import { StudyView } from "./StudyView";

// Feeds the engine the due list, resumes a session left open today, and
// pauses it while the window or the screen is left.
function useEngineWiring(engine: ReviewEngine) {
  const { data: due } = useQuery(queries.listCardsForReview());
  useEffect(() => {
    if (due) engine.send({ type: "LOAD", cards: due.cards, pace: due.pace });
  }, [engine, due]);

  useEffect(() => {
    let shown = true;
    if (engine.getSnapshot().status === "ready") {
      fetchOpenSession().then(
        (answer) => {
          const session = resumableSession(answer, engine.now());
          const s = engine.getSnapshot();
          if (session && shown && s.status === "ready") engine.resume(session, s.pool, s.pace);
        },
        () => undefined,
      );
    }
    engine.send({ type: "RESUME", reason: "hidden" });
    let unlisten: (() => void) | null = null;
    onFocusChanged((focused) => engine.send(focused ? { type: "RESUME", reason: "hidden" } : { type: "PAUSE", reason: "hidden" }))
      .then((u) => (shown ? (unlisten = u) : u()), () => undefined);
    return () => {
      shown = false;
      unlisten?.();
      engine.send(engine.getSnapshot().status === "complete" ? { type: "RESET" } : { type: "PAUSE", reason: "hidden" });
    };
  }, [engine]);
}

function Review({ engine }: { engine: ReviewEngine }) {
  const t = useTranslations("review");
  const state = useSyncExternalStore(engine.subscribe, engine.getSnapshot);
  useEngineWiring(engine);
  return (
    <ReviewProvider engine={engine} state={state}>
      <div data-status={state.status} className="flex min-h-0 flex-1 flex-col">
        {state.status === "empty" && (
          <p className="m-auto text-2xl text-muted-foreground">{t("empty.noCards")}</p>
        )}
        {state.status === "ready" && <Picker />}
        {state.status === "reviewing" && <StudyView />}
        {state.status === "complete" && <Completion />}
      </div>
    </ReviewProvider>
  );
}

export function ReviewScreen() {
  const { data: due } = useQuery(queries.listCardsForReview());
  const { data: installId } = useQuery(queries.getInstallId());
  return (
    <section data-screen="review" className="flex min-h-0 flex-1 flex-col overflow-y-auto p-4">
      {due && installId !== undefined && <Review engine={reviewEngine(installId)} />}
    </section>
  );
}
