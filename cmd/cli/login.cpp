#include "cmd/cli/login.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "cmd/cli/credentials.h"
#include "cmd/cli/platform.h"
#include "pkg/protocol/json_fields.h"
#include "pkg/protocol/output.h"

namespace cli {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using protocol::ErrorCode;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr unsigned short kCallbackPort = 8989;
constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kSavedPage =
    "Authentication successful! You can close this tab and return to the terminal.";
constexpr std::string_view kSaveFailedPage = "Authentication succeeded, but failed to save credentials locally.";
constexpr std::string_view kMissingPage = "Authentication failed. Missing token or api_key.";
// A callback that arrives after the login was decided is neither stored nor counted.
constexpr std::string_view kLatePage = "This login has already ended. Return to the terminal.";
constexpr std::string_view kNotFoundPage = "404 page not found\n";
// A callback addressed to another host (a page that rebound its name to 127.0.0.1).
constexpr std::string_view kWrongHostPage = "400 Bad Request: the callback is served only for localhost\n";
// How long answers still being written may take once the login is decided; a client that does
// not read its answer must not keep the command from ending.
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Browsers may send long addresses; a request head beyond this is refused.
constexpr std::uint32_t kMaxRequestHead = 1 << 20;
// What the heads being read may hold together, across all connections; a connection whose head
// would need more is answered 503 and closed.
constexpr std::size_t kHeadBudget = 4 << 20;
// Bytes asked of the socket per read of a head.
constexpr std::size_t kHeadReadSize = 4096;

// What one request is answered with, and the login result it decides, if any.
struct Answer {
  http::status status = http::status::ok;
  std::string_view body;
  bool noSniff = false;
  std::optional<bool> result;
};

// One accepted connection of the callback server.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  boost::beast::flat_buffer buffer;  // the bytes read and not yet parsed
  std::size_t charged = 0;           // the buffer's capacity, as counted in the head budget
  bool busy = false;                 // a request has been read and is being answered
};

// The error readHead reports when the head budget is spent.
const ErrorCode kOverBudget = asio::error::no_buffer_space;

// The decoded value of a query text part, or nothing when its escapes are malformed.
std::optional<std::string> decodeQueryPart(std::string_view part) {
  auto checked = boost::urls::make_pct_string_view(part);
  if (!checked) return std::nullopt;
  return checked->decode(boost::urls::encoding_opts(/*space_as_plus=*/true));
}

}  // namespace

// The first value of the named parameter in a raw query, decoded as browsers encode forms:
// pairs split at "&", "+" read as a space; pairs with a ";" or broken escapes are skipped.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = decodeQueryPart(pair.substr(0, eq));
    auto value = decodeQueryPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && *key == name) return value;
  }
  return std::nullopt;
}

// Splits a request target into its decoded path and its raw query; nothing when the target is
// not an absolute path or an absolute URL, or its path has broken escapes.
std::optional<std::pair<std::string, std::string_view>> splitTarget(std::string_view target) {
  std::string_view path, query;
  if (!target.empty() && target[0] == '/') {
    auto mark = target.find('?');
    path = target.substr(0, mark);
    if (mark != std::string_view::npos) query = target.substr(mark + 1);
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    path = url->encoded_path();
    query = url->encoded_query();
  }
  auto decoded = boost::urls::make_pct_string_view(path);
  if (!decoded) return std::nullopt;
  return std::make_pair(decoded->decode(), query);
}

namespace {

// True for the Host values the callback answers: localhost, 127.0.0.1 or [::1] with the
// callback port (the name in any letter case).
bool isCallbackAuthority(std::string_view authority) {
  const std::string port = ":" + std::to_string(kCallbackPort);
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"})
    if (authority.size() == host.size() + port.size() && protocol::equalFold(authority.substr(0, host.size()), host) &&
        authority.substr(host.size()) == port)
      return true;
  return false;
}

// An endpoint as "host:port", the IPv6 host in brackets.
std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The date in the form HTTP headers use, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  char buf[64];
  // The login's io_context is the only caller of gmtime in the process, so its shared buffer is safe.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&now));
  return buf;
}

