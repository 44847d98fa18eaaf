// The browser login: print the login address, open it, and wait for the loopback callback.
#pragma once

#include <string>

namespace cli {

// Runs the login; returns on success, ends the process with status 1 on failure.
void handleLoginCommand(const std::string& director);

}  // namespace cli
