"""Account commands against the real binary: the credentials file with info and logout, the
browser login through its loopback callback, and the stored key a later tunnel sends.

Every test that binds the callback port 8989 lives in this module; its tests run one after
another, and CTest keeps the module apart from others that take the port."""
import json
import http.client
import os
import re
import resource
import select
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (CLI, ON_WINDOWS, CliTestCase, Relay, callback_port_lock, cli_env, has_ipv6_loopback, posix_only,
                     run_cli)
from test_faults import rss_kib

NOT_LOGGED_IN = b'{"error": "not logged in"}\n'
LOGGED_OUT = b'{"success": true}\n'
PORT = 8989
_port_lock = callback_port_lock()


def setUpModule():
    _port_lock.__enter__()  # other test runs on this machine (the window tests) wait meanwhile


def tearDownModule():
    _port_lock.__exit__(None, None, None)


DIRECTOR = "https://director.example"

SAVED_PAGE = b"Authentication successful! You can close this tab and return to the terminal."
SAVE_FAILED_PAGE = b"Authentication succeeded, but failed to save credentials locally."
MISSING_PAGE = b"Authentication failed. Missing token or api_key."

# Stands in for the browser opener: records the address it was given, and prints noise that
# must not reach the login's own output.
OPENER = """#!/bin/sh
ulimit -S -f unlimited
printf '%s' "$1" > "$VANDREL_TEST_RECORD.part" && mv "$VANDREL_TEST_RECORD.part" "$VANDREL_TEST_RECORD"
echo "opener noise on stdout"
echo "opener noise on stderr" >&2
"""


def login_head(director=DIRECTOR):
    address = director + "/login?cli_redirect=http://localhost:8989/callback"
    return ("Please log in to your account.\n"
            "If your browser does not open automatically, visit:\n\n"
            f"    {address}\n\n"
            "Waiting for authentication...\n").encode()


