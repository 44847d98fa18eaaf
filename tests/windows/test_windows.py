"""The Windows build as a Windows user gets it, under Wine: the files themselves, trust through the
system's root store, a profile folder with a non-ASCII name, the window program on a machine
without the WebView2 runtime, and the installer. tests/windows/run.sh sets the scene."""
import contextlib
import getpass
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import CERTS, CLI, Cli, CliTestCase, Relay, cli_env, run_cli, strip_fatal  # noqa: E402
from test_connect import free_port  # noqa: E402
from test_discovery import Director  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.environ["VANDREL_WIN_BUILD"]
PREFIX = os.environ["WINEPREFIX"]
WINE = "/usr/lib/wine/wine64"
OBJDUMP = "x86_64-w64-mingw32-objdump"
# What Windows itself provides; the programs bring everything else inside them.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
               "mswsock.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
               "ws2_32.dll"}


def windows_path(path):
    """A Unix path as Wine shows it to Windows programs (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*args, env=None, timeout=60):
    """Runs a Windows program under Wine to its end: (status, stdout, stderr). The output goes to
    files, not pipes: a process Wine starts for the program (its desktop, explorer.exe) inherits
    them and outlives it, and a pipe would then not end with the program."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run([WINE, *args], env=env, stdout=out, stderr=err, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read()


def windows_processes():
    """The command lines of the Windows programs running now."""
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if ".exe" in line.lower() and "wineserver" not in line]


class Files(unittest.TestCase):
    def headers(self, name):
        return subprocess.run([OBJDUMP, "-p", os.path.join(BUILD, name)], capture_output=True, text=True,
                              check=True).stdout

    def test_programs_are_x64_with_their_subsystem_and_only_system_imports(self):
        for name, subsystem in [("vandrel-cli.exe", "(Windows CUI)"), ("vandrel.exe", "(Windows GUI)")]:
            with self.subTest(program=name):
                headers = self.headers(name)
                self.assertIn("file format pei-x86-64", headers)
                self.assertRegex(headers, r"Magic\s+020b")  # PE32+
                self.assertRegex(headers, r"Subsystem\s+\S+\s+" + re.escape(subsystem))
                imports = {dll.lower() for dll in re.findall(r"DLL Name: (\S+)", headers)}
                self.assertTrue(imports)
                self.assertLessEqual(imports, SYSTEM_DLLS)

    def test_resources_are_present(self):
        for name in ["vandrel-cli.exe", "vandrel.exe"]:
            with self.subTest(program=name):
                listing = subprocess.run(["wrestool", "-l", os.path.join(BUILD, name)], capture_output=True,
                                         text=True, check=True).stdout
                for kind in ["type=group_icon", "type=version", "--type=24 "]:  # 24: the manifest
                    self.assertIn(kind, listing)

    def test_version_blocks_carry_the_project_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"^project\(vandrel VERSION (\S+)", f.read(), re.M).group(1)
        for name in ["vandrel-cli.exe", "vandrel.exe"]:
            with self.subTest(program=name):
                block = subprocess.run(["wrestool", "-x", "--raw", "--type=version", os.path.join(BUILD, name)],
                                       capture_output=True, check=True).stdout.decode("utf-16-le", "replace")
                for key in ["FileVersion", "ProductVersion"]:
                    # Each value follows its key's terminating zero and padding to a 4-byte boundary.
                    self.assertRegex(block, f"{key}\0+{re.escape(version)}\0")

    def test_one_kind_of_event_loop_thread_in_the_program(self):
        # Translation units that chose different Asio thread types shared one io_context and
        # joined its timer thread through a handle read from the wrong place.
        symbols = subprocess.run(["x86_64-w64-mingw32-nm", "-C", os.path.join(BUILD, "vandrel-cli.exe")],
                                 capture_output=True, text=True, check=True).stdout
        kinds = set(re.findall(r"boost::asio::detail::(win_thread|posix_thread)\b", symbols))
        self.assertEqual(kinds, {"posix_thread"})

    def test_package_holds_both_programs_and_the_loader(self):
        out = subprocess.run(["unzip", "-l", os.path.join(BUILD, "vandrel-0.1.0-windows-x86_64.zip")],
                             capture_output=True, text=True, check=True).stdout
        for name in ["vandrel-cli.exe", "vandrel.exe", "WebView2Loader.dll"]:
            self.assertIn(name, out)
        # The loader shipped is the SDK's, never the tests' stand-in.
        loader = subprocess.run(["unzip", "-p", os.path.join(BUILD, "vandrel-0.1.0-windows-x86_64.zip"),
                                 "WebView2Loader.dll"], capture_output=True, check=True).stdout
        self.assertNotIn(b"VANDREL_STANDIN_PORT", loader)


