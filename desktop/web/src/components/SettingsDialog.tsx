import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { appInfo, executeCli, greet } from "../bridge";
import { maskSecret } from "../format";
import { parseInfo, parseLogout, type AccountInfo } from "../output";
import type { Preferences, ProxyType } from "../settings";
import type { LoginRun } from "./Login";

export type Tab = "account" | "connection" | "about";
const TABS: Tab[] = ["account", "connection", "about"];
const PLANS = new Set(["free", "premium_sub", "premium_lifetime"]);
const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href], summary, [tabindex]:not([tabindex="-1"])';

interface Props {
  initialTab: Tab;
  prefs: Preferences;
  onPrefs: (prefs: Preferences) => void;
  login: LoginRun;
  onClose: () => void;
}

// A modal dialog: it takes focus when it opens, keeps Tab inside, and gives focus back on close.
export function SettingsDialog({ initialTab, prefs, onPrefs, login, onClose }: Props) {
  const [tab, setTab] = useState<Tab>(initialTab);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>(".settings-tab.active")?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
      else if (e.key === "Tab" && box.current && !box.current.contains(document.activeElement)) {
        e.preventDefault();
        box.current.querySelector<HTMLElement>(FOCUSABLE)?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key !== "Tab" || !box.current) return;
    const items = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null && el.tabIndex >= 0);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !box.current.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !box.current.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };
  // Arrow keys move between the tabs, as in any tab list.
  const onTabKey = (e: ReactKeyboardEvent, t: Tab) => {
    const step = e.key === "ArrowDown" || e.key === "ArrowRight" ? 1 : e.key === "ArrowUp" || e.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const next = TABS[(TABS.indexOf(t) + step + TABS.length) % TABS.length];
    setTab(next);
    document.getElementById(`tab-${next}`)?.focus();
  };
  return (
    <div className="modal-overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal-content" role="dialog" aria-modal="true" aria-labelledby="settings-title" ref={box} onKeyDown={onKeyDown}>
        <div className="modal-header">
          <h2 id="settings-title">Settings</h2>
          <button className="btn-close" aria-label="Close settings" id="close-settings" onClick={onClose}>×</button>
        </div>
        <div className="settings-layout">
          <nav className="settings-sidebar" role="tablist" aria-label="Settings sections">
            {TABS.map((t) => (
              <button key={t} className={`settings-tab${tab === t ? " active" : ""}`} id={`tab-${t}`} role="tab"
                aria-selected={tab === t} aria-controls="settings-panel" tabIndex={tab === t ? 0 : -1}
                onClick={() => setTab(t)} onKeyDown={(e) => onTabKey(e, t)}>
                {t === "account" ? "Account" : t === "connection" ? "Connection" : "About"}
              </button>
            ))}
          </nav>
          <div className="settings-main" id="settings-panel" role="tabpanel" aria-labelledby={`tab-${tab}`}>
            {tab === "account" && <AccountTab login={login} />}
            {tab === "connection" && <ConnectionTab prefs={prefs} onPrefs={onPrefs} />}
            {tab === "about" && <AboutTab />}
          </div>
        </div>
      </div>
    </div>
  );
}

function AccountTab({ login }: { login: LoginRun }) {
  const [info, setInfo] = useState<AccountInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const result = await executeCli(["info"]);
      setInfo(parseInfo(result.stdout));
    } catch (e) {
      setInfo({ loggedIn: false, error: (e as Error).message });
    }
  }, []);
  // Read again whenever a login ends.
  useEffect(() => void refresh(), [refresh, login.generation]);

  const logout = async () => {
    if (!window.confirm("Log out? The stored token and API key are removed from this computer.")) return;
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
  const loggedIn = info?.loggedIn === true;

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
      {login.waiting && (
        <p className="field-hint" role="status">
          Waiting for the browser… You can close this dialog: the login goes on until it ends or you cancel it.
        </p>
      )}
      {message && <p className="field-hint" role="status">{message}</p>}
      <div className="settings-actions">
        {login.waiting ? (
          <button className="btn-danger" id="cancel-login-dialog" onClick={() => void login.cancel()}>Cancel login</button>
        ) : (
          <button className={loggedIn ? "btn-secondary" : "btn-primary"} id="login" onClick={() => { setMessage(null); void login.start(); }}>
            {loggedIn ? "Log in again" : "Log in"}
          </button>
        )}
        {loggedIn && (
          <button className="btn-danger" id="logout" disabled={busy || login.waiting} onClick={logout}>Log out</button>
        )}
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
      {/* A check for support: does the window's native side answer? Folded away from everyday use. */}
      <details className="diagnostics">
        <summary>Troubleshooting</summary>
        <div className="field">
          <label htmlFor="greet-name">Ask the native side to greet</label>
          <input id="greet-name" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="settings-actions">
          <button className="btn-secondary" id="greet" onClick={check}>Check</button>
        </div>
        {answer !== null && <p className="field-hint" data-testid="greeting">{answer}</p>}
      </details>
    </div>
  );
}
