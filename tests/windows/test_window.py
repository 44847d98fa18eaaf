"""The window program's host code, run for real under Wine: vandrel.exe with the stand-in WebView2
loader (tests/windows/standin) beside it, and a test that plays the page through the stand-in's
line. The stand-in reports every call the host makes; the page's bridge messages, navigations,
resource requests, process failures and window messages come from the test. tests/windows/run.sh
sets the scene (Wine prefix, builds); this module starts its own X server for the window."""
import base64
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from window_harness import (BUILD, DIST, ORIGIN, PAGE, WINE, WindowTestCase, program_folder, side_programs,
                            windows_path, windows_processes)
from window_harness import setUpModule, tearDownModule  # noqa: F401 (unittest runs them for this module)
from harness import LocalTcpService, Relay, callback_port_lock, recv_all, scratch_home  # noqa: E402


class StartUp(WindowTestCase):
    def test_order_settings_and_profile_folder(self):
        window = self.open_window()
        calls = window.calls()
        names = [c["name"] for c in calls]
        navigate = names.index("Navigate")
        self.assertEqual(calls[navigate]["uri"], PAGE)
        before = names[:navigate]
        # The environment, then the controller, then everything the page relies on, before it loads.
        self.assertEqual(before[:2], ["CreateCoreWebView2EnvironmentWithOptions", "CreateCoreWebView2Controller"])
        for needed in ["put_AreDevToolsEnabled", "put_IsStatusBarEnabled", "put_AreHostObjectsAllowed",
                       "put_AreDefaultContextMenusEnabled", "put_AreBrowserAcceleratorKeysEnabled",
                       "AddWebResourceRequestedFilter", "add_WebResourceRequested", "add_WebMessageReceived",
                       "add_NavigationStarting", "add_FrameNavigationStarting", "add_NewWindowRequested",
                       "add_ProcessFailed"]:
            self.assertIn(needed, before)
        scripts = [c["script"] for c in calls[:navigate] if c["name"] == "AddScriptToExecuteOnDocumentCreated"]
        self.assertEqual(len(scripts), 2)
        self.assertIn("__VANDREL__", scripts[0])  # the page's half of the bridge first
        self.assertIn("chrome.webview", scripts[1])
        filters = [c for c in calls if c["name"] == "AddWebResourceRequestedFilter"]
        self.assertEqual([f["uri"] for f in filters], [ORIGIN + "/*"])

        state = window.state()
        self.assertEqual(state["settings"], {
            "AreDevToolsEnabled": False, "IsStatusBarEnabled": False, "AreHostObjectsAllowed": False,
            "AreDefaultContextMenusEnabled": False, "AreBrowserAcceleratorKeysEnabled": False,
            "IsScriptEnabled": True, "IsWebMessageEnabled": True, "AreDefaultScriptDialogsEnabled": True,
            "IsZoomControlEnabled": True, "IsBuiltInErrorPageEnabled": True})
        self.assertTrue(state["parentBackground"])
        self.assertEqual(state["dpiAwareness"], 2)  # per monitor
        # The web view fills the window's client area.
        self.assertEqual(state["bounds"], state["parentClient"])
        self.assertEqual(state["pageWidth"], 800)
        self.assertEqual(state["pageHeight"], 600)

        # The profile goes to the user's local application data, never beside the program.
        folder = calls[0]["userDataFolder"]
        self.assertTrue(folder.endswith("\\AppData\\Local\\dev.vandrel.desktop"), folder)

        status, err = window.close()
        self.assertEqual((status, err), (0, ""))
        # Closed while its window existed, and every runtime object let go.
        close = [c for c in window.calls() if c["name"] == "Close"]
        self.assertEqual(close, [{"ev": "call", "name": "Close", "parentAlive": True, "again": False}])
        released = {e["what"] for e in window.events if e.get("ev") == "released"}
        self.assertLessEqual({"environment", "controller", "view"}, released)


def asset_files():
    """The page's files as the web build made them: request path and bytes."""
    for folder, _, files in os.walk(DIST):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                yield "/" + os.path.relpath(path, DIST).replace(os.sep, "/"), f.read()


