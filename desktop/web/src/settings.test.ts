import { describe, expect, test } from "vitest";
import {
  buildArgs, defaultForm, defaultPreferences, displayCommand, fromStored, newTunnelDef, newTunnelForm, toStored, tunnelLabel, validate, type TunnelForm,
} from "./settings";

const form = (over: Partial<TunnelForm>): TunnelForm => ({ ...defaultForm, ...over });

describe("validation", () => {
  test.each([
    [{ localPort: "8080" }, null],
    [{ localPort: "0" }, /Local port/],
    [{ localPort: "65536" }, /Local port/],
    [{ localPort: "80.5" }, /Local port/],
    [{ localPort: "" }, /Local port/],
    [{ localPort: "65535" }, null],
    [{ protocol: "tcp", remotePort: "0" }, null],
    [{ protocol: "tcp", remotePort: "70000" }, /Public port/],
    [{ protocol: "http", subdomain: "My_Site" }, /Subdomain/],
    [{ protocol: "http", subdomain: "my-site" }, null],
    [{ server: "relay.example.com" }, /Server/],
    [{ server: "relay.example.com:7000" }, null],
    [{ server: "[::1]:7000" }, null],
    [{ proxyType: "socks5", proxyHost: "" }, /proxy's host/],
    [{ proxyType: "http", proxyHost: "proxy:3128" }, null],
    [{ proxyType: "http", proxyHost: "proxy" }, /Proxy must be/],
  ] as [Partial<TunnelForm>, RegExp | null][])("%j", (over, expected) => {
    const result = validate(form(over), defaultPreferences);
    if (expected === null) expect(result).toBeNull();
    else expect(result).toMatch(expected);
  });

  test("the director must be https", () => {
    expect(validate(defaultForm, { ...defaultPreferences, director: "http://d.example.com" })).toMatch(/https/);
  });
});

describe("the command line", () => {
  test("keyword and port first, each option one element", () => {
    expect(buildArgs(form({ protocol: "tcp", localPort: "08080", remotePort: "30001", server: "r:1", key: "k" }), defaultPreferences))
      .toEqual(["tcp", "8080", "-server=r:1", "-key=k", "-remote-port=30001"]);
    expect(buildArgs(form({ protocol: "http", localPort: "3000", subdomain: "tcp" }), { ...defaultPreferences, director: "https://d" }))
      .toEqual(["http", "3000", "-director=https://d", "-subdomain=tcp"]);
    expect(buildArgs(form({ proxyType: "socks5", proxyHost: "127.0.0.1:1080", proxyUser: "u", proxyPass: "p w" }), defaultPreferences))
      .toEqual(["http", "3000", "-proxy-type=socks5", "-proxy-host=127.0.0.1:1080", "-proxy-user=u", "-proxy-pass=p w"]);
  });

  test("secrets are hidden when the command line is shown", () => {
    const shown = displayCommand(["tcp", "1", "-key=secret-key", "-proxy-pass=hunter2", "-proxy-user=alice"]);
    expect(shown).toBe("vandrel-cli tcp 1 -key=•••••• -proxy-pass=•••••• -proxy-user=alice");
  });
});

describe("remembered settings", () => {
  test("tunnel definitions are kept, the key and the proxy password never", () => {
    const tunnels = [
      newTunnelDef("a", form({ key: "secret-key", proxyPass: "hunter2", localPort: "9000" }), "web"),
      newTunnelDef("b", form({ protocol: "tcp", localPort: "5432" }), "", false),
    ];
    const text = toStored(tunnels, "b", defaultPreferences);
    expect(text).not.toContain("secret-key");
    expect(text).not.toContain("hunter2");
    const back = fromStored(text);
    expect(back.selected).toBe("b");
    expect(back.tunnels.map(tunnelLabel)).toEqual(["web", "tcp on 5432"]);
    expect(back.tunnels[0].form).toMatchObject({ localPort: "9000", key: "", proxyPass: "" });
    // A new tunnel is restarted when it ends unexpectedly, unless the user turned that off.
    expect(back.tunnels.map((t) => t.restart)).toEqual([true, false]);
  });

  test("a tunnel added beside another takes its protocol and server, the default proxy, and no port", () => {
    const prefs = { ...defaultPreferences, defaultProxyType: "socks5" as const, defaultProxyHost: "127.0.0.1:1080", defaultProxyUser: "me" };
    const added = newTunnelForm(form({ protocol: "tcp", localPort: "22", server: "relay:7000", subdomain: "x", key: "k" }), prefs);
    expect(added).toEqual({ ...defaultForm, protocol: "tcp", localPort: "", server: "relay:7000",
      proxyType: "socks5", proxyHost: "127.0.0.1:1080", proxyUser: "me" });
    expect(newTunnelForm(defaultForm, defaultPreferences)).toMatchObject({ proxyType: "none", proxyHost: "", proxyUser: "" });
  });

  test("the single form of earlier versions becomes the first tunnel", () => {
    const back = fromStored(JSON.stringify({ form: { protocol: "tcp", localPort: "22", key: "k" }, prefs: { autoRestart: true } }));
    expect(back.tunnels).toEqual([{ id: "t1", name: "", form: { ...defaultForm, protocol: "tcp", localPort: "22" }, restart: true }]);
    expect(back.prefs).not.toHaveProperty("autoRestart");
    // The one restart choice of the previous version applies to each of its tunnels, unless a
    // tunnel has its own.
    const list = fromStored(JSON.stringify({ tunnels: [{ id: "a" }, { id: "b", restart: false }], prefs: { autoRestart: true } }));
    expect(list.tunnels.map((t) => t.restart)).toEqual([true, false]);
  });

  test("broken or mistyped storage falls back to the defaults", () => {
    expect(fromStored("{nope")).toEqual({ tunnels: [newTunnelDef("t1")], selected: "t1", prefs: defaultPreferences });
    expect(fromStored("null").tunnels).toHaveLength(1);
    const odd = fromStored(JSON.stringify({
      tunnels: [{ id: "x", form: { protocol: "ftp", localPort: 5, key: "x", proxyType: "gopher" } }, { id: "x" }, 7],
      selected: "nope", prefs: { autoRestart: "yes", defaultProxyType: "gopher" } }));
    expect(odd.tunnels).toHaveLength(2);
    expect(new Set(odd.tunnels.map((t) => t.id)).size).toBe(2);
    expect(odd.tunnels[0].form).toMatchObject({ protocol: defaultForm.protocol, localPort: defaultForm.localPort, key: "", proxyType: "none" });
    expect(odd.selected).toBe("x");
    expect(odd.prefs).toMatchObject({ defaultProxyType: "none" });
    expect(odd.tunnels.map((t) => t.restart)).toEqual([false, false]);
  });
});
