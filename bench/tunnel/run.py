#!/usr/bin/env python3
"""Tunnel benchmarks through the real relay path on loopback, each against a baseline in the same run.

  bulk      client CPU seconds per GiB through one tunnelled connection, each direction, against a
            minimal TLS-to-TCP forwarder doing the same decrypt-and-forward work; relay → local
            also against the forwarder fed at the tunnel's rate in the relay's write shape
  requests  small HTTP requests over 100 concurrent public connections (wrk), against the same load
            sent straight to the local server; then the same connections paced (5 ms between a
            response and the next request), so builds compare at about the same request rate
  idle      client memory with 1000 open idle tunnelled connections
  stalled   client memory with 1000 streams the relay takes no more from: each public client sends
            a 64-byte request for an endless answer and never reads (goal: at most 16 KiB each)
  udp       client memory with 1024 UDP peer addresses, 16 bytes from each (goal: at most 8 KiB each)
  streams   10000 concurrent streams on the one event-loop thread

The bulk and request benchmarks then run once more with `strace -c -f` attached to the client
(and, for bulk, wrapped around the baseline forwarder) for the measured phase only, and print the
system calls per MiB and per request: unlike CPU seconds on a shared machine, those counts are
stable from run to run. --no-syscalls skips that pass.

--instructions adds a pass with the client under callgrind: its instructions per MiB (64 MiB each way)
and per request (user space only: the kernel's part is not counted, but the figure barely moves
between runs).

Usage: bench/tunnel/run.py [--build DIR] [--gib N] [--no-syscalls] [--instructions] [bulk] [requests] [idle]
       [stalled] [udp] [streams]
"""
import argparse
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def waits(pid):
    """How often the process has gone to sleep until woken (voluntary context switches)."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Syscalls:
    """strace -c -f attached to a running process (or wrapped around a new one) until stop()."""

    def __init__(self, pid=None, command=None, env=None):
        if not shutil.which("strace"):
            subprocess.run(["apt-get", "install", "-y", "-qq", "strace"], check=True, stdout=subprocess.DEVNULL)
        self.out = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False).name
        args = ["strace", "-c", "-f", "-o", self.out]
        if pid is not None:
            self.proc = subprocess.Popen(args + ["-p", str(pid)], stderr=subprocess.PIPE)
            self.proc.stderr.readline()  # "strace: Process N attached": counting has begun
        else:
            self.proc = subprocess.Popen(args + command, env=env, stdout=subprocess.DEVNULL)

    def stop(self):
        """Detaches (or waits for the wrapped process) and returns {syscall: (calls, errors)}."""
        if self.proc.poll() is None and self.proc.args[-2] == "-p":
            self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        counts = {}
        with open(self.out) as f:
            for line in f:
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+)?\s*(\w+)$", line)
                if m and m.group(3) != "total":
                    counts[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
        os.unlink(self.out)
        return counts


def syscall_summary(counts, per, unit, top=("sendto", "recvfrom", "epoll_wait", "sendmsg", "recvmsg",
                                              "write", "read", "writev", "epoll_ctl")):
    """One line: the total per unit, then the main calls (errors, such as EAGAIN, in brackets)."""
    total = sum(c for c, _ in counts.values()) / per
    parts = []
    for name in top:
        if name in counts:
            calls, errors = counts[name]
            parts.append(f"{name} {calls / per:.2f}" + (f" ({errors / per:.2f} failed)" if errors else ""))
    rest = sum(c for n, (c, _) in counts.items() if n not in top) / per
    if rest:
        parts.append(f"other {rest:.2f}")
    return f"{total:.1f} system calls per {unit}: " + ", ".join(parts)


class Instructions:
    """The client under callgrind, instrumented only between start() and stop(): user-space
    instructions (the kernel's share of the work is not counted), stable from run to run where
    CPU seconds are not."""

    def __init__(self):
        if not shutil.which("valgrind"):
            subprocess.run(["apt-get", "install", "-y", "-qq", "valgrind"], check=True, stdout=subprocess.DEVNULL)
        self.dir = tempfile.mkdtemp(prefix="callgrind-")
        self.wrapper = ["valgrind", "-q", "--tool=callgrind", "--instr-atstart=no",
                        f"--callgrind-out-file={self.dir}/out", "--dump-line=no"]

    def start(self, pid):
        subprocess.run(["callgrind_control", "-z", str(pid)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["callgrind_control", "-i", "on", str(pid)], check=True, stdout=subprocess.DEVNULL)

    def stop(self, pid):
        """Returns the instructions the client ran since start()."""
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True, stdout=subprocess.DEVNULL)
        return self.total()

    def total(self):
        """The instructions counted in the profiles written so far; the profiles are removed."""
        total = 0
        for name in os.listdir(self.dir):
            with open(os.path.join(self.dir, name)) as f:
                for line in f:
                    if line.startswith("totals:") or line.startswith("summary:"):
                        total = max(total, int(line.split()[1]))
        shutil.rmtree(self.dir)
        return total


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Setup:
    def __init__(self, build):
        self.build = build
        self.certs = os.path.join(build, "tests", "certs")
        self.env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.certs, "ca.pem"))
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.PIPE,
                             env=self.env, preexec_fn=raise_nofile, **kw)
        self.procs.append(p)
        return p

    def relay(self):
        p = self.start([os.path.join(self.build, "tests", "relay", "relay"), "-cert",
                        os.path.join(self.certs, "relay.pem"), "-key", os.path.join(self.certs, "relay.key")])
        port = int(p.stdout.readline().split()[1].rsplit(b":", 1)[1])
        return p, port

    def tunnel(self, local_port, wrapper=(), protocol="tcp"):
        """Relay and client (run under wrapper, if any); returns (client process, public (host, port))."""
        relay, port = self.relay()
        cli = self.start([*wrapper, os.path.join(self.build, "vandrel-cli"), protocol, str(local_port), "-server",
                          f"localhost:{port}"])
        assert cli.stdout.readline().startswith(protocol.upper().encode() + b" Tunnel established")
        threading.Thread(target=lambda: cli.stdout.read(), daemon=True).start()  # keep draining stats
        line = relay.stdout.readline().split()
        host, public = line[2].rsplit(b":", 1)
        threading.Thread(target=lambda: relay.stdout.read(), daemon=True).start()  # a line per stream done
        return cli, (host.decode(), int(public))

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []


def sink_server(total_box):
    """A local server that reads every connection to its end; returns its port."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)

    def run():
        conn, _ = s.accept()
        buf = bytearray(1 << 20)
        n = 0
        while True:
            got = conn.recv_into(buf)
            if not got:
                break
            n += got
        total_box.append(n)
        conn.close()
    threading.Thread(target=run, daemon=True).start()
    return s.getsockname()[1]


def source_server(size):
    """A local server that sends size bytes on its first connection, then closes it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)

    def run():
        conn, _ = s.accept()
        chunk = b"\0" * (1 << 20)
        left = size
        while left > 0:
            left -= conn.send(chunk[:min(left, len(chunk))])
        conn.close()
    threading.Thread(target=run, daemon=True).start()
    return s.getsockname()[1]


def send_all(address, size):
    with socket.create_connection(address) as c:
        chunk = b"\0" * (1 << 20)
        left = size
        while left > 0:
            left -= c.send(chunk[:min(left, len(chunk))])
        c.shutdown(socket.SHUT_WR)
        while c.recv(65536):
            pass


def receive_all(address):
    with socket.create_connection(address) as c:
        buf = bytearray(1 << 20)
        n = 0
        while True:
            got = c.recv_into(buf)
            if not got:
                return n
            n += got


def tunnel_transfer(setup, direction, size, count_syscalls=False, instructions=None):
    """One transfer through the tunnel; returns (client CPU s, wall s, syscall counts or None, times
    the client slept). With instructions (an Instructions), the client runs under callgrind and the
    third value is the instructions it ran for the transfer."""
    box = []
    local = sink_server(box) if direction == "relay→local" else source_server(size)
    cli, public = setup.tunnel(local, instructions.wrapper if instructions else ())
    tracer = Syscalls(pid=cli.pid) if count_syscalls else None
    if instructions:
        instructions.start(cli.pid)
    before, slept, t0 = cpu_seconds(cli.pid), waits(cli.pid), time.time()
    if direction == "relay→local":
        send_all(public, size)
        while not box:
            time.sleep(0.01)
        assert box[0] == size, box
    else:
        assert receive_all(public) == size
    wall = time.time() - t0
    cpu = cpu_seconds(cli.pid) - before
    slept = waits(cli.pid) - slept
    counts = tracer.stop() if tracer else None
    if instructions:
        counts = instructions.stop(cli.pid)
    setup.stop()
    return cpu, wall, counts, slept


# How much the test relay copies from a public connection onto its stream at a time (Go's io.Copy).
RELAY_COPY_SIZE = 32 * 1024


def forwarder_transfer(setup, direction, size, count_syscalls=False, instructions=None, feed=()):
    """The same transfer through the baseline forwarder; returns (CPU s, wall s, syscall counts or
    None, times it slept).
    With instructions (an Instructions), the forwarder runs under callgrind from start to end and
    the third value is the instructions it ran (its handshake included). feed: more options of
    the TLS peer (its pace and write shape as a source)."""
    box = []
    local = sink_server(box) if direction == "relay→local" else source_server(size)
    peer = setup.start([os.path.join(setup.build, "bench", "tlspeer"), "-cert",
                        os.path.join(setup.certs, "relay.pem"), "-key", os.path.join(setup.certs, "relay.key"),
                        "-mode", "source" if direction == "relay→local" else "sink", "-bytes", str(size), *feed])
    port = peer.stdout.readline().split()[1].rsplit(b":", 1)[1].decode()
    command = [os.path.join(setup.build, "bench", "bench_tls_forwarder"), port, str(local)]
    if instructions:
        command = instructions.wrapper + ["--instr-atstart=yes"] + command
    t0 = time.time()
    cpu, counts, slept = 0.0, None, 0
    if count_syscalls:
        counts = Syscalls(command=command, env=setup.env).stop()
    else:
        fwd = subprocess.Popen(command, env=setup.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL if instructions else None)
        _, _, usage = os.wait4(fwd.pid, 0)  # the forwarder ends once both directions are done
        fwd.returncode = 0
        cpu = usage.ru_utime + usage.ru_stime
        slept = usage.ru_nvcsw
    wall = time.time() - t0
    if direction == "relay→local":
        headers = 12 * -(-size // RELAY_COPY_SIZE) if "-header" in feed else 0  # the 12-byte writes arrive too
        assert box and box[0] == size + headers, box
    setup.stop()
    if instructions:
        counts = instructions.total()
    return cpu, wall, counts, slept


def bulk(setup, size, count_syscalls, count_instructions=False):
    gib = size / (1 << 30)
    rows = []
    fed_like_relay = None
    for direction in ("relay→local", "local→relay"):
        tunnel_cpu, wall, _, tunnel_slept = tunnel_transfer(setup, direction, size)
        fwd_cpu, base_wall, _, fwd_slept = forwarder_transfer(setup, direction, size)
        rows.append((direction, tunnel_cpu / gib, fwd_cpu / gib, size / wall / 1e6, size / base_wall / 1e6,
                     tunnel_slept / gib, fwd_slept / gib))
        if direction == "relay→local":
            # The forwarder once more, its source feeding it as the relay fed the client: at the
            # rate the tunnel reached, 32 KiB at a time, each after a 12-byte write of its own.
            feed = ("-chunk", str(RELAY_COPY_SIZE), "-header", "-rate", str(size / wall))
            cpu, _, _, slept = forwarder_transfer(setup, direction, size, feed=feed)
            fed_like_relay = (tunnel_cpu / gib, cpu / gib, slept / gib)
    # Sleeps: how often the process waited for a peer (the relay, the source or the sink), which
    # says whether it or a peer set the pace of the transfer.
    print(f"bulk transfer of {gib:.2f} GiB per direction")
    print(f"  {'direction':<13} {'client CPU s/GiB':>17} {'forwarder CPU s/GiB':>20} {'ratio':>6} "
          f"{'client MB/s':>12} {'forwarder MB/s':>15} {'sleeps/GiB client, forwarder':>30}")
    for d, t, b, tw, bw, ts, bs in rows:
        print(f"  {d:<13} {t:>17.3f} {b:>20.3f} {t / b:>6.2f} {tw:>12.0f} {bw:>15.0f} {ts:>20.0f}, {bs:.0f}")
    client, fed, slept = fed_like_relay
    print(f"  relay→local, the forwarder fed at the tunnel's rate in the relay's write shape: {fed:.3f} s/GiB, "
          f"client {client / fed:.2f}× that, forwarder slept {slept:.0f} times per GiB")
    if count_syscalls:
        bulk_syscalls(setup, size)
    if count_instructions:
        bulk_instructions(setup)


def bulk_syscalls(setup, size):
    """System calls per MiB of the client and of the forwarder, each direction, under strace."""
    traced = min(size, 256 << 20)  # counts per MiB do not depend on the size; strace slows the run
    mib = traced / (1 << 20)
    print(f"system calls, strace -c -f, {mib:.0f} MiB per direction")
    for direction in ("relay→local", "local→relay"):
        _, _, client, _ = tunnel_transfer(setup, direction, traced, count_syscalls=True)
        _, _, fwd, _ = forwarder_transfer(setup, direction, traced, count_syscalls=True)
        print(f"  {direction:<13} client:    {syscall_summary(client, mib, 'MiB')}")
        print(f"  {'':<13} forwarder: {syscall_summary(fwd, mib, 'MiB')}")


def bulk_instructions(setup, size=64 << 20):
    """Instructions per MiB of the client and of the forwarder under callgrind (user space only),
    each direction."""
    mib = size >> 20
    print(f"instructions, callgrind, {mib} MiB per direction (user space only, kernel time not counted)")
    for direction in ("relay→local", "local→relay"):
        _, _, client, _ = tunnel_transfer(setup, direction, size, instructions=Instructions())
        _, _, fwd, _ = forwarder_transfer(setup, direction, size, instructions=Instructions())
        print(f"  {direction:<13} client {client / mib / 1e6:.2f} M per MiB, forwarder {fwd / mib / 1e6:.2f} M "
              f"per MiB, ratio {client / fwd:.2f}")


PACED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "paced.lua")


def wrk(url, seconds=10, script=None):
    """Returns (requests per second, p50, p99, requests completed); read or status errors fail."""
    extra = ["-s", script] if script else []
    out = subprocess.run(["wrk", "-t2", "-c100", f"-d{seconds}s", "--latency", *extra, url], capture_output=True,
                         text=True, check=True).stdout
    assert "Non-2xx" not in out, out
    errors = re.search(r"Socket errors:.*", out)
    if errors:
        print(f"  wrk: {errors.group(0)}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    done = int(re.search(r"(\d+) requests in", out).group(1))
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    return rps, lat.get("50"), lat.get("99"), done


def requests(setup, count_syscalls, count_instructions=False):
    if not shutil.which("wrk"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "wrk"], check=True, stdout=subprocess.DEVNULL)
    responder = setup.start([os.path.join(setup.build, "bench", "bench_http_responder")])
    port = int(responder.stdout.readline().split()[1])
    direct = wrk(f"http://127.0.0.1:{port}/")
    cli, public = setup.tunnel(port)
    before = cpu_seconds(cli.pid)
    tunnelled = wrk(f"http://{public[0]}:{public[1]}/")
    cpu = cpu_seconds(cli.pid) - before
    before = cpu_seconds(cli.pid)
    paced = wrk(f"http://{public[0]}:{public[1]}/", script=PACED)
    paced_cpu = cpu_seconds(cli.pid) - before
    counts = paced_counts = None
    if count_syscalls:
        tracer = Syscalls(pid=cli.pid)
        traced = wrk(f"http://{public[0]}:{public[1]}/", seconds=5)
        counts = tracer.stop()
        tracer = Syscalls(pid=cli.pid)
        paced_traced = wrk(f"http://{public[0]}:{public[1]}/", seconds=5, script=PACED)
        paced_counts = tracer.stop()
    setup.stop()
    print("small HTTP requests, 100 concurrent connections, 10 s (wrk -t2 -c100)")
    print(f"  direct to the local server: {direct[0]:>9.0f} req/s   p50 {direct[1]}   p99 {direct[2]}")
    print(f"  through the tunnel:         {tunnelled[0]:>9.0f} req/s   p50 {tunnelled[1]}   p99 {tunnelled[2]}"
          f"   (client CPU {cpu:.1f} s, {cpu * 1e6 / tunnelled[3]:.1f} us per request)")
    print(f"  paced, 5 ms between requests:{paced[0]:>7.0f} req/s   p50 {paced[1]}   p99 {paced[2]}"
          f"   (client CPU {paced_cpu:.1f} s, {paced_cpu * 1e6 / paced[3]:.1f} us per request)")
    if counts:
        print(f"  strace -c -f on the client, 5 s more: {syscall_summary(counts, traced[3], 'request')}")
        print(f"  the same, paced: {syscall_summary(paced_counts, paced_traced[3], 'request')}")
    if count_instructions:
        request_instructions(setup)


def request_instructions(setup):
    """Client instructions per request under callgrind (user space only), same load, 5 s."""
    responder = setup.start([os.path.join(setup.build, "bench", "bench_http_responder")])
    port = int(responder.stdout.readline().split()[1])
    counter = Instructions()
    cli, public = setup.tunnel(port, counter.wrapper)
    wrk(f"http://{public[0]}:{public[1]}/", seconds=2)  # warm up: streams, pools, TLS buffers
    counter.start(cli.pid)
    done = wrk(f"http://{public[0]}:{public[1]}/", seconds=5)[3]
    count = counter.stop(cli.pid)
    setup.stop()
    print(f"  callgrind on the client, 5 s more: {count / done:.0f} instructions per request "
          f"({done} requests; user space only, kernel time not counted)")


def open_connections(public, count):
    conns = []
    for _ in range(count):
        c = socket.create_connection(public)
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        conns.append(c)
    for c in conns:  # every connection has crossed the tunnel both ways
        c.settimeout(30)
        data = b""
        while not data.endswith(b"Hello, world!"):
            data += c.recv(4096)
    return conns


def idle(setup, count=1000):
    responder = setup.start([os.path.join(setup.build, "bench", "bench_http_responder")])
    port = int(responder.stdout.readline().split()[1])
    cli, public = setup.tunnel(port)
    open_connections(public, 10)  # warm up: first allocations of the event loop and TLS
    time.sleep(0.5)
    before = rss_kib(cli.pid)
    conns = open_connections(public, count)
    time.sleep(1)
    after = rss_kib(cli.pid)
    print(f"{count} idle tunnelled connections: client RSS {before} KiB → {after} KiB, "
          f"{(after - before) / count:.1f} KiB per connection")
    for c in conns:
        c.close()
    setup.stop()


def endless_answer_server():
    """A local server that answers the first bytes of each connection with an endless stream of
    zeros, as fast as the connection takes them; returns its port."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4096)
    server.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(server, selectors.EVENT_READ)
    chunk = bytes(1 << 16)

    def run():
        while True:
            for key, events in selector.select():
                conn = key.fileobj
                if conn is server:
                    accepted, _ = server.accept()
                    accepted.setblocking(False)
                    selector.register(accepted, selectors.EVENT_READ)
                    continue
                try:
                    if events & selectors.EVENT_READ:
                        conn.recv(4096)
                        selector.modify(conn, selectors.EVENT_WRITE)
                    else:
                        conn.send(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    selector.unregister(conn)
                    conn.close()
    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1]


def wait_until_quiet(pid, limit=120):
    """Waits until the process has used almost no CPU for a second (everything stalled or idle)."""
    deadline = time.time() + limit
    last = cpu_seconds(pid)
    while time.time() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.02:
            return
        last = now
    raise AssertionError("the client never went quiet")


def stalled(setup, count=1000):
    """Client memory with count streams stalled toward the relay: each public client asks for an
    endless answer and never reads it, so the relay stops returning window."""
    raise_nofile()
    port = endless_answer_server()
    cli, public = setup.tunnel(port)
    warm = open_requests(public, 10)
    wait_until_quiet(cli.pid)
    before = rss_kib(cli.pid)
    conns = open_requests(public, count)
    wait_until_quiet(cli.pid)
    after = rss_kib(cli.pid)
    print(f"{count} stalled streams (a request for an endless answer, never read): client RSS {before} KiB → "
          f"{after} KiB, {(after - before) / count:.1f} KiB per stream (goal ≤ 16)")
    for c in warm + conns:
        c.close()
    setup.stop()


def open_requests(public, count):
    conns = []
    for _ in range(count):
        c = socket.create_connection(public)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills at once: nothing is read
        c.sendall(b"GET /endless HTTP/1.1\r\nHost: x\r\n\r\n".ljust(64, b" "))
        conns.append(c)
    return conns


def udp_peers(setup, count=1024):
    """Client memory with count UDP peer addresses, each of which sent one 16-byte datagram."""
    raise_nofile()
    service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    service.bind(("127.0.0.1", 0))
    received = []

    def sink():
        while True:
            service.recvfrom(65535)
            received.append(1)
    threading.Thread(target=sink, daemon=True).start()
    cli, public = setup.tunnel(service.getsockname()[1], protocol="udp")

    def send_from(peers):
        """One datagram from each of peers new sockets, 32 at a time so no socket buffer on the
        way overflows; returns the sockets once every datagram has reached the service."""
        sockets = []
        goal = len(received)
        for first in range(0, peers, 32):
            for _ in range(min(32, peers - first)):
                peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                peer.sendto(b"0123456789abcdef", public)
                sockets.append(peer)
            goal += min(32, peers - first)
            deadline = time.time() + 30
            while len(received) < goal and time.time() < deadline:
                time.sleep(0.01)
            assert len(received) >= goal, f"{len(received)} of {goal} datagrams arrived"
        return sockets
    warm = send_from(8)
    wait_until_quiet(cli.pid)
    before = rss_kib(cli.pid)
    peers = send_from(count)
    wait_until_quiet(cli.pid)
    after = rss_kib(cli.pid)
    print(f"{count} UDP peers, 16 bytes from each: client RSS {before} KiB → {after} KiB, "
          f"{(after - before) / count:.1f} KiB per peer (goal ≤ 8)")
    for peer in warm + peers:
        peer.close()
    service.close()
    setup.stop()


def streams(setup, count=10000):
    raise_nofile()
    responder = setup.start([os.path.join(setup.build, "bench", "bench_http_responder")])
    port = int(responder.stdout.readline().split()[1])
    cli, public = setup.tunnel(port)
    t0 = time.time()
    conns = open_connections(public, count)
    took = time.time() - t0
    alive = cli.poll() is None
    print(f"{count} concurrent streams: all answered in {took:.1f} s, client alive: {alive}, "
          f"client RSS {rss_kib(cli.pid)} KiB")
    for c in conns:
        c.close()
    setup.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--no-syscalls", dest="syscalls", action="store_false",
                        help="skip the strace pass of the bulk and request benchmarks")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the client's instructions per MiB and per request under callgrind")
    parser.add_argument("which", nargs="*", default=["bulk", "requests", "idle", "stalled", "udp", "streams"])
    args = parser.parse_args()
    if os.path.exists(os.path.join(args.build, "CMakeCache.txt")):  # else a directory of prebuilt programs
        subprocess.run(["cmake", "--build", args.build, "--target", "tunnel_benchmarks"], check=True,
                       stdout=subprocess.DEVNULL)
    setup = Setup(args.build)
    try:
        for name in args.which:
            {"bulk": lambda: bulk(setup, int(args.gib * (1 << 30)), args.syscalls, args.instructions),
             "requests": lambda: requests(setup, args.syscalls, args.instructions),
             "idle": lambda: idle(setup), "stalled": lambda: stalled(setup), "udp": lambda: udp_peers(setup),
             "streams": lambda: streams(setup)}[name]()
    finally:
        setup.stop()


if __name__ == "__main__":
    main()
