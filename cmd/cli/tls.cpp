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

// Fails the verification of a server certificate that names no host in its subjectAltName.
int rejectSubjectOnly(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  if (hasNameOrAddress(X509_STORE_CTX_get_current_cert(store))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

void requireSubjectAltName(SSL_CTX* context) {
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), rejectSubjectOnly);
}

}  // namespace cli
