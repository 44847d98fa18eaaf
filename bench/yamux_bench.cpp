// Multiplexer benchmark: one stream through the yamux client over loopback TLS against the Go
// test relay, compared in the same run with a plain TLS connection moving the same bytes, in both
// directions; then streams opened, used and closed per second. The figure to trust on a shared
// machine is this process's CPU time (getrusage), which counts only the client side.
//
//   yamux_bench [--bytes N] [--repeat R] [--streams S] [--chunk C] [--only download|upload|streams]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pkg/protocol/yamux/api.h"
#include "tests/unit/yamux_relay_harness.h"

namespace asio = boost::asio;
using yamux_harness::RelayConnection;
using yamux_harness::RelayProcess;

namespace {

// The defaults move 512 MiB per transfer in 64 KiB pieces. The byte and chunk values go both to
// the peer process and to the local loops, so the two sides agree on the expected total.
struct Options {
  std::uint64_t bytes = 512ull << 20;
  int repeat = 3;
  int streams = 20000;
  std::size_t chunk = 64 * 1024;
  std::string only;  // "download", "upload" or "streams": run just that part
  std::string path;  // "tls" or "yamux": run one path only (for profiling)
};

struct Sample {
  double cpu = 0;   // seconds of this process's user and system time
  double wall = 0;  // seconds
  double sleeps = 0;  // voluntary context switches: times this process waited for the peer
};

// RUSAGE_SELF covers all threads of this process but not the peer, which runs as a process of its
// own. Seconds and microseconds are added separately: 1 s plus 250000 us gives 1.25.
double cpuNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double sleepsNow() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
}

