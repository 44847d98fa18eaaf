#include "cmd/cli/credentials.h"

#include <array>

#include <boost/json/parse.hpp>

#include "cmd/cli/platform.h"
#include "pkg/protocol/json_fields.h"
#include "pkg/protocol/json_surrogates.h"
#include "pkg/protocol/json_writer.h"
#include "pkg/protocol/output.h"

namespace cli {
namespace json = boost::json;
namespace {

constexpr std::string_view kFolderName = ".vandrel";
constexpr std::string_view kFileName = "credentials.json";
// A real record is well under a kilobyte; anything this large is not one.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

// Joins a folder and a name with the platform's separator, without doubling a trailing one.
std::string joinPath(std::string folder, std::string_view name) {
  const char sep = platform::pathSeparator();
  while (folder.size() > 1 && folder.back() == sep) folder.pop_back();
  // A root such as "/" keeps its separator through the loop above and must not get a second one:
  // "/" gives "/.vandrel", and "/home/u//" gives "/home/u/.vandrel".
  if (folder.empty() || folder.back() != sep) folder.push_back(sep);
  folder.append(name);
  return folder;
}

}  // namespace

std::string getCredentialsPath() {
  auto home = platform::homeDirectory();
  if (!home) return std::string(kFileName);
  std::string folder = joinPath(*home, kFolderName);
  (void)platform::makePrivateFolders(folder);  // a failure surfaces in the file operation
  return joinPath(folder, kFileName);
}

namespace {

// The credentials path, or an error when its folder belongs to another user: a key planted
// there would be sent to the relay, and a saved one could be read. The refusal is also told on
// standard error, since info and the tunnel show no cause of their own.
protocol::Result<std::string> trustedCredentialsPath() {
  std::string path = getCredentialsPath();
  if (path == kFileName) return path;
  auto own = platform::checkOwnFolder(path.substr(0, path.size() - kFileName.size() - 1));
  if (own) return path;
  std::string text = "credentials not used: " + own.error().text();
  protocol::writeStderr(text + "\n");
  return protocol::Error(text);
}

}  // namespace

std::string encodeCredentials(const Credentials& c, bool forTerminal) {
  protocol::JsonObjectWriter writer(forTerminal);
  writer.string("token", c.Token).string("api_key", c.APIKey);
  return std::move(writer).finish();
}

protocol::Result<Credentials> decodeCredentials(std::string_view text) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // stored bytes come back as they were; the writer escapes them
  options.max_depth = protocol::kJsonMaxDepth;
  json::error_code ec;
  std::string filtered = protocol::replaceLoneSurrogates(text);  // a lone "\ud800" reads as U+FFFD
  json::value value = json::parse(json::string_view(filtered.data(), filtered.size()), ec, {}, options);
  if (ec) return protocol::Error("invalid credentials file: " + ec.message());

  Credentials c;
  if (value.is_null()) return c;
  if (!value.is_object())
    return protocol::Error("json: cannot unmarshal " + std::string(protocol::jsonKindName(value)) + " into credentials");
  static constexpr std::array<std::string_view, 2> fields{"token", "api_key"};
  for (const auto& member : value.as_object()) {
    int field = protocol::matchField(member.key(), fields);
    if (field < 0 || member.value().is_null()) continue;
    if (!member.value().is_string())
      return protocol::Error("json: cannot unmarshal " + std::string(protocol::jsonKindName(member.value())) +
                             " into credentials field " + std::string(fields[field]) + " of type string");
    std::string& target = field == 0 ? c.Token : c.APIKey;
    target = std::string(member.value().as_string());
  }
  return c;
}

protocol::Result<void> saveCredentials(const std::string& token, const std::string& apiKey) {
  std::string content = encodeCredentials({token, apiKey});
  // A record that could not be read back would log the user in and out at once.
  if (content.size() > kMaxFileBytes)
    return protocol::Error("credentials of " + std::to_string(content.size()) + " bytes exceed the limit of " +
                           std::to_string(kMaxFileBytes));
  auto path = trustedCredentialsPath();
  if (!path) return path.error();
  return platform::replaceFilePrivately(*path, content);
}

protocol::Result<Credentials> loadCredentials() {
  auto path = trustedCredentialsPath();
  if (!path) return path.error();
  auto content = platform::readWholeFile(*path, kMaxFileBytes);
  if (!content) return content.error();
  return decodeCredentials(*content);
}

void handleInfoCommand() {
  auto stored = loadCredentials();
  if (!stored) {
    protocol::writeStdout("{\"error\": \"not logged in\"}\n");
    return;
  }
  protocol::writeStdout(encodeCredentials(*stored, true) + "\n");
}

void handleLogoutCommand() {
  auto path = trustedCredentialsPath();
  auto removed = path ? platform::removeFile(*path) : protocol::Result<bool>(path.error());
  if (removed) {
    protocol::writeStdout("{\"success\": true}\n");
    return;
  }
  std::string line = "{\"error\": ";
  protocol::appendJsonString(line, removed.error().text(), true);
  line += "}\n";
  protocol::writeStdout(line);
}

}  // namespace cli