def add_certificate(store, name):
    """Puts the test certificate name.pem into the user's Windows certificate store."""
    status, _, err = wine(os.path.join(BUILD, "wintool.exe"), "add-cert", store,
                          windows_path(os.path.join(CERTS, f"{name}.pem")))
    assert status == 0, err


def hashed_folder(folder, *names):
    """Makes folder an OpenSSL certificate folder (files named by subject hash) of the CAs."""
    os.makedirs(folder, exist_ok=True)
    for name in names:
        path = os.path.join(CERTS, f"{name}.pem")
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", path], capture_output=True,
                                      text=True, check=True).stdout.strip()
        shutil.copy(path, os.path.join(folder, f"{subject_hash}.0"))
    return folder


# What the client says once the handshake passed: this relay closes the session at the
# authentication, before any tunnel could be set up.
HANDSHAKE_PASSED = "Tunnel error: failed to read auth response: EOF"


class TrustStore(CliTestCase):
    """The relay's certificate is verified by Windows' chain engine, with what an administrator
    put in the user's stores: the test CA in "Root", an intermediate CA in "CA", and a CA that
    is in "Root" but also in "Disallowed". SSL_CERT_FILE and SSL_CERT_DIR only add trust."""

    @classmethod
    def setUpClass(cls):
        add_certificate("Root", "ca")  # run.sh did so too; adding again changes nothing
        add_certificate("CA", "intermediate-ca")
        add_certificate("Root", "distrusted-ca")
        add_certificate("Disallowed", "distrusted-ca")

    def connect(self, cert, host="localhost", **variables):
        """Runs a tunnel against a relay with the certificate; the fatal line it ends with."""
        env = cli_env(**variables)
        with Relay("-auth", "close", cert=cert, host=host) as relay:
            address = f"{host}:{relay.port}"
            status, out, err = run_cli(["tcp", "8080", "-server", address], env=env)
        self.assertEqual((status, out), (1, b""), err)
        return strip_fatal(err)

    def test_trust_with_and_without_the_openssl_variables(self):
        with tempfile.TemporaryDirectory() as scratch:
            ca = os.path.join(CERTS, "ca.pem")
            stranger_ca = os.path.join(CERTS, "stranger-ca.pem")
            distrusted_ca = os.path.join(CERTS, "distrusted-ca.pem")
            stranger_folder = hashed_folder(os.path.join(scratch, "stranger"), "stranger-ca")
            unix_folder = "/nonexistent/etc/ssl/certs"  # a Unix-style value names no Windows folder
            cases = [
                # (case, relay certificate, variables, handshake passes)
                ("CA in Root, no variables", "relay", {}, True),
                ("CA in Root, SSL_CERT_DIR names no folder", "relay", {"SSL_CERT_DIR": unix_folder}, True),
                ("CA in Root, SSL_CERT_FILE names no file", "relay", {"SSL_CERT_FILE": unix_folder + "/ca.pem"}, True),
                ("CA in Root, SSL_CERT_DIR names another CA's folder", "relay", {"SSL_CERT_DIR": stranger_folder}, True),
                ("CA in Root and in SSL_CERT_FILE", "relay", {"SSL_CERT_FILE": ca}, True),
                ("relay addressed by IP address, CA in Root", "relay@127.0.0.1", {}, True),
                ("intermediate CA only in the CA store", "chained", {}, True),
                ("CA only in SSL_CERT_FILE", "stranger", {"SSL_CERT_FILE": stranger_ca}, True),
                ("CA only in SSL_CERT_DIR", "stranger", {"SSL_CERT_DIR": stranger_folder}, True),
                ("unknown CA", "stranger", {}, False),
                ("unknown CA, SSL_CERT_FILE names another CA", "stranger", {"SSL_CERT_FILE": ca}, False),
                ("CA in Root and in Disallowed", "distrusted", {}, False),
                ("CA in Disallowed, and in SSL_CERT_FILE", "distrusted", {"SSL_CERT_FILE": distrusted_ca}, False),
                ("certificate for another host", "other", {}, False),
                ("host named only in the certificate's CN", "cnonly", {}, False),
            ]
            print("\n  trust, case by case (handshake expected / seen):", file=sys.stderr)
            for case, cert, variables, passes in cases:
                with self.subTest(case):
                    cert, _, host = cert.partition("@")
                    got = self.connect(cert, host=host or "localhost", **variables)
                    seen = "passes" if got == HANDSHAKE_PASSED else "fails" if got == "TLS Handshake failed." else got
                    print(f"    {case}: {'passes' if passes else 'fails'} / {seen}", file=sys.stderr)
                    self.assertEqual(got, HANDSHAKE_PASSED if passes else "TLS Handshake failed.")

    def test_a_ca_in_the_root_store_carries_a_tunnel(self):
        with Relay(host="localhost") as relay, Cli(["tcp", "8080", "-server", relay.address]) as cli:
            self.assertEqual(cli.wait_line("TCP", timeout=30), "TCP Tunnel established! Public Access: tcp://localhost:30001\n")


