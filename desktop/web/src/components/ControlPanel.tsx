import { useState, type ReactNode } from "react";
import type { Preferences, ProxyType, TunnelForm } from "../settings";

interface Props {
  form: TunnelForm;
  prefs: Preferences;
  running: boolean;
  stopping: boolean;
  error: string | null;
  onChange: (form: TunnelForm) => void;
  onStart: () => void;
  onStop: () => void;
}

export function ControlPanel({ form, prefs, running, stopping, error, onChange, onStart, onStop }: Props) {
  const [advanced, setAdvanced] = useState(form.server !== "" || form.proxyType !== "none");
  const set = <K extends keyof TunnelForm>(key: K, value: TunnelForm[K]) => onChange({ ...form, [key]: value });
  const useDefaultProxy = () =>
    onChange({ ...form, proxyType: prefs.defaultProxyType, proxyHost: prefs.defaultProxyHost, proxyUser: prefs.defaultProxyUser });

  return (
    <form
      className="control-panel"
      onSubmit={(e) => {
        e.preventDefault();
        if (!running) onStart();
      }}
    >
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
          <button type="button" className="btn-danger" id="stop" disabled={!running || stopping} onClick={onStop}>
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
