#!/usr/bin/env python3
"""UDP tunnels: client CPU per datagram, loss, round trip and rate, for one or several builds side by side.

    python3 bench/tunnel/udp.py [--rounds 5] [--datagrams 20000] [--no-syscalls] DIR [DIR...]

Run it under `taskset -c 0,1` to measure as on a 2-core machine: every process it starts then
shares those two cores.

Each DIR holds a vandrel-cli (a build tree, or a folder with just the program); the first DIR
must be a built tree of this version, whose test relay, local echo service (bench_udp_echo) and
public peers (bench_udp_peers) every build uses, so that only the client differs. Every build
gets its own relays and tunnels to the one echo service, all up at once.

The test relay comes in two shapes, each measured:
  relay writes each datagram alone   its default: it reads a datagram, writes its frame and
                                     waits for that write before it reads the next, so it feeds
                                     the client one frame at a time and sets the pace itself
  relay writes what waits at once    -udp-batch: the frames of the datagrams that came during a
                                     write leave together in the next, so the client is the one
                                     that limits the rate
Three loads, each a pass per build per round, in reverse build order every other round so that
what else the machine does falls on every build alike:
  paced 200 B   16 peers, one 200-byte datagram in flight each
  paced 1200 B  the same with 1200-byte datagrams
  loaded        16 peers with 8 datagrams of 200 bytes in flight each
Every echo is checked byte for byte; a datagram not back within a second counts as lost.

Prints each pass and, per relay shape, build and load, the mean client CPU per datagram echoed
(one datagram each way), its ratio to the first build's, echoes per second, p99 round trip, the
losses and how busy the client and the relay were (cores). Then, unless --no-syscalls, one more
pass of each with the client's system calls counted (perf stat on the kernel's tracepoints where
perf is installed, else strace -c -f, which slows the client so that batches grow): system calls
per datagram each way (half of those per echo).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

import run

LOADS = (  # name, peers, in flight per peer, size, share of --datagrams
    ("paced 200 B", 16, 1, 200, 1),
    ("paced 1200 B", 16, 1, 1200, 1),
    ("loaded", 16, 8, 200, 5),
)
SHAPES = (("relay writes each datagram alone", ()), ("relay writes what waits at once", ("-udp-batch",)))
SYSCALLS = ("sendto", "recvmmsg", "recvfrom", "epoll_wait", "epoll_ctl", "recvmsg", "sendmsg")


def cpu_seconds(pid):
    """CPU time of every thread of the process, to the nanosecond (clock ticks are too coarse for
    a pass of a fraction of a second)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


class Tunnel:
    """A relay of the first build and a build's client in UDP mode, to the echo service."""

    def __init__(self, setup, cli, echo_port, relay_flags):
        self.relay = setup.start([os.path.join(setup.build, "tests", "relay", "relay"), "-cert",
                                  os.path.join(setup.certs, "relay.pem"), "-key",
                                  os.path.join(setup.certs, "relay.key"), *relay_flags])
        port = int(self.relay.stdout.readline().split()[1].rsplit(b":", 1)[1])
        self.cli = setup.start([cli, "udp", str(echo_port), "-server", f"localhost:{port}"])
        assert self.cli.stdout.readline().startswith(b"UDP Tunnel established")
        threading.Thread(target=lambda: self.cli.stdout.read(), daemon=True).start()
        host, public = self.relay.stdout.readline().split()[2].rsplit(b":", 1)
        threading.Thread(target=lambda: self.relay.stdout.read(), daemon=True).start()
        self.public = (host.decode(), public.decode())

    def stop(self):
        for p in (self.cli, self.relay):
            p.kill()
            p.wait()

    def cpu(self):
        return cpu_seconds(self.cli.pid), cpu_seconds(self.relay.pid)


