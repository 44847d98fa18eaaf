#!/usr/bin/env node
// Stands in for vandrel-cli in the window benchmark: announces a tunnel, then prints
// LINES_PER_SECOND lines a second (one of them a "[STATS]" line) until it is killed.
const rate = Number(process.env.LINES_PER_SECOND ?? 1000);
process.stdout.write("TCP Tunnel established! Public Access: tcp://relay.example.com:30001\n");
let tx = 0;
let rx = 0;
let n = 0;
if (rate <= 1) {
  // Only what vandrel-cli itself prints: one "[STATS]" line a second, traffic rising and falling.
  let t = 0;
  setInterval(() => {
    t++;
    tx += Math.round(60_000 + 50_000 * Math.sin(t / 4));
    rx += Math.round(20_000 + 15_000 * Math.cos(t / 5));
    process.stdout.write(`[STATS] TX: ${tx} RX: ${rx}\n`);
  }, 1000);
} else {
const perTick = Math.max(1, Math.round(rate / 100));
setInterval(() => {
  let out = "";
  for (let i = 0; i < perTick; i++, n++) {
    if (n % rate === 0) {
      tx += 40_000 + Math.round(30_000 * Math.sin(n / 5000));
      rx += 90_000;
      out += `[STATS] TX: ${tx} RX: ${rx}\n`;
    } else if (n % 997 === 0) {
      out += "Failed to connect to local port 8080: dial tcp 127.0.0.1:8080: connect: connection refused\n";
    } else {
      out += `GET /api/items/${n} 200 ${n % 431} bytes in ${n % 17} ms from 203.0.113.${n % 250}\n`;
    }
  }
  process.stdout.write(out);
}, 10);
}
