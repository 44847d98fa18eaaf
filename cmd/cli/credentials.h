// The stored login record and the info and logout commands.
#pragma once

#include <string>

#include "pkg/protocol/error.h"

namespace cli {

struct Credentials {
  std::string Token;
  std::string APIKey;
};

// The credentials file's path; makes sure its folder exists.
std::string getCredentialsPath();
protocol::Result<void> saveCredentials(const std::string& token, const std::string& apiKey);
protocol::Result<Credentials> loadCredentials();
void handleInfoCommand();
void handleLogoutCommand();

}  // namespace cli
