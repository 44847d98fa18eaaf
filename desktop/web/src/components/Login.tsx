import { useCallback, useEffect, useRef, useState } from "react";
import { killChild, onChildEvent, spawnCli } from "../bridge";
import { parseLoginLine } from "../output";

// A browser login: it lives until `vandrel-cli login` ends or the user cancels it, whatever
// happens to the settings dialog, and its result stays on screen until dismissed.
export interface LoginRun {
  waiting: boolean;
  url: string | null;
  result: { ok: boolean; text: string } | null;
  generation: number; // counts finished logins, so views can read the account again
  start: () => Promise<void>;
  cancel: () => Promise<void>;
  dismiss: () => void;
}

export function useLogin(director: string): LoginRun {
  const [waiting, setWaiting] = useState(false);
  const [url, setUrl] = useState<string | null>(null);
  const [result, setResult] = useState<LoginRun["result"]>(null);
  const [generation, setGeneration] = useState(0);
  const pid = useRef<number | null>(null);
  const verdict = useRef<LoginRun["result"]>(null);
  const cancelled = useRef(false);

  useEffect(
    () =>
      onChildEvent((e) => {
        if (e.pid !== pid.current) return;
        if (e.kind === "terminated") {
          pid.current = null;
          setWaiting(false);
          setUrl(null);
          setResult(cancelled.current ? { ok: false, text: "Login cancelled." }
            : verdict.current ?? (e.code === 0 ? { ok: true, text: "Logged in." }
              : { ok: false, text: `Login failed: vandrel-cli ended with status ${e.code ?? "unknown"}.` }));
          setGeneration((g) => g + 1);
          return;
        }
        if (e.kind === "error") return;
        const line = parseLoginLine(e.line);
        if (line.kind === "address") setUrl(line.url);
        else if (line.kind === "success") verdict.current = { ok: true, text: "Logged in. New tunnels use the stored API key." };
        else if (line.kind === "failed") verdict.current ??= { ok: false, text: "Login failed. Try again from Settings." };
        else if (line.kind === "serverFailed")
          verdict.current = { ok: false, text: `Login failed: the local callback server could not start (${line.reason}). ` +
            "Close other programs using port 8989 and try again." };
      }),
    [],
  );

  const start = useCallback(async () => {
    if (pid.current !== null) return;
    verdict.current = null;
    cancelled.current = false;
    setResult(null);
    setUrl(null);
    const args = ["login"];
    if (director.trim() !== "") args.push(`-director=${director.trim()}`);
    setWaiting(true);
    try {
      pid.current = await spawnCli(args);
      // Cancel pressed while the side program was starting: end it now that it can be named.
      if (cancelled.current) await killChild(pid.current).catch(() => {});
    } catch (e) {
      setWaiting(false);
      setResult({ ok: false, text: `Login could not start: ${(e as Error).message}` });
    }
  }, [director]);
  const cancel = useCallback(async () => {
    cancelled.current = true;  // a login still starting is ended once it has started (see start)
    if (pid.current !== null) await killChild(pid.current).catch(() => {});
  }, []);
  const dismiss = useCallback(() => setResult(null), []);
  return { waiting, url, result, generation, start, cancel, dismiss };
}

// The login's banner, outside the dialog: waiting with Cancel, then the result.
export function LoginBanner({ login }: { login: LoginRun }) {
  if (!login.waiting && login.result === null) return null;
  return (
    <div className={`login-banner${login.result && !login.result.ok ? " login-failed" : ""}`} data-testid="login-banner"
      role={login.result ? "status" : undefined}>
      {login.waiting ? (
        <>
          <span>Waiting for the browser… Finish logging in there.</span>
          {login.url && (
            <a href={login.url} target="_blank" rel="noreferrer" className="banner-link">Open the login page again</a>
          )}
          <button type="button" className="btn-link" id="cancel-login" onClick={() => void login.cancel()}>Cancel</button>
        </>
      ) : (
        <>
          <span data-testid="login-result">{login.result?.text}</span>
          <button type="button" className="btn-link" id="dismiss-login" onClick={login.dismiss}>Dismiss</button>
        </>
      )}
    </div>
  );
}
