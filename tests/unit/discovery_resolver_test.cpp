// A probe whose name the system's resolver never answers still ends within its limit. The
// resolver is made to stall by interposing getaddrinfo for one reserved name: every other
// lookup of this test program goes to the real one.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "cmd/cli/discovery.h"

namespace {

constexpr const char* kStallingName = "stalling-resolver.invalid";
std::mutex stallLock;
std::condition_variable stallEnd;
bool released = false;
std::atomic<int> stalled{0};

// Holds a lookup of the stalling name until the test releases it, as a name server that never
// answers holds the system's resolver; at most 30 seconds.
void stall() {
  ++stalled;
  std::unique_lock lock(stallLock);
  stallEnd.wait_for(lock, std::chrono::seconds(30), [] { return released; });
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::string_view(node) == kStallingName) {
    stall();
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}

namespace cli {
namespace {

TEST(ShardProbe, NameThatIsNeverResolvedEndsWithinTheLimit) {
  auto tls = makeClientTlsContext();
  auto started = std::chrono::steady_clock::now();
  auto probe = probeShard(tls, std::string(kStallingName) + ":443");
  auto elapsed = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(stallLock);
    released = true;
  }
  stallEnd.notify_all();
  EXPECT_FALSE(probe);
  EXPECT_EQ(stalled.load(), 1);
  EXPECT_GE(elapsed, kProbeLimit - std::chrono::milliseconds(50));
  EXPECT_LT(elapsed, kProbeLimit + std::chrono::seconds(3));  // the lookup itself would take 30 s
}

}  // namespace
}  // namespace cli
