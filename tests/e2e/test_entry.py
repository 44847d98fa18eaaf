"""The command line and the start of a tunnel, against the real binary and the test relay."""
import os
import tempfile
import unittest

from harness import CLI, PROGRAM_PATH, CliTestCase, Relay, cli_env, run_cli, strip_fatal

USAGE = b"Usage: vandrel [flags] <tcp|http|udp|login> [local-port]\n"
TUNNEL_USAGE = b"Usage: vandrel [flags] <tcp|http|udp> <local-port>\n"


def help_listing():
    status, _, err = run_cli(["tcp", "-h"])
    assert status == 0
    return err


class CommandLine(CliTestCase):
    def test_usage_and_input_errors(self):
        cases = [
            ([], 1, USAGE, b""),
            (["-h"], 1, USAGE, b""),
            (["TCP", "8080"], 1, USAGE, b""),
            (["tcp"], 1, TUNNEL_USAGE, b""),
            (["tcp", ""], 1, TUNNEL_USAGE, b""),
            (["tcp", "abc"], 1, b"Invalid local port\n", b""),
            (["tcp", "80.5"], 1, b"Invalid local port\n", b""),
            (["-subdomain", "http", "tcp", "8080"], 1, b"Invalid local port\n", b""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(args), (status, out, err))

    def test_help_listing_goes_to_stderr_with_program_path(self):
        status, out, err = run_cli(["tcp", "--help"])
        self.assertEqual((status, out), (0, b""))
        self.assertTrue(err.startswith(b"Usage of " + PROGRAM_PATH.encode() + b":\n  -director string\n    \t"))
        self.assertIn(b"  -key string\n    \tAPI Key for authentication (default \"placeholder-0000\")\n", err)
        self.assertTrue(err.endswith(b"  -subdomain string\n    \tRequested subdomain (HTTP mode)\n"))

    def test_option_errors_exit_2_with_help(self):
        listing = help_listing()
        cases = [
            (["tcp", "-5"], b"flag provided but not defined: -5\n"),
            (["-remote-port", "abc", "tcp", "8080"],
             b'invalid value "abc" for flag -remote-port: parse error\n'),
            (["tcp", "8080", "-server"], b"flag needs an argument: -server\n"),
            (["info", "---x"], b"bad flag syntax: ---x\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(args), (2, b"", message + listing))

    def test_unsupported_proxy_type_is_a_connection_failure(self):
        status, out, err = run_cli(["tcp", "8080", "-server", "127.0.0.1:1", "-proxy-type", "ftp"])
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(strip_fatal(err), "Failed to connect to server.")

    def test_refused_relay_is_a_connection_failure(self):
        status, _, err = run_cli(["tcp", "8080", "-server", "127.0.0.1:1"])
        self.assertEqual(status, 1)
        self.assertEqual(strip_fatal(err), "Failed to connect to server.")


class AuthExchange(CliTestCase):
    def exchange(self, cli_args, *relay_flags, cert="relay", home=None, server=None):
        record = tempfile.mktemp(prefix="vandrel-request-")
        with Relay("-record", record, "-after", "close", *relay_flags, cert=cert) as relay:
            address = server % relay.port if server and "%d" in server else server or relay.address
            status, out, err = run_cli([*cli_args, "-server", address], env=cli_env(home))
        request = None
        if os.path.exists(record):
            with open(record, "rb") as f:
                request = f.read()
            os.unlink(record)
        return status, out, err, request

    def test_request_bytes(self):
        cases = [
            (["tcp", "8080"], b'{"type":"AuthRequest","payload":{"api_key":"","protocol":"tcp"}}\n'),
            (["-remote-port", "-3", "udp", "53"],
             b'{"type":"AuthRequest","payload":{"api_key":"","protocol":"udp","requested_port":-3}}\n'),
            (["tcp", "22", "-subdomain", "a&b", "-key", "k<1>"],
             b'{"type":"AuthRequest","payload":{"api_key":"k\\u003c1\\u003e","protocol":"tcp",'
             b'"requested_domain":"a\\u0026b"}}\n'),
            (["http", "80", "-subdomain", "demo", "-key", "placeholder-0000"],
             b'{"type":"AuthRequest","payload":{"api_key":"","protocol":"http","requested_domain":"demo"}}\n'),
            (["-key=", "-remote-port=0x1F", "tcp", "1"],
             b'{"type":"AuthRequest","payload":{"api_key":"","protocol":"tcp","requested_port":31}}\n'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                _, _, _, request = self.exchange(args, "-auth", "close")
                self.assertEqual(request, expected)

    def test_auth_failures(self):
        cases = [
            ("close", None, "Tunnel error: failed to read auth response: EOF"),
            ("ok", '{"type":"AuthResp', "Tunnel error: failed to read auth response: unexpected EOF"),
            ("ok", '{"type":"AuthResponse"}\n', "Tunnel error: authentication failed: "),
            ("ok", '{"type":"AuthResponse","payload":{"success":false,"error_message":"bad key"}}\n',
             "Tunnel error: authentication failed: bad key"),
            ("ok", '{"type":"AuthResponse","payload":{"success":"yes"}}\n', "Tunnel error: authentication failed: "),
            ("ok", '{"type":"Error","payload":{"success":true}}\n', "Tunnel error: expected AuthResponse, got Error"),
            ("ok", 'null\n', "Tunnel error: expected AuthResponse, got "),
        ]
        for mode, response, expected in cases:
            with self.subTest(response=response):
                flags = ["-auth", mode] + (["-response", response] if response is not None else [])
                status, out, err, _ = self.exchange(["tcp", "8080"], *flags)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(strip_fatal(err), expected)

    def test_garbage_and_endless_responses_are_read_errors(self):
        for response in ["<html>", "[1,2]\n", '{"type":7}\n', "{" + '"x":"' + "a" * 70000 + '"}']:
            with self.subTest(response=response[:20]):
                status, _, err, _ = self.exchange(["tcp", "8080"], "-response", response)
                self.assertEqual(status, 1)
                self.assertTrue(strip_fatal(err).startswith("Tunnel error: failed to read auth response: "), err)

    def test_certificate_for_another_host_fails_the_handshake(self):
        status, out, err, request = self.exchange(["tcp", "8080"], cert="other")
        self.assertEqual((status, out, request), (1, b"", None))
        self.assertEqual(strip_fatal(err), "TLS Handshake failed.")

    def test_certificate_naming_the_host_only_in_its_cn_fails_the_handshake(self):
        status, out, err, request = self.exchange(["tcp", "8080"], cert="cnonly", server="localhost:%d")
        self.assertEqual((status, out, request), (1, b"", None))
        self.assertEqual(strip_fatal(err), "TLS Handshake failed.")

    def test_untrusted_ca_fails_the_handshake(self):
        with Relay("-after", "close", cert="stranger") as relay:
            status, _, err = run_cli(["tcp", "8080", "-server", relay.address])
        self.assertEqual(status, 1)
        self.assertEqual(strip_fatal(err), "TLS Handshake failed.")

    def test_name_is_verified_and_sent(self):
        with Relay("-auth", "close", host="localhost") as relay:
            status, _, err = run_cli(["tcp", "8080", "-server", relay.address])
        self.assertEqual(strip_fatal(err), "Tunnel error: failed to read auth response: EOF")


if __name__ == "__main__":
    unittest.main()
