import { memo, useState } from "react";
import { formatBytes, formatDuration, formatRate } from "../format";
import { copyText } from "../clipboard";
import { linkFor } from "../output";
import { PLOT_WINDOW_MS, type Sample, type TunnelState } from "../tunnel";
import type { Health, NextStep } from "../health";
import { StatusBadge } from "./Status";

interface Props {
  state: TunnelState;
  now: number;
  health: Health;
  onStep: (step: NextStep | "login") => void;
}

const sameHealth = (a: Health, b: Health) =>
  a.kind === b.kind && a.label === b.label && a.message === b.message && a.hint === b.hint && a.step === b.step;

// The output history changes with every line; the dashboard only when a value it shows does.
export const Dashboard = memo(DashboardView, (a, b) =>
  a.now === b.now && sameHealth(a.health, b.health) && a.onStep === b.onStep &&
  (Object.keys(a.state) as (keyof TunnelState)[]).every((k) => k === "lines" || a.state[k] === b.state[k]));

function DashboardView({ state, now, health, onStep }: Props) {
  const uptime = state.connectedAt === null ? null : (state.endedAt ?? now) - state.connectedAt;
  const span = plotSpan(state.samples, state.connectedAt, now);
  return (
    <section className="dashboard-pane" aria-label="Dashboard">
      <div className={`dashboard-header health-banner health-${health.kind}`} data-testid="health">
        <div className="health-line">
          <StatusBadge kind={health.kind} label={health.label} testId="status" />
          <span className="health-uptime">
            Uptime <span data-testid="uptime">{uptime === null ? "—" : formatDuration(uptime)}</span>
          </span>
        </div>
        {health.message !== null && <p className="health-message" data-testid="health-message">{health.message}</p>}
        {health.hint !== null && <p className="health-hint" data-testid="health-hint">{health.hint}</p>}
        {health.step !== null && <NextSteps step={health.step} onStep={onStep} />}
      </div>
      <div className="dashboard-grid">
        <Card label="Public address" wide>
          <PublicAddress address={state.address} up={health.up} />
        </Card>
        <Card label="Sent (TX)">
          <Traffic total={state.tx} rate={state.txRate} name="tx" />
        </Card>
        <Card label="Received (RX)">
          <Traffic total={state.rx} rate={state.rxRate} name="rx" />
        </Card>
        <Card label={`Traffic, last ${formatSpan(span)}`} wide>
          <TrafficPlot samples={state.samples} now={now} span={span} />
        </Card>
        <Card label="Local connection failures">
          <div className={`dash-value ${state.failures === 0 ? "text-muted" : "text-warning"}`} data-testid="failures">{state.failures}</div>
        </Card>
        {state.lastError !== null && (state.phase === "failed" || state.phase === "ended") && (
          <Card label="Last line from vandrel-cli" wide>
            <div className="dash-value url-value dash-detail" data-testid="last-error">{state.lastError}</div>
          </Card>
        )}
      </div>
    </section>
  );
}

