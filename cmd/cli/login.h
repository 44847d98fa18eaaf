// The browser login: print the login address, open it, and wait for the loopback callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cli {

// Runs the login; returns on success, ends the process with status 1 on failure.
void handleLoginCommand(const std::string& director);

// How the callback server reads a request target (exposed for the fuzz target): its decoded
// path and raw query, then the first decoded value of a query parameter.
std::optional<std::pair<std::string, std::string_view>> splitTarget(std::string_view target);
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

}  // namespace cli
