"""Standard output and standard error as pipes: closed by the reader, or not read at all."""
import os
import socket
import subprocess
import threading
import time

from harness import CLI, CliTestCase, LocalTcpService, Relay, cli_env, free_port, recv_all


def closed_pipe():
    """The write end of a pipe whose read end is already closed."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


class ClosedPipe(CliTestCase):
    def run_closed(self, args, timeout=30):
        """Runs vandrel-cli with both standard streams on closed pipes; returns its status."""
        out, err = closed_pipe(), closed_pipe()
        try:
            return subprocess.run([CLI, *args], env=cli_env(), stdout=out, stderr=err,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode
        finally:
            os.close(out)
            os.close(err)

    def test_commands_keep_their_exit_status(self):
        for args, status in [(["info"], 0), (["logout"], 0), (["tcp"], 1), (["tcp", "-nope"], 2),
                             (["tcp", "8080", "-server", "127.0.0.1:1"], 1)]:
            with self.subTest(args=args):
                self.assertEqual(self.run_closed(args), status)

    def test_running_tunnel_goes_on(self):
        local = LocalTcpService(lambda conn: conn.sendall(b"hi"))
        self.addCleanup(local.close)
        relay = Relay()
        self.addCleanup(relay.stop)
        out, err = closed_pipe(), closed_pipe()
        proc = subprocess.Popen([CLI, "tcp", str(local.port), "-server", f"localhost:{relay.port}"],
                                env=cli_env(), stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        os.close(out)
        os.close(err)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))
        for _ in range(2):  # the announcement, then "[STATS]" lines every second, all into the closed pipe
            with socket.create_connection(relay.public_address()) as public:
                public.settimeout(10)
                self.assertEqual(recv_all(public), b"hi")
            time.sleep(1.5)
        self.assertIsNone(proc.poll(), "the tunnel ended on a closed pipe")


def small_pipe():
    """A pipe holding one page (4 KiB), so a few lines fill it."""
    import fcntl
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    return read_end, write_end


class PausedReader(CliTestCase):
    def test_full_pipe_does_not_hold_up_the_tunnel(self):
        # Nothing listens on the local port: every public connection adds a line of ~90 bytes, so
        # about 45 of them fill the pipe. The tunnel must keep closing streams (and answering the
        # relay) while nobody reads; once the reader comes back, the lines come out whole.
        port = free_port()
        relay = Relay()
        self.addCleanup(relay.stop)
        read_end, write_end = small_pipe()
        proc = subprocess.Popen([CLI, "tcp", str(port), "-server", f"localhost:{relay.port}"], env=cli_env(),
                                stdout=write_end, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))
        reader = os.fdopen(read_end, "rb")
        self.addCleanup(reader.close)
        address = relay.public_address()
        for _ in range(150):
            with socket.create_connection(address) as public:
                public.settimeout(10)
                self.assertEqual(recv_all(public), b"")
        self.assertIsNone(proc.poll())
        out = []
        drain = threading.Thread(target=lambda: out.append(reader.read()))
        drain.start()  # the reader is back
        relay.stop()  # ends the session: the closing line must still come out, after the rest
        self.assertEqual(proc.wait(20), 0)
        drain.join(10)
        lines = out[0].decode().splitlines(keepends=True)
        self.assertEqual(lines[0], "TCP Tunnel established! Public Access: tcp://localhost:30001\n")
        failure = f"Failed to connect to local port {port}: dial tcp 127.0.0.1:{port}: connect: connection refused\n"
        self.assertEqual(lines[1:-1], [failure] * 150)
        self.assertTrue(lines[-1].startswith("Session closed: "), lines[-1])
