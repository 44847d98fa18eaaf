#include "cmd/cli/discovery.h"

#include <array>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include "cmd/cli/hostport.h"
#include "cmd/cli/platform.h"
#include "pkg/protocol/json_fields.h"

namespace cli {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using protocol::Error;
using protocol::Result;

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30'000;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
// The client's own bound on the whole director request, so that a director that drips its
// answer cannot hold the start of a tunnel for ever.
constexpr long kRequestTimeoutMs = 60'000;
// Header bytes accepted per response, as common HTTP clients allow.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// The best time a probe must beat to be chosen at all.
constexpr auto kNoBestTime = std::chrono::seconds(10);

Error unreachableDirector() { return Error("could not reach discovery service"); }
Error invalidAnswer() { return Error("invalid response from discovery service"); }

constexpr std::array<std::string_view, 3> kShardFields{"region", "control_addr", "http_addr"};

int matchShardField(std::string_view key) { return protocol::matchField(key, kShardFields); }

std::string& shardField(ShardInfo& shard, int index) {
  if (index == 0) return shard.Region;
  if (index == 1) return shard.ControlAddr;
  return shard.HTTPAddr;
}

json::parse_options shardListParseOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = protocol::kJsonMaxDepth;
  return options;
}

}  // namespace

Result<ShardList> decodeShardList(const json::value& value) {
  ShardList list;
  if (value.is_null()) return list;
  if (!value.is_array()) return invalidAnswer();
  list.entries = value.as_array().size();
  for (const json::value& entry : value.as_array()) {
    ShardInfo shard;
    if (!entry.is_null() && !entry.is_object()) return invalidAnswer();
    if (entry.is_object())
      for (const auto& member : entry.as_object()) {
        int field = matchShardField(member.key());
        if (field < 0 || member.value().is_null()) continue;
        if (!member.value().is_string()) return invalidAnswer();
        shardField(shard, field) = std::string(member.value().as_string());
      }
    // An entry without an address costs nothing beyond its parsing: it is neither kept nor probed.
    if (!shard.ControlAddr.empty()) list.candidates.push_back(std::move(shard));
  }
  return list;
}

ShardListReader::ShardListReader() : parser_({}, shardListParseOptions()) {}

bool ShardListReader::parse(std::string_view text) {
  json::error_code ec;
  taken_ += parser_.write_some(text.data(), text.size(), ec);
  return !ec;
}

bool ShardListReader::feed(std::string_view piece) {
  if (failed_ || parser_.done()) return false;
  filtered_.clear();
  surrogates_.feed(piece, filtered_);
  if (!parse(filtered_) || (!parser_.done() && taken_ > kMaxShardListBytes)) failed_ = true;
  return !failed_ && !parser_.done();
}

Result<ShardList> ShardListReader::finish() {
  if (!failed_ && !parser_.done()) {
    filtered_.clear();
    surrogates_.finish(filtered_);  // the held bytes of a malformed escape, for the parser to refuse
    failed_ = !parse(filtered_);
  }
  if (!failed_ && !parser_.done()) {
    json::error_code ec;
    parser_.finish(ec);  // completes a value that only the end of the body ends, such as a number
    failed_ = ec.failed();
  }
  if (failed_ || !parser_.done()) return invalidAnswer();
  return decodeShardList(parser_.release());
}

std::optional<std::string> noProxyHosts(std::string_view listed) {
  if (listed == "*") return std::nullopt;  // no proxy for any host already
  std::string hosts(listed);
  if (!hosts.empty()) hosts += ",";
  return hosts + "localhost,127.0.0.0/8,::1";
}

