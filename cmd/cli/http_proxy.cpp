#include "cmd/cli/http_proxy.h"

#include <cstring>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>

#include "cmd/cli/dial.h"

namespace cli {
namespace {

namespace http = boost::beast::http;
using asio::ip::tcp;
using protocol::Error;
using protocol::Result;

constexpr const char* kUserAgent = "vandrel-cli/" VANDREL_VERSION;

// Standard Base64 with padding (RFC 4648).
std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The status text of the response's first line as the proxy sent it ("407 Proxy
// Authentication Required"), once that line is complete. A line that ends right after its code
// ("HTTP/1.1 200"), which HTTP clients commonly accept, gets the space before the reason phrase
// that Beast's parser insists on.
std::optional<std::string> takeStatusText(boost::beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t end = data.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(0, end > 0 && data[end - 1] == '\r' ? end - 1 : end);
  std::string text(line.size() > 9 ? line.substr(9) : std::string_view());
  bool bare = line.size() == 12 && line.starts_with("HTTP/") && line[8] == ' ' &&
              line.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
  if (bare) {
    std::string mended = std::string(line) + " " + std::string(data.substr(line.size()));
    buffer.consume(buffer.size());
    auto space = buffer.prepare(mended.size());
    std::memcpy(space.data(), mended.data(), mended.size());
    buffer.commit(mended.size());
  }
  return text;
}

}  // namespace

Result<void> checkConnectTarget(const std::string& target) {
  std::string url = "http://" + target;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse \"" + url + "\": " + parsed.error().message());
  // After the authority only a path starting with "/" may follow. A parser that reads
  // "host:https" as host, empty port and path "https" has met a port that is not a number.
  auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return Error("parse \"" + url + "\": invalid port after host");
  return {};
}

std::string connectRequestHead(const std::string& target, const std::string& user, const std::string& pass) {
  std::string head = "CONNECT " + target + " HTTP/1.1\r\n";
  head += "Host: " + target + "\r\n";
  head += std::string("User-Agent: ") + kUserAgent + "\r\n";
  if (!user.empty() || !pass.empty()) head += "Proxy-Authorization: Basic " + base64(user + ":" + pass) + "\r\n";
  head += "\r\n";
  return head;
}

asio::awaitable<Result<ProxyStatus>> readProxyResponseHead(tcp::socket& conn) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kMaxProxyResponseHead);
  boost::beast::flat_buffer buffer(kMaxProxyResponseHead + kProxyReadBuffer);
  std::size_t received = 0;
  std::optional<std::string> statusText;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    std::size_t n = co_await conn.async_read_some(buffer.prepare(kProxyReadBuffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return Error(received == 0 ? "EOF" : "unexpected EOF", ec);
    if (ec) co_return protocol::ioError(ec);
    buffer.commit(n);
    received += n;
    if (!statusText && !(statusText = takeStatusText(buffer)) && buffer.size() < kMaxProxyResponseHead) continue;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != http::error::need_more) co_return Error("malformed HTTP response: " + ec.message(), ec);
  }
  // Bytes after the head stay in the buffer and are dropped: the relay sends nothing before the
  // client's first TLS message, so a proxy has no business sending any.
  co_return ProxyStatus{parser.get().result_int(), statusText.value_or("")};
}

asio::awaitable<Result<tcp::socket>> dialHTTPProxy(std::string proxyHost, std::string user, std::string pass,
                                                    std::string target) {
  auto conn = co_await dialTcp(proxyHost);
  if (!conn) co_return Error::wrap("failed to connect to http proxy", conn.error());
  if (auto checked = checkConnectTarget(target); !checked) co_return checked.error();

  std::string head = connectRequestHead(target, user, pass);
  boost::system::error_code ec;
  co_await asio::async_write(*conn, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::wrap("failed to write CONNECT request", protocol::ioError(ec));

  auto status = co_await readProxyResponseHead(*conn);
  if (!status) co_return Error::wrap("failed to read proxy response", status.error());
  if (status->code != 200) co_return Error("proxy returned non-200 status: " + status->text);
  co_return std::move(*conn);
}

}  // namespace cli
