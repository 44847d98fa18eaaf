"""The Windows build as a Windows user gets it, under Wine: the files themselves, trust through the
system's root store, a profile folder with a non-ASCII name, the window program on a machine
without the WebView2 runtime, and the installer. tests/windows/run.sh sets the scene."""
import getpass
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import CERTS, Cli, CliTestCase, Relay, cli_env, run_cli, strip_fatal  # noqa: E402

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
    """Runs a Windows program under Wine to its end: (status, stdout, stderr)."""
    proc = subprocess.run([WINE, *args], env=env, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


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


class TrustStore(CliTestCase):
    """Without SSL_CERT_FILE the relay's certificate is checked against the Windows root store."""

    @classmethod
    def setUpClass(cls):
        status, _, err = wine(os.path.join(BUILD, "wintool.exe"), "add-root", windows_path(os.path.join(CERTS, "ca.pem")))
        assert status == 0, err

    def system_store_env(self):
        env = cli_env()
        env.pop("SSL_CERT_FILE")
        return env

    def test_a_ca_in_the_root_store_is_trusted(self):
        with Relay() as relay, Cli(["tcp", "8080", "-server", f"localhost:{relay.port}"],
                                   env=self.system_store_env()) as cli:
            self.assertEqual(cli.wait_line("TCP", timeout=30), "TCP Tunnel established! Public Access: tcp://localhost:30001\n")

    def test_an_unknown_ca_fails_the_handshake(self):
        with Relay(cert="stranger") as relay:
            status, out, err = run_cli(["tcp", "8080", "-server", f"localhost:{relay.port}"],
                                       env=self.system_store_env())
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(strip_fatal(err), "TLS Handshake failed.")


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


class Installer(unittest.TestCase):
    def setUp(self):
        # wine-cli points the profile folder at each test's HOME; this test uses the prefix's own.
        profile = os.path.join(PREFIX, "drive_c", "users", getpass.getuser())
        os.unlink(profile)
        os.symlink(profile + ".prefix", profile)

    def test_installs_side_by_side_and_uninstalls_leaving_the_users_folder(self):
        folder = os.path.join(PREFIX, "drive_c", "Program Files", "Vandrel")
        shortcut = os.path.join(PREFIX, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                                "Vandrel.lnk")
        user_folder = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), ".vandrel")
        os.makedirs(user_folder, exist_ok=True)
        with open(os.path.join(user_folder, "credentials.json"), "w") as f:
            f.write('{"token":"t","api_key":"k"}')

        status, _, err = wine(os.path.join(BUILD, "vandrel-0.1.0-setup.exe"), "/S", timeout=120)
        self.assertEqual(status, 0, err)
        # vandrel.exe starts the side program from its own folder.
        for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll", "uninstall.exe"]:
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        self.assertTrue(os.path.isfile(shortcut))
        status, out, _ = wine(os.path.join(folder, "vandrel-cli.exe"), "info")
        self.assertEqual((status, out), (0, b'{"token":"t","api_key":"k"}\n'))

        # _?= runs the uninstaller in place, so it ends before we look.
        status, _, err = wine(os.path.join(folder, "uninstall.exe"), "/S", "_?=C:\\Program Files\\Vandrel", timeout=120)
        self.assertEqual(status, 0, err)
        for name in ["vandrel.exe", "vandrel-cli.exe", "WebView2Loader.dll"]:
            self.assertFalse(os.path.exists(os.path.join(folder, name)), name)
        self.assertFalse(os.path.exists(shortcut))
        self.assertTrue(os.path.isfile(os.path.join(user_folder, "credentials.json")))


if __name__ == "__main__":
    unittest.main()
