/*
 * Pushes lines of three kinds into a byte-limited LineQueue and checks which ones are left, and in
 * what order. Nothing drains the queue while it fills, so the push rules alone decide the outcome.
 * A second test walks one line through take and written and watches what waitDrained reports at
 * each step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/protocol/line_queue.h"

namespace protocol {
namespace {

using K = LineKind;

struct Pushed {
  std::string text;
  K kind;
};

// Pushes the lines into a queue of `limit` bytes that nobody drains, then takes what is left.
std::vector<std::string> survivors(std::size_t limit, const std::vector<Pushed>& pushed) {
  LineQueue queue(limit);
  for (const auto& p : pushed) queue.push(console::Stream::out, p.text, p.kind);
  std::vector<std::string> left;
  while (queue.queuedBytes() > 0) {
    left.push_back(queue.take().text);
    queue.written();
  }
  return left;
}

TEST(LineQueue, DropsStatsFirstThenRepeatedLinesButNeverKeptOnes) {
  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<Pushed> pushed;
    std::vector<std::string> left;
  };
  // Two-character lines take three bytes with their line feed, so a limit of 9 holds three of
  // them. In the row with F1, S1, F2, C1 and C2 the queue is full after F2: C1 pushes out S1
  // although F1 is older, and C2, finding no stats left, pushes out F1.
  const Case cases[] = {
      {"room for all", 100, {{"A\n", K::kept}, {"S1\n", K::stats}, {"F1\n", K::repeated}}, {"A\n", "S1\n", "F1\n"}},
      {"a new stats line pushes out the oldest", 9,
       {{"S1\n", K::stats}, {"S2\n", K::stats}, {"S3\n", K::stats}, {"S4\n", K::stats}}, {"S2\n", "S3\n", "S4\n"}},
      {"a repeated line takes the place of stats", 6, {{"S1\n", K::stats}, {"F1\n", K::repeated}, {"F2\n", K::repeated}},
       {"F1\n", "F2\n"}},
      {"a repeated line that does not fit is dropped", 6,
       {{"F1\n", K::repeated}, {"F2\n", K::repeated}, {"F3\n", K::repeated}}, {"F1\n", "F2\n"}},
      {"stats do not push out repeated lines", 6, {{"F1\n", K::repeated}, {"F2\n", K::repeated}, {"S1\n", K::stats}},
       {"F1\n", "F2\n"}},
      {"kept lines push out stats, then repeated lines", 9,
       {{"F1\n", K::repeated}, {"S1\n", K::stats}, {"F2\n", K::repeated}, {"C1\n", K::kept}, {"C2\n", K::kept}},
       {"F2\n", "C1\n", "C2\n"}},
      {"kept lines go in past the limit", 3, {{"A\n", K::kept}, {"Session closed: EOF\n", K::kept}},
       {"A\n", "Session closed: EOF\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(survivors(c.limit, c.pushed), c.left) << c.what;
}

TEST(LineQueue, DrainWaitsForTheLineBeingWritten) {
  LineQueue queue(100);
  queue.push(console::Stream::out, "A\n", K::kept);
  // The first wait uses up this deadline, so the second gets 20 ms more. The last one passes the
  // current time and can succeed only without waiting.
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  EXPECT_FALSE(queue.waitDrained(soon));
  queue.take();
  EXPECT_FALSE(queue.waitDrained(soon + std::chrono::milliseconds(20)));  // taken, not yet written
  queue.written();
  EXPECT_TRUE(queue.waitDrained(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace protocol
