import { useCallback, useEffect, useRef, useState } from "react";
import { appInfo, executeCli, greet, killChild, onChildEvent, spawnCli } from "../bridge";
import { maskSecret } from "../format";
import { parseInfo, parseLoginLine, parseLogout, type AccountInfo } from "../output";
import type { Preferences, ProxyType } from "../settings";

type Tab = "account" | "connection" | "about";
const PLANS = new Set(["free", "premium_sub", "premium_lifetime"]);

interface Props {
  prefs: Preferences;
  onPrefs: (prefs: Preferences) => void;
  onClose: () => void;
}

export function SettingsDialog({ prefs, onPrefs, onClose }: Props) {
  const [tab, setTab] = useState<Tab>("account");
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="modal-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal-content" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <div className="modal-header">
          <h2 id="settings-title">Settings</h2>
          <button className="btn-close" aria-label="Close" id="close-settings" onClick={onClose}>×</button>
        </div>
        <div className="settings-layout">
          <nav className="settings-sidebar">
            {(["account", "connection", "about"] as Tab[]).map((t) => (
              <button key={t} className={`settings-tab${tab === t ? " active" : ""}`} id={`tab-${t}`} onClick={() => setTab(t)}>
                {t === "account" ? "Account" : t === "connection" ? "Connection" : "About"}
              </button>
            ))}
          </nav>
          <div className="settings-main">
            {tab === "account" && <AccountTab director={prefs.director} />}
            {tab === "connection" && <ConnectionTab prefs={prefs} onPrefs={onPrefs} />}
            {tab === "about" && <AboutTab />}
          </div>
        </div>
      </div>
    </div>
  );
}

type LoginState = { pid: number; url: string | null; message: string } | null;

function AccountTab({ director }: { director: string }) {
  const [info, setInfo] = useState<AccountInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [login, setLogin] = useState<LoginState>(null);
  const loginPid = useRef<number | null>(null);

  const refresh = useCallback(async () => {
    try {
      const result = await executeCli(["info"]);
      setInfo(parseInfo(result.stdout));
    } catch (e) {
      setInfo({ loggedIn: false, error: (e as Error).message });
    }
  }, []);
  useEffect(() => void refresh(), [refresh]);

  // Follows the login side program: its address, then its verdict.
  useEffect(
    () =>
      onChildEvent((e) => {
        if (e.pid !== loginPid.current) return;
        if (e.kind === "terminated") {
          loginPid.current = null;
          setLogin(null);
          void refresh();
          return;
        }
        const line = parseLoginLine(e.line);
        if (line.kind === "address") setLogin((l) => l && { ...l, url: line.url });
        else if (line.kind === "success") setMessage("Logged in.");
        else if (line.kind === "failed") setMessage((m) => m ?? "Login failed.");
        else if (line.kind === "serverFailed") setMessage(`Login failed: the local callback server could not start (${line.reason}).`);
      }),
    [refresh],
  );
  // A login still waiting when the dialog closes is ended.
  useEffect(() => () => void (loginPid.current !== null && killChild(loginPid.current).catch(() => {})), []);

  const startLogin = async () => {
    setMessage(null);
    const args = ["login"];
    if (director.trim() !== "") args.push(`-director=${director.trim()}`);
    try {
      const pid = await spawnCli(args);
      loginPid.current = pid;
      setLogin({ pid, url: null, message: "" });
    } catch (e) {
      setMessage(`Login could not start: ${(e as Error).message}`);
    }
  };
  const cancelLogin = async () => {
    if (login) await killChild(login.pid).catch(() => {});
  };
  const logout = async () => {
    setBusy(true);
    try {
      const result = parseLogout((await executeCli(["logout"])).stdout);
      setMessage(result.ok ? "Logged out." : `Logout failed: ${result.error}`);
    } catch (e) {
      setMessage(`Logout failed: ${(e as Error).message}`);
    }
    setBusy(false);
    void refresh();
  };

  return (
    <div className="settings-section" data-testid="account-tab">
      <h3>Account</h3>
      {info === null ? (
        <p className="field-hint">Reading the stored credentials…</p>
      ) : info.loggedIn ? (
        <>
          {info.plan && PLANS.has(info.plan) && (
            <span className={`plan-badge plan-${info.plan}`}>{info.plan.replace("_", " ")}</span>
          )}
          <div className="field">
            <label>Token</label>
            <span className="secret-value" data-testid="token">{maskSecret(info.token)}</span>
          </div>
          <div className="field">
            <label>API key</label>
            <span className="secret-value" data-testid="api-key">{maskSecret(info.apiKey)}</span>
          </div>
        </>
      ) : (
        <p className="field-hint" data-testid="not-logged-in">
          {info.error === "not logged in" ? "Not logged in. Log in to store an API key for your tunnels." : info.error}
        </p>
      )}
      {login && (
        <div className="field">
          <label>Waiting for the browser</label>
          {login.url ? (
            <p className="field-hint">
              If your browser did not open, visit{" "}
              <a href={login.url} target="_blank" rel="noreferrer" style={{ color: "var(--color-accent-hover)" }}>{login.url}</a>
            </p>
          ) : (
            <p className="field-hint">Starting…</p>
          )}
        </div>
      )}
      {message && <p className="field-hint" role="status">{message}</p>}
      <div className="settings-actions">
        {login ? (
          <button className="btn-danger" onClick={cancelLogin}>Cancel login</button>
        ) : (
          <button className="btn-primary" id="login" onClick={startLogin}>Log in</button>
        )}
        <button className="btn-danger" id="logout" disabled={busy || !info?.loggedIn || login !== null} onClick={logout}>Log out</button>
      </div>
    </div>
  );
}

