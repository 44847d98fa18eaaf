// The relay connection's TLS layer: OpenSSL over buffers of our own, with the socket I/O done here
// so that ciphertext arrives in large reads and leaves in one write per batch of records. OpenSSL
// reads records straight out of the socket's read buffer and writes them straight into the
// buffer the socket write sends from, so ciphertext is never copied between buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cmd/cli/platform.h"
#include "pkg/protocol/byte_stream.h"
#include "pkg/protocol/error.h"

namespace cli {

namespace asio = boost::asio;

class TlsConnection {
 public:
  // Ciphertext is read from the socket up to this much at a time.
  static constexpr std::size_t kSocketReadSize = 256 * 1024;

  TlsConnection(asio::ip::tcp::socket socket, asio::ssl::context& context);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  SSL* native_handle() { return ssl_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Runs the client handshake; sets ec when it fails (the peer's certificate included).
  asio::awaitable<void> handshake(protocol::ErrorCode& ec);
  // Decrypts into buffer everything already received, reading the socket only when nothing is;
  // at least one byte unless ec is set (asio::error::eof after the peer's closure alert).
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, protocol::ErrorCode& ec);
  // Encrypts every buffer and sends the records in one socket write.
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, protocol::ErrorCode& ec);
  // Encrypts every buffer and sends what the socket takes now (nothing while a send is already
  // waiting for room); pending is set while records remain, which the next writeAll sends.
  void writeNow(std::span<const asio::const_buffer> buffers, bool& pending, protocol::ErrorCode& ec);
  // Closes the socket at once, with no closure alert; operations in progress fail.
  void close();

 private:
  // Ciphertext produced and not yet sent; grows without clearing, unlike a vector.
  struct OutputBuffer {
    std::unique_ptr<unsigned char[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;  // sent up to here
    std::size_t end = 0;
    void append(const unsigned char* bytes, std::size_t n);
  };
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, int size);
  static int bioWrite(BIO* bio, const char* in, int size);
  static long bioCtrl(BIO* bio, int command, long number, void* pointer);

  asio::awaitable<void> fill(protocol::ErrorCode& ec);
  asio::awaitable<void> flush(protocol::ErrorCode& ec);
  bool sendSome(protocol::ErrorCode& ec);
  void encrypt(std::span<const asio::const_buffer> buffers, protocol::ErrorCode& ec);
  asio::awaitable<void> waitWriteTurn();
  protocol::ErrorCode errorOf(int result);

  platform::WatchedSocket socket_;
  SSL* ssl_ = nullptr;
  std::vector<unsigned char> readBuffer_;
  std::size_t readBegin_ = 0;  // readBuffer_[readBegin_, readEnd_): received, not yet taken by OpenSSL
  std::size_t readEnd_ = 0;
  OutputBuffer output_;
  protocol::ErrorCode deferredReadError_;  // met after some bytes were decrypted; reported next
  bool writing_ = false;
  bool lastReadFull_ = false;  // the last socket read filled the read buffer
  asio::steady_timer writeTurn_;
};

// The TLS connection as a session's byte stream; bytes already received after the
// authentication response come first. Closing it closes the TCP connection, with no alert.
// It shares the connection, so a session's reader or writer still suspended in it when the
// session's owner is gone (a cancelled wait completes later) finds it alive.
class TlsByteStream final : public protocol::ByteStream {
 public:
  TlsByteStream(std::shared_ptr<TlsConnection> conn, std::string pending)
      : connection_(std::move(conn)), conn_(*connection_), pending_(std::move(pending)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer, protocol::ErrorCode& ec) override;
  asio::awaitable<void> writeAll(std::span<const asio::const_buffer> buffers, protocol::ErrorCode& ec) override;
  bool writeNow(std::span<const asio::const_buffer> buffers, bool& pending, protocol::ErrorCode& ec) override {
    conn_.writeNow(buffers, pending, ec);
    return true;
  }
  void close() override { conn_.close(); }
  asio::any_io_executor executor() override { return conn_.executor(); }

 private:
  std::shared_ptr<TlsConnection> connection_;
  TlsConnection& conn_;
  protocol::PendingBytes pending_;
};

}  // namespace cli
