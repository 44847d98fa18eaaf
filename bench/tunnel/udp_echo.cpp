// A UDP echo service on 127.0.0.1: the local service of the UDP benchmark. It answers every
// datagram to its sender, taking and answering up to 64 at a time, so it keeps up with the
// tunnel and is not what is being measured.
//
//   bench_udp_echo        prints "PORT <port>", then echoes until killed
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

int main() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<std::array<char, kMaxDatagram>> buffers(kBatch);
  std::array<sockaddr_in, kBatch> senders{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), kMaxDatagram};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) continue;
    for (int i = 0; i < got; ++i) iov[i].iov_len = messages[i].msg_len;  // answer exactly what came
    for (int sent = 0; sent < got;) {
      int n = sendmmsg(fd, messages.data() + sent, got - sent, 0);
      if (n <= 0) break;  // a reply the system cannot take is lost, as a real service's would be
      sent += n;
    }
  }
}
