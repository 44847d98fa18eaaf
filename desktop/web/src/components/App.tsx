import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { killChild, onChildEvent, spawnCli } from "../bridge";
import { buildArgs, displayCommand, loadSettings, saveSettings, validate, type Preferences, type TunnelForm } from "../settings";
import { initialState, isRunning, reduce, restartDelay, shouldRestart, type ChildEvent } from "../tunnel";
import { ControlPanel } from "./ControlPanel";
import { Dashboard } from "./Dashboard";
import { SettingsDialog } from "./SettingsDialog";
import { Terminal } from "./Terminal";

const stored = loadSettings();
const FLUSH_MS = 50;

export function App() {
  const [state, dispatch] = useReducer(reduce, initialState);
  const [form, setForm] = useState<TunnelForm>(stored.form);
  const [prefs, setPrefs] = useState<Preferences>(stored.prefs);
  const [formError, setFormError] = useState<string | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const running = isRunning(state);

  useEffect(() => saveSettings(form, prefs), [form, prefs]);
  // When the interface first became usable, for the start-up benchmark.
  useEffect(() => {
    (window as { vandrelReadyAt?: number }).vandrelReadyAt = performance.timeOrigin + performance.now();
  }, []);

  // Runner events arrive in bursts; they reach the state at most every FLUSH_MS, on a frame, so
  // a flood of output costs a few renders a second rather than one per line.
  const pending = useRef<ChildEvent[]>([]);
  const scheduled = useRef(false);
  const lastFlush = useRef(0);
  useEffect(() => {
    const flush = () => {
      scheduled.current = false;
      lastFlush.current = performance.now();
      const events = pending.current;
      pending.current = [];
      dispatch({ type: "events", events, t: Date.now() });
    };
    return onChildEvent((e) => {
      pending.current.push(e);
      if (scheduled.current) return;
      scheduled.current = true;
      const wait = Math.max(0, FLUSH_MS - (performance.now() - lastFlush.current));
      setTimeout(() => requestAnimationFrame(flush), wait);
    });
  }, []);

  // A clock for the uptime and the restart countdown.
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const start = useCallback(async () => {
    const error = validate(form, prefs);
    setFormError(error);
    if (error !== null) return;
    const args = buildArgs(form, prefs);
    dispatch({ type: "starting", commandLine: displayCommand(args), t: Date.now() });
    try {
      const pid = await spawnCli(args);
      dispatch({ type: "spawned", pid, t: Date.now() });
    } catch (e) {
      dispatch({ type: "spawnFailed", error: (e as Error).message, t: Date.now() });
    }
  }, [form, prefs]);

  const stop = useCallback(async () => {
    if (state.restartAt !== null && !running) {
      dispatch({ type: "restartCancelled" });
      dispatch({ type: "log", text: "Restart cancelled." });
      return;
    }
    if (state.pid === null) return;
    dispatch({ type: "stopRequested" });
    try {
      await killChild(state.pid);
    } catch (e) {
      dispatch({ type: "log", text: `Could not stop vandrel-cli: ${(e as Error).message}` });
    }
  }, [state.pid, state.restartAt, running]);

  // An unexpected end is followed by a restart, when the user asked for it, after a growing delay.
  const startRef = useRef(start);
  startRef.current = start;
  // Decided once, when a tunnel ends: turning the option on later does not revive an old tunnel.
  const autoRestart = useRef(prefs.autoRestart);
  autoRestart.current = prefs.autoRestart;
  const latest = useRef(state);
  latest.current = state;
  useEffect(() => {
    const s = latest.current;
    if (s.endedAt === null || s.restartAt !== null || !shouldRestart(s, autoRestart.current)) return;
    const delay = restartDelay(s.restartAttempt);
    dispatch({ type: "restartScheduled", at: Date.now() + delay });
    dispatch({ type: "log", text: `Restarting in ${Math.round(delay / 1000)} s.` });
  }, [state.endedAt]);
  useEffect(() => {
    if (state.restartAt === null || running) return;
    const timer = setTimeout(() => void startRef.current(), Math.max(0, state.restartAt - Date.now()));
    return () => clearTimeout(timer);
  }, [state.restartAt, running]);

  const connected = state.phase === "connected";
  const statusText = statusLabel(state.phase, state.restartAt, now);
  return (
    <div className="layout">
      <header className="header">
        <div className="brand">
          <BrandMark />
          <h1>Vandrel</h1>
          <span className="brand-desc">Publish a local service</span>
        </div>
        <div className="brand">
          <div className={`status-indicator${connected ? " connected" : ""}`} data-testid="status">
            <span className="status-dot" />
            {statusText}
          </div>
          <button className="btn-settings" title="Settings" aria-label="Settings" onClick={() => setSettingsOpen(true)}>
            <GearIcon />
          </button>
        </div>
      </header>
      <main className="main-content">
        <ControlPanel
          form={form}
          prefs={prefs}
          running={running || state.restartAt !== null}
          stopping={state.phase === "stopping"}
          error={formError}
          onChange={(next) => {
            setForm(next);
            if (formError !== null) setFormError(validate(next, prefs));
          }}
          onStart={start}
          onStop={stop}
        />
        <div className="content-column">
          <Terminal
            title="Output of vandrel-cli"
            lines={state.lines}
            autoScroll={prefs.autoScroll}
            onAutoScroll={(autoScroll) => setPrefs({ ...prefs, autoScroll })}
            onClear={() => dispatch({ type: "clearLog" })}
          />
          <Dashboard state={state} now={now} statusText={statusText} />
        </div>
      </main>
      {settingsOpen && (
        <SettingsDialog prefs={prefs} onPrefs={setPrefs} onClose={() => setSettingsOpen(false)} />
      )}
    </div>
  );
}

function statusLabel(phase: string, restartAt: number | null, now: number): string {
  if (restartAt !== null && phase !== "starting" && phase !== "connected")
    return `Retrying in ${Math.max(0, Math.ceil((restartAt - now) / 1000))} s`;
  switch (phase) {
    case "starting":
      return "Connecting";
    case "connected":
      return "Connected";
    case "stopping":
      return "Stopping";
    case "stopped":
      return "Stopped";
    case "ended":
      return "Ended";
    case "failed":
      return "Failed";
    default:
      return "Idle";
  }
}

// The application mark, drawn inline: decoding the 2048-pixel /icon.png would slow the start.
function BrandMark() {
  return (
    <svg className="brand-mark" width="24" height="24" viewBox="0 0 512 512" aria-hidden="true">
      <defs>
        <linearGradient id="brand-v" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#3b82f6" />
          <stop offset="1" stopColor="#10b981" />
        </linearGradient>
      </defs>
      <rect x="16" y="16" width="480" height="480" rx="104" fill="#18181b" stroke="#27272a" strokeWidth="8" />
      <path d="M112 136 L256 392 L400 136" fill="none" stroke="url(#brand-v)" strokeWidth="56" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="256" cy="136" r="28" fill="#f4f4f5" />
    </svg>
  );
}

function GearIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z" />
    </svg>
  );
}
