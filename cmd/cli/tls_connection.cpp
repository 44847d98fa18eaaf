#include "cmd/cli/tls_connection.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cli {

using protocol::ErrorCode;

TlsConnection::TlsConnection(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), writeTurn_(socket_.get_executor()) {
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways, owned by ssl_
  SSL_set_connect_state(ssl_);
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

// The BIO type through which OpenSSL reads readBuffer_ and appends to output_; made once.
BIO_METHOD* TlsConnection::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vandrel socket buffers");
    BIO_meth_set_read(m, &TlsConnection::bioRead);
    BIO_meth_set_write(m, &TlsConnection::bioWrite);
    BIO_meth_set_ctrl(m, &TlsConnection::bioCtrl);
    return m;
  }();
  return method;
}

// Hands OpenSSL received ciphertext; with none left it asks OpenSSL to retry later.
int TlsConnection::bioRead(BIO* bio, char* out, int size) {
  auto* self = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), self->readEnd_ - self->readBegin_);
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(out, self->readBuffer_.data() + self->readBegin_, n);
  self->readBegin_ += n;
  return static_cast<int>(n);
}

// Takes every byte of ciphertext OpenSSL produces; flush() sends it.
int TlsConnection::bioWrite(BIO* bio, const char* in, int size) {
  auto* self = static_cast<TlsConnection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  self->output_.append(reinterpret_cast<const unsigned char*>(in), static_cast<std::size_t>(size));
  return size;
}

long TlsConnection::bioCtrl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<TlsConnection*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // sending is flush()'s job
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->readEnd_ - self->readBegin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->output_.end - self->output_.begin);
    default:
      return 0;
  }
}

void TlsConnection::OutputBuffer::append(const unsigned char* bytes, std::size_t n) {
  if (end + n > capacity) {
    std::size_t grown = std::max(end + n, capacity * 2);
    std::unique_ptr<unsigned char[]> larger(new unsigned char[grown]);
    if (end > 0) std::memcpy(larger.get(), data.get(), end);
    data = std::move(larger);
    capacity = grown;
  }
  std::memcpy(data.get() + end, bytes, n);
  end += n;
}

void TlsConnection::close() {
  ErrorCode ignored;
  socket_.close(ignored);
  writeTurn_.cancel();
}

// The error code for a failed OpenSSL call, named as Asio's TLS stream names it.
ErrorCode TlsConnection::errorOf(int result) {
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (queued != 0) return ErrorCode(static_cast<int>(queued), asio::error::get_ssl_category());
  return asio::ssl::error::unspecified_system_error;
}

asio::awaitable<void> TlsConnection::handshake(ErrorCode& ec) {
  socket_.non_blocking(true, ec);  // writes and some reads are tried at once, then waited for
  if (ec) co_return;
  for (;;) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
      ec = errorOf(result);
      co_return;
    }
    co_await flush(ec);  // our flight (or the final Finished) goes out before we wait for theirs
    if (ec || error == SSL_ERROR_NONE) co_return;
    co_await fill(ec);
    if (ec) co_return;
  }
}

// Reads ciphertext from the socket into OpenSSL's input. After a read that filled the buffer
// more is likely waiting, so the socket is read at once, without a turn of the event loop;
// otherwise the read waits for the socket first. The end of the TCP stream before the peer's
// closure alert is "stream truncated", as with Asio's TLS stream.
asio::awaitable<void> TlsConnection::fill(ErrorCode& ec) {
  if (readBuffer_.empty()) readBuffer_.resize(kSocketReadSize);
  // What OpenSSL left is the start of a record: it moves to the front, the rest is read after it.
  std::size_t kept = readEnd_ - readBegin_;
  if (kept > 0 && readBegin_ > 0) std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, kept);
  readBegin_ = 0;
  readEnd_ = kept;
  auto space = asio::buffer(readBuffer_.data() + kept, readBuffer_.size() - kept);
  std::size_t n = 0;
  if (lastReadFull_) n = socket_.readAvailable(space, ec);
  if (!lastReadFull_ || ec == asio::error::would_block || ec == asio::error::try_again)
    n = co_await socket_.readSome(space, ec);
  lastReadFull_ = n == space.size();
  if (n > 0) {
    readEnd_ += n;
    ec.clear();
  } else if (ec == asio::error::eof) {
    ec = asio::ssl::error::stream_truncated;
  }
}

