#include "cmd/cli/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cmd/cli/hostport.h"
#include "cmd/cli/platform.h"

namespace cli {

asio::ssl::context makeClientTlsContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  useSystemTrust(context.native_handle());
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

protocol::Result<void> prepareTlsClient(SSL* ssl, const std::string& host) {
  if (host.empty()) return protocol::Error("no server name to verify");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return protocol::Error("invalid IP address " + host);
    return {};
  }
  // Names come from subjectAltName only, never from the subject's CN, as browsers and Go do.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return protocol::Error("invalid server name " + host);
  return {};
}

namespace {

// True when the certificate lists a DNS name or an IP address in its subjectAltName.
bool hasNameOrAddress(X509* certificate) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// True when the server certificate is valid for the host (or IP address) that the handshake was
// set up to verify, by the same rules OpenSSL applies: subjectAltName only. A client that
// matches the host itself (libcurl) set none; then the certificate must at least name a host.
bool matchesVerifiedHost(X509_STORE_CTX* store, X509* leaf) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0))
    return X509_check_host(leaf, host, 0, X509_VERIFY_PARAM_get_hostflags(param), nullptr) == 1;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    bool match = X509_check_ip_asc(leaf, ip, 0) == 1;
    OPENSSL_free(ip);
    return match;
  }
  return hasNameOrAddress(leaf);
}

// True when the system distrusts a certificate of the chain.
bool chainDistrusted(STACK_OF(X509)* chain) {
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    if (platform::systemDistrusts(sk_X509_value(chain, i))) return true;
  return false;
}

// Verifies the peer's chain: OpenSSL's own verification (the roots of loadOpenSslRoots) or, when
// that fails, the system's, with the host matched by our rules. A certificate the system
// distrusts fails either way. OpenSSL's error is kept for a chain neither accepts.
int verifyPeerChain(X509_STORE_CTX* store, void*) {
  if (X509_verify_cert(store) == 1) {
    if (!chainDistrusted(X509_STORE_CTX_get0_chain(store))) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf || !platform::systemTrustsChain(leaf, X509_STORE_CTX_get0_untrusted(store))) return 0;
  if (!matchesVerifiedHost(store, leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Fails the verification of a server certificate that names no host in its subjectAltName.
int rejectSubjectOnly(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  if (hasNameOrAddress(X509_STORE_CTX_get_current_cert(store))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

void useSystemTrust(SSL_CTX* context) {
  platform::loadOpenSslRoots(context);
  SSL_CTX_set_cert_verify_callback(context, verifyPeerChain, nullptr);
}

void requireSubjectAltName(SSL_CTX* context) {
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), rejectSubjectOnly);
}

}  // namespace cli
