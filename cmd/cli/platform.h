// What differs between operating systems, kept behind one small interface.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pkg/protocol/error.h"

struct ssl_ctx_st;
struct x509_st;
struct stack_st_X509;

namespace cli::platform {

// The program's arguments as UTF-8 text, the program name first.
std::vector<std::string> commandLine(int argc, char** argv);
// The user's home directory (HOME on POSIX, the profile folder on Windows), if there is one.
std::optional<std::string> homeDirectory();
// The path separator of the platform.
char pathSeparator();
// Asks the desktop to open url in the default browser; does not wait for the browser, and
// neither the outcome nor anything the opener prints reaches the caller.
void openBrowser(const std::string& url);
// Raises the soft open-file limit to the hard limit, so many streams are not capped at 1024.
void raiseOpenFileLimit();

// Creates the folder and any missing parents, each readable by the owner only (0700).
// Succeeds when the folder already exists; an existing folder (itself, not its parents) that
// the user owns and that grants more than the owner's rights is tightened to the owner's
// rights only. A link in its place is followed for the check but never changed.
protocol::Result<void> makePrivateFolders(const std::string& path);
// An error when the folder at path belongs to another user (root excepted), whose planted
// content must not be trusted nor ours written into it; none when it is ours or missing.
protocol::Result<void> checkOwnFolder(const std::string& path);
// The whole content of a regular file; an error for anything else (a FIFO, a device) and when
// it holds more than maxBytes, without reading much beyond that.
protocol::Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);
// Replaces the file with content, readable by the owner only (0600): the content goes to a new
// file in the same folder that is then renamed over the old one, so a failure at any point
// leaves the previous file as it was.
protocol::Result<void> replaceFilePrivately(const std::string& path, std::string_view content);
// Removes the file (or an empty folder) at path: true when removed, false when there was
// nothing to remove because it or its folder does not exist.
protocol::Result<bool> removeFile(const std::string& path);

// Sets the options a listening socket needs before bind: it may bind while connections of an
// earlier run linger in TIME_WAIT, but never while another socket listens on the same address.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

// Keeps a UDP socket's receives from failing on reports about earlier sends (unreachable
// port, reset), so one refused datagram never ends a reply pump.
void ignoreUdpResets(boost::asio::ip::udp::socket& socket);

// Where a datagram socket's receive puts one datagram: a slot large enough for any, and what
// arrived.
struct DatagramSlot {
  boost::asio::mutable_buffer buffer;
  std::size_t size = 0;
};

// How a watched socket learns, without a system call, that it may be readable (Linux only).
struct SocketWatch;

// A connected TCP socket read by one loop on the event loop's thread that waits for bytes, reads
// what is there and waits again. Asio's async_wait re-arms the socket in the kernel for every
// wait; on Linux this socket stays watched from its first read until it is closed, so a wait
// costs no system call. Elsewhere it is a plain read and async_wait. Read it only through the
// functions below (writes and connects may use Asio's own).
class WatchedSocket : public boost::asio::ip::tcp::socket {
 public:
  explicit WatchedSocket(boost::asio::ip::tcp::socket&& socket);
  ~WatchedSocket();
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

  // Reads what the socket holds, up to the buffer's size, without blocking; would_block when it
  // holds nothing.
  std::size_t readAvailable(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec);
  // Completes once bytes, the end of the stream or an error may be waiting that readAvailable
  // has not taken; ec is set when the wait itself ends otherwise (the socket was closed).
  boost::asio::awaitable<void> waitReadable(protocol::ErrorCode& ec);
  // Waits for bytes and reads them, up to the buffer's size: one read that does not end in
  // would_block.
  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer buffer, protocol::ErrorCode& ec);

 private:
  void startWatch();
  SocketWatch* watch_ = nullptr;
  bool inqReported_ = false;  // the kernel tells with each read what is left unread
};

// A UDP socket read by one loop on the event loop's thread that waits for datagrams, takes all
// that wait and waits again. As with WatchedSocket, on Linux it stays watched from its first
// receive until it is closed, so a wait costs no system call, and one receive takes several
// datagrams (recvmmsg); elsewhere it is Asio's async_wait and one datagram a receive. Receive
// only through the functions below (sends may use Asio's own).
class WatchedDatagramSocket : public boost::asio::ip::udp::socket {
 public:
  explicit WatchedDatagramSocket(boost::asio::ip::udp::socket&& socket);
  ~WatchedDatagramSocket();
  WatchedDatagramSocket(const WatchedDatagramSocket&) = delete;
  WatchedDatagramSocket& operator=(const WatchedDatagramSocket&) = delete;

  // Takes datagrams waiting, each into a slot of its own, at most one per slot, without waiting;
  // returns how many, 0 with would_block when none waits.
  std::size_t receiveAvailable(std::span<DatagramSlot> slots, protocol::ErrorCode& ec);
  // Completes once datagrams or an error may be waiting that receiveAvailable has not taken; ec
  // is set when the wait itself ends otherwise (the socket was closed).
  boost::asio::awaitable<void> waitReadable(protocol::ErrorCode& ec);

 private:
  SocketWatch* watch_ = nullptr;
};

// Initialises the TLS library before anything else uses it (libcurl included). On Windows it
// never reads an OpenSSL configuration file: the compiled-in one sits where Windows resolves a
// path the user may not control.
void initTls();

// Loads into the context the roots that OpenSSL itself checks against: on POSIX the default
// store, which SSL_CERT_FILE and SSL_CERT_DIR select; on Windows only what SSL_CERT_FILE and
// SSL_CERT_DIR name (trust added to the system's, which systemTrustsChain consults), never a
// compiled-in default path.
void loadOpenSslRoots(ssl_ctx_st* context);

// True when the system's own certificate verification trusts the server certificate leaf, with
// the peer's other certificates (untrusted) as help to build the chain, for server
// authentication. The host name is not matched here; the caller matches it. Always false where
// OpenSSL's store is the system's trust (POSIX).
bool systemTrustsChain(x509_st* leaf, stack_st_X509* untrusted);
// True when the system explicitly distrusts the certificate (Windows' "Disallowed" store).
bool systemDistrusts(x509_st* certificate);

}  // namespace cli::platform
