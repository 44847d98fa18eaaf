/*
 * Takes "host:port" texts apart and recognises IP literals. splitHostPort is strict and names the
 * reason for a failure, while tlsHostOf cannot fail and returns a host for whatever text it gets.
 */
#include "cmd/cli/hostport.h"

#include <boost/asio/ip/address.hpp>

namespace cli {

protocol::Result<HostPort> splitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return protocol::Error("address " + address + ": " + why); };
  std::size_t i = address.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  HostPort hp;
  // j and k mark where the search for stray brackets starts, past the pair already matched: for
  // "[::1]:80" they become 1 and 5.
  std::size_t j = 0, k = 0;
  if (address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]80:90" a missing port.
    if (end + 1 != i) return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    hp.host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = address.substr(0, i);
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  // The port may be empty or not a number; "host:" gives "".
  hp.port = address.substr(i + 1);
  return hp;
}

std::string tlsHostOf(const std::string& address) {
  std::size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isIpLiteral(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace cli
