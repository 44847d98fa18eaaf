#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include "cmd/cli/credentials.h"

namespace cli {
namespace {

TEST(Credentials, EncodesCompactlyInFieldOrder) {
  EXPECT_EQ(encodeCredentials({}), R"({"token":"","api_key":""})");
  EXPECT_EQ(encodeCredentials({"t\"1\n", "<k>&"}), R"({"token":"t\"1\n","api_key":"\u003ck\u003e\u0026"})");
}

TEST(Credentials, DecodesTheTwoKeysAndIgnoresTheRest) {
  struct Case {
    std::string text, token, apiKey;
  };
  const Case cases[] = {
      {R"({"token":"t","api_key":"k"})", "t", "k"},
      {"{}", "", ""},
      {"null", "", ""},
      {" \n{\"token\":\"t\"}\n", "t", ""},
      {R"({"token":null,"api_key":"k"})", "", "k"},
      {R"({"extra":[1,{"a":2}],"token":"t","n":3,"api_key":"k"})", "t", "k"},
      {R"({"TOKEN":"t","Api_Key":"k"})", "t", "k"},       // any letter case names the field
      {R"({"token":"a","TOKEN":"b"})", "b", ""},          // a later key for the same field wins
      {R"({"api_key":"k1","api_key":"k2"})", "", "k2"},
      {R"({"apikey":"x","api-key":"y","token ":"z"})", "", ""},  // near misses are other keys
      {R"({"token":"\u00e9\u0000x"})", std::string("\xc3\xa9\0x", 4), ""},
      {R"({"token":"a\ud800b","api_key":"\udc00"})", "a\xef\xbf\xbd" "b", "\xef\xbf\xbd"},  // lone halves: U+FFFD
      // An unknown key may hold a value nested as deep as the object itself allows.
      {"{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"token\":\"t\"}", "t", ""},
  };
  for (const auto& c : cases) {
    auto decoded = decodeCredentials(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().text();
    EXPECT_EQ(decoded->Token, c.token) << c.text;
    EXPECT_EQ(decoded->APIKey, c.apiKey) << c.text;
  }
}

TEST(Credentials, RefusesWhatIsNotARecord) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"token":"t"} x)",
      R"({"token":"t"}{})",
      "[]",
      R"("token")",
      "42",
      "true",
      R"({"token":5})",
      R"({"api_key":true})",
      R"({"token":"t","api_key":{"k":"v"}})",
      R"({"Token":["t"]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(decodeCredentials(text).ok()) << text;
}

// A scratch home directory for the file operations; HOME is restored afterwards.
class CredentialsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old) oldHome_ = old;
    char pattern[] = "/tmp/vandrel-unit-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::optional<std::string> oldHome_;
};

TEST_F(CredentialsFile, SaveThenLoadRoundTripsWithPrivateModes) {
  ::setenv("HOME", (home_ + "/nested/home/").c_str(), 1);  // missing parents, trailing separator
  const std::string path = home_ + "/nested/home/.vandrel/credentials.json";
  EXPECT_EQ(getCredentialsPath(), path);
  ASSERT_TRUE(saveCredentials("tok", "key").ok());
  ASSERT_TRUE(saveCredentials("tok 2", "key 2").ok());
  auto loaded = loadCredentials();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Token, "tok 2");
  EXPECT_EQ(loaded->APIKey, "key 2");

  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, R"({"token":"tok 2","api_key":"key 2"})");
  struct stat st {};
  for (const std::string& folder : {home_ + "/nested", home_ + "/nested/home", home_ + "/nested/home/.vandrel"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left in the folder: the temporary file became it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ + "/nested/home/.vandrel"), {}), 1);
}

TEST_F(CredentialsFile, SaveThatFailsMidWriteKeepsThePreviousFile) {
  ASSERT_TRUE(saveCredentials("old", "old-key").ok());
  // Files may grow to 8 bytes only: the new content is cut short as on a full disk.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = saveCredentials("a-much-longer-token", "a-much-longer-key");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldSignal);

  EXPECT_FALSE(result.ok());
  auto loaded = loadCredentials();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Token, "old");
  EXPECT_EQ(loaded->APIKey, "old-key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ + "/.vandrel"), {}), 1);  // no temporary left
}

TEST_F(CredentialsFile, SaveThatCannotRenameLeavesNoTemporaryFile) {
  const std::string folder = home_ + "/.vandrel";
  std::filesystem::create_directories(folder + "/credentials.json");
  std::ofstream(folder + "/credentials.json/inside") << "x";
  EXPECT_FALSE(saveCredentials("new", "new-key").ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_TRUE(std::filesystem::exists(folder + "/credentials.json/inside"));
}

TEST_F(CredentialsFile, NoHomeUsesTheWorkingDirectory) {
  ::unsetenv("HOME");
  EXPECT_EQ(getCredentialsPath(), "credentials.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(getCredentialsPath(), "credentials.json");
}

}  // namespace
}  // namespace cli