class Assets(WindowTestCase):
    TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
             ".svg": "image/svg+xml", ".woff2": "font/woff2"}

    def test_every_asset_with_its_type_and_bytes_and_unknown_paths_404(self):
        window = self.open_window()
        files = list(asset_files())
        self.assertGreaterEqual(len(files), 6)
        for path, data in files:
            with self.subTest(path=path):
                answer = window.op("request", uri=ORIGIN + path)
                self.assertEqual(answer["status"], 200)
                kind = self.TYPES[os.path.splitext(path)[1]]
                self.assertEqual(answer["headers"], f"Content-Type: {kind}")
                self.assertEqual(base64.b64decode(answer["body"]), data)
        for uri, status in [(ORIGIN + "/index.html?x=1#top", 200), (ORIGIN + "/", 200),
                            (ORIGIN + "/missing.js", 404), (ORIGIN + "/assets/", 404),
                            (ORIGIN + "/%2e%2e/index.html", 404)]:
            with self.subTest(uri=uri):
                self.assertEqual(window.op("request", uri=uri)["status"], status)
        # Requests to any other host never reach the asset server.
        self.assertFalse(window.op("request", uri="https://vandrel.localhost.evil.example/index.html")["filtered"])


class Bridge(WindowTestCase):
    def test_greet_and_messages_from_other_sources_get_no_answer(self):
        window = self.open_window()
        self.assertEqual(window.invoke("greet", {"name": "World"}),
                         {"reply": 1, "value": "Hello, World! This greeting comes from the native side of Vandrel."})
        self.assertIn("name", window.invoke("greet")["error"])
        self.assertIn("not found", window.invoke("fs.readFile")["error"])
        # The page chooses the file to show: a share, a device path or a relative path is refused
        # before any program is started.
        for path in ["\\\\attacker.example\\share\\x.exe", "//attacker.example/share/x", "\\\\?\\C:\\x",
                     "x.txt", "/select,C:\\x"]:
            with self.subTest(reveal=path):
                self.assertIn("only a full path on a local drive", window.invoke("opener.revealItem", {"path": path})["error"])
        mark = len(window.events)
        strangers = [window.send("greet", {"name": "x"}, source=source) for source in
                     ["https://evil.example/index.html", "https://vandrel.localhost.evil.example/index.html",
                      "about:blank", "data:text/html,x"]]
        window.invoke("greet", {"name": "after"})
        replies = [m.get("reply") for m in window.posted(mark)]
        self.assertFalse(set(strangers) & set(replies), replies)


class Navigation(WindowTestCase):
    def test_only_embedded_pages_load_and_no_second_window_opens(self):
        window = self.open_window()
        # (address, user-initiated, in a subframe, cancelled). Addresses that would go to the
        # default handler are left out: Wine would start a browser.
        for uri, user, frame, cancelled in [
                (ORIGIN + "/index.html", False, False, False),
                (ORIGIN + "/index.html", False, True, False),
                ("https://evil.example/", False, False, True),
                ("https://evil.example/", False, True, True),
                ("ftp://evil.example/", True, False, True),
                ("file:///C:/windows/win.ini", True, True, True),
                ("javascript:alert(1)", False, False, True)]:
            with self.subTest(uri=uri, user=user, frame=frame):
                self.assertEqual(window.op("navigate", uri=uri, user=user, frame=frame)["cancelled"], cancelled)
        for uri in [ORIGIN + "/index.html", "ftp://evil.example/", "about:blank"]:
            with self.subTest(new_window=uri):
                self.assertTrue(window.op("newwindow", uri=uri, user=True)["handled"])
        self.assertEqual(window.state()["source"], PAGE)


class WindowMessages(WindowTestCase):
    def test_a_move_is_told_to_the_web_view(self):
        window = self.open_window()
        before = window.state()["positionNotices"]
        window.op("window", msg="move", x=40, y=50)
        state = window.state()
        self.assertGreater(state["positionNotices"], before)
        self.assertEqual(state["parentWindow"][:2], [40, 50])

    def test_a_dpi_change_takes_the_suggested_rectangle_and_lays_out_in_logical_pixels(self):
        window = self.open_window()
        # The monitor's scale becomes 1.5 (144 dpi); the suggested rectangle fits the smallest
        # screen Wine may have made (1024 x 768).
        suggested = [10, 10, 1010, 750]
        window.op("window", msg="dpichanged", dpi=144, rect=suggested)
        state = window.state()
        self.assertEqual(state["parentWindow"], suggested)
        self.assertEqual(state["scale"], 1.5)
        self.assertEqual(state["bounds"], state["parentClient"])
        client_width = state["parentClient"][2] - state["parentClient"][0]
        self.assertAlmostEqual(state["pageWidth"], client_width / 1.5)
        # What the page is told about its window: the same scale and the same logical size.
        shown = window.invoke("window.state")["value"]
        self.assertEqual(shown["scaleFactor"], 1.5)
        self.assertEqual(shown["innerWidth"], int(client_width / 1.5))


