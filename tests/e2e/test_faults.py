"""Faults end to end: the relay dying or hanging, local services that reset or never read, and
many connections in waves, all through the real binary and the test relay."""
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import Cli, CliTestCase, LocalServer, Relay

DIAGNOSTIC = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(ERR|WARN)\] yamux: ")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def wait_stdout(cli, pattern, timeout=10):
    """The first standard output line of cli that matches the regex pattern."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for line in list(cli.lines):
            if pattern.match(line):
                return line
        time.sleep(0.05)
    raise AssertionError(f"no output line {pattern.pattern!r}; stdout {cli.lines[-5:]}")


class LocalService(LocalServer):
    """A TCP service on 127.0.0.1 whose behaviour per connection is serve(conn, number), number
    counting connections from 1; close() ends every connection it still has."""

    def __init__(self, serve):
        self.serve = serve
        self.accepted = 0
        self.conns = []
        super().__init__(backlog=512)

    def on_connection(self, conn):
        self.accepted += 1
        self.conns.append(conn)
        self.spawn(self._run, conn, self.accepted)

    def _run(self, conn, number):
        try:
            self.serve(conn, number)
        except OSError:
            pass

    def close(self):
        super().close()
        for conn in self.conns:
            try:
                conn.close()
            except OSError:
                pass


def echo(conn, _number):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)


def exchange(address, payload, timeout=30):
    """Sends payload through the tunnel to an echo service and returns everything echoed back."""
    with socket.create_connection(address, timeout=timeout) as conn:
        sender = threading.Thread(target=lambda: (conn.sendall(payload), conn.shutdown(socket.SHUT_WR)))
        sender.start()
        received = bytearray()
        while len(received) < len(payload):
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
        sender.join()
        return bytes(received)


class FaultTestCase(CliTestCase):
    def start(self, service, *relay_flags):
        """Relay, local service and tunnel, up and announced; returns the public address."""
        self.service = service
        self.addCleanup(service.close)
        self.relay = Relay(*relay_flags)
        self.addCleanup(self.relay.stop)
        self.tunnel = Cli(["tcp", str(service.port), "-server", self.relay.address, "-key", "test-key"])
        self.addCleanup(self.tunnel.stop)
        self.tunnel.wait_line("TCP Tunnel established! Public Access: tcp://127.0.0.1:30001\n")
        return self.relay.public_address("tcp")

    def assert_only_diagnostics(self, stderr):
        for line in stderr.splitlines():
            self.assertRegex(line, DIAGNOSTIC, stderr)

    def assert_session_closed(self, timeout, reason=None):
        """The client ends with the closing line and status 0, nothing but diagnostics on stderr."""
        status = self.tunnel.wait(timeout)
        self.assertEqual(status, 0, (self.tunnel.lines[-5:], self.tunnel.err))
        last = self.tunnel.lines[-1]
        self.assertRegex(last, r"^Session closed: .+\n$")
        if reason is not None:
            self.assertEqual(last, f"Session closed: {reason}\n")
        self.assert_only_diagnostics(self.tunnel.err)
        return last


class RelayFailures(FaultTestCase):
    def test_relay_killed_mid_transfer_ends_the_session_cleanly(self):
        def endless(conn, _number):
            block = os.urandom(65536)
            with conn:
                while True:
                    conn.sendall(block)

        public = self.start(LocalService(endless))
        received = 0
        with socket.create_connection(public, timeout=10) as conn:
            while received < 4 << 20:
                received += len(conn.recv(65536))
            self.relay.proc.kill()  # mid-transfer: the stream is busy in both the relay and the client
            self.relay.proc.wait()
        self.assert_session_closed(timeout=15)

    def test_relay_closing_the_session_ends_with_eof(self):
        public = self.start(LocalService(echo))
        self.assertEqual(exchange(public, b"before the end"), b"before the end")
        self.relay.wait_streams_done(1)
        self.relay.send("close")
        self.assert_session_closed(timeout=10, reason="EOF")

    def test_relay_that_stops_answering_ends_with_keepalive_timeout(self):
        # A hung relay: the process is frozen, so its kernel still takes our bytes but nothing
        # answers the keepalive ping sent 30 s after the start; 10 s later the client gives up.
        public = self.start(LocalService(echo))
        self.assertEqual(exchange(public, b"still alive"), b"still alive")
        started = time.time()
        os.kill(self.relay.proc.pid, signal.SIGSTOP)
        try:
            self.assert_session_closed(timeout=60, reason="keepalive timeout")
        finally:
            os.kill(self.relay.proc.pid, signal.SIGCONT)
        self.assertLess(time.time() - started, 45)
        self.assertIn(b"[ERR] yamux: keepalive failed: i/o deadline reached\n", self.tunnel.err)


class LocalServiceFailures(FaultTestCase):
    def test_local_reset_mid_stream_leaves_other_streams_working(self):
        reset_now = threading.Event()

        def serve(conn, number):
            if number != 2:
                return echo(conn, number)
            conn.sendall(b"x" * 100000)
            reset_now.wait(10)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()  # linger 0: the public side's connection is reset, not ended

        public = self.start(LocalService(serve))
        payload = os.urandom(3 << 20)
        before = threading.Thread(target=lambda: self.assertEqual(exchange(public, payload), payload))
        before.start()
        while self.service.accepted < 1:
            time.sleep(0.01)
        with socket.create_connection(public, timeout=10) as victim:
            self.assertEqual(victim.recv(1), b"x")
            reset_now.set()
            victim.settimeout(10)
            try:
                while victim.recv(65536):
                    pass  # the rest of what arrived before the reset, then the end
            except ConnectionResetError:
                pass
        before.join()
        for size in (1, 65536, 1 << 20):
            data = os.urandom(size)
            self.assertEqual(exchange(public, data), data)
        self.assertIsNone(self.tunnel.proc.poll())

    def test_local_service_that_never_reads_keeps_client_memory_bounded(self):
        def serve(conn, number):
            if number == 1:
                threading.Event().wait()  # never reads, never closes
            echo(conn, number)

        public = self.start(LocalService(serve))
        conn = socket.create_connection(public, timeout=10)
        self.addCleanup(conn.close)
        while self.service.accepted < 1:
            time.sleep(0.01)
        baseline = rss_kib(self.tunnel.proc.pid)
        pushed = 0
        block = b"\xa5" * (1 << 20)
        conn.settimeout(3)  # no progress for 3 s: the window and the buffers are full
        try:
            while pushed < 200 << 20:
                pushed += conn.send(block)
        except socket.timeout:
            pass
        grown_kib = rss_kib(self.tunnel.proc.pid) - baseline
        # The client holds at most one stream window (256 KiB) and a copy buffer; the rest waits
        # in socket buffers and in the relay. 64 MiB leaves room for sanitizer bookkeeping, while
        # buffering the 200 MiB would show plainly.
        self.assertLess(pushed, 100 << 20)
        self.assertLess(grown_kib, 64 << 10, f"pushed {pushed} bytes")
        # One stuck stream holds up no other.
        data = os.urandom(1 << 20)
        self.assertEqual(exchange(public, data), data)


class ManyConnections(FaultTestCase):
    def test_2000_connections_in_waves_carry_every_byte(self):
        public = self.start(LocalService(echo))
        waves, per_wave = 20, 100
        failures = []
        total = 0
        for wave in range(waves):
            payloads = [os.urandom(1 + (wave * per_wave + i) * 7919 % 65536) for i in range(per_wave)]
            total += sum(map(len, payloads))

            def run(data):
                try:
                    echoed = exchange(public, data)
                    if echoed != data:
                        failures.append(f"wave {wave}: {len(echoed)} of {len(data)} bytes, content differs")
                except OSError as error:
                    failures.append(f"wave {wave}: {error!r}")

            threads = [threading.Thread(target=run, args=(data,)) for data in payloads]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
        self.assertEqual(self.service.accepted, waves * per_wave)
        # The counters saw every byte once in each direction.
        wait_stdout(self.tunnel, re.compile(rf"^\[STATS\] TX: {total} RX: {total}\n$"))
        self.relay.wait_streams_done(waves * per_wave)
        self.relay.send("close")
        self.assert_session_closed(timeout=10, reason="EOF")


if __name__ == "__main__":
    unittest.main()
