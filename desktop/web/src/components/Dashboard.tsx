import { memo, useState } from "react";
import { formatBytes, formatDuration, formatRate } from "../format";
import { linkFor } from "../output";
import { PLOT_WINDOW_MS, type Sample, type TunnelState } from "../tunnel";

interface Props {
  state: TunnelState;
  now: number;
  statusText: string;
}

// The output history changes with every line; the dashboard only when a value it shows does.
export const Dashboard = memo(DashboardView, (a, b) =>
  a.now === b.now && a.statusText === b.statusText &&
  (Object.keys(a.state) as (keyof TunnelState)[]).every((k) => k === "lines" || k === "nextLineId" || a.state[k] === b.state[k]));

function DashboardView({ state, now, statusText }: Props) {
  const connected = state.phase === "connected";
  const uptime = state.connectedAt === null ? null : (state.endedAt ?? now) - state.connectedAt;
  const showError = state.lastError !== null && (state.phase === "failed" || state.phase === "ended");
  return (
    <section className="dashboard-pane">
      <div className="dashboard-header">
        <h3>Dashboard</h3>
      </div>
      <div className="dashboard-grid">
        <Card label="Status">
          <div className={`dash-value ${connected ? "text-success" : "text-muted"}`} data-testid="dash-status">{statusText}</div>
        </Card>
        <Card label="Uptime">
          <div className="dash-value" data-testid="uptime">{uptime === null ? "—" : formatDuration(uptime)}</div>
        </Card>
        <Card label="Public address" wide>
          <PublicAddress address={state.address} />
        </Card>
        <Card label="Sent (TX)">
          <div className="dash-value stat-value" data-testid="tx-total" data-bytes={state.tx}>{formatBytes(state.tx)}</div>
        </Card>
        <Card label="Received (RX)">
          <div className="dash-value stat-value" data-testid="rx-total" data-bytes={state.rx}>{formatBytes(state.rx)}</div>
        </Card>
        <Card label="Traffic, last 5 minutes" wide>
          <TrafficPlot samples={state.samples} now={now} />
        </Card>
        <Card label="Send rate">
          <div className="dash-value stat-value" data-testid="tx-rate">{formatRate(state.txRate)}</div>
        </Card>
        <Card label="Receive rate">
          <div className="dash-value stat-value" data-testid="rx-rate">{formatRate(state.rxRate)}</div>
        </Card>
        <Card label="Local connection failures">
          <div className={`dash-value ${state.failures === 0 ? "text-muted" : ""}`} data-testid="failures">{state.failures}</div>
        </Card>
        {showError && (
          <Card label="Last error" wide>
            <div className="dash-value url-value" data-testid="last-error">{state.lastError}</div>
          </Card>
        )}
      </div>
    </section>
  );
}

function Card({ label, wide, children }: { label: string; wide?: boolean; children: React.ReactNode }) {
  return (
    <div className={`dashboard-card${wide ? " col-span-2" : ""}`}>
      <div className="dash-label">{label}</div>
      {children}
    </div>
  );
}

function PublicAddress({ address }: { address: string | null }) {
  const [copied, setCopied] = useState(false);
  if (address === null) return <div className="dash-value url-value text-muted" data-testid="public-address">Not connected</div>;
  const link = linkFor(address);
  const copy = async () => {
    setCopied(await copyText(address));
    setTimeout(() => setCopied(false), 1500);
  };
  return (
    <div className="dash-row">
      <div className="dash-value url-value" data-testid="public-address">
        {link ? <a href={link} target="_blank" rel="noreferrer">{address}</a> : address}
      </div>
      <button className="btn-link" onClick={copy} id="copy-address">{copied ? "Copied" : "Copy"}</button>
    </div>
  );
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

const PLOT_W = 600;
const PLOT_H = 96;

// Send and receive rates over the last minutes, newest at the right.
export function TrafficPlot({ samples, now }: { samples: Sample[]; now: number }) {
  const visible = samples.filter((s) => s.t > now - PLOT_WINDOW_MS);
  const peak = Math.max(1, ...visible.map((s) => Math.max(s.txRate, s.rxRate)));
  const x = (t: number) => ((t - (now - PLOT_WINDOW_MS)) / PLOT_WINDOW_MS) * PLOT_W;
  const y = (v: number) => PLOT_H - 2 - (v / peak) * (PLOT_H - 6);
  const path = (pick: (s: Sample) => number) => visible.map((s) => `${x(s.t).toFixed(1)},${y(pick(s)).toFixed(1)}`).join(" ");
  return (
    <>
      <svg className="traffic-plot" viewBox={`0 0 ${PLOT_W} ${PLOT_H}`} preserveAspectRatio="none" data-testid="traffic-plot"
        data-points={visible.length} role="img" aria-label="Traffic rate over the last five minutes">
        <line x1="0" y1={PLOT_H - 1} x2={PLOT_W} y2={PLOT_H - 1} stroke="var(--border-dim)" strokeWidth="1" />
        {visible.length > 0 && (
          <>
            <polyline points={path((s) => s.rxRate)} fill="none" stroke="var(--color-success)" strokeWidth="1.5" vectorEffect="non-scaling-stroke" />
            <polyline points={path((s) => s.txRate)} fill="none" stroke="var(--color-accent-hover)" strokeWidth="1.5" vectorEffect="non-scaling-stroke" />
          </>
        )}
      </svg>
      <div className="plot-legend">
        <span style={{ color: "var(--color-accent-hover)" }}>■ sent</span>
        <span style={{ color: "var(--color-success)" }}>■ received</span>
        <span>peak {formatRate(peak === 1 ? 0 : peak)}</span>
      </div>
    </>
  );
}
