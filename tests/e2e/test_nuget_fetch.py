"""The Windows build's NuGet fetch without the .NET SDK (scripts/lib/fetch-nuget-package.py),
against a small registry of our own on loopback that speaks NuGet's v3 protocol: the service
index, the package content, the registration leaf and the catalog entry with its hash."""
import base64
import hashlib
import importlib.util
import io
import json
import os
import shutil
import tempfile
import unittest
import zipfile

from harness import CERTS
from test_discovery import Director

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib",
                      "fetch-nuget-package.py")
ID, VERSION = "Vandrel.Test.Package", "1.2.3-Beta"


def load_fetcher():
    spec = importlib.util.spec_from_file_location("fetch_nuget_package", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def nupkg(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return out.getvalue()


def sha512(data):
    return base64.b64encode(hashlib.sha512(data).digest()).decode()


class Registry(Director):
    """The registry's documents for one package; catalog None serves no registration leaf."""

    def __init__(self, package, catalog_hash):
        super().__init__()
        lower = f"{ID.lower()}/{VERSION.lower()}"
        self.routes["/v3/index.json"] = (200, json.dumps({"version": "3.0.0", "resources": [
            {"@id": f"{self.url}/flat/", "@type": "PackageBaseAddress/3.0.0"},
            {"@id": f"{self.url}/reg", "@type": "RegistrationsBaseUrl/3.6.0"}]}).encode())
        self.routes[f"/flat/{lower}/{ID.lower()}.{VERSION.lower()}.nupkg"] = (200, package)
        if catalog_hash is not None:
            self.routes[f"/reg/{lower}.json"] = (200, json.dumps({"catalogEntry": f"{self.url}/catalog/entry.json"}).encode())
            self.routes["/catalog/entry.json"] = (200, json.dumps(
                {"packageHashAlgorithm": "SHA512", "packageHash": catalog_hash}).encode())


class NuGetFetch(unittest.TestCase):
    def setUp(self):
        previous = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = os.path.join(CERTS, "ca.pem")  # the registry's test CA
        self.addCleanup(lambda: os.environ.__setitem__("SSL_CERT_FILE", previous) if previous
                        else os.environ.pop("SSL_CERT_FILE", None))
        self.fetcher = load_fetcher()

    def fetch(self, registry, pinned=None):
        """Runs the fetch; returns (what it refused with or None, the files unpacked)."""
        self.fetcher.SERVICE_INDEX = registry.url + "/v3/index.json"
        dest = tempfile.mkdtemp(prefix="vandrel-nuget-")
        self.addCleanup(shutil.rmtree, dest, True)
        argv = ["fetch-nuget-package.py", ID, VERSION, dest] + ([pinned] if pinned else [])
        old, self.fetcher.sys.argv = self.fetcher.sys.argv, argv
        try:
            self.fetcher.main()
            refused = None
        except self.fetcher.FetchError as e:
            refused = str(e)
        finally:
            self.fetcher.sys.argv = old
        return refused, sorted(os.listdir(dest))

    def test_the_package_is_unpacked_only_when_its_hash_matches_every_hash_at_hand(self):
        package = nupkg({"build/native/include/WebView2.h": b"// header", "Vandrel.Test.Package.nuspec": b"<x/>"})
        right, wrong = sha512(package), sha512(package + b"!")
        unpacked = ["Vandrel.Test.Package.nuspec", "build"]
        cases = [
            # (case, hash in the catalog or None for no registration leaf, pinned hash, refused with)
            ("the registry's hash matches", right, None, None),
            ("the registry's and the pinned hash match", right, right, None),
            ("no registration leaf, the pinned hash matches", None, right, None),
            ("the registry's hash differs", wrong, None, "is not the registry's"),
            ("the pinned hash differs", right, wrong, "is not the expected hash's"),
            ("no registration leaf and no pinned hash", None, None, "publishes no hash"),
        ]
        for case, catalog, pinned, refusal in cases:
            with self.subTest(case), Registry(package, catalog) as registry:
                refused, files = self.fetch(registry, pinned)
                if refusal is None:
                    self.assertEqual((refused, files), (None, unpacked))
                else:
                    self.assertIn(refusal, refused or "")
                    self.assertEqual(files, [], "nothing is unpacked from a package refused")

    def test_a_file_outside_the_package_folder_is_refused(self):
        package = nupkg({"../escaped.txt": b"no"})
        with Registry(package, sha512(package)) as registry:
            refused, files = self.fetch(registry)
        self.assertIn("outside its folder", refused or "")
        self.assertEqual(files, [])


if __name__ == "__main__":
    unittest.main()
