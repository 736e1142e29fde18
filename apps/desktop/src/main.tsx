import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { App, startUp } from "./app";
import { queryClient } from "./query/client";
import { createAppRouter, startFirstScreen } from "./routes";

async function main() {
  // A plain browser (`npm run dev`) has no window shell: a fake stands in.
  if (import.meta.env.DEV && !window.webkit?.messageHandlers?.meklo) {
    const { installDemoShell } = await import("./bridge/demo");
    installDemoShell();
  }
  const client = queryClient();
  const router = createAppRouter(client);
  startFirstScreen(router);
  startUp(router);
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App client={client} router={router} />
    </StrictMode>,
  );
}

void main();
