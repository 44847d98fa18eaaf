// TLS client set-up shared by the relay connection and the discovery probes.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "pkg/protocol/error.h"

namespace cli {

namespace asio = boost::asio;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

// A client context that verifies peers against the system's trusted roots (useSystemTrust).
// TLS 1.2 and 1.3 are offered.
asio::ssl::context makeClientTlsContext();

// Makes the context verify peers as the system does. On POSIX that is OpenSSL's default store
// (which SSL_CERT_FILE and SSL_CERT_DIR select). On Windows it is the system's chain engine, and
// a chain that OpenSSL verifies from SSL_CERT_FILE or SSL_CERT_DIR passes too: those add trust,
// they never take the system's away. A certificate the system distrusts always fails, and the
// host is always matched by our own rules (prepareTlsClient), not the system's.
void useSystemTrust(SSL_CTX* context);

// Sets up stream to verify the peer's certificate for host: a name is also sent as SNI, an IP
// literal is matched against the certificate's IP addresses. An empty host cannot be verified.
protocol::Result<void> prepareTlsClient(SSL* ssl, const std::string& host);
// The same for an Asio TLS stream.
inline protocol::Result<void> prepareTlsClient(TlsStream& stream, const std::string& host) {
  return prepareTlsClient(stream.native_handle(), host);
}

// For TLS clients that match the host themselves (libcurl): a server certificate without a DNS
// name or IP address in its subjectAltName fails verification, so the subject's CN is never
// taken as the host's name.
void requireSubjectAltName(SSL_CTX* context);

}  // namespace cli