class ProcessFailures(WindowTestCase):
    RENDER_PROCESS_EXITED, BROWSER_PROCESS_EXITED = 1, 0

    def test_a_dead_renderer_reloads_the_page(self):
        window = self.open_window()
        mark = len(window.events)
        window.op("processfailed", kind=self.RENDER_PROCESS_EXITED)
        window.wait(lambda e: e.get("name") == "Reload", start=mark)
        window.wait(lambda e: e.get("ev") == "navigation" and e["uri"] == PAGE and not e["cancelled"], start=mark)
        self.assertEqual(window.invoke("greet", {"name": "again"})["value"][:13], "Hello, again!")

    def test_a_dead_browser_process_is_reported_and_ends_the_program(self):
        window = self.open_window()
        window.op("processfailed", kind=self.BROWSER_PROCESS_EXITED)
        status, err = window.finish()
        self.assertEqual(status, 1)
        self.assertIn("browser process ended", err)


class OpenDefault(WindowTestCase):
    """opener.openUrl hands the address to the shell; a failure names the address and the reason
    the shell gives. The tel: scheme, which a fresh prefix leaves without a handler, gets each
    case's handler in the machine's classes (Wine reads no per-user ones)."""

    HANDLER = r"HKLM\Software\Classes\tel"

    def set_handler(self, command):
        subprocess.run([WINE, "reg", "delete", self.HANDLER, "/f"], capture_output=True, timeout=60)
        if command is not None:
            added = subprocess.run([WINE, "reg", "add", self.HANDLER + r"\shell\open\command", "/ve", "/d", command,
                                    "/f"], capture_output=True, text=True, timeout=60)
            self.assertEqual(added.returncode, 0, added.stderr)

    def test_a_failure_names_the_address_and_the_shells_reason(self):
        self.addCleanup(self.set_handler, None)
        window = self.open_window()
        # A handler that starts proves the scheme's registration is read at all.
        self.set_handler(f'"{windows_path(os.path.join(BUILD, "wintool.exe"))}" "%1"')
        self.assertEqual(window.invoke("opener.openUrl", {"url": "tel:100"}), {"reply": 1, "value": None})
        for case, command, reason in [
                ("no handler", None, "File not found."),
                ("the handler's program is missing", '"C:\\nowhere\\dialer.exe" "%1"', "File not found."),
                ("the handler is no program", '"C:\\windows\\win.ini" "%1"', "Bad EXE format")]:
            with self.subTest(case):
                self.set_handler(command)
                error = window.invoke("opener.openUrl", {"url": "tel:101"}).get("error", "")
                self.assertTrue(error.startswith("cannot open tel:101: " + reason), error)


