#!/usr/bin/env python3
"""Fetches a NuGet package and unpacks it: fetch-nuget-package.py ID VERSION DEST [SHA512].

For machines without the .NET SDK. Speaks NuGet's v3 protocol as its clients do: the service
index names the package content resource (PackageBaseAddress/3.0.0), which serves
{base}/{id}/{version}/{id}.{version}.nupkg in lower case; the registration resource's leaf
for the version points at its catalog entry, which carries the hash the registry published for
the package. SHA512 (base64, as NuGet writes it) is the hash the caller expects, kept beside the
version it names: a mirror of the registry may serve the packages without their catalog.

The package is unpacked into DEST only when its hash matches every hash at hand, and at least
one is; otherwise, or when anything on the way fails, one line on standard error says what and
the status is 1."""
import base64
import gzip
import hashlib
import json
import os
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile

SERVICE_INDEX = "https://api.nuget.org/v3/index.json"
# Newest first: the registration variants that list SemVer 2.0.0 versions as well.
REGISTRATION_TYPES = ["RegistrationsBaseUrl/3.6.0", "RegistrationsBaseUrl/Versioned",
                      "RegistrationsBaseUrl/3.4.0", "RegistrationsBaseUrl"]
HASHES = {"SHA512": hashlib.sha512, "SHA256": hashlib.sha256}


class FetchError(Exception):
    pass


class NotServed(FetchError):
    """The address answered 404 or 410."""


class HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    """Follows redirects to https addresses only."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.startswith("https://"):
            raise FetchError(f"{req.full_url}: refusing a redirect to {newurl}")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


OPENER = urllib.request.build_opener(HttpsOnlyRedirects)


def open_url(url, headers=None):
    """Opens an https address; plain http is refused so that nothing unchecked steers the fetch."""
    if not url.startswith("https://"):
        raise FetchError(f"refusing a non-https address: {url}")
    try:
        return OPENER.open(urllib.request.Request(url, headers=headers or {}), timeout=120)
    except urllib.error.HTTPError as e:
        kind = NotServed if e.code in (404, 410) else FetchError
        raise kind(f"{url}: HTTP {e.code} {e.reason}") from e
    except (urllib.error.URLError, OSError) as e:
        raise FetchError(f"{url}: {getattr(e, 'reason', e)}") from e


def get_json(url):
    """Reads a JSON document; the registration resources are served gzip-compressed."""
    with open_url(url, {"Accept-Encoding": "gzip"}) as response:
        body = response.read()
        if response.headers.get("Content-Encoding", "").lower() == "gzip":
            body = gzip.decompress(body)
    try:
        return json.loads(body)
    except ValueError as e:
        raise FetchError(f"{url}: not a JSON document ({e})") from e


def resource(index, types):
    """The address of the first resource of the service index whose type is one of types."""
    for wanted in types:
        for entry in index.get("resources", []):
            if entry.get("@type") == wanted and isinstance(entry.get("@id"), str):
                return entry["@id"].rstrip("/")
    raise FetchError(f"{SERVICE_INDEX} names no {' or '.join(types)} resource")


def published_hash(index, lower_id, lower_version):
    """The (algorithm, digest) the registry's catalog entry gives, or None where the registry
    serves no registration leaf or catalog entry for the version."""
    try:
        leaf = get_json(f"{resource(index, REGISTRATION_TYPES)}/{lower_id}/{lower_version}.json")
        entry = leaf.get("catalogEntry")
        if isinstance(entry, str):
            entry = get_json(entry)
    except NotServed:
        return None
    if not isinstance(entry, dict) or "packageHash" not in entry:
        return None
    algorithm, digest = entry.get("packageHashAlgorithm"), entry.get("packageHash")
    if algorithm not in HASHES or not isinstance(digest, str):
        raise FetchError(f"the catalog entry of {lower_id} {lower_version} has an unusable hash "
                         f"(algorithm {algorithm!r})")
    return algorithm, decode_hash(digest)


def decode_hash(text):
    try:
        return base64.b64decode(text, validate=True)
    except ValueError as e:
        raise FetchError(f"not a base64 hash: {text!r}") from e


def download(url, dest):
    """Writes url's body to dest and returns its digest in every algorithm the registry uses."""
    digests = {name: make() for name, make in HASHES.items()}
    with open_url(url) as response, open(dest, "wb") as f:
        if response.headers.get("Content-Encoding", "").lower() not in ("", "identity"):
            raise FetchError(f"{url}: served with an encoding; the package's bytes are wanted")
        while chunk := response.read(1 << 16):
            for digest in digests.values():
                digest.update(chunk)
            f.write(chunk)
    return {name: digest.digest() for name, digest in digests.items()}


def check(url, actual, expected, source):
    """Refuses the package when its digest is not the expected one."""
    algorithm, digest = expected
    if actual[algorithm] != digest:
        raise FetchError(f"{url}: its {algorithm} {base64.b64encode(actual[algorithm]).decode()} "
                         f"is not {source}'s {base64.b64encode(digest).decode()}; not unpacked")


def unpack(package, dest):
    """Unpacks every file of the package below dest; a name that would leave dest is refused."""
    root = os.path.realpath(dest)
    with zipfile.ZipFile(package) as z:
        for member in z.infolist():
            target = os.path.realpath(os.path.join(root, member.filename))
            if os.path.commonpath([root, target]) != root:
                raise FetchError(f"the package holds a file outside its folder: {member.filename}")
        z.extractall(root)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit("usage: fetch-nuget-package.py ID VERSION DEST [SHA512]")
    package_id, version, dest = sys.argv[1:4]
    pinned = ("SHA512", decode_hash(sys.argv[4])) if len(sys.argv) == 5 else None
    lower_id, lower_version = package_id.lower(), version.lower()
    index = get_json(SERVICE_INDEX)
    published = published_hash(index, lower_id, lower_version)
    if published is None and pinned is None:
        raise FetchError(f"the registry publishes no hash for {package_id} {version} and none was "
                         f"given: refusing to use it unchecked")
    base = resource(index, ["PackageBaseAddress/3.0.0"])
    url = f"{base}/{lower_id}/{lower_version}/{lower_id}.{lower_version}.nupkg"
    with tempfile.TemporaryDirectory() as work:
        package = os.path.join(work, "package.nupkg")
        actual = download(url, package)
        if published:
            check(url, actual, published, "the registry")
        if pinned:
            check(url, actual, pinned, "the expected hash")
        os.makedirs(dest, exist_ok=True)
        unpack(package, dest)


if __name__ == "__main__":
    try:
        main()
    except (FetchError, zipfile.BadZipFile) as e:
        print(f"fetch-nuget-package: {e}", file=sys.stderr)
        sys.exit(1)
