// What differs between operating systems, kept behind one small interface.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace cli::platform {

// The user's home directory (HOME on POSIX, the profile folder on Windows), if there is one.
std::optional<std::string> homeDirectory();
// The path separator of the platform.
char pathSeparator();
// Asks the desktop to open url in the default browser; does not wait for the browser.
void openBrowser(const std::string& url);
// Raises the soft open-file limit to the hard limit, so many streams are not capped at 1024.
void raiseOpenFileLimit();

// Keeps a UDP socket's receives from failing on reports about earlier sends (unreachable
// port, reset), so one refused datagram never ends a reply pump.
void ignoreUdpResets(boost::asio::ip::udp::socket& socket);

}  // namespace cli::platform
