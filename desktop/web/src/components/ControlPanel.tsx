import { useState, type ReactNode } from "react";
import type { Preferences, ProxyType, TunnelForm } from "../settings";

// One line of the tunnel list.
export interface TunnelItem {
  id: string;
  label: string;
  status: string;
  busy: boolean; // running, or waiting to restart
  connected: boolean;
}

interface Props {
  tunnels: TunnelItem[];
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
  const { selected, name, form, prefs, running, stopping, error, onChange, onStart, onStop } = props;
  const [advanced, setAdvanced] = useState(form.server !== "" || form.proxyType !== "none");
  const set = <K extends keyof TunnelForm>(key: K, value: TunnelForm[K]) => onChange({ ...form, [key]: value });
  const useDefaultProxy = () =>
    onChange({ ...form, proxyType: prefs.defaultProxyType, proxyHost: prefs.defaultProxyHost, proxyUser: prefs.defaultProxyUser });

  return (
    <form
      className="control-panel"
      onSubmit={(e) => {
        e.preventDefault();
        if (!running) onStart(selected);
      }}
    >
      <TunnelList {...props} />
      <Field id="tunnel-name" label="Name"
        action={props.onRemove && !running
          ? <button type="button" className="btn-link" id="remove-tunnel" onClick={props.onRemove}>Remove</button>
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
        <input id="local-port" inputMode="numeric" placeholder="3000" value={form.localPort} disabled={running}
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
          <label>Advanced</label>
          <button type="button" className="btn-link" id="toggle-advanced" onClick={() => setAdvanced(!advanced)}>
            {advanced ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {advanced && (
        <>
          <Field id="server" label="Server">
            <input id="server" placeholder="found by the director" value={form.server} disabled={running}
              spellCheck={false} onChange={(e) => set("server", e.target.value)} />
          </Field>
          <Field id="key" label="API key" hint="Kept for this run only. Log in under Settings to store a key.">
            <input id="key" type="password" placeholder="stored key" value={form.key} disabled={running}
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
        </>
      )}

      <div className="panel-actions">
        {error !== null && <p className="form-error" role="alert" data-testid="form-error">{error}</p>}
        <div className="panel-buttons">
          <button type="submit" className="btn-primary" id="start" disabled={running}>Start tunnel</button>
          <button type="button" className="btn-danger" id="stop" disabled={!running || stopping} onClick={() => onStop(selected)}>
            {stopping ? "Stopping…" : "Stop"}
          </button>
        </div>
      </div>
    </form>
  );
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
            <button type="button" className="tunnel-select" onClick={() => onSelect(t.id)} aria-pressed={t.id === selected}>
              <span className="tunnel-name">{t.label}</span>
              <span className={`status-indicator${t.connected ? " connected" : ""}`} data-testid="tunnel-status">
                <span className="status-dot" />
                {t.status}
              </span>
            </button>
            <button type="button" className="btn-link tunnel-toggle" data-testid="tunnel-toggle"
              onClick={() => (t.busy ? onStop(t.id) : onStart(t.id))}>
              {t.busy ? "Stop" : "Start"}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