class SidePrograms(WindowTestCase):
    """The real vandrel-cli.exe started by the window, against the test relay."""

    def spawn(self, window, args, tag=None):
        answer = window.invoke("runner.spawn", {"program": "bin/vandrel-cli", "sidecar": True, "args": args, "tag": tag})
        self.assertIn("value", answer, answer)
        return answer["value"]

    def start_tunnel(self, window, tag="t1"):
        def echo(conn):
            conn.sendall(recv_all(conn))
        local = LocalTcpService(echo)
        self.addCleanup(local.close)
        relay = Relay(host="localhost")
        self.addCleanup(relay.stop)
        pid = self.spawn(window, ["tcp", str(local.port), "-server", relay.address], tag)
        window.wait_child(pid, lambda e: e.get("line", "").startswith("TCP Tunnel established!"))
        return relay, pid

    def test_a_tunnel_echoes_bytes_with_its_output_in_order_and_kill_ends_it(self):
        window = self.open_window()
        relay, pid = self.start_tunnel(window)
        payload = os.urandom(256 * 1024 + 3)
        with socket.create_connection(relay.public_address()) as public:
            sender = threading.Thread(target=lambda: (public.sendall(payload), public.shutdown(socket.SHUT_WR)))
            sender.start()
            answer = recv_all(public)
            sender.join()
        self.assertEqual(answer, payload)
        stats = window.wait_child(pid, lambda e: e.get("line") == f"[STATS] TX: {len(payload)} RX: {len(payload)}")
        self.assertEqual(window.invoke("runner.kill", {"pid": pid}), {"reply": window.next_call, "value": None})
        end = window.wait_child(pid, lambda e: e["kind"] == "terminated")
        self.assertEqual((end["code"], end["signal"]), (None, 9))
        events = window.child_events(pid)
        # Every line in the order written, each once: the announcement first, the end last.
        self.assertEqual([e["seq"] for e in events], list(range(len(events))))
        self.assertEqual(events[0], {"pid": pid, "kind": "stdout", "seq": 0,
                                     "line": "TCP Tunnel established! Public Access: tcp://localhost:30001"})
        self.assertIn(stats, events)
        self.assertEqual(events[-1], end)
        counts = [tuple(map(int, e["line"].split()[2::2])) for e in events if e.get("line", "").startswith("[STATS]")]
        self.assertEqual(counts, sorted(counts))

    def test_a_page_that_loads_again_takes_the_running_tunnel_over(self):
        window = self.open_window()
        relay, pid = self.start_tunnel(window, tag="t1")
        # A reload: the page's document is made again and asks the host what runs.
        mark = len(window.events)
        self.assertFalse(window.op("navigate", uri=PAGE)["cancelled"])
        children = window.invoke("runner.children")["value"]
        self.assertEqual(len(children), 1, children)
        child = children[0]
        self.assertEqual((child["pid"], child["tag"], child["running"]), (pid, "t1", True))
        self.assertEqual(child["args"][0], "tcp")
        self.assertEqual(child["lines"][0]["line"], "TCP Tunnel established! Public Access: tcp://localhost:30001")
        # Live events go on from where the table ended, none repeated, none lost: traffic makes
        # the next [STATS] line.
        with socket.create_connection(relay.public_address()) as public:
            public.sendall(b"ping")
            public.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_all(public), b"ping")
        later = window.wait_child(pid, lambda e: e["seq"] >= child["next"])
        self.assertEqual(later["seq"], child["next"])
        self.assertEqual([e["seq"] for e in child["lines"]], list(range(child["next"])))
        self.assertGreater(len(window.events), mark)

    def test_closing_the_window_ends_every_side_program_and_not_the_browser_login_opened(self):
        self.enterContext(callback_port_lock())  # the login binds the callback port
        marker = f"m{os.getpid()}x{time.time_ns()}"
        browser = os.path.join(BUILD, "wintool.exe")
        window = self.open_window(VANDREL_BROWSER=windows_path(browser), HOME=scratch_home())
        self.start_tunnel(window)
        login = self.spawn(window, ["login", "-director", f"http://127.0.0.1:9/{marker}"])
        deadline = time.time() + 30
        while not any(marker in p and "wintool" in p for p in windows_processes()) and time.time() < deadline:
            time.sleep(0.2)
        browsers = [p for p in windows_processes() if marker in p and "wintool" in p]
        self.assertTrue(browsers, window.child_events(login))
        self.addCleanup(lambda: [os.kill(int(p.split()[0]), 9) for p in windows_processes()
                                 if marker in p and "wintool" in p])
        self.assertEqual(len(side_programs()), 2)

        status, err = window.close()
        self.assertEqual((status, err), (0, ""))
        deadline = time.time() + 10
        while side_programs() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(side_programs(), [])
        # The browser the login started is the user's: it outlives the window.
        self.assertTrue([p for p in windows_processes() if marker in p and "wintool" in p])


class Flood(WindowTestCase):
    def test_no_line_is_lost_while_the_ui_thread_is_busy(self):
        # A side program that prints far more lines than a thread's message queue holds (10 000)
        # while the UI thread cannot take them: runner_test.exe stands in for vandrel-cli.exe.
        folder = tempfile.mkdtemp(prefix="vandrel-flood-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in ["vandrel.exe", "WebView2Loader.dll"]:
            shutil.copy(os.path.join(program_folder(), name), folder)
        shutil.copy(os.path.join(BUILD, "runner_test.exe"), os.path.join(folder, "vandrel-cli.exe"))
        window = self.open_window(folder)
        count = 30000
        answer = window.invoke("runner.spawn", {"program": "bin/vandrel-cli", "sidecar": True,
                                                "args": ["child-lines", str(count), "500"]})
        pid = answer["value"]
        busy = window.op("block", wait=False, ms=5000)
        window.wait(lambda e: e.get("ev") == "done" and e.get("id") == busy, timeout=60)
        end = window.wait_child(pid, lambda e: e["kind"] == "terminated", timeout=120)
        self.assertEqual((end["code"], end["signal"]), (0, None))
        lines = [e["line"] for e in window.child_events(pid) if e["kind"] == "stdout"]
        self.assertEqual(len(lines), count)
        self.assertEqual(lines, [f"line {i}" for i in range(count)])


if __name__ == "__main__":
    unittest.main()
