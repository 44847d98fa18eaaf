// The stored login record and the info and logout commands.
#pragma once

#include <string>
#include <string_view>

#include "pkg/protocol/error.h"

namespace cli {

struct Credentials {
  std::string Token;
  std::string APIKey;
};

// The credentials file's path: ".vandrel/credentials.json" under the home directory, or
// "credentials.json" in the working directory when there is no home. Makes sure the folder
// exists; a failure to create it shows up in the file operation that follows.
std::string getCredentialsPath();
// Stores the record. The previous file stays intact when the save fails.
protocol::Result<void> saveCredentials(const std::string& token, const std::string& apiKey);
// Reads the stored record.
protocol::Result<Credentials> loadCredentials();
// The info command: prints the stored record, or the not-logged-in line, as one JSON line.
void handleInfoCommand();
// The logout command: removes the file and prints the outcome as one JSON line.
void handleLogoutCommand();

// The compact JSON of a record: {"token":…,"api_key":…}, without a line break. forTerminal
// escapes DEL and the C1 controls too, for a line that is shown rather than stored.
std::string encodeCredentials(const Credentials& credentials, bool forTerminal = false);
// Decodes a file's content: an object (or null) whose "token" and "api_key" are strings or null;
// other keys are ignored.
protocol::Result<Credentials> decodeCredentials(std::string_view text);

}  // namespace cli
