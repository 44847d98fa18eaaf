"""What the window tests share: vandrel.exe under Wine with the stand-in WebView2 loader
(tests/windows/standin) beside it in a folder of its own, an X server for the module, and Window,
which plays the page through the stand-in's line."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import CERTS  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ["VANDREL_WIN_BUILD"]
WINE = "/usr/lib/wine/wine64"
ORIGIN = "https://vandrel.localhost"
PAGE = ORIGIN + "/index.html"
CHILD_EVENT = "runner://child"
DIST = os.path.join(ROOT, "desktop", "dist")
_display = None
_folder = None


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_processes():
    out = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    return [line.strip() for line in out.splitlines() if ".exe" in line.lower() and "wineserver" not in line]


def side_programs():
    """The vandrel-cli.exe processes started from this module's folder."""
    return [p for p in windows_processes() if "vandrel-cli.exe" in p and os.path.basename(_folder) in p]


def wait_for_a_display_driver():
    """Waits until a window can be made under the module's X server. The stage's earlier programs
    run without a display: the Wine desktop they made has no display driver and outlives them by
    a few seconds, and no program started meanwhile can make a window."""
    deadline = time.time() + 90
    while subprocess.run([WINE, os.path.join(BUILD, "wintool.exe"), "window"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode != 0:
        assert time.time() < deadline, "no window can be made under Xvfb"
        time.sleep(15)  # no program of the prefix runs for longer than that desktop waits


def setUpModule():
    """One X server for the module, and a folder holding vandrel.exe, vandrel-cli.exe and the
    stand-in loader, as an installation would hold the real one."""
    global _display, _folder
    read, write = os.pipe()
    _display = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "3840x2160x24"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    os.environ["DISPLAY"] = ":" + number
    wait_for_a_display_driver()
    _folder = tempfile.mkdtemp(prefix="vandrel-window-")
    for name in ["vandrel.exe", "vandrel-cli.exe"]:
        shutil.copy(os.path.join(BUILD, name), _folder)
    shutil.copy(os.path.join(BUILD, "tests", "standin", "WebView2Loader.dll"), _folder)


def program_folder():
    """The folder holding vandrel.exe, vandrel-cli.exe and the stand-in loader."""
    return _folder


def tearDownModule():
    if _display:
        _display.terminate()
        _display.wait()
    shutil.rmtree(_folder, ignore_errors=True)


class Window:
    """vandrel.exe under Wine with the stand-in loader; the page played through its line."""

    def __init__(self, folder=None, **env):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(60)
        self.env = dict(os.environ, VANDREL_STANDIN_PORT=str(self.listener.getsockname()[1]),
                        SSL_CERT_FILE=windows_path(os.path.join(CERTS, "ca.pem")), **env)
        self.env.pop("SSL_CERT_DIR", None)
        self.proc = subprocess.Popen([WINE, os.path.join(folder or _folder, "vandrel.exe")], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # A process the program started may hold its standard error open after it ended.
        self.err = []
        self.err_reader = threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)
        self.err_reader.start()
        self.conn, _ = self.listener.accept()
        self.events = []
        self.changed = threading.Condition()
        self.next_id = 0
        self.next_call = 0
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()
        # The page has loaded once the start page's navigation went through.
        self.wait(lambda e: e.get("ev") == "navigation" and e["uri"] == PAGE and not e["cancelled"], timeout=60)

    def _read(self):
        with self.conn.makefile("rb") as lines:
            for line in lines:
                event = json.loads(line)
                with self.changed:
                    self.events.append(event)
                    self.changed.notify_all()
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def wait(self, match, timeout=30, start=0):
        """The first event from start on that match accepts, waiting for it."""
        deadline = time.time() + timeout
        with self.changed:
            while True:
                for event in self.events[start:]:
                    if match(event):
                        return event
                left = deadline - time.time()
                if left <= 0 or self.closed:
                    raise AssertionError(f"no such event; the last ones: {self.events[-10:]}")
                self.changed.wait(left)

    def op(self, op, wait=True, **fields):
        """Runs one stand-in command; its answer (or, with wait=False, its id)."""
        self.next_id += 1
        ident = self.next_id
        self.conn.sendall((json.dumps({"op": op, "id": ident, **fields}) + "\n").encode())
        if not wait:
            return ident
        return self.wait(lambda e: e.get("ev") == "done" and e.get("id") == ident)

    def calls(self):
        return [e for e in list(self.events) if e.get("ev") == "call"]

    def posted(self, start=0):
        """The host's web messages to the page, from event index start on, parsed."""
        return [json.loads(e["json"]) for e in list(self.events)[start:] if e.get("ev") == "post"]

    def send(self, cmd, args=None, source=PAGE):
        """Sends a bridge request as the page's relay script does; returns its call id."""
        self.next_call += 1
        message = {"id": self.next_call, "cmd": cmd, "args": {} if args is None else args}
        self.op("message", source=source, json=json.dumps(message))
        return self.next_call

    def invoke(self, cmd, args=None, timeout=30):
        """A bridge call's answer: {"value": ...} or {"error": ...}."""
        call = self.send(cmd, args)
        event = self.wait(lambda e: e.get("ev") == "post" and json.loads(e["json"]).get("reply") == call, timeout)
        return json.loads(event["json"])

    def child_events(self, pid=None):
        """The runner events the page got so far, in order."""
        out = []
        for message in self.posted():
            for name, payload in message.get("events", []):
                if name == CHILD_EVENT and (pid is None or payload["pid"] == pid):
                    out.append(payload)
        return out

    def wait_child(self, pid, match, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for event in self.child_events(pid):
                if match(event):
                    return event
            with self.changed:
                self.changed.wait(0.2)
        raise AssertionError(f"no such event from {pid}: {self.child_events(pid)[-10:]}")

    def state(self):
        return self.op("state")

    def close(self, timeout=60):
        """Closes the window as the user does; the program's (status, stderr)."""
        if self.proc.poll() is None:
            self.op("window", msg="close")
        return self.finish(timeout)

    def finish(self, timeout=60):
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        # Everything the stand-in said before the program ended.
        with self.changed:
            self.changed.wait_for(lambda: self.closed, timeout=10)
        self.err_reader.join(timeout=5)
        if not self.err_reader.is_alive():
            self.proc.stderr.close()
        err = b"".join(self.err).decode(errors="replace")
        self.conn.close()
        self.listener.close()
        return self.proc.returncode, err


class WindowTestCase(unittest.TestCase):
    def open_window(self, folder=None, **env):
        window = Window(folder, **env)
        self.addCleanup(lambda: window.proc.poll() is None and window.close())
        return window
