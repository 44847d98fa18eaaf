import type { Health, HealthKind } from "../health";

// A health in colour, icon and words; `connected` keeps the stylesheet's own green state.
export function StatusBadge({ kind, label, testId, title }: { kind: HealthKind; label: string; testId?: string; title?: string }) {
  return (
    <span className={`status-indicator health-${kind}${kind === "connected" ? " connected" : ""}`} data-testid={testId}
      data-health={kind} title={title}>
      <StatusIcon kind={kind} />
      <span className="status-text">{label}</span>
    </span>
  );
}

export function healthBadge(h: Health, testId?: string) {
  return <StatusBadge kind={h.kind} label={h.label} testId={testId} />;
}

// One shape per state, so the state reads without its colour too.
export function StatusIcon({ kind }: { kind: HealthKind }) {
  if (kind === "idle") return <span className="status-dot" aria-hidden="true" />;
  const common = { className: "status-icon", width: 10, height: 10, viewBox: "0 0 10 10", "aria-hidden": true } as const;
  switch (kind) {
    case "connected":
      return <svg {...common}><circle cx="5" cy="5" r="4.5" fill="currentColor" /></svg>;
    case "connecting":
      return (
        <svg {...common} className="status-icon spin">
          <circle cx="5" cy="5" r="3.8" fill="none" stroke="currentColor" strokeWidth="1.6" strokeDasharray="14 10" />
        </svg>
      );
    case "noLocal":
      return <svg {...common}><path d="M5 0.6 L9.6 9.2 H0.4 Z" fill="currentColor" /><rect x="4.4" y="3.4" width="1.2" height="3" fill="#000" /><rect x="4.4" y="7" width="1.2" height="1.2" fill="#000" /></svg>;
    case "restarting":
      return (
        <svg {...common}>
          <path d="M8.3 5 A3.3 3.3 0 1 1 6.6 2.1" fill="none" stroke="currentColor" strokeWidth="1.6" />
          <path d="M5.6 0.2 L9 1.6 L6.4 4.2 Z" fill="currentColor" />
        </svg>
      );
    case "ended":
      return <svg {...common}><circle cx="5" cy="5" r="4" fill="none" stroke="currentColor" strokeWidth="1.6" /><path d="M2.2 7.8 L7.8 2.2" stroke="currentColor" strokeWidth="1.6" /></svg>;
    case "failed":
      return (
        <svg {...common}>
          <circle cx="5" cy="5" r="4.8" fill="currentColor" />
          <path d="M3.2 3.2 L6.8 6.8 M6.8 3.2 L3.2 6.8" stroke="#000" strokeWidth="1.4" />
        </svg>
      );
    default: // stopping, stopped
      return <svg {...common}><rect x="1.5" y="1.5" width="7" height="7" rx="1" fill="currentColor" /></svg>;
  }
}
