"""Helpers for end-to-end tests: the real vandrel-cli, the test relay, and a throwaway CA."""
import atexit
import contextlib
import fcntl
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

CLI = os.environ.get("VANDREL_CLI", "../../build/vandrel-cli")
RELAY = os.environ.get("VANDREL_RELAY", "../../build/tests/relay/relay")
CERTS = os.environ.get("VANDREL_CERTS", "../../build/tests/certs")

# The program under test is the Windows build run under Wine (tests/windows/run.sh): tests of
# what only a POSIX system does are skipped there.
ON_WINDOWS = os.environ.get("VANDREL_TARGET") == "windows"


# The program's own path as the program sees it: Wine hands a Windows program its path as a
# Windows path on drive Z:, which maps the Unix root.
PROGRAM_PATH = ("Z:" + os.path.abspath(os.environ["VANDREL_CLI_EXE"]).replace("/", "\\")) if ON_WINDOWS else CLI


def posix_only(reason):
    """Skips a test that checks behaviour only a POSIX system has."""
    return unittest.skipIf(ON_WINDOWS, reason)


@contextlib.contextmanager
def callback_port_lock():
    """Holds the lock that every test binding the login callback's fixed port 8989 takes (the
    window tests too), so that test runs sharing a machine take turns on the port."""
    with open("/tmp/vandrel-8989.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


FATAL_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


_scratch_homes = []
atexit.register(lambda: [shutil.rmtree(d, ignore_errors=True) for d in _scratch_homes])


def scratch_home():
    """An empty home folder for one run of the client, removed when the tests end."""
    home = tempfile.mkdtemp(prefix="vandrel-home-")
    _scratch_homes.append(home)
    return home


def cli_env(home=None, **extra):
    """The environment for vandrel-cli: the test CA trusted, HOME in a scratch folder. On
    Windows the CA is trusted the way users' CAs are, through the system's "Root" store
    (tests/windows/run.sh puts it there), so no OpenSSL variable is set."""
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    env.pop("SSL_CERT_DIR", None)
    env.pop("OPENSSL_CONF", None)
    if not ON_WINDOWS:
        env["SSL_CERT_FILE"] = os.path.join(CERTS, "ca.pem")
    env["HOME"] = home if home is not None else scratch_home()
    env.update(extra)
    return env


def run_cli(args, env=None, timeout=30):
    """Runs vandrel-cli to its end; returns (status, stdout bytes, stderr bytes)."""
    proc = subprocess.run([CLI, *args], env=env or cli_env(),
                          capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def strip_fatal(stderr):
    """The message of a single fatal line, after checking its date and time prefix."""
    lines = stderr.split(b"\n")
    assert len(lines) == 2 and lines[1] == b"", stderr
    assert FATAL_PREFIX.match(lines[0]), stderr
    return lines[0][20:].decode()


def has_ipv6_loopback():
    """Whether this machine can listen on ::1 (containers may run without IPv6)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def listen_addresses(host):
    """The relay's -listen value for host. "localhost" means every loopback address the name may
    stand for, on one port: a program that connects to localhost (the client, or a proxy in
    between) may take ::1 or 127.0.0.1 first, depending on the machine's /etc/hosts."""
    if host == "localhost":
        return "127.0.0.1:0,[::1]:0" if has_ipv6_loopback() else "127.0.0.1:0"
    return f"[{host}]:0" if ":" in host and not host.startswith("[") else f"{host}:0"


class Relay:
    """The test relay as a subprocess; `address` is its "host:port" once it listens. With
    host="localhost" it listens on 127.0.0.1 and ::1 alike and `address` names it localhost."""

    def __init__(self, *flags, cert="relay", host="127.0.0.1"):
        self.proc = subprocess.Popen(
            [RELAY, "-listen", listen_addresses(host), "-cert", os.path.join(CERTS, f"{cert}.pem"),
             "-key", os.path.join(CERTS, f"{cert}.key"), *flags],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("LISTEN "):
            raise RuntimeError("relay did not start: " + line + self.proc.stderr.read().decode())
        self.port = int(line.split()[1].rsplit(":", 1)[1])
        self.address = f"localhost:{self.port}" if host == "localhost" else line.split()[1]
        self.lines = []
        self.err_lines = []  # what the relay logged on standard error (its multiplexer's warnings too)
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode().rstrip("\n"))

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.err_lines.append(line.decode(errors="replace").rstrip("\n"))

    def wait_line(self, prefix, timeout=10):
        """Waits for a line the relay prints that starts with prefix; returns it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in list(self.lines):
                if line.startswith(prefix):
                    return line
            time.sleep(0.02)
        raise AssertionError(f"relay printed no {prefix!r} line; got {self.lines}")

    def wait_streams_done(self, count, timeout=10):
        """Waits until the public scenario has finished count streams, having read the client's
        last frame of each: a session closed after that ends cleanly, with nothing of the
        client's left unread (closing a socket with unread bytes makes the kernel reset the
        connection)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(1 for line in list(self.lines) if line.startswith("STREAM DONE")) >= count:
                return
            time.sleep(0.02)
        raise AssertionError(f"the relay finished fewer than {count} streams; got {self.lines[-5:]}")

    def send(self, command):
        """Sends a control line to the relay (the public scenario knows "close")."""
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()

    def public_address(self, kind="tcp", timeout=10):
        """The (host, port) of the relay's public side for a tunnel, once the session runs."""
        host, port = self.wait_line(f"PUBLIC {kind} ", timeout).split()[2].rsplit(":", 1)
        return host, int(port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=5)
        self._err_reader.join(timeout=5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class CliTestCase(unittest.TestCase):
    maxDiff = None


class Cli:
    """vandrel-cli running in the background, its standard output collected line by line."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen([CLI, *args], env=env or cli_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.lines = []
        self.err = b""
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._out.start()
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._err.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode(errors="replace"))

    def _read_stderr(self):
        self.err = self.proc.stderr.read()

    def wait_line(self, prefix, timeout=10, after=0):
        """Waits for a whole stdout line (with its newline) that starts with prefix; returns it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for line in self.lines[after:]:
                if line.startswith(prefix) and line.endswith("\n"):
                    return line
            if self.proc.poll() is not None and not self._out.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no line starting {prefix!r}; stdout {self.lines} stderr {self.err!r}")

    def wait(self, timeout=10):
        status = self.proc.wait(timeout)
        self._out.join(5)
        self._err.join(5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def recv_all(conn):
    """Everything conn receives until its peer ends the stream."""
    chunks = []
    while data := conn.recv(65536):
        chunks.append(data)
    return b"".join(chunks)


def recv_exact(conn, n):
    """Exactly n bytes from conn; EOFError (carrying what came) if the stream ends first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError(data)
        data += chunk
    return data


class LocalServer:
    """A TCP listener on 127.0.0.1 whose accept thread hands each connection to
    on_connection(conn). Subclasses set their own fields before calling __init__, which starts
    the thread."""

    def __init__(self, backlog=64):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=backlog)
        self.port = self.sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.on_connection(conn)

    def on_connection(self, conn):
        raise NotImplementedError

    @staticmethod
    def spawn(target, *args):
        """Runs target(*args) in a thread of its own, so one connection never holds up the next."""
        threading.Thread(target=target, args=args, daemon=True).start()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LocalTcpService(LocalServer):
    """A local TCP service running handler(conn) for each connection in a thread; the value
    each call returns lands in results."""

    def __init__(self, handler, backlog=64):
        self.handler = handler
        self.results = []
        super().__init__(backlog)

    def on_connection(self, conn):
        self.spawn(self._run, conn)

    def _run(self, conn):
        with conn:
            self.results.append(self.handler(conn))


def free_port(kind="tcp"):
    """A port on 127.0.0.1 that nothing listens on right now."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