// The loopback HTTP server that waits for the browser to come back with the credentials. It
// runs on one io_context thread, so its state needs no lock.
class CallbackServer {
 public:
  explicit CallbackServer(asio::io_context& io) : io_(io), resultReady_(io), grace_(io) {
    resultReady_.expires_at(asio::steady_timer::time_point::max());
  }

  // Listens on every loopback address that "localhost" stands for. IPv6 may be missing from
  // the system; any other failure, on either address, fails the start.
  protocol::Result<void> listen(unsigned short port) {
    auto v4 = openListener(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!v4) return v4.error();
    auto v6 = openListener(tcp::endpoint(asio::ip::address_v6::loopback(), port));
    if (!v6) {
      ErrorCode code = v6.error().code();
      bool noIPv6 = code == asio::error::address_family_not_supported ||
                    code == boost::system::errc::address_not_available ||
                    code == boost::system::errc::protocol_not_supported;
      if (!noIPv6) return v6.error();
    }
    return {};
  }

  // Serves connections until the first result, then shuts down gracefully. Returns once the
  // coroutines are started; io.run() ends when the last request in progress has finished.
  void start() {
    for (auto& acceptor : acceptors_) asio::co_spawn(io_, acceptLoop(acceptor), asio::detached);
    asio::co_spawn(io_, waitThenShutdown(), asio::detached);
  }

  // The login's result; set once a callback or a server failure decided it.
  std::optional<bool> result() const { return result_; }

 private:
  protocol::Result<void> openListener(const tcp::endpoint& endpoint) {
    auto fail = [&](std::string_view op, const ErrorCode& ec) {
      return protocol::Error("listen tcp " + endpointText(endpoint) + ": " + std::string(op) + ": " +
                                 protocol::ioErrorText(ec),
                             ec);
    };
    tcp::acceptor acceptor(io_);
    ErrorCode ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
    platform::prepareListener(acceptor);
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    acceptors_.push_back(std::move(acceptor));
    return {};
  }

  // Waits for the result, then stops listening and closes every idle connection; requests in
  // progress may finish within the grace period, after which their connections are closed too.
  asio::awaitable<void> waitThenShutdown() {
    if (!result_) co_await resultReady_.async_wait(kNoThrow);
    shuttingDown_ = true;
    ErrorCode ignored;
    for (auto& acceptor : acceptors_) acceptor.close(ignored);
    for (auto* timer : retryTimers_) timer->cancel();
    for (auto* conn : connections_)
      if (!conn->busy) conn->socket.close(ignored);
    if (connections_.empty()) co_return;
    grace_.expires_after(kShutdownGrace);
    co_await grace_.async_wait(kNoThrow);  // cancelled early when the last connection ends
    for (auto* conn : connections_) {
      // Cancelling first ends a write stuck on a full socket buffer everywhere; a bare close
      // leaves it pending on some Windows socket layers.
      conn->socket.cancel(ignored);
      conn->socket.close(ignored);
    }
  }

  // Hands over the login's result; only the first one counts and nobody ever waits for a taker.
  void deliver(bool ok) {
    if (result_) return;
    result_ = ok;
    resultReady_.cancel();
  }

  // A failure of the server before any callback decided the login ends the login.
  void fail(const protocol::Error& error) {
    if (decided_) return;
    decided_ = true;
    protocol::writeStdout("Failed to start local callback server: " + error.text() + "\n");
    deliver(false);
  }

