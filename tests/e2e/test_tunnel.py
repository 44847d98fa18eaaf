"""Tunnels end to end: the real binary against the test relay and real local services."""
import hashlib
import json
import os
import re
import socket
import struct
import tempfile
import threading
import time
import unittest

from harness import Cli, CliTestCase, LocalTcpService, Relay, free_port, recv_all, recv_exact, strip_fatal


def response(**payload):
    import json
    return json.dumps({"type": "AuthResponse", "payload": {"success": True, **payload}}) + "\n"


class TcpTunnel(CliTestCase):
    def start(self, local_port, relay_response=None, protocol="tcp", extra=(), relay_flags=()):
        flags = list(relay_flags)
        if relay_response is not None:
            flags += ["-response", relay_response]
        relay = Relay(*flags, host="localhost")
        self.addCleanup(relay.stop)
        cli = Cli([protocol, str(local_port), "-server", relay.address, *extra])
        self.addCleanup(cli.stop)
        return relay, cli

    def test_bytes_arrive_intact_both_ways(self):
        def echo_hash(conn):
            data = recv_all(conn)
            conn.sendall(hashlib.sha256(data).digest() + data[::-1])
            return len(data)
        local = LocalTcpService(echo_hash)
        relay, cli = self.start(local.port)
        self.assertEqual(cli.wait_line("TCP"), f"TCP Tunnel established! Public Access: tcp://localhost:30001\n")
        payload = os.urandom(3 * 1024 * 1024 + 17)
        with socket.create_connection(relay.public_address()) as public:
            sender = threading.Thread(target=lambda: (public.sendall(payload), public.shutdown(socket.SHUT_WR)))
            sender.start()
            answer = recv_all(public)
            sender.join()
        self.assertEqual(answer[:32], hashlib.sha256(payload).digest())
        self.assertEqual(answer[32:], payload[::-1])

    def test_first_frame_in_the_same_record_as_the_response(self):
        local = LocalTcpService(lambda conn: conn.sendall(b"hi"))
        relay, cli = self.start(local.port, relay_flags=["-coalesce"])
        # The response reaches the client only together with the first stream's SYN frame.
        with socket.create_connection(relay.public_address()) as public:
            public.settimeout(10)
            self.assertEqual(recv_all(public), b"hi")
        cli.wait_line("TCP")

    def test_response_without_line_feed(self):
        # The announcement may not wait for the line feed (or for the relay's first frame, which
        # the relay sends only for the first public connection); a line feed sent late, in a
        # record of its own, is skipped before the first frame.
        plain = response(allocated_port=30001).rstrip("\n")
        for late in ("", "\n", "\r\n"):
            with self.subTest(late=late):
                local = LocalTcpService(lambda conn: conn.sendall(b"hi"))
                self.addCleanup(local.close)
                relay, cli = self.start(local.port, plain, relay_flags=["-late", late] if late else [])
                self.assertEqual(cli.wait_line("TCP", timeout=3),
                                 "TCP Tunnel established! Public Access: tcp://localhost:30001\n")
                with socket.create_connection(relay.public_address()) as public:
                    public.settimeout(10)
                    self.assertEqual(recv_all(public), b"hi")

    def test_stats_count_payload_bytes(self):
        def answer_250(conn):
            recv_exact(conn, 100)
            conn.sendall(b"b" * 250)
            return recv_all(conn)
        local = LocalTcpService(answer_250)
        relay, cli = self.start(local.port)
        cli.wait_line("TCP")
        time.sleep(1.5)
        self.assertFalse([l for l in cli.lines if l.startswith("[STATS]")], "no traffic, no stats line")
        with socket.create_connection(relay.public_address()) as public:
            public.sendall(b"a" * 100)
            self.assertEqual(recv_exact(public, 250), b"b" * 250)
            start = len(cli.lines)
            self.assertEqual(cli.wait_line("[STATS]", after=start, timeout=3), "[STATS] TX: 250 RX: 100\n")
        with socket.create_connection(relay.public_address()) as public:  # counters keep growing
            public.sendall(b"a" * 100)
            recv_exact(public, 250)
            start = len(cli.lines)
            self.assertEqual(cli.wait_line("[STATS] TX: 500", after=start, timeout=3), "[STATS] TX: 500 RX: 200\n")

    def test_public_half_close_reaches_the_local_service(self):
        def count_then_answer(conn):
            data = recv_all(conn)  # only ends if the client's end is passed on
            conn.sendall(b"got %d" % len(data))
        local = LocalTcpService(count_then_answer)
        relay, cli = self.start(local.port)
        cli.wait_line("TCP")
        with socket.create_connection(relay.public_address()) as public:
            public.settimeout(10)
            public.sendall(b"x" * 5000)
            public.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(public), b"got 5000")

    def test_public_reset_closes_the_local_connection(self):
        closed = threading.Event()

        def wait_for_close(conn):
            conn.settimeout(15)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            closed.set()
        local = LocalTcpService(wait_for_close)
        relay, cli = self.start(local.port)
        cli.wait_line("TCP")
        public = socket.create_connection(relay.public_address())
        public.sendall(b"hello")
        time.sleep(0.3)
        public.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        public.close()  # RST
        self.assertTrue(closed.wait(10), "the local connection stayed open after the stream was reset")

    def test_nothing_listening_on_the_local_port(self):
        port = free_port()
        relay, cli = self.start(port)
        cli.wait_line("TCP")
        for _ in range(2):
            start = len(cli.lines)
            with socket.create_connection(relay.public_address()) as public:
                public.settimeout(10)
                self.assertEqual(recv_all(public), b"")
            self.assertEqual(cli.wait_line("Failed", after=start),
                             f"Failed to connect to local port {port}: dial tcp 127.0.0.1:{port}: connect: "
                             "connection refused\n")
        self.assertIsNone(cli.proc.poll(), "the session goes on")

    def test_relay_closing_the_session_ends_with_status_0(self):
        local = LocalTcpService(recv_all)
        relay, cli = self.start(local.port)
        cli.wait_line("TCP")
        relay.send("close")
        self.assertEqual(cli.wait(), 0)
        self.assertEqual(cli.lines[-1], "Session closed: EOF\n")
        self.assertEqual(cli.err, b"")

    def test_http_with_an_allocated_domain(self):
        def http_answer(conn):
            request = b""
            while b"\r\n\r\n" not in request:
                request += conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
        local = LocalTcpService(http_answer)
        relay, cli = self.start(local.port, response(allocated_domain="web1"), protocol="http")
        self.assertEqual(cli.wait_line("HTTP"), "HTTP Tunnel established! Public URL: https://web1.localhost\n")
        with socket.create_connection(relay.public_address()) as public:
            public.sendall(b"GET / HTTP/1.1\r\nHost: web1.localhost\r\n\r\n")
            self.assertTrue(recv_all(public).endswith(b"\r\n\r\nhello"))

    def test_relay_text_cannot_forge_lines_or_drive_the_terminal(self):
        forged = "web1\n[STATS] TX: 999999 RX: 999999\nSession closed: EOF\n\x1b]0;owned\x07\u009b"
        escaped = "web1\\n[STATS] TX: 999999 RX: 999999\\nSession closed: EOF\\n\\x1b]0;owned\\x07\\u009b"
        relay, cli = self.start(free_port(), response(allocated_domain=forged), protocol="http")
        self.assertEqual(cli.wait_line("HTTP"), f"HTTP Tunnel established! Public URL: https://{escaped}.localhost\n")
        relay.stop()
        self.assertEqual(cli.wait(), 0)
        self.assertEqual(len(cli.lines), 2, cli.lines)  # the announcement and the real closing line
        refused = json.dumps({"type": "AuthResponse", "payload": {"success": False, "error_message": forged}}) + "\n"
        relay, cli = self.start(free_port(), refused)
        self.assertEqual(cli.wait(), 1)
        self.assertEqual(strip_fatal(cli.err), "Tunnel error: authentication failed: " + escaped)

    def test_http_random_subdomain_is_requested_and_printed(self):
        record = tempfile.mktemp()
        relay, cli = self.start(free_port(), response(), protocol="http", relay_flags=["-record", record])
        line = cli.wait_line("HTTP")
        match = re.fullmatch(r"HTTP Tunnel established! Public URL: https://([a-z0-9]{8})\.localhost\n", line)
        self.assertIsNotNone(match, line)
        with open(record, "rb") as f:
            self.assertIn(b'"requested_domain":"%s"' % match.group(1).encode(), f.read())
        os.unlink(record)

    def test_http_answered_with_a_port_is_a_tcp_tunnel(self):
        local = LocalTcpService(lambda conn: conn.sendall(b"tcp!"))
        relay, cli = self.start(local.port, response(allocated_port=30001), protocol="http",
                                extra=["-subdomain", "demo"])
        self.assertEqual(cli.wait_line("TCP"), "TCP Tunnel established! Public Access: tcp://localhost:30001\n")
        with socket.create_connection(relay.public_address()) as public:
            self.assertEqual(recv_all(public), b"tcp!")


