// Public peers of the UDP benchmark: several UDP sockets, each keeping a few datagrams in flight
// to the tunnel's public address and checking every echo byte for byte. A datagram not echoed
// within a second counts as lost and the peer sends the next one. Each peer starts with one
// datagram and adds one with every echo until it has its share in flight, so no burst at the
// start overflows a socket buffer on the way.
//
//   bench_udp_peers HOST PORT PEERS IN_FLIGHT DATAGRAMS SIZE
//
// Prints one line: "ECHOED n LOST n BAD n P50 us P99 us SECONDS s".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLostAfter = std::chrono::seconds(1);
constexpr std::size_t kHeader = 8;  // peer index and sequence number, then the pattern

struct Peer {
  int fd = -1;
  std::uint32_t index = 0;
  std::uint32_t next = 0;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> inFlight;  // in the order sent
};

// The byte at offset i of datagram seq from peer: every echo can be checked in full.
std::uint8_t patternByte(std::uint32_t peer, std::uint32_t seq, std::size_t i) {
  return static_cast<std::uint8_t>(peer * 131 + seq * 7 + i);
}

void fill(std::vector<std::uint8_t>& out, std::uint32_t peer, std::uint32_t seq) {
  std::memcpy(out.data(), &peer, 4);
  std::memcpy(out.data() + 4, &seq, 4);
  for (std::size_t i = kHeader; i < out.size(); ++i) out[i] = patternByte(peer, seq, i);
}

bool intact(const std::uint8_t* data, std::size_t n, std::size_t size, std::uint32_t peer, std::uint32_t& seq) {
  if (n != size) return false;
  std::uint32_t from;
  std::memcpy(&from, data, 4);
  std::memcpy(&seq, data + 4, 4);
  if (from != peer) return false;
  for (std::size_t i = kHeader; i < n; ++i)
    if (data[i] != patternByte(peer, seq, i)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bench_udp_peers HOST PORT PEERS IN_FLIGHT DATAGRAMS SIZE\n");
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &target.sin_addr);
  const int peerCount = std::atoi(argv[3]);
  const int inFlight = std::atoi(argv[4]);
  const long goal = std::atol(argv[5]);
  const std::size_t size = std::max<std::size_t>(kHeader, std::strtoul(argv[6], nullptr, 10));

  int epoll = epoll_create1(0);
  std::vector<Peer> peers(peerCount);
  for (int i = 0; i < peerCount; ++i) {
    Peer& peer = peers[i];
    peer.index = i;
    peer.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (peer.fd < 0 || connect(peer.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      std::perror("connect");
      return 1;
    }
    epoll_event event{EPOLLIN, {.u32 = static_cast<std::uint32_t>(i)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, peer.fd, &event);
  }

  long started = 0, echoed = 0, lost = 0, bad = 0;
  std::vector<std::uint32_t> rtts;
  rtts.reserve(goal);
  std::vector<std::uint8_t> out(size), in(65536);
  auto send = [&](Peer& peer) {
    if (started >= goal) return;
    ++started;
    std::uint32_t seq = peer.next++;
    fill(out, peer.index, seq);
    peer.inFlight.emplace_back(seq, Clock::now());
    (void)::send(peer.fd, out.data(), out.size(), 0);  // one that does not leave counts as lost
  };

  const auto t0 = Clock::now();
  for (auto& peer : peers) send(peer);
  std::vector<epoll_event> events(peerCount);
  while (echoed + lost < goal) {
    int n = epoll_wait(epoll, events.data(), peerCount, 100);
    auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      Peer& peer = peers[events[e].data.u32];
      ssize_t got;
      while ((got = recv(peer.fd, in.data(), in.size(), 0)) >= 0) {
        std::uint32_t seq;
        auto it = peer.inFlight.end();
        if (intact(in.data(), got, size, peer.index, seq))
          it = std::find_if(peer.inFlight.begin(), peer.inFlight.end(), [&](auto& f) { return f.first == seq; });
        if (it == peer.inFlight.end()) {
          ++bad;  // damaged, for another peer, or echoed twice
          continue;
        }
        rtts.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count()));
        peer.inFlight.erase(it);
        ++echoed;
        send(peer);
        if (static_cast<int>(peer.inFlight.size()) < inFlight) send(peer);
      }
    }
    for (auto& peer : peers) {
      while (!peer.inFlight.empty() && now - peer.inFlight.front().second > kLostAfter) {
        peer.inFlight.pop_front();
        ++lost;
        send(peer);
      }
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto percentile = [&](double p) -> std::uint32_t {
    if (rtts.empty()) return 0;
    auto at = rtts.begin() + static_cast<long>(p * (rtts.size() - 1));
    std::nth_element(rtts.begin(), at, rtts.end());
    return *at;
  };
  std::uint32_t p50 = percentile(0.5), p99 = percentile(0.99);
  std::printf("ECHOED %ld LOST %ld BAD %ld P50 %u P99 %u SECONDS %.3f\n", echoed, lost, bad, p50, p99, seconds);
  return 0;
}