// A total with its current rate beside it.
function Traffic({ total, rate, name }: { total: number; rate: number; name: string }) {
  return (
    <div className="dash-pair">
      <div className="dash-value stat-value" data-testid={`${name}-total`} data-bytes={total}>{formatBytes(total)}</div>
      <div className="dash-rate" data-testid={`${name}-rate`}>{formatRate(rate)}</div>
    </div>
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

// The buttons that lead to what can mend a failure.
function NextSteps({ step, onStep }: { step: NextStep; onStep: (step: NextStep | "login") => void }) {
  return (
    <div className="health-actions">
      {step === "key" && (
        <>
          <button type="button" className="btn-step" id="step-key" onClick={() => onStep("key")}>Enter an API key</button>
          <button type="button" className="btn-step" id="step-login" onClick={() => onStep("login")}>Log in</button>
        </>
      )}
      {step === "server" && (
        <button type="button" className="btn-step" id="step-server" onClick={() => onStep("server")}>Check server and proxy</button>
      )}
      {step === "port" && (
        <button type="button" className="btn-step" id="step-port" onClick={() => onStep("port")}>Change the local port</button>
      )}
    </div>
  );
}

// The public address: a link with Copy while the tunnel is up; marked ended, with nothing to copy, once it is not.
function PublicAddress({ address, up }: { address: string | null; up: boolean }) {
  const [copied, setCopied] = useState(false);
  if (address === null) return <div className="dash-value url-value text-muted" data-testid="public-address">Not connected</div>;
  if (!up)
    return (
      <div className="dash-value url-value address-ended" data-testid="public-address" data-ended="true">
        <s>{address}</s> <span className="address-note">ended, no longer reachable</span>
      </div>
    );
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

const PLOT_W = 600;
const PLOT_H = 80;
// The plot's time spans: the shortest that holds the tunnel's whole history, up to five minutes.
const SPANS = [30_000, 60_000, 120_000, 180_000, PLOT_WINDOW_MS];

// The span the plot shows: it grows with the age of the oldest sample (or of the connection).
export function plotSpan(samples: Sample[], connectedAt: number | null, now: number): number {
  const since = samples.length > 0 ? samples[0].t : connectedAt ?? now;
  const age = now - since;
  return SPANS.find((span) => span >= age) ?? PLOT_WINDOW_MS;
}

export function formatSpan(ms: number): string {
  return ms < 60_000 ? `${Math.round(ms / 1000)} s` : `${Math.round(ms / 60_000)} min`;
}

// Send and receive rates over the span, newest at the right. Received is a filled area and sent a
// dashed line over it, so both stay visible when they are equal.
export function TrafficPlot({ samples, now, span }: { samples: Sample[]; now: number; span: number }) {
  const visible = samples.filter((s) => s.t > now - span);
  const peak = Math.max(1, ...visible.map((s) => Math.max(s.txRate, s.rxRate)));
  const x = (t: number) => ((t - (now - span)) / span) * PLOT_W;
  const y = (v: number) => PLOT_H - 2 - (v / peak) * (PLOT_H - 14);
  const path = (pick: (s: Sample) => number) => visible.map((s) => `${x(s.t).toFixed(1)},${y(pick(s)).toFixed(1)}`).join(" ");
  const area = visible.length > 0
    ? `${x(visible[0].t).toFixed(1)},${PLOT_H - 1} ${path((s) => s.rxRate)} ${x(visible[visible.length - 1].t).toFixed(1)},${PLOT_H - 1}`
    : "";
  return (
    <>
      <div className="plot-frame">
        <svg className="traffic-plot" viewBox={`0 0 ${PLOT_W} ${PLOT_H}`} preserveAspectRatio="none" data-testid="traffic-plot"
          data-points={visible.length} data-span={span} role="img"
          aria-label={`Send and receive rates over the last ${formatSpan(span)}`}>
          <line x1="0" y1={PLOT_H - 1} x2={PLOT_W} y2={PLOT_H - 1} stroke="var(--border-dim)" strokeWidth="1" vectorEffect="non-scaling-stroke" />
          <line x1="0" y1="12" x2={PLOT_W} y2="12" stroke="var(--border-dim)" strokeWidth="1" strokeDasharray="2 4" vectorEffect="non-scaling-stroke" />
          {visible.length > 0 && (
            <>
              <polygon points={area} fill="var(--color-success)" fillOpacity="0.18" stroke="none" />
              <polyline points={path((s) => s.rxRate)} fill="none" stroke="var(--color-success)" strokeWidth="1.5" vectorEffect="non-scaling-stroke" />
              <polyline points={path((s) => s.txRate)} fill="none" stroke="var(--color-accent-hover)" strokeWidth="1.5"
                strokeDasharray="5 3" vectorEffect="non-scaling-stroke" />
            </>
          )}
        </svg>
        <span className="plot-peak">{formatRate(peak === 1 ? 0 : peak)}</span>
      </div>
      <div className="plot-axis">
        <span>−{formatSpan(span)}</span>
        <span>bytes per second</span>
        <span>now</span>
      </div>
      <div className="plot-legend">
        <span style={{ color: "var(--color-accent-hover)" }}>╌ sent</span>
        <span style={{ color: "var(--color-success)" }}>■ received</span>
      </div>
    </>
  );
}
