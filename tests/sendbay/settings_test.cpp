// Client settings, the endpoint's resolution and the number of attempts.
#include <gtest/gtest.h>

#include "corvix/shared/sendbay/internal.h"
#include "sendbay/sendbay_fixture.h"

namespace corvix::shared::sendbay {
namespace {

using corvix::testing::ScopedEnv;
using testing::CleanUploadEnvironment;
using testing::FakeAuthClient;

TEST(ClientSettings, KeywordThenVariableThenDefaultWithEmptyMeaningUnset) {
  CleanUploadEnvironment clean;
  const FileUploadClient defaults({.auth_client = std::make_shared<FakeAuthClient>()});
  EXPECT_EQ(defaults.endpoint(), "/v1/file/upload");
  EXPECT_EQ(defaults.file_field(), "file");
  EXPECT_EQ(defaults.folder(), "uploads");
  EXPECT_EQ(defaults.public_flag(), "0");
  EXPECT_TRUE(defaults.enabled());

  ScopedEnv endpoint(std::string(ENV_FILE_UPLOAD_ENDPOINT), "https://files.example.com/up");
  ScopedEnv field(std::string(ENV_FILE_UPLOAD_FIELD), "");
  ScopedEnv folder(std::string(ENV_FILE_UPLOAD_FOLDER), " ");
  ScopedEnv is_public(std::string(ENV_FILE_UPLOAD_PUBLIC), "true");
  const FileUploadClient from_env({.endpoint = "", .file_field = "", .auth_client = std::make_shared<FakeAuthClient>()});
  EXPECT_EQ(from_env.endpoint(), "https://files.example.com/up");
  EXPECT_EQ(from_env.file_field(), "file");
  EXPECT_EQ(from_env.folder(), " ");
  EXPECT_EQ(from_env.public_flag(), "true");

  const FileUploadClient keywords({.endpoint = "/x",
                                   .file_field = "upload",
                                   .folder = "reports",
                                   .public_flag = "1",
                                   .auth_client = std::make_shared<FakeAuthClient>(),
                                   .jwt = "",
                                   .session_id = "s"});
  EXPECT_EQ(keywords.endpoint(), "/x");
  EXPECT_EQ(keywords.file_field(), "upload");
  EXPECT_EQ(keywords.folder(), "reports");
  EXPECT_EQ(keywords.public_flag(), "1");
  EXPECT_EQ(keywords.jwt(), "");
  EXPECT_EQ(keywords.session_id(), "s");
}

TEST(ClientSettings, ABuiltClientKeepsItsSettingsWhenTheEnvironmentChanges) {
  CleanUploadEnvironment clean;
  const FileUploadClient client({.auth_client = std::make_shared<FakeAuthClient>()});
  ScopedEnv endpoint(std::string(ENV_FILE_UPLOAD_ENDPOINT), "/later");
  EXPECT_EQ(client.endpoint(), "/v1/file/upload");
}

TEST(ResolveEndpoint, PathsGoToTheBackEndAndAddressesAreKept) {
  CleanUploadEnvironment clean;
  ScopedEnv marlo(std::string(auth::ENV_MARLO_URL), "https://marlo.example.com//");
  const std::pair<const char*, const char*> cases[] = {
      {" /v1/file/upload ", "https://marlo.example.com/v1/file/upload"},
      {"v1/file/upload", "https://marlo.example.com/v1/file/upload"},
      {"\u3000https://files.example.com/up\n", "https://files.example.com/up"},
      {"http://files.example.com/up", "http://files.example.com/up"},
      {"HTTPS://files.example.com/up", "https://marlo.example.com/HTTPS://files.example.com/up"},
  };
  for (const auto& [endpoint, resolved] : cases) EXPECT_EQ(resolve_endpoint(endpoint), resolved) << endpoint;
}

TEST(UploadAttemptCount, ReadsTheRetriesAtEveryCall) {
  CleanUploadEnvironment clean;
  EXPECT_EQ(upload_attempt_count(), 3);
  const std::pair<const char*, int> cases[] = {
      {"", 3},   {"0", 1},      {"-1", 1},   {" 3 ", 4},  {"+2", 3},  {"1_0", 11},
      {"ab", 3}, {"2.5", 3},    {"   ", 3},  {"100", 101}, {"101", 101}, {"99999999999999999999", 101},
  };
  for (const auto& [value, attempts] : cases) {
    ScopedEnv retries(std::string(ENV_FILE_UPLOAD_RETRIES), value);
    EXPECT_EQ(upload_attempt_count(), attempts) << "\"" << value << "\"";
  }
}

}  // namespace
}  // namespace corvix::shared::sendbay
