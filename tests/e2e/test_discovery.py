"""Choosing the relay through a local HTTPS director whose shards are test relays, silent or
refusing listeners, and relays with a certificate for another host."""
import json
import os
import resource
import socket
import ssl
import subprocess
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import CERTS, CLI, ON_WINDOWS, CliTestCase, LocalServer, run_cli, cli_env, strip_fatal
from test_connect import AUTH_REQUEST, REACHED, RecordingRelay, TinyProxy, free_port, splice

PROXY_VARIABLES = ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy"]


def discovery_env(**extra):
    """The CLI's environment without the proxy settings of the machine running the tests."""
    env = cli_env()
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    env.update(extra)
    return env


def shard_list(*addresses):
    return json.dumps([{"region": f"r{i}", "control_addr": a, "http_addr": "h"} for i, a in enumerate(addresses)]).encode()


class Director:
    """An HTTPS director on 127.0.0.1. routes maps a request path to (status, body) or to a
    function of the request handler; other paths get 404."""

    def __init__(self, routes=None, cert="relay", tls=True):
        self.routes = dict(routes or {})
        self.paths = []
        director = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.requestline.split(" ")[1]  # self.path has leading slashes folded
                director.paths.append(path)
                route = director.routes.get(path, (404, b"not found"))
                if callable(route):
                    return route(self)
                status, body = route
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(CERTS, f"{cert}.pem"), os.path.join(CERTS, f"{cert}.key"))
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Listener(LocalServer):
    """A TCP listener that accepts connections and then never says a word, or with delay set,
    forwards each connection to upstream after waiting that long."""

    def __init__(self, upstream=None, delay=0.0):
        self.upstream, self.delay = upstream, delay
        self.held = []
        super().__init__(backlog=16)

    def on_connection(self, conn):
        if self.upstream:
            self.spawn(self._forward, conn)
        else:
            self.held.append(conn)

    def _forward(self, conn):
        time.sleep(self.delay)
        host, port = self.upstream.rsplit(":", 1)
        splice(conn, socket.create_connection((host, int(port))))

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()


class TlsShard(LocalServer):
    """A TLS server with the test relay's certificate that notes how each client connection
    ended: "close_notify" when the client closed TLS properly, "eof" when it just went away,
    or the first bytes it sent. Connections are served one after the other."""

    def __init__(self):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(CERTS, "relay.pem"), os.path.join(CERTS, "relay.key"))
        self.endings = []
        super().__init__(backlog=16)

    def on_connection(self, conn):
        try:
            with self.context.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False) as tls:
                data = tls.recv(100)
                self.endings.append(data.decode() if data else "close_notify")
        except ssl.SSLEOFError:
            self.endings.append("eof")
        except OSError as e:
            self.endings.append(repr(e))


