"""The relay connection through real HTTP and SOCKS5 proxies, and through scripted ones for the
answers real proxies rarely give."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Cli, CliTestCase, LocalTcpService, Relay, cli_env, recv_exact, run_cli, strip_fatal

AUTH_REQUEST = b'{"type":"AuthRequest","payload":{"api_key":"","protocol":"tcp"}}\n'
REACHED = "Tunnel error: failed to read auth response: EOF"
NOT_CONNECTED = "Failed to connect to server."


def free_port(host="127.0.0.1"):
    """A port the system just handed out, for servers that cannot listen on port 0."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{proc.args[0]} is not listening on {port}")


def pipe(a, b):
    """Copies a to b until a ends, then half-closes b."""
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def splice(a, b):
    """Carries bytes both ways between two sockets until both directions end."""
    t = threading.Thread(target=pipe, args=(b, a), daemon=True)
    t.start()
    pipe(a, b)
    t.join(timeout=30)
    a.close()
    b.close()


class Daemon:
    """A proxy program run by a test on a port just handed out by the system (tried again on
    another port if a parallel test took that one first); killed at the end."""

    def __init__(self, argv_for_port, attempts=5):
        for attempt in range(attempts):
            self.port = free_port()
            self.address = f"127.0.0.1:{self.port}"
            argv = argv_for_port(self.port)
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         stdin=subprocess.DEVNULL)
            try:
                wait_listening(self.port, self.proc)
                return
            except RuntimeError:
                self.stop()
                if attempt == attempts - 1:
                    raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TinyProxy(Daemon):
    """tinyproxy in the foreground, allowed to CONNECT to connect_port only; with upstream
    ("host:port") it passes every request on to that proxy instead of connecting itself."""

    def __init__(self, connect_port, auth=None, upstream=None):
        self.dir = tempfile.mkdtemp(prefix="vandrel-tinyproxy-")
        conf = os.path.join(self.dir, "tinyproxy.conf")

        def argv(port):
            lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 30", "MaxClients 20", "Allow 127.0.0.1",
                     f'LogFile "{self.dir}/tinyproxy.log"', "LogLevel Info", f"ConnectPort {connect_port}"]
            if auth:
                lines.append(f"BasicAuth {auth[0]} {auth[1]}")
            if upstream:
                lines.append(f"Upstream http {upstream}")
            with open(conf, "w") as f:
                f.write("\n".join(lines) + "\n")
            return ["tinyproxy", "-d", "-c", conf]

        super().__init__(argv)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        shutil.rmtree(self.dir, ignore_errors=True)


class MicroSocks(Daemon):
    def __init__(self, auth=None):
        credentials = ["-u", auth[0], "-P", auth[1]] if auth else []
        super().__init__(lambda port: ["microsocks", "-i", "127.0.0.1", "-p", str(port), *credentials])