namespace {

// What one director request has seen so far; libcurl's callbacks keep it up to date.
struct DirectorRequest {
  ShardListReader body;
  bool bodyStarted = false;  // a byte of the final response's body arrived
  bool headEnded = false;    // the head of the latest response is complete
  bool redirectStatus = false;  // the latest response has a status that libcurl follows
  bool redirecting = false;     // ... and a Location, so the request goes on elsewhere
  std::size_t headerBytes = 0;
  std::optional<Clock::time_point> handshakeSince;  // a TLS handshake is running since then
};

int tlsRequestIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Notes when a TLS handshake of the director request starts and ends.
void onTlsInfo(const SSL* ssl, int where, int) {
  auto* request = static_cast<DirectorRequest*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsRequestIndex()));
  if (!request) return;
  if ((where & SSL_CB_HANDSHAKE_START) && !request->handshakeSince) request->handshakeSince = Clock::now();
  if (where & SSL_CB_HANDSHAKE_DONE) request->handshakeSince.reset();
}

// Gives each TLS connection of the request the relay connection's trust store, the rule that
// the host is named in subjectAltName, and the handshake clock.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  useSystemTrust(context);
  requireSubjectAltName(context);
  SSL_CTX_set_ex_data(context, tlsRequestIndex(), user);
  SSL_CTX_set_info_callback(context, onTlsInfo);
  return CURLE_OK;
}

// Ends the request when a TLS handshake runs past its limit.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* request = static_cast<DirectorRequest*>(user);
  return request->handshakeSince && Clock::now() - *request->handshakeSince > kTlsHandshakeLimit;
}

// libcurl follows a Location on any 3xx status.
bool isFollowedRedirect(std::string_view statusLine) {
  std::size_t space = statusLine.find(' ');
  return space != std::string_view::npos && statusLine.substr(space + 1, 1) == "3";
}

// Tracks the heads of the responses: where the latest one ends and whether it redirects.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* request = static_cast<DirectorRequest*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    request->headEnded = false;
    request->redirecting = false;
    request->redirectStatus = isFollowedRedirect(line);
    request->headerBytes = 0;
  }
  request->headerBytes += line.size();
  if (request->headerBytes > kMaxHeaderBytes) return 0;
  if (line == "\r\n" || line == "\n") request->headEnded = true;
  if (line.size() >= 9 && protocol::equalFold(line.substr(0, 9), "location:"))
    request->redirecting = request->redirectStatus;
  return line.size();
}

// Feeds the body to the shard list reader; stops the transfer once it wants no more.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* request = static_cast<DirectorRequest*>(user);
  request->bodyStarted = true;
  if (request->body.feed(std::string_view(data, size * count))) return size * count;
  return CURL_WRITEFUNC_ERROR;
}

// libcurl reads only the lower-case http_proxy, which guards CGI programs against a "Proxy:"
// request header; the upper-case HTTP_PROXY is honoured too, except in a CGI environment.
void useUpperCaseHttpProxy(CURL* curl, CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return;
  bool plainHttp = std::string_view(scheme) == "http";
  curl_free(scheme);
  const char* proxy = std::getenv("HTTP_PROXY");
  if (plainHttp && proxy && *proxy && !std::getenv("http_proxy") && !std::getenv("REQUEST_METHOD"))
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
}

// True when the director address is https.
bool isHttps(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  bool https = protocol::equalFold(scheme, "https");
  curl_free(scheme);
  return https;
}

// The hosts of NO_PROXY (no_proxy first, as libcurl reads them), and always localhost and the
// loopback addresses, as is conventional (libcurl itself would send those to the proxy).
void neverProxyLoopback(CURL* curl) {
  const char* listed = std::getenv("no_proxy");
  if (!listed || !*listed) listed = std::getenv("NO_PROXY");
  if (auto hosts = noProxyHosts(listed ? listed : "")) curl_easy_setopt(curl, CURLOPT_NOPROXY, hosts->c_str());
}

