import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { Health } from "../health";
import type { Preferences, ProxyType, TunnelForm } from "../settings";
import { StatusBadge } from "./Status";

// One line of the tunnel list.
export interface TunnelItem {
  id: string;
  label: string;
  health: Health;
  busy: boolean; // running, or waiting to restart
}

interface Props {
  tunnels: TunnelItem[];
  focusField: { id: string; n: number } | null;
  selected: string;
  name: string;
  form: TunnelForm;
  prefs: Preferences;
  running: boolean;
  stopping: boolean;
  error: string | null;
  canAdd: boolean;
  onSelect: (id: string) => void;
  onAdd: () => void;
  onRemove?: () => void;
  onRename: (name: string) => void;
  restart: boolean;
  onRestart: (restart: boolean) => void;
  onChange: (form: TunnelForm) => void;
  onStart: (id: string) => void;
  onStop: (id: string) => void;
}

export function ControlPanel(props: Props) {
  const { selected, name, form, prefs, running, stopping, error, onChange, onStart, onStop, focusField } = props;
  // Advanced open or closed, for each tunnel; open at first when it holds something.
  const [advancedFor, setAdvancedFor] = useState<Record<string, boolean>>({});
  const advanced = advancedFor[selected] ?? (form.server !== "" || form.proxyType !== "none");
  const setAdvanced = (open: boolean) => setAdvancedFor({ ...advancedFor, [selected]: open });
  const panel = useRef<HTMLFormElement>(null);
  const focusLater = useFocusRequest(error);
  // A field asked for from outside (the next step of a failure): open Advanced when it is there.
  const handled = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (focusField === null || handled.current === focusField.n) return;
    handled.current = focusField.n;
    if ((focusField.id === "server" || focusField.id === "key") && !advanced) setAdvanced(true);
    focusLater(focusField.id);
  });
  const start = () => {
    focusLater("stop");
    onStart(selected);
  };
  const stop = () => {
    if (stopping) return;
    focusLater("start");
    onStop(selected);
  };
  const set = <K extends keyof TunnelForm>(key: K, value: TunnelForm[K]) => onChange({ ...form, [key]: value });
  const useDefaultProxy = () =>
    onChange({ ...form, proxyType: prefs.defaultProxyType, proxyHost: prefs.defaultProxyHost, proxyUser: prefs.defaultProxyUser });

  return (
    <form
      className="control-panel"
      ref={panel}
      aria-label="Tunnels and their settings"
      onSubmit={(e) => {
        e.preventDefault();
        if (!running) start();
      }}
    >
      <TunnelList {...props} />
      <Field id="tunnel-name" label="Name"
        action={props.onRemove && !running
          ? <button type="button" className="btn-link" id="remove-tunnel" aria-label={`Remove ${props.tunnels.find((t) => t.id === selected)?.label ?? "tunnel"}`}
            onClick={props.onRemove}>Remove</button>
          : undefined}>
        <input id="tunnel-name" placeholder={`${form.protocol} on ${form.localPort || "?"}`} value={name}
          spellCheck={false} maxLength={40} onChange={(e) => props.onRename(e.target.value)} />
      </Field>
      <Field id="protocol" label="Protocol">
        <select id="protocol" value={form.protocol} disabled={running}
          onChange={(e) => set("protocol", e.target.value as TunnelForm["protocol"])}>
          <option value="http">HTTP — a local web server</option>
          <option value="tcp">TCP — any TCP service</option>
          <option value="udp">UDP — a UDP service</option>
        </select>
      </Field>
      <Field id="local-port" label="Local port">
        <input id="local-port" inputMode="numeric" placeholder="the port your service listens on" value={form.localPort} disabled={running}
          onChange={(e) => set("localPort", e.target.value)} />
      </Field>
      {form.protocol === "http" ? (
        <Field id="subdomain" label="Subdomain">
          <input id="subdomain" placeholder="random" value={form.subdomain} disabled={running} autoCapitalize="off"
            spellCheck={false} onChange={(e) => set("subdomain", e.target.value)} />
        </Field>
      ) : (
        <Field id="remote-port" label="Public port">
          <input id="remote-port" inputMode="numeric" placeholder="any" value={form.remotePort} disabled={running}
            onChange={(e) => set("remotePort", e.target.value)} />
        </Field>
      )}

      <label className="check-row">
        <input type="checkbox" id="auto-restart" checked={props.restart} onChange={(e) => props.onRestart(e.target.checked)} />
        Restart when it ends unexpectedly
      </label>

      <div className="field">
        <div className="field-header">
          <label id="advanced-label">Advanced</label>
          <button type="button" className="btn-link" id="toggle-advanced" aria-expanded={advanced} aria-controls="advanced-fields"
            aria-label={`${advanced ? "Hide" : "Show"} advanced settings`}
            onClick={() => {
              if (!advanced) focusLater("server", "advanced-fields");
              setAdvanced(!advanced);
            }}>
            {advanced ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {advanced && (
        <div className="advanced-fields" id="advanced-fields">
          <Field id="server" label="Server">
            <input id="server" placeholder="found by the director" value={form.server} disabled={running}
              spellCheck={false} onChange={(e) => set("server", e.target.value)} />
          </Field>
          <Field id="key" label="API key" hint="Kept for this run only. Empty: the key stored by Log in (Settings).">
            <input id="key" type="password" placeholder="empty: the key from your login" value={form.key} disabled={running}
              autoComplete="off" onChange={(e) => set("key", e.target.value)} />
          </Field>
          <Field id="proxy-type" label="Proxy"
            action={<button type="button" className="btn-link" disabled={running} onClick={useDefaultProxy}>Use default</button>}>
            <select id="proxy-type" value={form.proxyType} disabled={running}
              onChange={(e) => set("proxyType", e.target.value as ProxyType)}>
              <option value="none">None</option>
              <option value="http">HTTP CONNECT</option>
              <option value="socks5">SOCKS5</option>
            </select>
          </Field>
          {form.proxyType !== "none" && (
            <>
              <Field id="proxy-host" label="Proxy host and port">
                <input id="proxy-host" placeholder="127.0.0.1:1080" value={form.proxyHost} disabled={running}
                  spellCheck={false} onChange={(e) => set("proxyHost", e.target.value)} />
              </Field>
              <Field id="proxy-user" label="Proxy user">
                <input id="proxy-user" value={form.proxyUser} disabled={running} autoComplete="off"
                  onChange={(e) => set("proxyUser", e.target.value)} />
              </Field>
              <Field id="proxy-pass" label="Proxy password" hint="Kept for this run only.">
                <input id="proxy-pass" type="password" value={form.proxyPass} disabled={running} autoComplete="off"
                  onChange={(e) => set("proxyPass", e.target.value)} />
              </Field>
            </>
          )}
        </div>
      )}

      <div className="panel-actions">
        {error !== null && <p className="form-error" role="alert" data-testid="form-error">{error}</p>}
        <div className="panel-buttons">
          <button type="submit" className="btn-primary" id="start" disabled={running}>Start tunnel</button>
          <button type="button" className="btn-danger" id="stop" disabled={!running} aria-disabled={stopping} onClick={stop}>
            {stopping ? "Stopping…" : "Stop"}
          </button>
        </div>
      </div>
    </form>
  );
}