class SyscallCount:
    """System calls of a running process until stop(): counted on the kernel's tracepoints by perf
    where it is installed, which does not slow the process; else strace -c, which does (and so
    lets batches grow)."""

    def __init__(self, pid):
        self.perf = shutil.which("perf") is not None
        if not self.perf:
            self.strace = run.Syscalls(pid=pid)
            return
        self.out = tempfile.NamedTemporaryFile(prefix="perf-", suffix=".txt", delete=False).name
        events = ",".join(["raw_syscalls:sys_enter"] + [f"syscalls:sys_enter_{name}" for name in SYSCALLS])
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", str(pid), "-o", self.out],
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf has attached

    def stop(self):
        """{syscall: (calls, 0)}, with "other" for the calls not named in SYSCALLS."""
        if not self.perf:
            return self.strace.stop()
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        counts = {}
        with open(self.out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    counts[fields[2].rsplit("sys_enter", 1)[1].lstrip("_") or "total"] = (int(fields[0]), 0)
        os.unlink(self.out)
        total = counts.pop("total")[0]
        counts["other"] = (total - sum(c for c, _ in counts.values()), 0)
        return counts


def peers(setup, tunnel, load, datagrams):
    """One pass of the peers through tunnel; returns their figures as a dict."""
    _, count, in_flight, size, share = load
    out = subprocess.run([os.path.join(setup.build, "bench", "bench_udp_peers"), *tunnel.public, str(count),
                          str(in_flight), str(datagrams * share), str(size)], capture_output=True, text=True,
                         check=True).stdout.split()
    figures = dict(zip(out[::2], out[1::2]))
    return {k: float(v) for k, v in figures.items()}


def socket_drops(port):
    """Datagrams the kernel dropped for want of room at the loopback UDP socket on port."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}":
                return int(fields[-1])
    return 0


def measured_pass(setup, tunnel, load, datagrams):
    """A pass with the client's and the relay's CPU time around it, and the datagrams the relay's
    public socket had no room for."""
    cli_before, relay_before = tunnel.cpu()
    drops_before = socket_drops(int(tunnel.public[1]))
    figures = peers(setup, tunnel, load, datagrams)
    figures["relay_drops"] = socket_drops(int(tunnel.public[1])) - drops_before
    cli_after, relay_after = tunnel.cpu()
    figures["cpu_us"] = (cli_after - cli_before) * 1e6 / figures["ECHOED"]
    figures["client_busy"] = (cli_after - cli_before) / figures["SECONDS"]
    figures["relay_busy"] = (relay_after - relay_before) / figures["SECONDS"]
    figures["rate"] = figures["ECHOED"] / figures["SECONDS"]
    return figures


def summary(name, runs, first_cpu):
    cpu = statistics.mean(r["cpu_us"] for r in runs)
    rate = statistics.mean(r["rate"] for r in runs)
    p99 = statistics.median(r["P99"] for r in runs)
    lost = sum(int(r["LOST"]) for r in runs)
    bad = sum(int(r["BAD"]) for r in runs)
    at_relay = sum(r["relay_drops"] for r in runs)
    busy = statistics.mean(r["client_busy"] for r in runs)
    relay = statistics.mean(r["relay_busy"] for r in runs)
    spread = f"{min(r['cpu_us'] for r in runs):.1f}–{max(r['cpu_us'] for r in runs):.1f}"
    return (f"  {name}: {cpu:.1f} us of client CPU per datagram echoed ({spread}), "
            f"{cpu / first_cpu:.2f}x the first; {rate:.0f} echoes/s; p99 {p99:.0f} us; "
            f"lost {lost} ({at_relay} dropped at the relay's public socket), damaged {bad}; busy: client {busy:.2f}, relay {relay:.2f} cores")


def measure(setup, tunnels, args):
    """The rounds of passes through each build's tunnel, their summary, then the strace pass."""
    for load in LOADS:  # warm up: peer sockets, pools, TLS buffers
        for tunnel in tunnels:
            peers(setup, tunnel, load, 1000)
    results = {(load[0], i): [] for load in LOADS for i in range(len(tunnels))}
    for round_ in range(args.rounds):
        order = list(range(len(tunnels)))
        if round_ % 2:
            order.reverse()
        for load in LOADS:
            for i in order:
                r = measured_pass(setup, tunnels[i], load, args.datagrams)
                results[(load[0], i)].append(r)
                print(f"  round {round_} {load[0]} {args.builds[i]}: {r['cpu_us']:.1f} us per datagram, "
                      f"{r['rate']:.0f}/s, p50 {r['P50']:.0f} us, p99 {r['P99']:.0f} us, lost {r['LOST']:.0f} "
                      f"({r['relay_drops']} at the relay), damaged {r['BAD']:.0f}, busy client {r['client_busy']:.2f} relay {r['relay_busy']:.2f}",
                      flush=True)
    for i, build in enumerate(args.builds):
        print(f"  {build}:")
        for load in LOADS:
            first_cpu = statistics.mean(r["cpu_us"] for r in results[(load[0], 0)])
            print("  " + summary(load[0], results[(load[0], i)], first_cpu))
    if args.syscalls:
        tool = "perf stat on the system-call tracepoints" if shutil.which("perf") else "strace -c -f (slows the client)"
        print(f"  system calls of the client, {tool}, one pass each")
        for i, build in enumerate(args.builds):
            for load in LOADS:
                tracer = SyscallCount(tunnels[i].cli.pid)
                echoed = peers(setup, tunnels[i], load, args.datagrams)["ECHOED"]
                counts = tracer.stop()
                print(f"    {build} {load[0]}: "
                      f"{run.syscall_summary(counts, 2 * echoed, 'datagram each way', SYSCALLS)}")
    for tunnel in tunnels:
        tunnel.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", metavar="DIR")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--datagrams", type=int, default=20000, help="datagrams per paced pass (loaded: 5 times)")
    parser.add_argument("--no-syscalls", dest="syscalls", action="store_false")
    args = parser.parse_args()
    first = os.path.abspath(args.builds[0])
    if os.path.exists(os.path.join(first, "CMakeCache.txt")):
        subprocess.run(["cmake", "--build", first, "--target", "tunnel_benchmarks"], check=True,
                       stdout=subprocess.DEVNULL)
    setup = run.Setup(first)
    try:
        echo = setup.start([os.path.join(first, "bench", "bench_udp_echo")])
        echo_port = int(echo.stdout.readline().split()[1])
        for shape, flags in SHAPES:
            print(f"{shape}:", flush=True)
            tunnels = [Tunnel(setup, os.path.join(os.path.abspath(b), "vandrel-cli"), echo_port, flags)
                       for b in args.builds]
            measure(setup, tunnels, args)
    finally:
        setup.stop()


if __name__ == "__main__":
    main()