// The steady clock never steps back, but its starting point is arbitrary, so only the difference
// of two readings means anything.
double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Measures the part of a run between start() and stop().
struct Meter {
  // The readings at start() are kept so that stop() can subtract them. Until stop() has run,
  // result holds zeros.
  double cpu0 = 0, wall0 = 0, sleeps0 = 0;
  Sample result;
  void start() { cpu0 = cpuNow(), wall0 = wallNow(), sleeps0 = sleepsNow(); }
  void stop() { result = {cpuNow() - cpu0, wallNow() - wall0, sleepsNow() - sleeps0}; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "yamux_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs body to completion on a fresh io_context.
void runOn(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  // The detached handler drops an exception from the coroutine, and run() also returns when no
  // work is left. The flag is set only after body returns normally, which tells a full run from
  // either case. Captured references stay valid because run() blocks here.
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  io.run();
  if (!done) die("a run did not finish");
}

std::string tlspeerPath() { return (yamux_harness::testsBuildDir() / "tlspeer").string(); }

// The mode picks the peer's role: the download run uses "source" and the upload run "sink". The
// caller keeps the returned process for the whole run, since it needs its port and, for uploads,
// its final output.
std::unique_ptr<RelayProcess> startTlsPeer(const char* mode, const Options& o) {
  std::string certs = yamux_harness::certsDir();
  auto peer = RelayProcess::spawn({tlspeerPath(), "-cert", certs + "/relay.pem", "-key", certs + "/relay.key",
                                   "-mode", mode, "-bytes", std::to_string(o.bytes), "-chunk",
                                   std::to_string(o.chunk)});
  if (!peer) die("the TLS peer did not start");
  return peer;
}

// The relay takes its sizes as NAME=value strings, unlike the TLS peer, which takes flags. Both
// get the same byte and chunk values, which keeps the two paths comparable.
std::unique_ptr<RelayProcess> startRelay(const char* scenario, const Options& o) {
  auto relay = RelayProcess::start(scenario, {"BENCH_BYTES=" + std::to_string(o.bytes),
                                              "BENCH_CHUNK=" + std::to_string(o.chunk),
                                              "BENCH_STREAMS=" + std::to_string(o.streams)});
  if (!relay) die("the test relay did not start");
  return relay;
}

Sample plainDownload(const Options& o) {
  auto peer = startTlsPeer("source", o);
  asio::io_context io;
  RelayConnection conn(io);
  Meter meter;
  std::uint64_t got = 0;
  runOn(io, [&]() -> asio::awaitable<void> {
    if (auto c = co_await conn.connectTls(peer->port()); !c) die(c.error().text());
    std::vector<char> buf(o.chunk);
    // Connecting, the handshake and the buffer's allocation are over by now, so the figures cover
    // the transfer alone.
    meter.start();
    for (;;) {
      boost::system::error_code ec;
      // The count is added before ec is looked at, so bytes delivered together with an error are
      // not lost. Any error ends the loop, and the total checked after the run tells a full
      // transfer from a cut one.
      got += co_await conn.tls.readSome(asio::buffer(buf), ec);
      if (ec) break;
    }
    meter.stop();
  });
  if (got != o.bytes) die("plain download got " + std::to_string(got) + " bytes");
  return meter.result;
}

Sample plainUpload(const Options& o) {
  auto peer = startTlsPeer("sink", o);
  asio::io_context io;
  RelayConnection conn(io);
  Meter meter;
  runOn(io, [&]() -> asio::awaitable<void> {
    if (auto c = co_await conn.connectTls(peer->port()); !c) die(c.error().text());
    std::vector<char> buf(o.chunk, 'u');
    meter.start();
    for (std::uint64_t left = o.bytes; left > 0;) {
      // The last piece may be shorter: 100000 bytes with a 65536-byte chunk go out as 65536 and
      // then 34464.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      boost::system::error_code ec;
      asio::const_buffer out(buf.data(), n);
      co_await conn.tls.writeAll({&out, 1}, ec);
      if (ec) die("plain upload: " + ec.message());
      left -= n;
    }
    // The peer closes once it has read everything.
    boost::system::error_code ec;
    // Shutting only the sending side lets the peer see the end while this side can still read.
    // Waiting for its close puts delivery of the last bytes inside the measured time, not just
    // their handover to the kernel.
    conn.tls.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char b[256];
    while (!ec) co_await conn.tls.readSome(asio::buffer(b), ec);
    meter.stop();
  });
  // The written amount alone proves nothing about arrival, so the run counts only if the peer's
  // own RECV figure matches the bytes asked for.
  if (RelayProcess::field(peer->readAll(), "RECV") != std::to_string(o.bytes)) die("plain upload lost bytes");
  return meter.result;
}

Sample muxDownload(const Options& o) {
  auto relay = startRelay("bench-download", o);
  asio::io_context io;
  RelayConnection conn(io);
  Meter meter;
  std::uint64_t got = 0;
  runOn(io, [&]() -> asio::awaitable<void> {
    auto session = co_await conn.open(relay->port());
    if (!session) die(session.error().text());
    // The relay opens the stream and the client accepts it, so the relay must be running its bench
    // scenario before this can return.
    auto stream = co_await (*session)->accept();
    if (!stream) die(stream.error().text());
    std::vector<char> buf(o.chunk);
    meter.start();
    for (;;) {
      auto n = co_await (*stream)->read(asio::buffer(buf));
      // The end of the stream and a failure both leave the loop here. The byte total after the run
      // separates them.
      if (!n) break;
      got += *n;
    }
    meter.stop();
    co_await (*stream)->close();
    (void)co_await (*session)->accept();  // until the relay hangs up
  });
  if (got != o.bytes) die("mux download got " + std::to_string(got) + " bytes");
  return meter.result;
}

Sample muxUpload(const Options& o) {
  auto relay = startRelay("bench-upload", o);
  asio::io_context io;
  RelayConnection conn(io);
  Meter meter;
  runOn(io, [&]() -> asio::awaitable<void> {
    auto session = co_await conn.open(relay->port());
    if (!session) die(session.error().text());
    auto stream = co_await (*session)->accept();
    if (!stream) die(stream.error().text());
    std::vector<char> buf(o.chunk, 'u');
    meter.start();
    for (std::uint64_t left = o.bytes; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto w = co_await (*stream)->write(asio::buffer(buf.data(), n));
      if (!w) die("mux upload: " + w.error().text());
      left -= n;
    }
    // After the close the reads continue until one fails, so the meter also covers the wait for
    // the relay's side to end, as in the plain upload.
    co_await (*stream)->close();
    char b[256];
    while ((co_await (*stream)->read(asio::buffer(b))).ok()) {
    }
    meter.stop();
    (void)co_await (*session)->accept();
  });
  if (RelayProcess::field(relay->readAll(), "RECV") != std::to_string(o.bytes)) die("mux upload lost bytes");
  return meter.result;
}

// Serves the relay's short streams: read the 512-byte request, answer 512 bytes, close.
Sample muxStreams(const Options& o) {
  auto relay = startRelay("bench-streams", o);
  asio::io_context io;
  RelayConnection conn(io);
  Meter meter;
  int finished = 0;
  runOn(io, [&]() -> asio::awaitable<void> {
    auto session = co_await conn.open(relay->port());
    if (!session) die(session.error().text());
    for (int i = 0; i < o.streams; ++i) {
      auto stream = co_await (*session)->accept();
      if (!stream) die(stream.error().text());
      // The clock starts once the first stream is accepted, which leaves process start, handshake
      // and session setup out of the per-stream cost.
      if (i == 0) meter.start();
      // Each stream gets its own coroutine, so accepting goes on while earlier streams are still
      // busy. The stream handle is captured by value because the loop's variable is gone by the
      // next round; the other captures outlive the run.
      asio::co_spawn(io, [&, s = *stream]() -> asio::awaitable<void> {
        char buf[512];
        std::size_t got = 0;
        // A read may return less than asked. If 200 bytes come first, the next read asks for the
        // remaining 312 and stores them behind the first ones.
        while (got < sizeof buf) {
          auto n = co_await s->read(asio::buffer(buf + got, sizeof buf - got));
          if (!n) break;
          got += *n;
        }
        (void)co_await s->write(asio::buffer(buf, got));
        co_await s->close();
        // A plain int is enough because one thread runs the io_context. Streams may end in another
        // order than they were accepted, so the count, not the index, decides which one stops the
        // meter.
        if (++finished == o.streams) meter.stop();
      }, asio::detached);
    }
    (void)co_await (*session)->accept();
  });
  if (finished != o.streams) die("not every stream finished");
  return meter.result;
}

// Sorts its own copy, so the caller's order is kept. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3. At least one value is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs of flag and value, and a last flag without a value is not looked
  // at. The two text options are handled before the number conversion, which would throw on them.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--only" || flag == "--path") {
      (flag == "--only" ? o.only : o.path) = argv[i + 1];
      continue;
    }
    std::uint64_t value = std::stoull(argv[i + 1]);
    if (flag == "--bytes") o.bytes = value;
    else if (flag == "--repeat") o.repeat = static_cast<int>(value);
    else if (flag == "--streams") o.streams = static_cast<int>(value);
    else if (flag == "--chunk") o.chunk = value;
    else die("unknown option " + flag);
  }
  double gib = static_cast<double>(o.bytes) / (1ull << 30);
  std::printf("bytes per transfer: %llu, chunk %zu, repeat %d (median shown)\n",
              static_cast<unsigned long long>(o.bytes), o.chunk, o.repeat);
  std::printf("%-10s %-6s %12s %12s %14s\n", "direction", "path", "cpu s/GiB", "MiB/s", "sleeps/MiB");
  for (const char* direction : {"download", "upload"}) {
    bool down = std::strcmp(direction, "download") == 0;
    if (!o.only.empty() && o.only != direction) continue;
    std::vector<double> cpuRatio, tputRatio, plainCpu, muxCpu, plainRate, muxRate, plainSleeps, muxSleeps;
    for (int r = 0; r < o.repeat; ++r) {
      // A path skipped by --path keeps 1 for cpu and wall, so the divisions below stay defined.
      // Its row and the ratios then carry no measurement.
      Sample plain{1, 1}, mux{1, 1};
      if (o.path != "yamux") plain = down ? plainDownload(o) : plainUpload(o);
      if (o.path != "tls") mux = down ? muxDownload(o) : muxUpload(o);
      plainCpu.push_back(plain.cpu / gib);
      muxCpu.push_back(mux.cpu / gib);
      plainRate.push_back(static_cast<double>(o.bytes) / plain.wall / (1 << 20));
      muxRate.push_back(static_cast<double>(o.bytes) / mux.wall / (1 << 20));
      plainSleeps.push_back(plain.sleeps / (static_cast<double>(o.bytes) / (1 << 20)));
      muxSleeps.push_back(mux.sleeps / (static_cast<double>(o.bytes) / (1 << 20)));
      cpuRatio.push_back(mux.cpu / plain.cpu);
      // Both paths move the same bytes, so the ratio of rates is the inverse ratio of times: 2 s
      // plain against 4 s mux gives 0.5. Ratios are taken per repeat, from runs made one after the
      // other.
      tputRatio.push_back(plain.wall / mux.wall);
    }
    std::printf("%-10s %-6s %12.3f %12.1f %14.2f\n", direction, "tls", median(plainCpu), median(plainRate),
                median(plainSleeps));
    std::printf("%-10s %-6s %12.3f %12.1f %14.2f\n", direction, "yamux", median(muxCpu), median(muxRate),
                median(muxSleeps));
    std::printf("%-10s cpu per GiB ratio (yamux/tls): %.3f   throughput ratio (yamux/tls): %.3f\n", direction,
                median(cpuRatio), median(tputRatio));
    std::fflush(stdout);
  }
  if (!o.only.empty() && o.only != "streams") return 0;
  // The streams part runs once, without repeats or a median. A CPU time of 0.5 s over 20000
  // streams prints as 25 us each.
  Sample streams = muxStreams(o);
  std::printf("streams: %d opened, used (512 B each way) and closed in %.3f s: %.0f streams/s, %.1f us cpu/stream\n",
              o.streams, streams.wall, o.streams / streams.wall, streams.cpu * 1e6 / o.streams);
  return 0;
}