# A configuration that ends every TLS handshake of a program that reads it: its highest protocol
# is below the lowest the client offers.
BREAKING_OPENSSL_CONF = """openssl_conf = init
[init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MaxProtocol = TLSv1
"""


class PlantedOpenSslFiles(CliTestCase):
    """OpenSSL's compiled-in folder for its configuration file and default certificates: files
    planted there change nothing, on the tunnel's path and on discovery's. The program runs
    with its current folder on drive C:, where Windows resolves a path without a drive."""

    def setUp(self):
        strings = subprocess.run(["strings", os.path.join(BUILD, "vandrel-cli.exe")], capture_output=True,
                                 text=True, check=True).stdout
        found = re.search(r'OPENSSLDIR: "([^"]*)"', strings) or re.search(r"^(.*)[/\\]cert\.pem$", strings, re.M)
        self.compiled = found.group(1)
        relative = re.sub(r"^[A-Za-z]:", "", self.compiled).replace("\\", "/").lstrip("/")
        self.folder = os.path.join(PREFIX, "drive_c", relative)
        self.cwd = os.path.join(PREFIX, "drive_c", "users")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.makedirs(self.folder, exist_ok=True)

    def run_in_drive_c(self, args, **variables):
        proc = subprocess.run([CLI, *args], env=cli_env(**variables), cwd=self.cwd, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""), proc.stderr)
        return strip_fatal(proc.stderr)

    def test_the_folder_is_on_a_named_drive(self):
        # A path without a drive is resolved on the current drive, where any user may create it.
        self.assertRegex(self.compiled, r"^[A-Za-z]:[/\\]")

    def test_a_planted_configuration_is_not_read(self):
        with open(os.path.join(self.folder, "openssl.cnf"), "w") as f:
            f.write(BREAKING_OPENSSL_CONF)
        with Relay("-once=false", "-auth", "close", host="localhost") as relay:
            shards = b'[{"control_addr": "%s"}]' % relay.address.encode()
            with Director({"/api/shards": (200, shards)}) as director:
                for case, args in [("tunnel", ["-server", relay.address]), ("discovery", ["-director", director.url])]:
                    with self.subTest(case):
                        self.assertEqual(self.run_in_drive_c(["tcp", "8080", *args]), HANDSHAKE_PASSED)

    def test_planted_default_certificates_are_not_trusted(self):
        shutil.copy(os.path.join(CERTS, "stranger-ca.pem"), os.path.join(self.folder, "cert.pem"))
        hashed_folder(os.path.join(self.folder, "certs"), "stranger-ca")
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        with Relay("-once=false", "-auth", "close", cert="stranger", host="localhost") as relay:
            for case, variables in [("no variables", {}), ("SSL_CERT_FILE set", {"SSL_CERT_FILE": os.path.join(CERTS, "ca.pem")}),
                                    ("SSL_CERT_DIR set", {"SSL_CERT_DIR": empty})]:
                with self.subTest(case):
                    self.assertEqual(self.run_in_drive_c(["tcp", "8080", "-server", relay.address], **variables),
                                     "TLS Handshake failed.")


