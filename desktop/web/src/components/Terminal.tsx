import { memo, useLayoutEffect, useRef } from "react";
import type { LogLine } from "../tunnel";

interface Props {
  lines: LogLine[];
  autoScroll: boolean;
  onAutoScroll: (on: boolean) => void;
  onClear: () => void;
}

export function Terminal({ lines, autoScroll, onAutoScroll, onClear }: Props) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (autoScroll && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines, autoScroll]);

  return (
    <section className="terminal-pane">
      <div className="terminal-container">
        <div className="terminal-actions">
          <label className="toggle-label">
            <input type="checkbox" id="auto-scroll" checked={autoScroll} onChange={(e) => onAutoScroll(e.target.checked)} />
            Auto-scroll
          </label>
          <button className="btn-clear" id="clear-log" onClick={onClear}>Clear</button>
        </div>
        <div className="terminal" ref={box} data-testid="terminal" role="log" aria-live="off">
          {lines.length === 0 ? (
            <div className="log-empty">No output yet. Start a tunnel to see what vandrel-cli prints.</div>
          ) : (
            lines.map((line) => <Line key={line.id} line={line} />)
          )}
        </div>
      </div>
    </section>
  );
}

// Lines never change once shown, so only new ones render.
const Line = memo(function Line({ line }: { line: LogLine }) {
  const cls = line.source === "stderr" ? "log-line log-stderr" : line.source === "system" ? "log-line log-system" : "log-line";
  return (
    <div className={cls} data-source={line.source}>
      {line.source === "stderr" ? "[stderr] " : ""}
      {line.text}
    </div>
  );
});