class ScriptedServer:
    """A one-connection TCP server whose behaviour is a function of the accepted socket."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.received = b""
        self.error = None
        self._script = script
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            try:
                self._script(self, conn)
            except Exception as e:  # reported by the test through self.error
                self.error = e

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self._thread.join(timeout=10)


def http_proxy_script(response, forward_to=None, endless=None):
    """Reads the request head, answers with response, then either carries the connection to
    forward_to ("host:port"), sends endless forever, or closes."""

    def script(server, conn):
        while b"\r\n\r\n" not in server.received:
            data = conn.recv(4096)
            if not data:
                return
            server.received += data
        conn.sendall(response)
        if forward_to:
            host, port = forward_to.rsplit(":", 1)
            splice(conn, socket.create_connection((host.strip("[]"), int(port))))
        elif endless:
            try:
                while True:
                    conn.sendall(endless)
            except OSError:
                pass

    return script


def socks5_no_auth_script(forward_to):
    """A SOCKS5 proxy that selects "no authentication" whatever is offered, then connects."""

    def script(server, conn):
        head = recv_exact(conn, 2)
        server.received += head + recv_exact(conn, head[1])
        conn.sendall(b"\x05\x00")
        request = recv_exact(conn, 5)
        rest = recv_exact(conn, {1: 4 - 1, 4: 16 - 1, 3: request[4]}[request[3]] + 2)
        server.received += request + rest
        upstream = socket.create_connection(forward_to)
        conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
        splice(conn, upstream)

    return script


class RecordingRelay(Relay):
    """The test relay, recording the request line it receives and closing right after it. A
    recorded line proves that the client's connection went through to the relay.
    (Once the multiplexer serves sessions, the relay can run "-after mux" here and tests can
    check the announcement line too.)"""

    def __init__(self, *flags, host="127.0.0.1", cert="relay"):
        self.record = tempfile.mktemp(prefix="vandrel-request-")
        super().__init__("-auth", "close", "-record", self.record, "-after", "close", *flags, host=host, cert=cert)

    def request(self):
        try:
            with open(self.record, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stop(self):
        super().stop()
        if os.path.exists(self.record):
            os.unlink(self.record)


class ProxyTestCase(CliTestCase):
    def through(self, relay, proxy_args, target=None):
        """Runs a tunnel to relay (or to target) with the given proxy options. Returns (status,
        stdout, fatal message, the request line the relay received or None)."""
        status, out, err = run_cli(["tcp", "8080", "-server", target or relay.address, *proxy_args], env=cli_env())
        return status, out, strip_fatal(err), relay.request()

    def assertReached(self, result):
        self.assertEqual(result, (1, b"", REACHED, AUTH_REQUEST))

    def assertNotConnected(self, result):
        self.assertEqual(result, (1, b"", NOT_CONNECTED, None))


class RealProxies(ProxyTestCase):
    def test_tinyproxy_carries_the_relay_connection(self):
        for auth, creds in [(None, []), (("alice", "s3cret"), ["-proxy-user", "alice", "-proxy-pass", "s3cret"])]:
            with self.subTest(auth=auth):
                with RecordingRelay() as relay, TinyProxy(relay.port, auth) as proxy:
                    self.assertReached(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address,
                                                            *creds]))

    def test_tinyproxy_refusals_are_connection_failures(self):
        cases = [
            ("no credentials", ("alice", "s3cret"), [], None),
            ("wrong password", ("alice", "s3cret"), ["-proxy-user", "alice", "-proxy-pass", "nope"], None),
            ("port not allowed", None, [], 1),
        ]
        for name, auth, creds, port in cases:
            with self.subTest(name):
                with RecordingRelay() as relay, TinyProxy(port or relay.port, auth) as proxy:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address,
                                                                 *creds]))

    def test_microsocks_carries_the_relay_connection(self):
        cases = [
            ("ipv4", None, [], "127.0.0.1", lambda r: r.address),
            ("domain", None, [], "localhost", lambda r: r.address),
            ("ipv6", None, [], "[::1]", lambda r: f"[::1]:{r.port}"),
            ("credentials", ("bob", "pw"), ["-proxy-user", "bob", "-proxy-pass", "pw"], "127.0.0.1",
             lambda r: r.address),
        ]
        for name, auth, creds, relay_host, target in cases:
            with self.subTest(name):
                with RecordingRelay(host=relay_host) as relay, MicroSocks(auth) as proxy:
                    self.assertReached(self.through(relay, ["-proxy-type", "socks5", "-proxy-host", proxy.address,
                                                            *creds], target(relay)))

    def test_microsocks_refusals_are_connection_failures(self):
        cases = [
            ("no credentials", []),
            ("wrong password", ["-proxy-user", "bob", "-proxy-pass", "nope"]),
            ("password without user name", ["-proxy-pass", "pw"]),
        ]
        for name, creds in cases:
            with self.subTest(name):
                with RecordingRelay() as relay, MicroSocks(("bob", "pw")) as proxy:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", "socks5", "-proxy-host",
                                                                 proxy.address, *creds]))

    def test_target_without_port_fails_through_socks5(self):
        with RecordingRelay() as relay, MicroSocks() as proxy:
            self.assertNotConnected(self.through(relay, ["-proxy-type", "socks5", "-proxy-host", proxy.address],
                                                 "localhost"))

    def test_proxy_type_is_matched_exactly(self):
        with MicroSocks() as proxy:
            for proxy_type in ["SOCKS5", "Http", "socks", "ftp"]:
                with self.subTest(proxy_type), RecordingRelay() as relay:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", proxy_type, "-proxy-host",
                                                                 proxy.address]))
        for proxy_type in ["none", ""]:
            with self.subTest(proxy_type, note="the proxy host is ignored"), RecordingRelay() as relay:
                self.assertReached(self.through(relay, ["-proxy-type", proxy_type, "-proxy-host", "127.0.0.1:1"]))

    def test_unreachable_proxy_is_a_connection_failure(self):
        for proxy_type in ["http", "socks5"]:
            with self.subTest(proxy_type), RecordingRelay() as relay:
                self.assertNotConnected(self.through(relay, ["-proxy-type", proxy_type, "-proxy-host",
                                                             f"127.0.0.1:{free_port()}"]))


def echo_service():
    """A local TCP service on 127.0.0.1 that sends back what it receives."""
    return LocalTcpService(lambda conn: pipe(conn, conn), backlog=8)


class TunnelThroughRealProxies(CliTestCase):
    def test_bytes_flow_through_the_tunnel(self):
        cases = [
            ("tinyproxy", "http", lambda relay: TinyProxy(relay.port, ("alice", "s3cret")), ["alice", "s3cret"]),
            ("microsocks", "socks5", lambda relay: MicroSocks(("bob", "pw")), ["bob", "pw"]),
        ]
        payload = os.urandom(256 * 1024)
        for name, kind, make_proxy, (user, password) in cases:
            with self.subTest(name), Relay() as relay, make_proxy(relay) as proxy, echo_service() as local, \
                    Cli(["tcp", str(local.port), "-server", relay.address, "-proxy-type", kind,
                         "-proxy-host", proxy.address, "-proxy-user", user, "-proxy-pass", password]) as cli:
                cli.wait_line("TCP Tunnel established!")
                with socket.create_connection(relay.public_address()) as public:
                    public.settimeout(20)
                    public.sendall(payload)
                    public.shutdown(socket.SHUT_WR)
                    received = b""
                    while data := public.recv(65536):
                        received += data
                self.assertEqual(received, payload)


class ScriptedHttpProxy(ProxyTestCase):
    def test_connect_request_bytes(self):
        agent = b"User-Agent: vandrel-cli/0.1.0\r\n"
        cases = [
            ([], b""),
            (["-proxy-user", "alice", "-proxy-pass", "s3:cr et"], b"Proxy-Authorization: Basic YWxpY2U6czM6Y3IgZXQ=\r\n"),
            (["-proxy-user", "alice"], b"Proxy-Authorization: Basic YWxpY2U6\r\n"),
            (["-proxy-pass", "pw"], b"Proxy-Authorization: Basic OnB3\r\n"),
        ]
        for creds, auth_line in cases:
            with self.subTest(creds=creds):
                with RecordingRelay() as relay, \
                        ScriptedServer(http_proxy_script(b"HTTP/1.1 403 Forbidden\r\n\r\n")) as proxy:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address,
                                                                 *creds], "localhost:4443"))
                self.assertEqual(proxy.received, b"CONNECT localhost:4443 HTTP/1.1\r\nHost: localhost:4443\r\n" +
                                 agent + auth_line + b"\r\n")

    def test_target_without_port_is_sent_bare(self):
        with RecordingRelay() as relay, \
                ScriptedServer(http_proxy_script(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")) as proxy:
            self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address],
                                                 "relay.example"))
        self.assertTrue(proxy.received.startswith(b"CONNECT relay.example HTTP/1.1\r\nHost: relay.example\r\n"))

    def test_target_with_a_port_that_is_not_a_number_is_not_sent(self):
        with RecordingRelay() as relay, ScriptedServer(http_proxy_script(b"HTTP/1.1 200 OK\r\n\r\n")) as proxy:
            self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address],
                                                 "localhost:https"))
        self.assertEqual(proxy.received, b"")

    def test_any_200_status_line_yields_the_connection(self):
        for line in [b"HTTP/1.0 200 OK", b"HTTP/1.1 200 Connection established", b"HTTP/1.1 200 "]:
            with self.subTest(line=line):
                with RecordingRelay() as relay, \
                        ScriptedServer(http_proxy_script(line + b"\r\nX-Extra: 1\r\n\r\n", relay.address)) as proxy:
                    self.assertReached(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address]))

    def test_other_answers_are_connection_failures(self):
        cases = [
            b"HTTP/1.1 204 No Content\r\n\r\n",
            b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
            b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
            b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nbad header line\r\n\r\n",
            b"HTTP/1.1 200 OK\r\n",  # the proxy closes before the head ends
            b"",
        ]
        for response in cases:
            with self.subTest(response=response[:30]):
                with RecordingRelay() as relay, \
                        ScriptedServer(http_proxy_script(response)) as proxy:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address]))

    def test_endless_response_head_is_cut_off(self):
        for endless in [b"X-Filler: " + b"a" * 1000 + b"\r\n", b"a" * 4096]:
            with self.subTest(endless=endless[:12]):
                with RecordingRelay() as relay, \
                        ScriptedServer(http_proxy_script(b"HTTP/1.1 200 OK\r\n", endless=endless)) as proxy:
                    self.assertNotConnected(self.through(relay, ["-proxy-type", "http", "-proxy-host", proxy.address]))


class ScriptedSocks5Proxy(ProxyTestCase):
    def test_credentials_are_not_sent_when_the_proxy_needs_none(self):
        with RecordingRelay() as relay, ScriptedServer(socks5_no_auth_script(("127.0.0.1", relay.port))) as proxy:
            self.assertReached(self.through(relay, ["-proxy-type", "socks5", "-proxy-host", proxy.address,
                                                    "-proxy-user", "bob", "-proxy-pass", "pw"]))
        # Methods 0 and 2 are offered; the CONNECT request follows at once, without user name or password.
        port = relay.port.to_bytes(2, "big")
        self.assertEqual(proxy.received, b"\x05\x02\x00\x02" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port)


if __name__ == "__main__":
    unittest.main()
