import { describe, expect, test } from "vitest";
import { lineTone, linkFor, parseInfo, parseLoginLine, parseLogout, parseTunnelLine } from "./output";

describe("tunnel output lines", () => {
  test.each([
    ["stdout", "HTTP Tunnel established! Public URL: https://web1.relay.example.com",
      { kind: "announce", mode: "http", address: "https://web1.relay.example.com" }],
    ["stdout", "TCP Tunnel established! Public Access: tcp://relay.example.com:30001",
      { kind: "announce", mode: "tcp", address: "tcp://relay.example.com:30001" }],
    ["stdout", "UDP Tunnel established! Public Access: udp://::1:0",
      { kind: "announce", mode: "udp", address: "udp://::1:0" }],
    ["stdout", "[STATS] TX: 250 RX: 100", { kind: "stats", tx: 250, rx: 100 }],
    ["stdout", "[STATS] TX: 18446744073709551615 RX: 0", { kind: "stats", tx: 18446744073709551615, rx: 0 }],
    ["stdout", "Failed to connect to local port 8080: dial tcp 127.0.0.1:8080: connect: connection refused",
      { kind: "localFailure", port: 8080, reason: "dial tcp 127.0.0.1:8080: connect: connection refused" }],
    ["stdout", "Session closed: EOF", { kind: "sessionClosed", reason: "EOF" }],
    ["stdout", "Session closed: keepalive timeout", { kind: "sessionClosed", reason: "keepalive timeout" }],
    ["stdout", "Invalid local port", { kind: "usage", message: "Invalid local port" }],
    ["stdout", "Usage: vandrel [flags] <tcp|http|udp> <local-port>",
      { kind: "usage", message: "Usage: vandrel [flags] <tcp|http|udp> <local-port>" }],
    ["stderr", "2026/01/31 23:59:59 Tunnel error: authentication failed: bad key",
      { kind: "fatal", message: "Tunnel error: authentication failed: bad key" }],
    ["stderr", "2026/01/31 23:59:59 TLS Handshake failed.", { kind: "fatal", message: "TLS Handshake failed." }],
    ["stderr", "2026/01/31 23:59:59 [ERR] yamux: keepalive failed: i/o deadline reached",
      { kind: "diagnostic", level: "ERR", message: "yamux: keepalive failed: i/o deadline reached" }],
    ["stderr", "2026/01/31 23:59:59 [WARN] yamux: frame for missing stream: Vsn:0 Type:0",
      { kind: "diagnostic", level: "WARN", message: "yamux: frame for missing stream: Vsn:0 Type:0" }],
    ["stderr", "flag provided but not defined: -rm", { kind: "usage", message: "flag provided but not defined: -rm" }],
    ["stderr", "  -director string", { kind: "other" }],
    // Lines that only look alike are not taken for what they resemble.
    ["stdout", "[STATS] TX: -1 RX: 2", { kind: "other" }],
    ["stdout", " [STATS] TX: 1 RX: 2", { kind: "other" }],
    ["stderr", "[STATS] TX: 1 RX: 2", { kind: "other" }],
    ["stdout", "2026/01/31 23:59:59 Tunnel error: x", { kind: "other" }],
    ["stdout", "TCP Tunnel established! Public Access: ", { kind: "other" }],
  ] as const)("%s %j", (stream, line, expected) => {
    expect(parseTunnelLine(stream, line)).toEqual(expected);
  });

  test("only web addresses become links", () => {
    expect(linkFor("https://abc.relay.example.com")).toBe("https://abc.relay.example.com");
    expect(linkFor("tcp://relay.example.com:30001")).toBeNull();
    expect(linkFor("udp://relay.example.com:30001")).toBeNull();
  });
});

describe("how history lines are shown", () => {
  // Multiplexer diagnostics are not errors: muted, while the fatal line beside them is red.
  test.each([
    ["stderr", "2026/01/31 23:59:59 [WARN] yamux: frame for missing stream: Vsn:0 Type:0", "diagnostic"],
    ["stderr", "2026/01/31 23:59:59 [ERR] yamux: Failed to read header: EOF", "diagnostic"],
    ["stderr", "2026/01/31 23:59:59 Tunnel error: authentication failed: bad key", "error"],
    ["stderr", "2026/01/31 23:59:59 Failed to connect to server.", "error"],
    ["stderr", "flag provided but not defined: -rm", "error"],
    ["stdout", "Invalid local port", "error"],
    ["stdout", "[STATS] TX: 1 RX: 2", "stats"],
    ["stdout", "Failed to connect to local port 80: connection refused", "warning"],
    ["stdout", "Session closed: EOF", "warning"],
    ["stdout", "TCP Tunnel established! Public Access: tcp://h:1", "success"],
    ["stdout", "Starting tunnel", "plain"],
    ["stderr", "[WARN] yamux: undated text", "plain"],
    ["stderr", "  -director string", "plain"],
    ["system", "Restarting in 2 s.", "system"],
  ] as const)("%s %j is %s", (source, line, tone) => {
    expect(lineTone(source, line)).toBe(tone);
  });
});

describe("account lines", () => {
  test.each([
    ['{"token":"t0k","api_key":"k3y"}\n', { loggedIn: true, token: "t0k", apiKey: "k3y" }],
    ['{"token":"","api_key":""}\n', { loggedIn: true, token: "", apiKey: "" }],
    ['{"token":"a","api_key":"b","plan":"premium_sub"}', { loggedIn: true, token: "a", apiKey: "b", plan: "premium_sub" }],
    ['{"error": "not logged in"}\n', { loggedIn: false, error: "not logged in" }],
    ["", { loggedIn: false, error: "no answer from vandrel-cli" }],
    ["{broken\n", { loggedIn: false, error: "no answer from vandrel-cli" }],
    ['{"token":1,"api_key":"b"}', { loggedIn: false, error: "unexpected answer from vandrel-cli" }],
  ])("info %j", (stdout, expected) => {
    expect(parseInfo(stdout)).toEqual(expected);
  });

  test.each([
    ['{"success": true}\n', { ok: true }],
    ['{"error": "remove /home/u/.vandrel/credentials.json: permission denied"}\n',
      { ok: false, error: "remove /home/u/.vandrel/credentials.json: permission denied" }],
    ['{"success": false}', { ok: false, error: "unexpected answer from vandrel-cli" }],
  ])("logout %j", (stdout, expected) => {
    expect(parseLogout(stdout)).toEqual(expected);
  });

  test("login lines in the order the side program prints them", () => {
    const lines = [
      "Please log in to your account.",
      "If your browser does not open automatically, visit:",
      "",
      "    https://director.example.com/login?cli_redirect=http://localhost:8989/callback",
      "",
      "Waiting for authentication...",
      "Failed to start local callback server: listen tcp 127.0.0.1:8989: bind: address already in use",
      "Login failed.",
      "Successfully logged in!",
    ];
    expect(lines.map(parseLoginLine)).toEqual([
      { kind: "other" },
      { kind: "other" },
      { kind: "other" },
      { kind: "address", url: "https://director.example.com/login?cli_redirect=http://localhost:8989/callback" },
      { kind: "other" },
      { kind: "waiting" },
      { kind: "serverFailed", reason: "listen tcp 127.0.0.1:8989: bind: address already in use" },
      { kind: "failed" },
      { kind: "success" },
    ]);
  });
});
