// Helpers shared by the multiplexer tests: a scripted relay end on an in-memory stream and
// capture of the diagnostics written to standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "pkg/protocol/output.h"
#include "pkg/protocol/yamux/const.h"
#include "pkg/protocol/yamux/memory_stream.h"

namespace yamux_test {

namespace asio = boost::asio;
using namespace protocol::yamux;

// Sends everything written to standard error (fd 2) to a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    protocol::flushOutput();
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    protocol::flushOutput();
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  // The captured lines with their "YYYY/MM/DD HH:MM:SS " prefix checked and removed.
  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    std::size_t n;
    protocol::flushOutput();
    std::rewind(file_);
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      bool dated = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                   line[16] == ':' && line[19] == ' ';
      EXPECT_TRUE(dated) << "diagnostic without date and time: " << line;
      out.push_back(dated ? line.substr(20) : line);
    }
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

inline Header hdr(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{kProtoVersion, type, flags, id, length};
}

struct Frame {
  Header header;
  std::string payload;
};

// The relay's end of an in-memory connection, driven frame by frame by a test.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::unique_ptr<MemoryStream> end) : end_(std::move(end)) {}

  asio::awaitable<void> sendRaw(std::string bytes) {
    protocol::ErrorCode ec;
    std::array<asio::const_buffer, 1> b{asio::buffer(bytes)};
    co_await end_->writeAll(b, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  asio::awaitable<void> send(const Header& h, std::string payload = {}) {
    std::string bytes(kHeaderSize, '\0');
    encodeHeader(h, reinterpret_cast<std::uint8_t*>(bytes.data()));
    co_await sendRaw(bytes + payload);
  }
  // The next frame the client sent, or nothing when the connection ended.
  asio::awaitable<std::optional<Frame>> read() {
    std::string raw(kHeaderSize, '\0');
    if (!co_await readExact(raw.data(), raw.size())) co_return std::nullopt;
    Frame f{decodeHeader(reinterpret_cast<const std::uint8_t*>(raw.data())), {}};
    if (f.header.type == kTypeData) {
      f.payload.resize(f.header.length);
      if (!co_await readExact(f.payload.data(), f.payload.size())) co_return std::nullopt;
    }
    co_return f;
  }
  MemoryStream& end() { return *end_; }

 private:
  asio::awaitable<bool> readExact(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      protocol::ErrorCode ec;
      done += co_await end_->readSome(asio::buffer(out + done, n - done), ec);
      if (ec) co_return false;
    }
    co_return true;
  }
  std::unique_ptr<MemoryStream> end_;
};

inline bool sameHeader(const Header& a, const Header& b) {
  return a.version == b.version && a.type == b.type && a.flags == b.flags && a.streamId == b.streamId &&
         a.length == b.length;
}

// Waits d on the current executor.
inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs body on io until it and everything it started have finished, at most `limit`.
inline bool runTest(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  io.run_for(limit);
  EXPECT_TRUE(done) << "the test did not finish in time";
  return done;
}

}  // namespace yamux_test
