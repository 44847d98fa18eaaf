import { memo, useLayoutEffect, useMemo, useRef } from "react";
import type { LogLine } from "../tunnel";

interface Props {
  title: string;
  lines: LogLine[];
  autoScroll: boolean;
  onAutoScroll: (on: boolean) => void;
  onClear: () => void;
}

export function Terminal({ title, lines, autoScroll, onAutoScroll, onClear }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const chunks = useMemo(() => chunked(lines), [lines]);
  useLayoutEffect(() => {
    if (autoScroll && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines, autoScroll]);

  return (
    <section className="terminal-pane">
      <div className="terminal-container">
        <div className="terminal-bar">
          <span className="terminal-title">{title}</span>
          <div className="terminal-actions">
            <label className="toggle-label">
              <input type="checkbox" id="auto-scroll" checked={autoScroll} onChange={(e) => onAutoScroll(e.target.checked)} />
              Auto-scroll
            </label>
            <button className="btn-clear" id="clear-log" onClick={onClear}>Clear</button>
          </div>
        </div>
        <div className="terminal" ref={box} data-testid="terminal" role="log" aria-live="off">
          {lines.length === 0 ? (
            <div className="log-empty">No output yet. Start a tunnel to see what vandrel-cli prints.</div>
          ) : (
            chunks.map((chunk) => <Chunk key={chunk[0].id} lines={chunk} />)
          )}
        </div>
      </div>
    </section>
  );
}

// Lines are shown in fixed groups by id, so appending re-renders only the last group and the
// browser can skip the layout of groups out of view (content-visibility).
const CHUNK = 100;

function chunked(lines: LogLine[]): LogLine[][] {
  const out: LogLine[][] = [];
  let current: LogLine[] = [];
  for (const line of lines) {
    if (current.length > 0 && Math.floor(line.id / CHUNK) !== Math.floor(current[0].id / CHUNK)) {
      out.push(current);
      current = [];
    }
    current.push(line);
  }
  if (current.length > 0) out.push(current);
  return out;
}

const Chunk = memo(
  function Chunk({ lines }: { lines: LogLine[] }) {
    return <div className="log-chunk">{lines.map((line) => <Line key={line.id} line={line} />)}</div>;
  },
  (a, b) => a.lines.length === b.lines.length && a.lines[0].id === b.lines[0].id,
);

// Lines never change once shown.
const Line = memo(function Line({ line }: { line: LogLine }) {
  const cls = line.source === "stderr" ? "log-line log-stderr" : line.source === "system" ? "log-line log-system" : "log-line";
  return (
    <div className={cls} data-source={line.source}>
      {line.source === "stderr" ? "[stderr] " : ""}
      {line.text}
    </div>
  );
});
