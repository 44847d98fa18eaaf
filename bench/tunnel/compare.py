#!/usr/bin/env python3
"""Client CPU per request of several builds, measured side by side.

    python3 bench/tunnel/compare.py [--rounds 6] [--full] DIR [DIR...]

Each DIR holds a vandrel-cli (and, like run.py's --build, bench/ and tests/ of a built tree; the
first DIR's local server is used for all). Every build gets its own relay and tunnel to the same
local server, all up at once; the rounds then run 5-second wrk passes through each tunnel in
turn, in reverse order every other round, so that what else the machine does falls on every
build alike. By default the passes are paced like run.py's (5 ms between a response and the next
request); --full runs them as fast as they go. Prints each pass and, per build, the mean and
median CPU per request and the mean's ratio to the first build's.
"""
import argparse
import os
import statistics

import run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", metavar="DIR")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--full", action="store_true", help="passes as fast as they go instead of paced")
    args = parser.parse_args()
    script = None if args.full else run.PACED

    setups = [run.Setup(os.path.abspath(build)) for build in args.builds]
    responder = setups[0].start([os.path.join(setups[0].build, "bench", "bench_http_responder")])
    port = int(responder.stdout.readline().split()[1])
    tunnels = [setup.tunnel(port) for setup in setups]
    costs = [[] for _ in setups]
    try:
        for round_ in range(args.rounds):
            order = range(len(setups)) if round_ % 2 == 0 else reversed(range(len(setups)))
            for i in order:
                cli, public = tunnels[i]
                before = run.cpu_seconds(cli.pid)
                rate, _, p99, requests = run.wrk(f"http://{public[0]}:{public[1]}/", seconds=5, script=script)
                costs[i].append((run.cpu_seconds(cli.pid) - before) * 1e6 / requests)
                print(f"round {round_} {args.builds[i]}: {rate:.0f} req/s, p99 {p99}, "
                      f"{costs[i][-1]:.1f} us of client CPU per request", flush=True)
    finally:
        for setup in setups:
            setup.stop()
    first = statistics.mean(costs[0])
    for build, cost in zip(args.builds, costs):
        mean = statistics.mean(cost)
        print(f"{build}: mean {mean:.1f}, median {statistics.median(cost):.1f} us per request, "
              f"{mean / first:.2f}x the first")


if __name__ == "__main__":
    main()
