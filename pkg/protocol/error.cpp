#include "pkg/protocol/error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace protocol {

bool isEndOfStream(const ErrorCode& ec) {
  // A peer that closes TCP without a TLS close_notify at a record boundary still ended the stream.
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

std::string ioErrorText(const ErrorCode& ec) {
  if (isEndOfStream(ec)) return "EOF";
  if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
    return "use of closed network connection";
  std::string text = ec.message();
  // System texts start with a capital ("Connection refused"); our error texts are lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace protocol