function ConnectionTab({ prefs, onPrefs }: { prefs: Preferences; onPrefs: (p: Preferences) => void }) {
  const set = <K extends keyof Preferences>(key: K, value: Preferences[K]) => onPrefs({ ...prefs, [key]: value });
  return (
    <div className="settings-section">
      <h3>Connection</h3>
      <div className="field">
        <label htmlFor="director">Director</label>
        <input id="director" placeholder="built-in director" value={prefs.director} spellCheck={false}
          onChange={(e) => set("director", e.target.value)} />
        <p className="field-hint">Finds the best relay when no server is given. Leave empty for the built-in one.</p>
      </div>
      <div className="field">
        <label htmlFor="default-proxy-type">Default proxy</label>
        <select id="default-proxy-type" value={prefs.defaultProxyType}
          onChange={(e) => set("defaultProxyType", e.target.value as ProxyType)}>
          <option value="none">None</option>
          <option value="http">HTTP CONNECT</option>
          <option value="socks5">SOCKS5</option>
        </select>
      </div>
      {prefs.defaultProxyType !== "none" && (
        <>
          <div className="field">
            <label htmlFor="default-proxy-host">Proxy host and port</label>
            <input id="default-proxy-host" placeholder="127.0.0.1:1080" value={prefs.defaultProxyHost}
              onChange={(e) => set("defaultProxyHost", e.target.value)} />
          </div>
          <div className="field">
            <label htmlFor="default-proxy-user">Proxy user</label>
            <input id="default-proxy-user" value={prefs.defaultProxyUser} onChange={(e) => set("defaultProxyUser", e.target.value)} />
            <p className="field-hint">The password is never stored; enter it in the control panel.</p>
          </div>
        </>
      )}
    </div>
  );
}

function AboutTab() {
  const [version, setVersion] = useState<string>("");
  const [name, setName] = useState("World");
  const [answer, setAnswer] = useState<string | null>(null);
  useEffect(() => {
    appInfo().then((i) => setVersion(i.version), () => setVersion("unknown"));
  }, []);
  const check = async () => {
    try {
      setAnswer(await greet(name));
    } catch (e) {
      setAnswer(`Error: ${(e as Error).message}`);
    }
  };
  return (
    <div className="settings-section">
      <h3>About</h3>
      <p className="field-hint">Vandrel {version} — publishes a service on this machine through a relay.</p>
      <div className="field">
        <label htmlFor="greet-name">Native check</label>
        <input id="greet-name" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="settings-actions">
        <button className="btn-primary" id="greet" onClick={check}>Greet</button>
      </div>
      {answer !== null && <p className="field-hint" data-testid="greeting">{answer}</p>}
    </div>
  );
}
