"""Standard output and standard error as pipes: closed by the reader, or not read at all."""
import os
import socket
import subprocess
import time

from harness import CLI, CliTestCase, LocalTcpService, Relay, cli_env, recv_all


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