class ConsoleCodePage(CliTestCase):
    """The program writes UTF-8 to the console, which it shares with the shell that started it:
    the shell's code page comes back however the program ends."""

    def run_in_console(self, args, env=None):
        """Starts vandrel-cli.exe in a console (Wine's, on a terminal that script(1) provides) set
        to code page 437; outcome() tells its exit status and the console's code page after it."""
        result = tempfile.NamedTemporaryFile(prefix="codepage-", delete=False)
        result.close()
        self.addCleanup(os.unlink, result.name)
        command = [WINE, os.path.join(BUILD, "wintool.exe"), "codepage", "437", windows_path(result.name),
                   windows_path(os.path.join(BUILD, "vandrel-cli.exe")), *args]
        proc = subprocess.Popen(["script", "-qec", shlex.join(command), "/dev/null"], env=env or cli_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.result = result.name
        return proc

    def outcome(self, proc):
        # The result file, not the end of script(1): a program the login started may hold the
        # terminal open a while longer.
        deadline = time.time() + 60
        found = None
        while not found and time.time() < deadline:
            with open(proc.result) as f:
                found = re.fullmatch(r"status (\d+) code page (\d+)\n", f.read())
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        self.assertTrue(found, "the program never ended")
        return int(found.group(1)), int(found.group(2))

    def test_code_page_given_back_on_every_way_out(self):
        cases = [("account command", ["info"], 0),
                 ("fatal line", ["tcp", "8080", "-server", f"127.0.0.1:{free_port()}"], 1),
                 ("option error", ["tcp", "8080", "-nosuch", "x"], 2)]
        for case, args, status in cases:
            with self.subTest(case):
                self.assertEqual(self.outcome(self.run_in_console(args)), (status, 437))


class NonAsciiProfile(CliTestCase):
    def test_credentials_under_a_profile_folder_with_a_non_ascii_name(self):
        with tempfile.TemporaryDirectory() as scratch:
            profile = os.path.join(scratch, "Zoë 東京")
            os.makedirs(os.path.join(profile, ".vandrel"))
            path = os.path.join(profile, ".vandrel", "credentials.json")
            with open(path, "w") as f:
                f.write('{"token":"t-ü","api_key":"k1"}')
            env = dict(cli_env(), LC_ALL="C.UTF-8")
            tool = os.path.join(BUILD, "wintool.exe")
            cli = windows_path(os.path.join(BUILD, "vandrel-cli.exe"))
            status, out, _ = wine(tool, "with-profile", windows_path(profile), cli, "info", env=env)
            self.assertEqual((status, out), (0, '{"token":"t-ü","api_key":"k1"}\n'.encode()))
            status, out, _ = wine(tool, "with-profile", windows_path(profile), cli, "logout", env=env)
            self.assertEqual(status, 0, out)
            self.assertFalse(os.path.exists(path))


class WindowProgram(unittest.TestCase):
    """Wine has no WebView2 runtime: the window program must say so and end, starting nothing."""

    def run_window(self, folder):
        before = windows_processes()
        status, out, err = wine(os.path.join(folder, "vandrel.exe"), timeout=60)
        time.sleep(1)
        self.assertEqual([p for p in windows_processes() if "vandrel-cli" in p and p not in before], [])
        return status, out, err

    def test_without_the_runtime(self):
        status, out, err = self.run_window(BUILD)
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err.decode(), r"\ARunning the application failed: the WebView2 runtime is not installed: "
                                       r"[^\n]*\n\Z")

    def test_without_the_loader_beside_it(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(BUILD, "vandrel.exe"), folder)
            status, out, err = self.run_window(folder)
        self.assertEqual((status, out), (1, b""))
        self.assertRegex(err.decode(), r"\ARunning the application failed: cannot load .*WebView2Loader\.dll: [^\n]*\n\Z")


class Runner(unittest.TestCase):
    def test_side_program_runner(self):
        marker = f"left-behind-{os.getpid()}"
        status, out, err = wine(os.path.join(BUILD, "runner_test.exe"),
                                windows_path(os.path.join(BUILD, "vandrel-cli.exe")), marker, timeout=120)
        self.assertEqual((status, out.strip()), (0, b"ok"), err)
        # The test left a child running as it ended; its job object must have ended it too.
        deadline = time.time() + 10
        while any(marker in p for p in windows_processes()) and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual([p for p in windows_processes() if marker in p], [])