class HomeTestCase(CliTestCase):
    """A scratch HOME for each test."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="vandrel-account-")
        self.home = os.path.join(self.scratch.name, "home")
        os.mkdir(self.home)
        self.folder = os.path.join(self.home, ".vandrel")
        self.path = os.path.join(self.folder, "credentials.json")

    def tearDown(self):
        self.scratch.cleanup()

    def store(self, content):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        with open(self.path, "wb") as f:
            f.write(content)

    def stored(self):
        with open(self.path, "rb") as f:
            return f.read()

    def run_cli(self, *args):
        return run_cli(list(args), env=cli_env(self.home))

    def tunnel_request(self, *args):
        """The auth request line a tcp tunnel with these options sends to the test relay."""
        record = os.path.join(self.scratch.name, "request")
        with Relay("-auth", "close", "-record", record, "-after", "close") as relay:
            run_cli(["tcp", "8080", "-server", relay.address, *args], env=cli_env(self.home))
        with open(record, "rb") as f:
            request = f.read()
        os.unlink(record)
        return request


class InfoAndLogout(HomeTestCase):
    def test_info_lines(self):
        cases = [
            (None, NOT_LOGGED_IN),
            (b'{"token":"t","api_key":"k"}', b'{"token":"t","api_key":"k"}\n'),
            (b"{}", b'{"token":"","api_key":""}\n'),
            (b"null", b'{"token":"","api_key":""}\n'),
            (b'{"api_key":"k","extra":{"a":[1]},"token":"t","more":2}', b'{"token":"t","api_key":"k"}\n'),
            (b'{"Token":"t","API_KEY":"k"}', b'{"token":"t","api_key":"k"}\n'),
            (b'{"token":null,"api_key":"k"}\n', b'{"token":"","api_key":"k"}\n'),
            (b'{"token":5,"api_key":"k"}', NOT_LOGGED_IN),
            (b'{"token":"t","api_key":["k"]}', NOT_LOGGED_IN),
            (b'["t","k"]', NOT_LOGGED_IN),
            (b'{"token":"t"', NOT_LOGGED_IN),
            (b"", NOT_LOGGED_IN),
            (b'{"token":"t"} trailing', NOT_LOGGED_IN),
            # Printed in full and exactly as stored, with the writer's escapes.
            (b'{"token":"' + b"x" * 5000 + b'","api_key":"a\\"b\\\\c\\u003c\xc3\xa9"}',
             b'{"token":"' + b"x" * 5000 + b'","api_key":"a\\"b\\\\c\\u003c\xc3\xa9"}\n'),
            # DEL and the C1 controls (a terminal's CSI among them) are escaped, raw or not.
            (b'{"token":"\x7f\xc2\x80\xc2\x9b2J","api_key":"\\u009f\xc2\xa0"}',
             b'{"token":"\\u007f\\u0080\\u009b2J","api_key":"\\u009f\xc2\xa0"}\n'),
        ]
        for content, line in cases:
            with self.subTest(content=content[:40] if content else content):
                if content is None:
                    if os.path.exists(self.path):
                        os.unlink(self.path)
                else:
                    self.store(content)
                self.assertEqual(self.run_cli("info"), (0, line, b""))

    @posix_only("a Windows profile folder always exists")
    def test_info_and_logout_leave_a_private_folder_with_missing_parents(self):
        for command, line in [("info", NOT_LOGGED_IN), ("logout", LOGGED_OUT)]:
            with self.subTest(command=command):
                home = os.path.join(self.scratch.name, command, "deeper")
                self.assertEqual(run_cli([command], env=cli_env(home)), (0, line, b""))
                self.assertEqual(os.listdir(os.path.join(home, ".vandrel")), [])
                for folder in [os.path.dirname(home), home, os.path.join(home, ".vandrel")]:
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)

    def test_file_size_is_limited_to_one_mebibyte(self):
        limit = 1024 * 1024
        at_limit = b'{"token":"' + b"x" * (limit - 30) + b'","api_key":"k"}'
        at_limit += b" " * (limit - len(at_limit))
        cases = [(at_limit, at_limit.rstrip() + b"\n"), (at_limit + b" ", NOT_LOGGED_IN)]
        for content, line in cases:
            with self.subTest(size=len(content)):
                self.store(content)
                self.assertEqual(self.run_cli("info"), (0, line, b""))
        os.unlink(self.path)
        os.symlink("/dev/zero", self.path)  # endless: must not be read to its end
        started = time.time()
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, b""))
        self.assertLess(time.time() - started, 5)

    @posix_only("Windows keeps the folder private with an access list, not a mode")
    def test_existing_folder_with_wider_permissions_is_tightened(self):
        # Making the folder leaves the home folder around it as it was.
        os.chmod(self.home, 0o755)
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, b""))
        self.assertEqual(stat.S_IMODE(os.stat(self.home).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        os.chmod(self.folder, 0o755)
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, b""))
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        # A link in its place is followed but never changed, nor is the folder it points to.
        os.rmdir(self.folder)
        elsewhere = os.path.join(self.scratch.name, "elsewhere")
        os.makedirs(elsewhere)
        os.chmod(elsewhere, 0o755)
        os.symlink(elsewhere, self.folder)
        self.assertEqual(self.run_cli("logout"), (0, LOGGED_OUT, b""))
        self.assertEqual(stat.S_IMODE(os.stat(elsewhere).st_mode), 0o755)

    def test_logout_removes_the_file_and_succeeds_twice(self):
        self.store(b'{"token":"t","api_key":"k"}')
        self.assertEqual(self.run_cli("logout"), (0, LOGGED_OUT, b""))
        self.assertFalse(os.path.exists(self.path))
        self.assertTrue(os.path.isdir(self.folder))
        self.assertEqual(self.run_cli("logout"), (0, LOGGED_OUT, b""))
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, b""))

    def test_logout_failure_line_carries_the_error_as_a_json_string(self):
        # A home whose name needs escapes, and a file that cannot be removed: a full folder.
        self.home = os.path.join(self.scratch.name, 'we"ird\\home')
        path = os.path.join(self.home, ".vandrel", "credentials.json")
        os.makedirs(os.path.join(path, "inside"))
        if ON_WINDOWS:
            # The program names the file in its profile folder, with the system's own text.
            status, out, err = self.run_cli("logout")
            self.assertEqual((status, err), (0, b""))
            self.assertRegex(out, rb'\A\{"error": "remove C:\\\\users\\\\[^"\\]+\\\\.vandrel\\\\credentials\.json: '
                                  rb'[^"\n]+"\}\n\Z')
        else:
            escaped = path.replace("\\", "\\\\").replace('"', '\\"')
            line = b'{"error": "remove ' + escaped.encode() + b': directory not empty"}\n'
            self.assertEqual(self.run_cli("logout"), (0, line, b""))
        self.assertTrue(os.path.isdir(path))

    @posix_only("Windows always gives a program its profile folder")
    def test_without_a_home_the_file_is_in_the_working_directory(self):
        work = os.path.join(self.scratch.name, "work")
        os.mkdir(work)
        env = cli_env(self.home)
        del env["HOME"]
        with open(os.path.join(work, "credentials.json"), "wb") as f:
            f.write(b'{"token":"t","api_key":"k"}')

        def run(command):
            proc = subprocess.run([os.path.abspath(CLI), command], env=env, cwd=work,
                                  capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            return proc.returncode, proc.stdout, proc.stderr

        self.assertEqual(run("info"), (0, b'{"token":"t","api_key":"k"}\n', b""))
        self.assertEqual(run("logout"), (0, LOGGED_OUT, b""))
        self.assertEqual(os.listdir(work), [])
        env["HOME"] = ""
        self.assertEqual(run("info"), (0, NOT_LOGGED_IN, b""))
        self.assertEqual(os.listdir(work), [])


FOREIGN_UID = 54321  # a user id nobody on the test machine has


def refused_folder_line(folder):
    return f"credentials not used: folder {folder} is owned by another user\n".encode()


class UntrustedFiles(HomeTestCase):
    """What is at the credentials path but must not be read or trusted."""

    @posix_only("FIFOs are POSIX files")
    def test_a_fifo_in_place_of_the_file_is_not_read(self):
        os.makedirs(self.folder, mode=0o700)
        os.mkfifo(self.path)  # no writer: reading it would wait for ever
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, b""))
        self.assertIn(b'"api_key":""', self.tunnel_request())

    @posix_only("the owner of a folder is changed with chown")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "only root can give a folder away")
    def test_a_folder_of_another_user_is_refused(self):
        self.store(b'{"token":"t","api_key":"planted"}')
        os.chown(self.folder, FOREIGN_UID, FOREIGN_UID)
        refused = refused_folder_line(self.folder)
        self.assertEqual(self.run_cli("info"), (0, NOT_LOGGED_IN, refused))
        self.assertIn(b'"api_key":""', self.tunnel_request())
        status, out, err = self.run_cli("logout")
        self.assertEqual((status, err), (0, refused))
        self.assertEqual(json.loads(out), {"error": refused.decode().rstrip()})
        self.assertEqual(self.stored(), b'{"token":"t","api_key":"planted"}')
        # Root's own folders are trusted, as ssh trusts them.
        os.chown(self.folder, 0, 0)
        self.assertEqual(self.run_cli("info"), (0, b'{"token":"t","api_key":"planted"}\n', b""))


class StoredKey(HomeTestCase):
    def test_tunnel_without_key_sends_the_stored_api_key(self):
        def request(api_key):
            return (b'{"type":"AuthRequest","payload":{"api_key":"' + api_key +
                    b'","protocol":"tcp"}}\n')

        cases = [
            (b'{"token":"t","api_key":"stored-key"}', [], request(b"stored-key")),
            (b'{"token":"t","api_key":"stored-key"}', ["-key", "own"], request(b"own")),
            (b'{"token":"t","api_key":"stored-key"}', ["-key", "placeholder-0000"], request(b"stored-key")),
            (b'{"token":"t","api_key":"stored-key"}', ["-key="], request(b"")),
            (b'{"token":7,"api_key":"stored-key"}', [], request(b"")),
            (b'{"token":"t"}', [], request(b"")),
            (None, [], request(b"")),
        ]
        for content, args, expected in cases:
            with self.subTest(content=content, args=args):
                if content is None:
                    os.unlink(self.path)
                else:
                    self.store(content)
                self.assertEqual(self.tunnel_request(*args), expected)


class Login(HomeTestCase):
    def setUp(self):
        super().setUp()
        self.opener = os.path.join(self.scratch.name, "opener.sh")
        with open(self.opener, "w") as f:
            f.write(OPENER)
        os.chmod(self.opener, 0o755)
        self.record = os.path.join(self.scratch.name, "opened")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        super().tearDown()

    def login_env(self):
        return cli_env(self.home, VANDREL_BROWSER=self.opener, VANDREL_TEST_RECORD=self.record)

    def start(self, director=DIRECTOR, preexec_fn=None):
        """Starts login and waits until it has asked for the browser (it listens by then)."""
        if os.path.exists(self.record):
            os.unlink(self.record)
        self.proc = subprocess.Popen([CLI, "login", "-director", director], env=self.login_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        deadline = time.time() + 10
        while not os.path.exists(self.record):
            if self.proc.poll() is not None or time.time() > deadline:
                out, err = self.proc.communicate(timeout=10)
                self.fail(f"login did not open the browser: {out!r} {err!r}")
            time.sleep(0.02)
        with open(self.record) as f:
            return f.read()

    def finish(self):
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, out, err

    def request(self, target, method="GET", host="127.0.0.1", headers=None):
        conn = http.client.HTTPConnection(host, PORT, timeout=10)
        try:
            conn.request(method, target, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read(), response
        finally:
            conn.close()

    def login(self, target, **kwargs):
        """A whole login decided by one callback request: (page status, page, exit status, stdout)."""
        self.start()
        status, content_type, page, _ = self.request(target, **kwargs)
        self.assertEqual(content_type, "text/plain; charset=utf-8")
        code, out, err = self.finish()
        self.assertEqual(err, b"")
        return status, page, code, out

    def test_full_login_stores_the_file_a_later_tunnel_uses(self):
        self.assertEqual(self.start(), DIRECTOR + "/login?cli_redirect=http://localhost:8989/callback")
        self.assertEqual(self.request("/callback?token=tok-1&api_key=key-1")[:3],
                         (200, "text/plain; charset=utf-8", SAVED_PAGE))
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))
        self.assertEqual(self.stored(), b'{"token":"tok-1","api_key":"key-1"}')
        if not ON_WINDOWS:  # Windows keeps the file private with an access list, not a mode
            self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        self.assertEqual(os.listdir(self.folder), ["credentials.json"])
        self.assertEqual(self.run_cli("info"), (0, b'{"token":"tok-1","api_key":"key-1"}\n', b""))
        self.assertIn(b'"api_key":"key-1"', self.tunnel_request())

        # A second login replaces the record.
        self.assertEqual(self.login("/callback?token=tok-2&api_key=key-2")[:3], (200, SAVED_PAGE, 0))
        self.assertEqual(self.stored(), b'{"token":"tok-2","api_key":"key-2"}')

    def test_callback_values_are_decoded_as_a_query(self):
        cases = [
            ("token=a+b%20c&api_key=k%2B1%26%3D", "a b c", "k+1&="),
            ("token=first&token=second&api_key=k1&api_key=k2", "first", "k1"),
            ("x=1&api_key=k&&token=t&token=", "t", "k"),
            ("tok%65n=t&api%5Fkey=k", "t", "k"),
            ("token=%zz&token=t2&api_key=k", "t2", "k"),          # a broken pair is skipped
            ("token=a;b&token=t3&api_key=k", "t3", "k"),          # so is one with a semicolon
            ("token=%C3%A9%3C%22&api_key=%E2%80%A8", "\u00e9<\"", "\u2028"),
        ]
        for query, token, api_key in cases:
            with self.subTest(query=query):
                status, page, code, out = self.login("/callback?" + query)
                self.assertEqual((status, page, code), (200, SAVED_PAGE, 0))
                self.assertEqual(out, login_head() + b"Successfully logged in!\n")
                code, line, _ = self.run_cli("info")
                self.assertEqual(json.loads(line), {"token": token, "api_key": api_key})

    def test_missing_or_empty_parameter_fails_the_login(self):
        for query in ["", "?", "?token=t", "?api_key=k", "?token=&api_key=k", "?token=t&api_key=",
                      "?token=%zz&api_key=k", "?Token=t&API_KEY=k"]:
            with self.subTest(query=query):
                status, page, code, out = self.login("/callback" + query)
                self.assertEqual((status, page, code), (200, MISSING_PAGE, 1))
                self.assertEqual(out, login_head() + b"Login failed.\n")
                self.assertFalse(os.path.exists(self.path))

    def test_callback_takes_any_method_and_both_loopback_addresses(self):
        hosts = ["127.0.0.1", "::1"] if has_ipv6_loopback() else ["127.0.0.1"]
        for method in ["POST", "PUT", "DELETE"]:
            for host in hosts:
                with self.subTest(method=method, host=host):
                    status, page, code, _ = self.login("/callback?token=t&api_key=" + method, method=method,
                                                       host=host)
                    self.assertEqual((status, page, code), (200, SAVED_PAGE, 0))
                    self.assertIn(method.encode(), self.stored())

    def test_other_paths_get_404_and_the_wait_goes_on(self):
        self.start(director="https://director.example/")
        for method, target in [("GET", "/favicon.ico"), ("GET", "/"), ("POST", "/callback/"),
                               ("GET", "/callbackx?token=t&api_key=k"), ("GET", "/Callback?token=t&api_key=k")]:
            with self.subTest(target=target):
                status, content_type, body, response = self.request(target, method=method)
                self.assertEqual((status, content_type, body), (404, "text/plain; charset=utf-8",
                                                                b"404 page not found\n"))
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
        # A request that is not HTTP is refused without ending the wait either.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"\x16\x03\x01\x02\x00junk\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 400 "))
        time.sleep(0.3)
        self.assertIsNone(self.proc.poll())
        # An escaped path still names the callback.
        self.assertEqual(self.request("/%63allback?token=t&api_key=k")[:3],
                         (200, "text/plain; charset=utf-8", SAVED_PAGE))
        self.assertEqual(self.finish(), (0, login_head("https://director.example/") + b"Successfully logged in!\n",
                                         b""))

    def test_callback_for_another_host_is_refused_and_the_wait_goes_on(self):
        # A page on another site that rebinds its name to 127.0.0.1 reaches the port with its own
        # name in Host; so does a proxy-style absolute target naming another host.
        self.start()
        heads = [
            b"GET /callback?token=evil&api_key=evil HTTP/1.1\r\nHost: evil.example:8989\r\n\r\n",
            b"GET /callback?token=evil&api_key=evil HTTP/1.1\r\nHost: localhost\r\n\r\n",
            b"GET /callback?token=evil&api_key=evil HTTP/1.1\r\nHost: localhost:80\r\n\r\n",
            b"GET /callback?token=evil&api_key=evil HTTP/1.1\r\nHost: localhost.evil.example:8989\r\n\r\n",
            b"GET http://evil.example:8989/callback?token=evil&api_key=evil HTTP/1.1\r\nHost: localhost:8989\r\n\r\n",
            b"GET /callback?token=evil&api_key=evil HTTP/1.0\r\n\r\n",
            b"GET /callback?token=evil&api_key=evil HTTP/1.1\r\nHost: localhost:8989\r\nHost: evil.example\r\n\r\n",
        ]
        for head in heads:
            with self.subTest(head=head), socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
                s.sendall(head)
                status_line = s.recv(4096).split(b"\r\n")[0]
                self.assertTrue(status_line.endswith(b" 400 Bad Request"), status_line)
        self.assertIsNone(self.proc.poll())
        self.assertFalse(os.path.exists(self.path))
        # The names the browser really uses are all accepted, the name in any letter case.
        raw = b"GET http://LocalHost:8989/callback?token=t&api_key=k HTTP/1.1\r\nHost: LOCALHOST:8989\r\n\r\n"
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(raw)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))
        self.assertEqual(self.stored(), b'{"token":"t","api_key":"k"}')

    def test_client_that_never_reads_its_answers_does_not_hold_up_the_end(self):
        # Pipelined requests whose answers are never read fill both socket buffers, so the
        # server's write on that connection blocks; the login still ends soon after the callback.
        self.start()
        greedy = socket.socket()
        greedy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        greedy.connect(("127.0.0.1", PORT))
        self.addCleanup(greedy.close)
        flood = b"GET /favicon.ico HTTP/1.1\r\nHost: localhost:8989\r\n\r\n" * 60000
        threading.Thread(target=lambda: self.swallow(greedy.sendall, flood), daemon=True).start()
        time.sleep(1)
        self.assertEqual(self.request("/callback?token=t&api_key=k")[:3], (200, "text/plain; charset=utf-8", SAVED_PAGE))
        started = time.time()
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))
        self.assertLess(time.time() - started, 5)

    @staticmethod
    def swallow(call, *args):
        try:
            call(*args)
        except OSError:
            pass

    def test_idle_connections_and_later_requests_do_not_hold_up_the_end(self):
        self.start()
        # A kept-alive connection that went idle, and one stuck in the middle of a request head.
        idle = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        idle.request("GET", "/favicon.ico")
        self.assertEqual(idle.getresponse().read(), b"404 page not found\n")
        partial = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        partial.sendall(b"GET /callback?token=late&api_key=late HTTP/1.1\r\nHost: loc")
        # Two callbacks pipelined on one connection: the first decides, the second is never taken.
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(b"GET /callback?token=t1&api_key=k1 HTTP/1.1\r\nHost: localhost:8989\r\n\r\n"
                      b"GET /callback?token=t2&api_key=k2 HTTP/1.1\r\nHost: localhost:8989\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        self.assertEqual(reply.count(b"HTTP/1.1 "), 1)
        self.assertIn(b"Connection: close\r\n", reply)
        self.assertTrue(reply.endswith(b"\r\n\r\n" + SAVED_PAGE))
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))
        self.assertEqual(self.stored(), b'{"token":"t1","api_key":"k1"}')
        self.assertEqual(partial.recv(4096), b"")  # closed by the shutdown
        partial.close()
        idle.close()
        # Once the command has ended, nothing listens any more.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", PORT), timeout=10).close()

    def test_save_failure_keeps_the_previous_file(self):
        old = b'{"token":"old","api_key":"old-key"}'

        def small_files():
            # Files may grow to 8 bytes only: the new content is cut short as on a full disk.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8, resource.RLIM_INFINITY))

        self.store(old)
        if not ON_WINDOWS:  # a file size limit is a POSIX process limit
            self.start(preexec_fn=small_files)
            self.assertEqual(self.request("/callback?token=new-token&api_key=new-key")[:3],
                             (200, "text/plain; charset=utf-8", SAVE_FAILED_PAGE))
            self.assertEqual(self.finish(), (1, login_head() + b"Login failed.\n", b""))
            self.assertEqual(self.stored(), old)
            self.assertEqual(os.listdir(self.folder), ["credentials.json"])

        # A folder standing where the file should be cannot be replaced either.
        os.unlink(self.path)
        os.makedirs(os.path.join(self.path, "inside"))
        status, page, code, out = self.login("/callback?token=t&api_key=k")
        self.assertEqual((status, page, code, out), (200, SAVE_FAILED_PAGE, 1, login_head() + b"Login failed.\n"))
        self.assertEqual(os.listdir(self.folder), ["credentials.json"])

    @posix_only("memory is read from /proc")
    def test_unfinished_request_heads_share_a_bounded_memory_budget(self):
        self.start()
        baseline = rss_kib(self.proc.pid)
        head = b"GET /callback?token=" + b"a" * (960 << 10)  # never ends
        conns = []
        for _ in range(150):
            conn = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            conns.append(conn)
            try:
                conn.sendall(head)
            except OSError:
                pass  # refused and closed already
        # Each connection is either refused (503, or a reset as the server closes on unread
        # bytes) or holds part of the shared budget; wait until the refusals are all in.
        refused, pending = 0, list(conns)
        deadline = time.time() + 30
        while refused < len(conns) - 8 and time.time() < deadline:
            readable, _, _ = select.select(pending, [], [], 1)
            for conn in readable:
                pending.remove(conn)
                try:
                    reply = conn.recv(4096)
                    self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 503 "), reply[:40])
                except ConnectionResetError:
                    pass
                refused += 1
        self.assertGreaterEqual(refused, len(conns) - 8)
        # 150 heads of 960 KiB would be 140 MiB; the budget is a few MiB. A sanitizer's allocator
        # keeps freed memory aside for a while, so the figure means something only without one.
        if not os.environ.get("VANDREL_SANITIZE"):
            self.assertLess(rss_kib(self.proc.pid) - baseline, 32 << 10)
        for conn in conns:
            conn.close()
        # Once the server has seen them go, the budget is free for the browser again.
        deadline = time.time() + 10
        while True:
            try:
                status, _, page, _ = self.request("/callback?token=t&api_key=k")
                if status != 503:
                    break
            except ConnectionResetError:
                pass
            self.assertLess(time.time(), deadline, "the budget was never given back")
            time.sleep(0.05)
        self.assertEqual(page, SAVED_PAGE)
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))

    def test_record_too_large_to_read_back_is_not_saved(self):
        # Escaped as \u003c in the file, the token makes a record past the 1 MiB read limit
        # although the request head stays within its own.
        self.store(b'{"token":"old","api_key":"old-key"}')
        token = "%3C" * 200000
        status, page, code, out = self.login(f"/callback?token={token}&api_key=k")
        self.assertEqual((status, page, code, out), (200, SAVE_FAILED_PAGE, 1, login_head() + b"Login failed.\n"))
        self.assertEqual(self.stored(), b'{"token":"old","api_key":"old-key"}')

    @posix_only("the owner of a folder is changed with chown")
    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "only root can give a folder away")
    def test_no_login_is_saved_into_a_folder_of_another_user(self):
        os.makedirs(self.folder, mode=0o700)
        os.chown(self.folder, FOREIGN_UID, FOREIGN_UID)
        self.start()
        self.assertEqual(self.request("/callback?token=t&api_key=k")[2], SAVE_FAILED_PAGE)
        self.assertEqual(self.finish(), (1, login_head() + b"Login failed.\n", refused_folder_line(self.folder)))
        self.assertEqual(os.listdir(self.folder), [])

    def test_port_already_taken(self):
        cases = [(socket.AF_INET, "127.0.0.1", "127.0.0.1")]
        if has_ipv6_loopback():
            cases.append((socket.AF_INET6, "::1", "[::1]"))
        for family, address, shown in cases:
            with self.subTest(address=address):
                with socket.socket(family, socket.SOCK_STREAM) as taken:
                    # Like any server: the port's old connections in TIME_WAIT do not count.
                    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    taken.bind((address, PORT))
                    taken.listen()
                    status, out, err = run_cli(["login", "-director", DIRECTOR], env=self.login_env())
                self.assertEqual((status, err), (1, b""))
                head = login_head() + b"Failed to start local callback server: listen tcp " + shown.encode() + b":8989: bind: "
                if ON_WINDOWS:  # the system's own text for the error
                    self.assertRegex(out, b"\\A" + re.escape(head) + rb"[^\n]+\nLogin failed\.\n\Z")
                else:
                    self.assertEqual(out, head + b"address already in use\nLogin failed.\n")
                # The login pages would send the secrets to whoever holds the port: no browser.
                self.assertFalse(os.path.exists(self.record))
                self.assertFalse(os.path.exists(self.path))

    def test_browser_that_cannot_be_opened_changes_nothing(self):
        env = self.login_env()
        env["VANDREL_BROWSER"] = os.path.join(self.scratch.name, "no-such-opener")
        self.proc = subprocess.Popen([CLI, "login", "-director", DIRECTOR], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while True:
            try:
                status = self.request("/callback?token=t&api_key=k")[0]
                break
            except ConnectionRefusedError:
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
        self.assertEqual(status, 200)
        self.assertEqual(self.finish(), (0, login_head() + b"Successfully logged in!\n", b""))


if __name__ == "__main__":
    unittest.main()
