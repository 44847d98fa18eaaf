#include "cmd/cli/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cmd/cli/hostport.h"
#include "cmd/cli/platform.h"

namespace cli {

asio::ssl::context makeClientTlsContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  platform::loadTrustedRoots(context.native_handle());  // no roots: every handshake fails verification
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

protocol::Result<void> prepareTlsClient(TlsStream& stream, const std::string& host) {
  if (host.empty()) return protocol::Error("no server name to verify");
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return protocol::Error("invalid IP address " + host);
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return protocol::Error("invalid server name " + host);
  return {};
}

}  // namespace cli