class WindowUiQueue(unittest.TestCase):
    def test_readers_never_post_to_a_destroyed_window_nor_wait_once_it_is_gone(self):
        status, out, err = wine(os.path.join(BUILD, "ui_queue_test.exe"), timeout=120)
        self.assertEqual((status, out.strip()), (0, b"ok"), out + err)


class DefaultBrowser(unittest.TestCase):
    def test_the_shell_gets_the_login_address_on_a_single_threaded_apartment(self):
        status, out, err = wine(os.path.join(BUILD, "open_browser_test.exe"), timeout=60)
        self.assertEqual((status, out.strip()), (0, b"ok"), out + err)


def reg(*args):
    """Runs Wine's reg command on the test prefix."""
    return subprocess.run([WINE, "reg", *args], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vandrel"
SETUP = os.path.join(BUILD, "vandrel-0.1.0-setup.exe")


class Installer(unittest.TestCase):
    def setUp(self):
        # wine-cli points the profile folder at each test's HOME; this test uses the prefix's own.
        profile = os.path.join(PREFIX, "drive_c", "users", getpass.getuser())
        os.unlink(profile)
        os.symlink(profile + ".prefix", profile)
        # Each test starts without an earlier install: an update would find its folder again.
        for root in ["HKLM", "HKCU"]:
            reg("delete", UNINSTALL_KEY.replace("HKLM", root, 1), "/f")

    def install_location(self):
        """The folder the uninstall entry names, or None without an entry."""
        found = re.search(r"InstallLocation\s+REG_SZ\s+(.*)", reg("query", UNINSTALL_KEY, "/v", "InstallLocation").stdout)
        return found.group(1).strip() if found else None

    def uninstall(self, windows_folder, unix_folder):
        """Runs the uninstaller in place (_?=), so its status is the uninstall's own. Wine quotes
        an argument with a space, which hides _?= and /D= from the installer: the folders of
        these tests have none."""
        status, _, _ = wine(os.path.join(unix_folder, "uninstall.exe"), "/S", f"_?={windows_folder}", timeout=120)
        return status

    def test_a_chosen_folder_is_honoured_and_found_again_on_update(self):
        windows_folder = "C:\\OtherPlace\\Vandrel"
        folder = os.path.join(PREFIX, "drive_c", "OtherPlace", "Vandrel")
        self.addCleanup(shutil.rmtree, os.path.join(PREFIX, "drive_c", "OtherPlace"), True)
        for args in [["/S", f"/D={windows_folder}"], ["/S"]]:  # the update names no folder
            with self.subTest(" ".join(args)):
                status, _, err = wine(SETUP, *args, timeout=120)
                self.assertEqual(status, 0, err)
                self.assertTrue(os.path.isfile(os.path.join(folder, "vandrel-cli.exe")))
                self.assertEqual(self.install_location(), windows_folder)
        self.assertFalse(os.path.exists(os.path.join(PREFIX, "drive_c", "Program Files", "Vandrel")))
        self.assertEqual(self.uninstall(windows_folder, folder), 0)
        self.assertIsNone(self.install_location())

    @contextlib.contextmanager
    def running_cli(self, folder):
        """The installed vandrel-cli.exe running while the block runs (it waits in a TLS handshake
        with a server that never answers), ended after it."""
        with socket.create_server(("127.0.0.1", 0)) as mute:
            cli = subprocess.Popen([WINE, os.path.join(folder, "vandrel-cli.exe"), "tcp", "8080", "-server",
                                    f"127.0.0.1:{mute.getsockname()[1]}"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                mute.settimeout(60)
                conn, _ = mute.accept()
                with conn:
                    yield
            finally:
                cli.kill()
                cli.wait()
        deadline = time.time() + 10
        while any("vandrel-cli.exe" in p for p in windows_processes()) and time.time() < deadline:
            time.sleep(0.2)

    def test_a_running_program_stops_update_and_uninstall(self):
        windows_folder = "C:\\RunningVandrel"
        folder = os.path.join(PREFIX, "drive_c", "RunningVandrel")
        self.addCleanup(shutil.rmtree, folder, True)
        status, _, err = wine(SETUP, "/S", f"/D={windows_folder}", timeout=120)
        self.assertEqual(status, 0, err)
        with self.running_cli(folder):
            try:
                status, _, _ = wine(SETUP, "/S", timeout=120)  # finds the folder again
            except subprocess.TimeoutExpired:
                self.fail(f"the update did not end; Windows processes: {windows_processes()}")
            self.assertEqual(status, 2, "an update over a running program reported success")
            self.assertEqual(self.uninstall(windows_folder, folder), 2)
            self.assertTrue(os.path.isfile(os.path.join(folder, "vandrel-cli.exe")))
            self.assertEqual(self.install_location(), windows_folder)
        self.assertEqual(self.uninstall(windows_folder, folder), 0)
        self.assertFalse(os.path.exists(os.path.join(folder, "vandrel-cli.exe")))
        self.assertIsNone(self.install_location())

    def run_registered(self, value):
        """Runs the uninstall entry's command line of that value exactly as it is registered, as
        a management tool does: (its exit status, the command line)."""
        status, out, err = wine(os.path.join(BUILD, "wintool.exe"), "run-registered", "HKLM", UNINSTALL_KEY[5:], value,
                                timeout=120)
        return status, out.decode(errors="replace").strip() + err.decode(errors="replace")

    def test_the_registered_quiet_uninstall_reports_whether_it_happened(self):
        # The default folder, with a space in its name: the registered line must hold it as it is.
        windows_folder = "C:\\Program Files\\Vandrel"
        folder = os.path.join(PREFIX, "drive_c", "Program Files", "Vandrel")
        self.addCleanup(shutil.rmtree, folder, True)
        status, _, err = wine(SETUP, "/S", timeout=120)
        self.assertEqual(status, 0, err)
        with self.running_cli(folder):
            status, command = self.run_registered("QuietUninstallString")
            self.assertNotEqual(status, 0, command)
            for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll", "uninstall.exe"]:
                self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
            self.assertEqual(self.install_location(), windows_folder)
        status, command = self.run_registered("QuietUninstallString")
        self.assertEqual(status, 0, command)
        # The entry and the program files are gone when the status comes back; the uninstaller's
        # own file, which cannot go while it runs, and with it the folder, soon after.
        self.assertIsNone(self.install_location())
        for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll"]:
            self.assertFalse(os.path.exists(os.path.join(folder, name)), name)
        deadline = time.time() + 60
        while os.path.exists(folder) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(folder), os.listdir(folder) if os.path.exists(folder) else None)

    def test_installs_side_by_side_and_uninstalls_leaving_the_users_folder(self):
        folder = os.path.join(PREFIX, "drive_c", "Program Files", "Vandrel")
        shortcut = os.path.join(PREFIX, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                                "Vandrel.lnk")
        user_folder = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), ".vandrel")
        os.makedirs(user_folder, exist_ok=True)
        with open(os.path.join(user_folder, "credentials.json"), "w") as f:
            f.write('{"token":"t","api_key":"k"}')

        status, _, err = wine(SETUP, "/S", timeout=120)
        self.assertEqual(status, 0, err)
        # vandrel.exe starts the side program from its own folder.
        for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll", "uninstall.exe"]:
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        self.assertTrue(os.path.isfile(shortcut))
        status, out, _ = wine(os.path.join(folder, "vandrel-cli.exe"), "info")
        self.assertEqual((status, out), (0, b'{"token":"t","api_key":"k"}\n'))

        # Wine quotes an argument with a space, which hides _?= from the uninstaller: it copies
        # itself away and goes on after this call returns, so wait for it to be done.
        status, _, err = wine(os.path.join(folder, "uninstall.exe"), "/S", "_?=C:\\Program Files\\Vandrel", timeout=120)
        self.assertEqual(status, 0, err)
        deadline = time.time() + 60
        while os.path.exists(shortcut) and time.time() < deadline:
            time.sleep(0.2)
        for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll"]:
            self.assertFalse(os.path.exists(os.path.join(folder, name)), name)
        self.assertFalse(os.path.exists(shortcut))
        self.assertTrue(os.path.isfile(os.path.join(user_folder, "credentials.json")))


if __name__ == "__main__":
    unittest.main()