void setRequestOptions(CURL* curl, CURLU* url, DirectorRequest& request) {
  curl_easy_setopt(curl, CURLOPT_CURLU, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A shard list read over plain http would choose the relay that receives the key: an https
  // director may only redirect to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No compiled-in CA bundle: onSslContext loads the same store as the relay connection.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &request);
  // A proxy's answer to CONNECT is not the director's: keep it away from onHeader.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  useUpperCaseHttpProxy(curl, url);
  neverProxyLoopback(curl);
}

// GET of director + "/api/shards", its answer decoded as the shard list. The connection is
// closed as soon as the first JSON value of the body is complete.
Result<ShardList> fetchShardList(const std::string& director) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  std::string text = director + "/api/shards";
  // No scheme guessing and no path clean-up: the text is requested as written.
  if (!curlReady || !url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return unreachableDirector();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return unreachableDirector();
  DirectorRequest request;
  setRequestOptions(curl.get(), url.get(), request);
  CURLcode result = curl_easy_perform(curl.get());
  curl.reset();
  bool answered = result == CURLE_OK || request.bodyStarted || (request.headEnded && !request.redirecting);
  if (!answered) return unreachableDirector();
  return request.body.finish();
}

using Endpoints = asio::ip::tcp::resolver::results_type;

// Resolves host and port on a thread of its own and waits for it at most until deadline. The
// system's resolver cannot be interrupted (a name server that never answers holds it for ten
// seconds and more), so a late one is left to finish on its own.
Result<Endpoints> resolveWithin(const std::string& host, const std::string& port, Clock::time_point deadline) {
  std::promise<Result<Endpoints>> promise;
  std::future<Result<Endpoints>> resolved = promise.get_future();
  std::thread([host, port, promise = std::move(promise)]() mutable {
    asio::io_context io(1);
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    Endpoints endpoints = resolver.resolve(host, port, ec);  // a plain getaddrinfo on this thread
    promise.set_value(ec ? Result<Endpoints>(protocol::ioError(ec)) : Result<Endpoints>(std::move(endpoints)));
  }).detach();
  if (resolved.wait_until(deadline) != std::future_status::ready) return Error("resolving " + host + " timed out");
  return resolved.get();
}

// Connects to one of the endpoints, then runs a TLS handshake that verifies the host of address.
asio::awaitable<Result<void>> openProbe(TlsStream& stream, const Endpoints& endpoints, const std::string& address) {
  if (auto prepared = prepareTlsClient(stream, tlsHostOf(address)); !prepared) co_return prepared;
  boost::system::error_code ec;
  co_await asio::async_connect(stream.lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return protocol::ioError(ec);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return protocol::ioError(ec);
  co_return Result<void>{};
}

// Sends close_notify without waiting for the relay's own, then closes the socket.
void closeProbe(TlsStream& stream) {
  boost::system::error_code ec;
  // With its receiving side shut, the TLS shutdown writes close_notify and then meets the end
  // of the stream at once instead of waiting for the relay to answer.
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
  stream.shutdown(ec);
  stream.lowest_layer().close(ec);
}

}  // namespace

Result<void> probeShard(asio::ssl::context& tls, const std::string& address) {
  // An address without host and port costs no resolution and no connection state.
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  const auto deadline = Clock::now() + kProbeLimit;
  auto endpoints = resolveWithin(hp->host, hp->port, deadline);
  if (!endpoints) return endpoints.error();
  asio::io_context io(1);
  TlsStream stream(io, tls);
  std::optional<Result<void>> opened;
  asio::co_spawn(io, openProbe(stream, *endpoints, address), [&](std::exception_ptr error, Result<void> result) {
    opened = error ? Result<void>(Error("probe failed")) : std::move(result);
  });
  io.run_until(deadline);
  if (!opened) {
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
    io.restart();
    io.run();  // lets the probe see the cancellation and end
    return Error("probe of " + address + " timed out");
  }
  if (!*opened) return *opened;
  closeProbe(stream);
  return {};
}

Result<std::string> discoverBestShard(const std::string& director) {
  auto shards = fetchShardList(director);
  if (!shards) return shards.error();
  if (shards->entries == 0) return Error("no shards available");
  asio::ssl::context tls = makeClientTlsContext();
  Clock::duration bestTime = kNoBestTime;
  std::string best;
  for (const ShardInfo& shard : shards->candidates) {
    auto start = Clock::now();
    if (!probeShard(tls, shard.ControlAddr)) continue;
    auto elapsed = Clock::now() - start;  // the close included
    if (elapsed < bestTime) {
      bestTime = elapsed;
      best = shard.ControlAddr;
    }
  }
  if (best.empty()) return Error("all relay regions are unreachable");
  return best;
}

}  // namespace cli