  static bool isTemporaryAcceptError(const ErrorCode& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == boost::system::errc::too_many_files_open_in_system;
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    const tcp::endpoint local = acceptor.local_endpoint();
    asio::steady_timer retry(io_);
    retryTimers_.insert(&retry);
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (shuttingDown_) break;
      if (ec && isTemporaryAcceptError(ec)) {
        // Out of descriptors or similar: wait a little for connections to end, as servers do.
        retry.expires_after(backoff);
        co_await retry.async_wait(kNoThrow);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (shuttingDown_) break;
        continue;
      }
      if (ec) {
        fail(protocol::Error("accept tcp " + endpointText(local) + ": " + protocol::ioErrorText(ec), ec));
        break;
      }
      backoff = std::chrono::milliseconds(5);
      asio::co_spawn(io_, serveConnection(std::move(socket)), asio::detached);
    }
    retryTimers_.erase(&retry);
  }

  // Reads requests on one connection and answers each, until the peer leaves, the connection
  // may not be kept, or the server shuts down.
  asio::awaitable<void> serveConnection(tcp::socket socket) {
    Connection conn(std::move(socket));
    connections_.insert(&conn);
    for (;;) {
      if (shuttingDown_) break;
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kMaxRequestHead);
      ErrorCode ec = co_await readHead(conn, parser);
      if (ec) {
        if ((ec == kOverBudget || isMalformedRequest(ec)) && conn.socket.is_open())
          co_await writeRefusal(conn.socket, refusalStatus(ec));
        break;
      }
      conn.busy = true;
      bool keepAlive = co_await answer(conn.socket, parser);
      conn.busy = false;
      if (!keepAlive) break;
      conn.buffer.shrink_to_fit();  // a long head read before is not kept for the next one
      charge(conn, conn.buffer.capacity());
    }
    charge(conn, 0);
    ErrorCode ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.socket.close(ignored);
    connections_.erase(&conn);
    if (shuttingDown_ && connections_.empty()) grace_.cancel();
  }

  // Counts capacity bytes of the head budget for conn instead of what it held before.
  void charge(Connection& conn, std::size_t capacity) {
    headBytes_ = headBytes_ - conn.charged + capacity;
    conn.charged = capacity;
  }

  // Reads one request head into parser, as http::async_read_header does, but grows the
  // connection's buffer only while the heads of all connections fit in kHeadBudget
  // (kOverBudget otherwise). Bytes after the head stay in the buffer for the next request.
  asio::awaitable<ErrorCode> readHead(Connection& conn, http::request_parser<http::empty_body>& parser) {
    for (;;) {
      ErrorCode ec;
      if (conn.buffer.size() > 0) {
        conn.buffer.consume(parser.put(conn.buffer.data(), ec));
        if (ec != http::error::need_more) co_return ec;  // done, or malformed
      }
      // Memory is taken only once bytes are there: an idle connection holds none.
      auto [waitError] = co_await conn.socket.async_wait(tcp::socket::wait_read, kNoThrow);
      if (waitError) co_return waitError;
      std::size_t needed = conn.buffer.size() + kHeadReadSize;
      if (needed > conn.buffer.capacity()) {
        std::size_t grown = std::max(needed, 2 * conn.buffer.capacity());
        if (headBytes_ - conn.charged + grown > kHeadBudget) co_return kOverBudget;
        conn.buffer.reserve(grown);
        charge(conn, conn.buffer.capacity());
      }
      auto [readError, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(kHeadReadSize), kNoThrow);
      conn.buffer.commit(n);
      if (readError == asio::error::eof) {
        if (!parser.got_some() && conn.buffer.size() == 0) co_return http::error::end_of_stream;
        parser.put_eof(ec);
        co_return ec ? ec : ErrorCode(http::error::partial_message);
      }
      if (readError) co_return readError;
    }
  }

  // Answers one request whose head has been read; true when the connection may take another.
  asio::awaitable<bool> answer(tcp::socket& socket, http::request_parser<http::empty_body>& parser) {
    const auto& request = parser.get();
    Answer reply = route(request);
    // A body is never read, so a connection that carried one cannot be reused.
    bool keepAlive = request.keep_alive() && parser.is_done() && !decided_;

    http::response<http::string_body> response(reply.status, request.version());
    response.set(http::field::content_type, kTextPlain);
    if (reply.noSniff) response.set("X-Content-Type-Options", "nosniff");
    response.set(http::field::date, httpDate());
    response.keep_alive(keepAlive);
    response.body() = std::string(reply.body);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();  // the length stays announced

    auto [ec, n] = co_await http::async_write(socket, response, kNoThrow);
    // The answer is written before the result is handed over; a browser that left early does
    // not change the result.
    if (reply.result) deliver(*reply.result);
    co_return keepAlive && !ec && !shuttingDown_;
  }

  // Chooses the answer for a request: the callback handler on its path, 404 everywhere else.
  Answer route(const http::request<http::empty_body>& request) {
    std::string_view rawTarget(request.target().data(), request.target().size());
    auto target = splitTarget(rawTarget);
    if (!target || target->first != kCallbackPath) return Answer{http::status::not_found, kNotFoundPage, true, {}};
    if (!addressedToUs(request, rawTarget)) return Answer{http::status::bad_request, kWrongHostPage, true, {}};
    return handleCallback(target->second);
  }

  // True when the request names this server as the browser reached it: a Host of localhost,
  // 127.0.0.1 or [::1] with the callback port, and an absolute-form target (if any) for the
  // same. A name rebound to 127.0.0.1 by another site keeps that site's name in Host.
  static bool addressedToUs(const http::request<http::empty_body>& request, std::string_view rawTarget) {
    if (request.count(http::field::host) != 1) return false;
    auto host = request[http::field::host];
    if (!isCallbackAuthority(std::string_view(host.data(), host.size()))) return false;
    if (!rawTarget.empty() && rawTarget[0] == '/') return true;
    auto url = boost::urls::parse_absolute_uri(rawTarget);
    return url && isCallbackAuthority(url->encoded_authority());
  }

  // The callback handler: stores the token and API key the account pages sent along.
  Answer handleCallback(std::string_view query) {
    if (decided_) return Answer{http::status::conflict, kLatePage, false, {}};
    decided_ = true;
    std::string token = firstQueryValue(query, "token").value_or("");
    std::string apiKey = firstQueryValue(query, "api_key").value_or("");
    if (token.empty() || apiKey.empty()) return Answer{http::status::ok, kMissingPage, false, false};
    if (!saveCredentials(token, apiKey)) return Answer{http::status::ok, kSaveFailedPage, false, false};
    return Answer{http::status::ok, kSavedPage, false, true};
  }

  // True for a request head that is not valid HTTP, as opposed to a peer that left or a
  // connection closed by the shutdown.
  static bool isMalformedRequest(const ErrorCode& ec) {
    static const auto& parseErrors = http::make_error_code(http::error::bad_method).category();
    return ec.category() == parseErrors && ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // The status line's text for a head that was refused with ec.
  static std::string_view refusalStatus(const ErrorCode& ec) {
    if (ec == kOverBudget) return "503 Service Unavailable";
    if (ec == http::error::header_limit) return "431 Request Header Fields Too Large";
    return "400 Bad Request";
  }

  // The reply to a request that cannot be parsed or read; the connection is closed after it.
  static asio::awaitable<void> writeRefusal(tcp::socket& socket, std::string_view text) {
    std::string reply = "HTTP/1.1 " + std::string(text) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
    co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
  }

  asio::io_context& io_;
  std::vector<tcp::acceptor> acceptors_;
  std::set<Connection*> connections_;
  std::set<asio::steady_timer*> retryTimers_;
  asio::steady_timer resultReady_;  // cancelled when the result is handed over
  asio::steady_timer grace_;        // the end of the time answers in progress are given
  std::optional<bool> result_;
  bool decided_ = false;  // a callback or a failure has claimed the result
  bool shuttingDown_ = false;
  std::size_t headBytes_ = 0;  // buffer capacity held by the connections, at most kHeadBudget
};

}  // namespace

void handleLoginCommand(const std::string& director) {
  const std::string callback = "http://localhost:" + std::to_string(kCallbackPort) + std::string(kCallbackPath);
  const std::string loginAddress = director + "/login?cli_redirect=" + callback;
  protocol::writeStdout("Please log in to your account.\n");
  protocol::writeStdout("If your browser does not open automatically, visit:\n\n    " + loginAddress + "\n\n");
  protocol::writeStdout("Waiting for authentication...\n");

  asio::io_context io(1);
  CallbackServer server(io);
  // The browser is sent to the login pages only once the callback port is ours: the pages hand
  // the secrets to whatever listens there.
  auto listening = server.listen(kCallbackPort);
  bool ok = false;
  if (!listening) {
    protocol::writeStdout("Failed to start local callback server: " + listening.error().text() + "\n");
  } else {
    platform::openBrowser(loginAddress);
    server.start();
    io.run();
    ok = server.result().value_or(false);
  }
  if (ok) {
    protocol::writeStdout("Successfully logged in!\n");
    return;
  }
  protocol::writeStdout("Login failed.\n");
  protocol::exitProcess(1);
}

}  // namespace cli
