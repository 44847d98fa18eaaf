#!/usr/bin/env python3
"""Fetches and unpacks a Debian source package: fetch-debian-source.py NAME DEST.

apt's source index can name a version whose files a mirror does not (yet, or any longer) serve,
and `apt-get source NAME=VERSION` may still pick another one. So each version the index knows is
tried, newest first, from each mirror of the machine's source entries: every file of the
version is downloaded and checked against its SHA-256, then dpkg-source unpacks it. Prints the
unpacked folder and the version, separated by a tab."""
import hashlib
import os
import re
import subprocess
import sys
import urllib.request
from functools import cmp_to_key


def stanzas(name):
    out = subprocess.run(["apt-cache", "showsrc", name], capture_output=True, text=True).stdout
    for block in out.split("\n\n"):
        fields, key = {}, None
        for line in block.splitlines():
            if line.startswith(" ") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields.get("Package") == name and "Version" in fields:
            yield fields


def mirrors():
    """The base addresses of the machine's Debian source entries."""
    found = []
    for folder in ["/etc/apt/sources.list.d", "/etc/apt"]:
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            if not os.path.isfile(path) or not entry.endswith((".list", ".sources")):
                continue
            text = open(path).read()
            found += re.findall(r"^URIs:\s*(\S+)", text, re.M)
            found += re.findall(r"^deb(?:-src)?\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M)
    return list(dict.fromkeys(u.rstrip("/") for u in found if u.startswith("http")))


def fetch(url, dest):
    with urllib.request.urlopen(url, timeout=120) as response, open(dest, "wb") as f:
        while chunk := response.read(1 << 16):
            f.write(chunk)


def main():
    name, dest = sys.argv[1], sys.argv[2]
    candidates = list(stanzas(name))

    def compare(a, b):  # newest first, by Debian's own ordering
        if a["Version"] == b["Version"]:
            return 0
        newer = subprocess.run(["dpkg", "--compare-versions", a["Version"], "gt", b["Version"]]).returncode == 0
        return -1 if newer else 1

    candidates.sort(key=cmp_to_key(compare))
    for stanza in candidates:
        files = [line.split() for line in stanza.get("Checksums-Sha256", "").splitlines() if line.strip()]
        for mirror in mirrors():
            work = os.path.join(dest, "download")
            os.makedirs(work, exist_ok=True)
            try:
                for sha, _size, filename in files:
                    path = os.path.join(work, filename)
                    fetch(f"{mirror}/{stanza['Directory']}/{filename}", path)
                    if hashlib.sha256(open(path, "rb").read()).hexdigest() != sha:
                        raise ValueError(f"checksum of {filename}")
            except Exception:
                continue
            dsc = next(f for _, _, f in files if f.endswith(".dsc"))
            unpacked = os.path.join(dest, "source")
            subprocess.run(["dpkg-source", "--no-check", "-x", os.path.join(work, dsc), unpacked],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print(f"{unpacked}\t{stanza['Version']}")
            return 0
    print(f"no version of the source package {name} could be fetched", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