// Where focus goes after an action: Stop after Start, Start after Stop, the first advanced field
// when they are shown, a field a failure points to. Start and Stop wait for the tunnel's state to
// let them be pressed; a field is focused on the first render that has it, or not at all if it is
// locked then (it is still brought into view). A request the user has moved on from (focus now on
// another control, a dialog say) is dropped, so nothing takes focus back later.
function useFocusRequest(error: string | null) {
  const pending = useRef<{ id: string; view: string; from: Element | null } | null>(null);
  useLayoutEffect(() => {
    const request = pending.current;
    if (request === null) return;
    const active = document.activeElement;
    const movedOn = active !== null && active !== document.body && active !== request.from;
    if (movedOn || (request.id === "stop" && error !== null)) {
      pending.current = null; // elsewhere now, or the start was refused: focus stays where it is
      return;
    }
    const el = document.getElementById(request.id) as HTMLInputElement | HTMLButtonElement | null;
    if (el === null) return; // not rendered yet: Advanced is opening
    const waits = request.id === "start" || request.id === "stop";
    if (el.disabled && waits) return;
    pending.current = null;
    if (!el.disabled) el.focus();
    (document.getElementById(request.view) ?? el).scrollIntoView({ block: "nearest" });
  });
  return (id: string, view = id) => {
    pending.current = { id, view, from: document.activeElement };
  };
}

function Field({ id, label, hint, action, children }: { id: string; label: string; hint?: string; action?: ReactNode; children: ReactNode }) {
  return (
    <div className="field">
      <div className="field-header">
        <label htmlFor={id}>{label}</label>
        {action}
      </div>
      {children}
      {hint && <p className="field-hint">{hint}</p>}
    </div>
  );
}

// The remembered tunnels, each with its status and a button that starts or stops it.
function TunnelList({ tunnels, selected, canAdd, onSelect, onAdd, onStart, onStop }: Props) {
  return (
    <div className="field">
      <div className="field-header">
        <label>Tunnels</label>
        <button type="button" className="btn-link" id="add-tunnel" disabled={!canAdd} onClick={onAdd}>Add tunnel</button>
      </div>
      <ul className="tunnel-list" data-testid="tunnel-list">
        {tunnels.map((t) => (
          <li key={t.id} className={`tunnel-item${t.id === selected ? " selected" : ""}`} data-tunnel={t.id}>
            <button type="button" className="tunnel-select" onClick={() => onSelect(t.id)} aria-pressed={t.id === selected}
              aria-label={`${t.label}: ${t.health.label}`}>
              <span className="tunnel-name">{t.label}</span>
              <StatusBadge kind={t.health.kind} label={t.health.label} testId="tunnel-status" />
            </button>
            <button type="button" className="btn-link tunnel-toggle" data-testid="tunnel-toggle"
              aria-label={`${t.busy ? "Stop" : "Start"} ${t.label}`}
              onClick={() => (t.busy ? onStop(t.id) : onStart(t.id))}>
              {t.busy ? "Stop" : "Start"}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
