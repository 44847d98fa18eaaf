"""Ordinary traffic through a tunnel makes neither end write a diagnostic: echo exchanges, many
short connections, and bulk uploads and downloads over four streams at once, checked on the
client's standard error and on the test relay's (its multiplexer is the reference one). A
diagnostic is for an anomaly; in the desktop window it shows in red."""
import os
import socket
import struct
import threading
import unittest

from harness import Cli, CliTestCase, LocalServer, Relay, recv_all, recv_exact

MiB = 1 << 20


class Service(LocalServer):
    """The local service: the first byte of a connection says what it wants, the next 8 a size.
    E echoes until the end; U reads to the end and answers the count; D sends size bytes and
    closes; R answers a short reply at once and closes; P reads size bytes and closes while the
    peer may still be sending (as a server does that has heard enough)."""

    def __init__(self):
        self.failures = []
        super().__init__(backlog=256)

    def on_connection(self, conn):
        self.spawn(self._serve, conn)

    def _serve(self, conn):
        try:
            with conn:
                kind, size = struct.unpack("!cQ", recv_exact(conn, 9))
                if kind == b"E":
                    while data := conn.recv(65536):
                        conn.sendall(data)
                elif kind == b"U":
                    conn.sendall(struct.pack("!Q", len(recv_all(conn))))
                elif kind == b"D":
                    conn.sendall(bytes(size))
                elif kind == b"R":
                    recv_exact(conn, size)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
                elif kind == b"P":
                    recv_exact(conn, size)
        except OSError as error:
            self.failures.append(repr(error))


def request(public, kind, size=0, timeout=60):
    """A connection to the tunnel's public side that has asked the service for kind."""
    conn = socket.create_connection(public, timeout=timeout)
    conn.sendall(struct.pack("!cQ", kind, size))
    return conn


def echo(public, size):
    data = os.urandom(size)
    with request(public, b"E") as conn:
        sender = threading.Thread(target=lambda: (conn.sendall(data), conn.shutdown(socket.SHUT_WR)))
        sender.start()
        echoed = recv_all(conn)
        sender.join()
    assert echoed == data, f"echo of {size} bytes came back as {len(echoed)}"


def short_request(public):
    with request(public, b"R", 64) as conn:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: example\r\n".ljust(64, b" "))
        assert recv_all(conn).endswith(b"ok")


def upload(public, size):
    with request(public, b"U") as conn:
        chunk = bytes(MiB)
        for _ in range(size // MiB):
            conn.sendall(chunk)
        conn.shutdown(socket.SHUT_WR)
        assert struct.unpack("!Q", recv_exact(conn, 8))[0] == size


def download(public, size):
    with request(public, b"D", size) as conn:
        assert len(recv_all(conn)) == size


def upload_until_heard_enough(public, size):
    """Sends until the service, having read size bytes, hangs up (the end of the stream or a
    reset reaches the public side)."""
    with request(public, b"P", size) as conn:
        hung_up = threading.Event()

        def wait_for_hang_up():
            try:
                recv_all(conn)
            except OSError:
                pass
            hung_up.set()
        threading.Thread(target=wait_for_hang_up, daemon=True).start()
        chunk = bytes(256 * 1024)
        try:
            while not hung_up.is_set():
                conn.sendall(chunk)
        except OSError:
            pass
        assert hung_up.wait(30), "the public side never learned that the service hung up"


def in_parallel(count, job, *args):
    failures = []

    def run():
        try:
            job(*args)
        except (AssertionError, OSError) as error:
            failures.append(repr(error))
    threads = [threading.Thread(target=run) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


class QuietTraffic(CliTestCase):
    def test_ordinary_traffic_logs_nothing_on_either_end(self):
        service = Service()
        self.addCleanup(service.close)
        relay = Relay()
        self.addCleanup(relay.stop)
        cli = Cli(["tcp", str(service.port), "-server", relay.address, "-key", "test-key"])
        self.addCleanup(cli.stop)
        cli.wait_line("TCP Tunnel established!")
        public = relay.public_address()
        failures = []
        streams = 0
        for size in [1, 100, 4096, 40000, 131060, 131072, 262144, 300000, 1 * MiB, 3 * MiB] * 5:
            echo(public, size)
            streams += 1
        for _ in range(10):
            failures += in_parallel(20, short_request, public)
            streams += 20
        for _ in range(3):
            failures += in_parallel(4, upload, public, 8 * MiB)
            failures += in_parallel(4, download, public, 8 * MiB)
            failures += in_parallel(4, upload_until_heard_enough, public, 8 * MiB)
            streams += 12
        self.assertEqual(failures, [])
        relay.wait_streams_done(streams, timeout=30)
        relay.send("close")
        self.assertEqual(cli.wait(30), 0)
        relay.stop()
        self.assertEqual(cli.err.decode(errors="replace").splitlines(), [], "the client's standard error")
        self.assertEqual([line for line in relay.err_lines if "yamux" in line], [], "the relay's log")


if __name__ == "__main__":
    unittest.main()