asio::awaitable<std::size_t> TlsConnection::readSome(asio::mutable_buffer buffer, ErrorCode& ec) {
  ec.clear();
  if (deferredReadError_) {
    ec = std::exchange(deferredReadError_, ErrorCode());
    co_return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer.data());
  std::size_t total = 0;
  // Cleared before the first record and after each wait (other code may have run meanwhile),
  // not before every record: a failure clears the queue itself (errorOf), and clearing costs
  // about as much as decrypting a small record.
  ERR_clear_error();
  while (total < buffer.size()) {
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, out + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
      (total > 0 ? deferredReadError_ : ec) = errorOf(result);
      break;
    }
    if (total > 0) break;  // hand over what was decrypted before waiting for more
    co_await fill(ec);
    if (ec) break;
    ERR_clear_error();
  }
  // Reading can produce records of its own to send (a key update's answer): send them unless
  // the writer is already sending, which picks them up.
  if (!writing_ && output_.end > output_.begin) {
    ErrorCode ignored;  // a broken connection fails the next read or write
    co_await flush(ignored);
  }
  co_return total;
}

// Turns every buffer into records in the output buffer, which grows as needed, so every byte is
// taken at once.
void TlsConnection::encrypt(std::span<const asio::const_buffer> buffers, ErrorCode& ec) {
  ec.clear();
  ERR_clear_error();
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) != 1) {
      ec = errorOf(0);
      return;
    }
  }
}

asio::awaitable<void> TlsConnection::writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) {
  encrypt(buffers, ec);
  if (ec) co_return;
  co_await waitWriteTurn();
  co_await flush(ec);
}

void TlsConnection::writeNow(std::span<const asio::const_buffer> buffers, bool& pending, ErrorCode& ec) {
  encrypt(buffers, ec);
  // While a flush waits for room it owns the socket; it sends these records too, in order. A
  // short write means the socket is full: the rest waits for the next writeAll.
  if (!ec && !writing_ && output_.begin < output_.end) sendSome(ec);
  if (!ec && output_.begin == output_.end) output_.begin = output_.end = 0;
  pending = output_.begin < output_.end;
}

// Waits while a read is sending records of its own.
asio::awaitable<void> TlsConnection::waitWriteTurn() {
  while (writing_ && socket_.is_open()) {
    writeTurn_.expires_at(asio::steady_timer::time_point::max());
    ErrorCode ignored;
    co_await writeTurn_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Sends everything in OpenSSL's output, in one socket write when the socket takes it all,
// waiting for room only when it does not; records a read adds meanwhile go out in the same loop.
asio::awaitable<void> TlsConnection::flush(ErrorCode& ec) {
  writing_ = true;
  while (!ec && output_.begin < output_.end) {
    if (sendSome(ec))
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) output_.begin = output_.end = 0;
  writing_ = false;
  writeTurn_.cancel();
}

// One non-blocking write of the records not sent yet; true (with ec clear) when the socket had
// no room for all of them.
bool TlsConnection::sendSome(ErrorCode& ec) {
  std::size_t unsent = output_.end - output_.begin;
  std::size_t sent = socket_.write_some(asio::buffer(output_.data.get() + output_.begin, unsent), ec);
  output_.begin += sent;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    return true;
  }
  return false;
}

asio::awaitable<std::size_t> TlsByteStream::readSome(asio::mutable_buffer buffer, ErrorCode& ec) {
  ec.clear();
  if (std::size_t n = pending_.take(buffer)) co_return n;
  co_return co_await conn_.readSome(buffer, ec);
}

asio::awaitable<void> TlsByteStream::writeAll(std::span<const asio::const_buffer> buffers, ErrorCode& ec) {
  co_await conn_.writeAll(buffers, ec);
}

}  // namespace cli