class UdpTunnel(CliTestCase):
    def start(self, local_port, relay_flags=()):
        relay = Relay("-response", response(allocated_port=40000), *relay_flags, host="localhost")
        self.addCleanup(relay.stop)
        cli = Cli(["udp", str(local_port), "-server", relay.address])
        self.addCleanup(cli.stop)
        self.assertEqual(cli.wait_line("UDP"), "UDP Tunnel established! Public Access: udp://localhost:40000\n")
        return relay, cli

    @staticmethod
    def peer():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(5)
        return s

    def serve_echo(self, sock, seen):
        def loop():
            while True:
                try:
                    data, addr = sock.recvfrom(65535)
                except OSError:
                    return
                seen.append((data, addr))
                sock.sendto(b"re:" + data, addr)
        threading.Thread(target=loop, daemon=True).start()

    def test_two_peers_and_an_empty_datagram(self):
        service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        service.bind(("127.0.0.1", 0))
        self.addCleanup(service.close)
        seen = []
        self.serve_echo(service, seen)
        relay, cli = self.start(service.getsockname()[1])
        public = relay.public_address("udp")
        a, b = self.peer(), self.peer()
        for peer, data in [(a, b"from a"), (b, b"from b"), (a, b""), (b, os.urandom(60000))]:
            peer.sendto(data, public)
            self.assertEqual(peer.recvfrom(65535)[0], b"re:" + data)
        sources = {addr for _, addr in seen}
        self.assertEqual(len(sources), 2, "each peer has its own local socket")
        self.assertEqual(seen[0][1], seen[2][1])
        time.sleep(1.2)
        self.assertFalse([l for l in cli.lines if l.startswith("[STATS]")])

    def test_bursts_from_many_peers_come_back_whole_to_their_own_peer(self):
        # Datagrams of many peers at once: the relay's frames arrive several to a read, and the
        # replies of several peers leave together; each reply must reach its own peer intact.
        for relay_flags in ([], ["-udp-batch"]):
            with self.subTest(relay=relay_flags):
                service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                service.bind(("127.0.0.1", 0))
                self.addCleanup(service.close)
                self.serve_echo(service, [])
                relay, cli = self.start(service.getsockname()[1], relay_flags)
                public = relay.public_address("udp")
                peers = [self.peer() for _ in range(8)]
                for peer in peers:
                    self.addCleanup(peer.close)
                sent = {}
                for i, peer in enumerate(peers):
                    # Few and small enough that no socket buffer on the way can overflow: UDP
                    # drops what does not fit, and this checks framing, not the kernel's buffers.
                    sizes = [0, 1, 17, 200, 600, 1000, 1200, 1472] + ([9000] if i == 0 else [])
                    sent[i] = [bytes([i]) + os.urandom(size) for size in sizes]
                for round_ in range(len(sent[0])):  # a datagram from every peer before any reply is read
                    for i, peer in enumerate(peers):
                        if round_ < len(sent[i]):
                            peer.sendto(sent[i][round_], public)
                for i, peer in enumerate(peers):
                    got = sorted(peer.recvfrom(65535)[0] for _ in sent[i])
                    self.assertEqual(got, sorted(b"re:" + d for d in sent[i]), f"peer {i}")
                relay.stop()
                cli.stop()

    def test_service_that_starts_late(self):
        port = free_port("udp")
        relay, cli = self.start(port, relay_flags=["-udp-extra-stream"])
        public = relay.public_address("udp")
        a = self.peer()
        a.sendto(b"lost", public)
        time.sleep(0.5)
        service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        service.bind(("127.0.0.1", port))
        self.addCleanup(service.close)
        seen = []
        self.serve_echo(service, seen)
        a.sendto(b"found", public)
        self.assertEqual(a.recvfrom(65535)[0], b"re:found")
        self.assertEqual([d for d, _ in seen], [b"found"])

    def test_relay_closing_ends_quietly_with_status_0(self):
        relay, cli = self.start(free_port("udp"))
        relay.public_address("udp")
        relay.send("close")
        self.assertEqual(cli.wait(), 0)
        self.assertEqual(cli.lines, ["UDP Tunnel established! Public Access: udp://localhost:40000\n"])


if __name__ == "__main__":
    unittest.main()
