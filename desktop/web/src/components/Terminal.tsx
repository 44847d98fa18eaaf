import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { lineTone } from "../output";
import { copyText } from "../clipboard";
import type { LogLine } from "../tunnel";

interface Props {
  title: string;
  lines: readonly LogLine[];
  showStats: boolean;
  onShowStats: (on: boolean) => void;
  onClear: () => void;
}

// The terminal's metrics: 12px text at line height 1.5, 2px between lines, 20px padding.
const ROW_PX = 18;
const GAP_PX = 2;
const PAD_PX = 20;
// Rows drawn beyond the visible ones, above and below, so scrolling shows no gap.
const OVERSCAN_PX = 400;
const STDERR_PREFIX = "[stderr] ";

// Within this distance of the end the log counts as scrolled to the latest line.
const AT_END_PX = 24;

// Only the lines in view (and a margin) are in the page; the rest are accounted for by the height
// of the content, worked out from each line's length and the number of characters per row.
// The log follows new output until the user scrolls up, and again once they are back at the end.
export function Terminal({ title, lines, showStats, onShowStats, onClear }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600, columns: 80 });
  const [follow, setFollow] = useState(true);
  const [note, setNote] = useState<string | null>(null);
  // Set while the log scrolls itself, so that scroll is not taken for the user's.
  const selfScroll = useRef(false);
  const glyph = useRef(0);
  // Reads the scroll position and size; the character width only when asked (resize, fonts).
  const measure = useCallback((again?: unknown) => {
    const el = box.current;
    if (!el) return;
    if (glyph.current === 0 || again === true) glyph.current = charWidth(el);
    const columns = Math.max(10, Math.floor((el.clientWidth - 2 * PAD_PX) / glyph.current));
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight && v.columns === columns ? v
      : { top: el.scrollTop, height: el.clientHeight, columns }));
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => measure(true));
    observer.observe(el);
    void document.fonts?.ready.then(() => measure(true));
    return () => observer.disconnect();
  }, [measure]);

  // One buffer for the offsets, filled again on each change: a new one per batch of output was
  // 40 KB of garbage outside the script heap, freed only at the next collection.
  const buffer = useRef(new Float64Array(0));
  const offsets = useMemo(() => {
    if (buffer.current.length < lines.length + 1) buffer.current = new Float64Array(Math.max(lines.length + 1, 1024) * 2);
    return lineOffsets(lines, view.columns, buffer.current, showStats);
  }, [lines, view.columns, showStats]);
  const total = offsets[lines.length];
  const toEnd = useCallback(() => {
    const el = box.current;
    if (!el) return;
    selfScroll.current = true;
    el.scrollTop = el.scrollHeight;
    measure();
  }, [measure]);
  useLayoutEffect(() => {
    if (follow) toEnd();
  }, [total, follow, toEnd]);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - AT_END_PX;
    if (selfScroll.current) selfScroll.current = false;
    else if (atEnd !== follow) setFollow(atEnd);
    measure();
  };
  const shown = () => lines.filter((l) => showStats || lineTone(l.kind, l.line) !== "stats")
    .map((l) => (l.kind === "stderr" ? STDERR_PREFIX : "") + l.line).join("\n") + "\n";
  const flash = (text: string) => {
    setNote(text);
    setTimeout(() => setNote(null), 2000);
  };
  const copy = async () => flash((await copyText(shown())) ? "Log copied" : "Could not copy the log");


  const first = Math.max(0, findLine(offsets, lines.length, view.top - PAD_PX - OVERSCAN_PX));
  const last = Math.min(lines.length, findLine(offsets, lines.length, view.top + view.height + OVERSCAN_PX) + 1);
  return (
    <section className="terminal-pane">
      <div className="terminal-container">
        <div className="terminal-bar">
          <span className="terminal-title">{title}</span>
          <div className="terminal-actions">
            {note !== null && <span className="terminal-note" role="status">{note}</span>}
            <label className="toggle-label" title="Show the once-a-second traffic counters">
              <input type="checkbox" id="show-stats" checked={showStats} onChange={(e) => onShowStats(e.target.checked)} />
              [STATS]
            </label>
            <button className="btn-clear" id="copy-log" onClick={() => void copy()} disabled={lines.length === 0}>Copy</button>
            <button className="btn-clear" id="clear-log" onClick={onClear}>Clear</button>
          </div>
        </div>
        {!follow && lines.length > 0 && (
          <button className="btn-clear jump-latest" id="jump-latest" onClick={() => { setFollow(true); toEnd(); }}>
            ↓ Jump to the latest line
          </button>
        )}
        <div className="terminal" ref={box} data-testid="terminal" data-lines={lines.length} data-follow={follow}
          role="log" aria-live="off" aria-label={title} tabIndex={0} onScroll={onScroll}>
          {lines.length === 0 ? (
            <div className="log-empty">No output yet. Start a tunnel to see what vandrel-cli prints.</div>
          ) : (
            <div className="log-body" style={{ height: total }}>
              <div className="log-window" style={{ top: offsets[first] }}>
                {/* Keyed by place in the view, so the rows are reused as output scrolls past. */}
                {lines.slice(first, last).map((line, row) => <Line key={row} line={line} showStats={showStats} />)}
              </div>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}

// The width of one character of the terminal's face, as drawn now (the web font may still be loading).
function charWidth(el: HTMLElement): number {
  const context = document.createElement("canvas").getContext("2d");
  if (context === null) return 7.2;
  const style = getComputedStyle(el);
  context.font = `${style.fontSize} ${style.fontFamily}`;
  return context.measureText("0".repeat(100)).width / 100 || 7.2;
}

// The top of each line, and the total height at the end, for lines wrapped at `columns`, written
// into `out` (at least one longer than the lines).
// Hidden "[STATS]" lines take no height.
export function lineOffsets(lines: readonly LogLine[], columns: number, out = new Float64Array(lines.length + 1),
  showStats = true): Float64Array {
  let y = 0;
  for (let i = 0; i < lines.length; i++) {
    out[i] = y;
    const line = lines[i];
    if (!showStats && line.kind === "stdout" && line.line.startsWith("[STATS] ")) continue;
    const length = line.line.length + (line.kind === "stderr" ? STDERR_PREFIX.length : 0);
    y += Math.max(1, Math.ceil(length / columns)) * ROW_PX + GAP_PX;
  }
  out[lines.length] = y;
  return out;
}

// The index of the line among `count` that holds height y.
function findLine(offsets: Float64Array, count: number, y: number): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.min(lo, Math.max(0, count - 1));
}

// A row shows another line only when the output moves. Its tone sets its colour: errors red,
// warnings amber, multiplexer diagnostics muted.
const Line = memo(function Line({ line, showStats }: { line: LogLine; showStats: boolean }) {
  const tone = lineTone(line.kind, line.line);
  if (tone === "stats" && !showStats) return null;
  return (
    <div className={`log-line log-${tone}`} data-source={line.kind} data-tone={tone}>
      {line.kind === "stderr" ? STDERR_PREFIX : ""}
      {line.line}
    </div>
  );
});