class LoopbackUpstream(LocalServer):
    """The upstream proxy behind tinyproxy: it takes every host name to 127.0.0.1, so a director
    can be named as a remote host (which is sent through a proxy, unlike loopback) and still be
    reached on loopback without a name lookup."""

    def __init__(self):
        super().__init__()

    def on_connection(self, conn):
        self.spawn(self._serve, conn)

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        method, target = head.split(b" ")[:2]
        if method == b"CONNECT":
            upstream = socket.create_connection(("127.0.0.1", int(target.rsplit(b":", 1)[1])))
            conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
        else:  # a request for an absolute URL goes on in origin form
            url = urllib.parse.urlsplit(target.decode())
            upstream = socket.create_connection(("127.0.0.1", url.port or 80))
            origin = url.path + ("?" + url.query if url.query else "")
            upstream.sendall(head.replace(target, origin.encode(), 1) + b"\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        splice(conn, upstream)


def shard_relay(**kwargs):
    """A relay that serves every connection (probes included) and records the last request line."""
    return RecordingRelay("-once=false", **kwargs)


class DiscoveryTestCase(CliTestCase):
    def discover(self, director_url, env=None, timeout=60):
        status, out, err = run_cli(["tcp", "8080", "-director", director_url], env=env or discovery_env(),
                                   timeout=timeout)
        return status, out, strip_fatal(err)

    def assertDiscoveryFails(self, result, text):
        self.assertEqual(result, (1, b"", "Discovery failed: " + text))


class ShardChoice(DiscoveryTestCase):
    def test_fastest_reachable_shard_wins(self):
        with shard_relay() as slower, shard_relay(host="localhost") as faster, shard_relay(cert="other") as other, \
                Listener(slower.address, delay=0.3) as delayed, Listener() as silent, Director() as director:
            # The slower relay is listed first; the silent shard last, so the tunnel connection
            # comes two seconds after the last successful probe.
            body = json.dumps([
                {"region": "a", "control_addr": delayed.address},
                {"region": "b", "control_addr": faster.address, "http_addr": "ignored"},
                {"region": "c", "control_addr": f"127.0.0.1:{free_port()}"},
                {"region": "d", "control_addr": other.address},
                {"region": "e"},
                {"region": "f", "control_addr": ""},
                None,
                {"region": "g", "control_addr": silent.address},
            ]).encode()
            director.routes["/api/shards"] = (200, body)
            started = time.time()
            result = self.discover(director.url)
            elapsed = time.time() - started
            self.assertEqual(result, (1, b"", REACHED))
            self.assertEqual(faster.request(), AUTH_REQUEST)
            self.assertEqual(slower.request(), b"")  # probed, then closed without a request
            self.assertEqual(director.paths, ["/api/shards"])
            self.assertGreater(elapsed, 2.0)  # the silent shard had its full two seconds

    def test_probe_closes_with_close_notify(self):
        with TlsShard() as shard, Director({"/api/shards": (200, shard_list(shard.address))}) as director:
            self.assertEqual(self.discover(director.url), (1, b"", REACHED))
        self.assertEqual(shard.endings, ["close_notify", AUTH_REQUEST.decode()])

    def test_no_reachable_shard(self):
        with shard_relay(cert="other") as other, shard_relay(cert="cnonly") as cn_only, Listener() as silent, \
                Director() as director:
            cases = [
                ("host named only in the certificate's CN", shard_list(f"localhost:{cn_only.port}")),
                ("refused", shard_list(f"127.0.0.1:{free_port()}")),
                ("certificate for another host", shard_list(other.address)),
                ("address missing", b'[{"region":"x"}]'),
                ("address empty or null", b'[{"control_addr":""},{"control_addr":null},null]'),
                ("address without port", shard_list("localhost")),
                ("answers only after two seconds", shard_list(silent.address)),
            ]
            for name, body in cases:
                with self.subTest(name):
                    director.routes["/api/shards"] = (200, body)
                    self.assertDiscoveryFails(self.discover(director.url), "all relay regions are unreachable")

    def test_keys_match_in_any_letter_case_and_unknown_keys_are_ignored(self):
        with shard_relay() as relay, Director() as director:
            body = json.dumps([{"CONTROL_ADDR": relay.address, "weight": [1, {"x": None}], "Region": "eu"}])
            director.routes["/api/shards"] = (200, body.encode())
            self.assertEqual(self.discover(director.url), (1, b"", REACHED))
            self.assertEqual(relay.request(), AUTH_REQUEST)


class DirectorAnswers(DiscoveryTestCase):
    def test_bodies(self):
        with shard_relay() as relay, Director() as director:
            valid = shard_list(relay.address)
            cases = [
                ("empty list", 200, b"[]", "no shards available"),
                ("null", 200, b" null", "no shards available"),
                ("null and garbage", 200, b"null<html>", "no shards available"),
                ("object", 200, b'{"control_addr":"%s"}' % relay.address.encode(), "invalid response from discovery service"),
                ("html", 200, b"<!doctype html><html></html>", "invalid response from discovery service"),
                ("empty body", 200, b"", "invalid response from discovery service"),
                ("number in list", 200, b"[1]", "invalid response from discovery service"),
                ("number as address", 200, b'[{"control_addr":443}]', "invalid response from discovery service"),
                ("cut short", 200, valid[:-1], "invalid response from discovery service"),
                ("list with status 404", 404, valid, None),
                ("list with status 500 and trailing garbage", 500, valid + b"\n<html>", None),
            ]
            for name, status, body, failure in cases:
                with self.subTest(name):
                    director.routes["/api/shards"] = (status, body)
                    result = self.discover(director.url)
                    if failure:
                        self.assertDiscoveryFails(result, failure)
                    else:
                        self.assertEqual(result, (1, b"", REACHED))

    def test_entries_without_an_address_cost_only_their_parsing(self):
        # Nearly 4 MiB of entries that can never be chosen, then one that can: each used to be
        # kept and probed (270 MiB and 50 s of CPU); now the answer is read and the relay reached
        # well within the time limit of this run.
        with shard_relay() as relay, Director() as director:
            filler = b"{}," * ((4 * 1024 * 1024 - 200) // 3)
            director.routes["/api/shards"] = (200, b"[" + filler + shard_list(relay.address)[1:])
            started = time.time()
            proc = subprocess.Popen([CLI, "tcp", "8080", "-director", director.url], env=discovery_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            out, err = proc.communicate(timeout=30)
            self.assertEqual((proc.returncode, out, strip_fatal(err)), (1, b"", REACHED))
            peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
            print(f"4 MiB list of empty entries: {time.time() - started:.1f} s")
            if not ON_WINDOWS and not os.environ.get("VANDREL_SANITIZE"):
                # Keeping each entry took 270 MiB; the list itself is 4 MiB.
                self.assertLess(peak_mib, 160, "peak memory of the client (or an earlier child), MiB")

    def test_endless_bodies_are_not_read_to_the_end(self):
        def endless(prefix, filler):
            def handler(request):
                request.send_response(200)
                request.end_headers()
                try:
                    request.wfile.write(prefix)
                    while True:
                        request.wfile.write(filler)
                except OSError:
                    pass
            return handler

        with shard_relay() as relay, Director() as director:
            cases = [
                ("list then more", endless(shard_list(relay.address), b" " * 65536), None),
                ("value never ends", endless(b"[", b" " * 65536), "invalid response from discovery service"),
                ("string never ends", endless(b'["', b"a" * 65536), "invalid response from discovery service"),
            ]
            for name, handler, failure in cases:
                with self.subTest(name):
                    director.routes["/api/shards"] = handler
                    result = self.discover(director.url)
                    if failure:
                        self.assertDiscoveryFails(result, failure)
                    else:
                        self.assertEqual(result, (1, b"", REACHED))

    def test_path_is_appended_as_text(self):
        with shard_relay() as relay, Director() as director:
            director.routes["//api/shards"] = (200, shard_list(relay.address))
            director.routes["/v1/api/shards"] = (200, shard_list(relay.address))
            for suffix, path in [("/", "//api/shards"), ("/v1", "/v1/api/shards")]:
                with self.subTest(suffix):
                    director.paths.clear()
                    self.assertEqual(self.discover(director.url + suffix), (1, b"", REACHED))
                    self.assertEqual(director.paths, [path])

    def test_redirects_are_followed_up_to_ten(self):
        def redirect(to, code=302):
            def handler(request):
                request.send_response(code)
                request.send_header("Location", to)
                request.send_header("Content-Length", "0")
                request.end_headers()
            return handler

        with shard_relay() as relay, Director() as director:
            director.routes["/final/api/shards"] = (200, shard_list(relay.address))
            for i in range(11):
                director.routes[f"/r{i}/api/shards"] = redirect(f"/r{i + 1}/api/shards" if i < 10 else "/final/api/shards",
                                                              [301, 302, 303, 307, 308][i % 5])
            director.routes["/loop/api/shards"] = redirect("/loop/api/shards")
            cases = [("/r1", None), ("/r0", "could not reach discovery service"),
                     ("/loop", "could not reach discovery service")]
            for start, failure in cases:
                with self.subTest(start):
                    result = self.discover(director.url + start)
                    if failure:
                        self.assertDiscoveryFails(result, failure)
                    else:
                        self.assertEqual(result, (1, b"", REACHED))


    def test_https_never_redirects_to_plain_http(self):
        def redirect(to, code=302):
            def handler(request):
                request.send_response(code)
                request.send_header("Location", to)
                request.send_header("Content-Length", "0")
                request.end_headers()
            return handler

        with shard_relay() as relay, Director(tls=False) as plain, Director() as secure:
            plain.routes["/api/shards"] = (200, shard_list(relay.address))
            secure.routes["/api/shards"] = (200, shard_list(relay.address))
            secure.routes["/hop/api/shards"] = redirect("/down/api/shards")
            plain.routes["/up/api/shards"] = redirect(secure.url + "/api/shards")
            cases = {"/down": redirect(plain.url + "/api/shards"),
                     "/DOWN": redirect("HTTP://127.0.0.1:%d/api/shards" % plain.port)}
            # Every 3xx code with a Location is followed, and white space of any kind before
            # the address is trimmed.
            for code in (300, 304, 305, 306, 309, 310, 399):
                cases[f"/code{code}"] = redirect(plain.url + "/api/shards", code)
            for name, space in (("vt", "\x0b"), ("ff", "\x0c"), ("cr", "\r")):
                cases[f"/{name}"] = redirect(space + plain.url + "/api/shards")
            for start, handler in cases.items():
                secure.routes[start + "/api/shards"] = handler
            for start in [*cases, "/hop"]:
                with self.subTest(start):
                    self.assertDiscoveryFails(self.discover(secure.url + start), "could not reach discovery service")
            self.assertEqual(plain.paths, [])
            self.assertEqual(self.discover(plain.url + "/up"), (1, b"", REACHED))  # upgrading is fine


class DirectorUnreachable(DiscoveryTestCase):
    def test_transport_failures(self):
        def close_without_answer(request):
            request.close_connection = True

        with Director(cert="other") as wrong_host, Director({"/api/shards": close_without_answer}) as mute, \
                Director({"/api/shards": (200, b"[]")}, cert="cnonly") as cn_only, \
                Director({"/api/shards": (200, b"[]")}, cert="stranger") as stranger:
            cases = [
                ("host named only in the certificate's CN", f"https://localhost:{cn_only.port}", discovery_env()),
                ("refused", f"https://127.0.0.1:{free_port()}", discovery_env()),
                ("certificate for another host", wrong_host.url, discovery_env()),
                ("untrusted certificate", stranger.url, discovery_env()),
                ("no answer", mute.url, discovery_env()),
                ("no scheme", mute.url.removeprefix("https://"), discovery_env()),
                ("scheme other than http", "file:///etc", discovery_env()),
                ("unreachable proxy", f"https://other.invalid:{mute.port}",
                 discovery_env(HTTPS_PROXY=f"http://127.0.0.1:{free_port()}")),
            ]
            for name, url, env in cases:
                with self.subTest(name):
                    self.assertDiscoveryFails(self.discover(url, env), "could not reach discovery service")

    def test_tls_handshake_is_limited(self):
        with Listener() as silent:
            started = time.time()
            result = self.discover(f"https://{silent.address}")
            elapsed = time.time() - started
        self.assertDiscoveryFails(result, "could not reach discovery service")
        self.assertGreater(elapsed, 9)
        self.assertLess(elapsed, 25)  # well before the 30-second connection limit


class DirectorThroughProxy(DiscoveryTestCase):
    """Directors named other.invalid (the "other" certificate's name) reached through tinyproxy,
    whose upstream takes the name to 127.0.0.1."""

    def test_proxy_variables_are_honoured(self):
        with shard_relay() as relay, Director({"/api/shards": (200, shard_list(relay.address))}, cert="other") as director, \
                LoopbackUpstream() as upstream:
            remote = f"https://other.invalid:{director.port}"
            refused = f"http://127.0.0.1:{free_port()}"
            with self.subTest("refused proxy"):
                self.assertDiscoveryFails(self.discover(remote, discovery_env(HTTPS_PROXY=refused)),
                                          "could not reach discovery service")
            with self.subTest("HTTPS_PROXY"), TinyProxy(director.port, upstream=upstream.address) as proxy:
                env = discovery_env(HTTPS_PROXY=f"http://{proxy.address}")
                self.assertEqual(self.discover(remote, env), (1, b"", REACHED))
                with open(os.path.join(proxy.dir, "tinyproxy.log")) as f:
                    self.assertIn(f"CONNECT other.invalid:{director.port}", f.read())
        # The proxy's "200 Connection established" is no answer from the director.
        with self.subTest("certificate for another host behind the proxy"), Director() as wrong_host, \
                LoopbackUpstream() as upstream, TinyProxy(wrong_host.port, upstream=upstream.address) as proxy:
            self.assertDiscoveryFails(self.discover(f"https://other.invalid:{wrong_host.port}",
                                                    discovery_env(HTTPS_PROXY=f"http://{proxy.address}")),
                                      "could not reach discovery service")

    def test_loopback_directors_are_never_proxied(self):
        with shard_relay() as relay, Director({"/api/shards": (200, shard_list(relay.address))}) as secure, \
                Director({"/api/shards": (200, shard_list(relay.address))}, tls=False) as plain:
            refused = f"http://127.0.0.1:{free_port()}"
            proxies = discovery_env(HTTPS_PROXY=refused, HTTP_PROXY=refused, http_proxy=refused, ALL_PROXY=refused,
                                    NO_PROXY="example.com")
            for url in (secure.url, f"https://localhost:{secure.port}", plain.url, f"http://localhost:{plain.port}"):
                with self.subTest(url):
                    self.assertEqual(self.discover(url, proxies), (1, b"", REACHED))

    def test_plain_http_director_and_http_proxy(self):
        with shard_relay() as relay, LoopbackUpstream() as upstream, \
                Director({"/api/shards": (200, shard_list(relay.address))}, tls=False) as director:
            remote = f"http://other.invalid:{director.port}"
            refused = f"http://127.0.0.1:{free_port()}"
            for name in ["HTTP_PROXY", "http_proxy"]:
                with self.subTest(name):
                    self.assertDiscoveryFails(self.discover(remote, discovery_env(**{name: refused})),
                                              "could not reach discovery service")
            with self.subTest("HTTPS_PROXY does not apply"):
                env = discovery_env(HTTPS_PROXY=refused)
                self.assertEqual(self.discover(director.url, env), (1, b"", REACHED))
            with self.subTest("through tinyproxy"), TinyProxy(director.port, upstream=upstream.address) as proxy:
                self.assertEqual(self.discover(remote, discovery_env(HTTP_PROXY=f"http://{proxy.address}")),
                                 (1, b"", REACHED))
                with open(os.path.join(proxy.dir, "tinyproxy.log")) as f:
                    self.assertIn(f"GET {remote}/api/shards", f.read())


if __name__ == "__main__":
    unittest.main()
