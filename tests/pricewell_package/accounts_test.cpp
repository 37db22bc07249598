#include "corvix/pricewell/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvix/pricewell/domain/exceptions.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::accounts {
namespace {

using corvix::testing::TempDir;
using corvix::testing::write_file;
using domain::PricewellApiError;
using domain::PricewellConfigError;
namespace fs = std::filesystem;

constexpr const char* kSecret = "sk-very-secret-0123456789";

config::PricewellSettings with_file(const fs::path& file) {
  config::PricewellSettings settings;
  settings.accounts_file = file;
  return settings;
}

config::PricewellSettings with_keys(std::string keys) {
  config::PricewellSettings settings;
  settings.api_keys = std::move(keys);
  return settings;
}

void write_private(const fs::path& path, const std::string& content, unsigned mode = 0600) {
  write_file(path, content);
  ::chmod(path.c_str(), mode);
}

std::string config_error_of(const config::PricewellSettings& settings) {
  try {
    load_accounts(settings);
  } catch (const PricewellConfigError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(PricewellAccounts, FileDocumentInOrderWithPublicRecordsWithoutKeys) {
  TempDir dir;
  write_private(dir / "accounts.json", R"({"accounts": [
      {"account_id": 7, "label": "main", "api_key": " key-a "},
      {"account_id": "8", "api_key": "key-b"},
      {"api_key": "key-c"}]})");
  const auto accounts = load_accounts(with_file(dir / "accounts.json"));
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].api_key, "key-a");
  EXPECT_EQ(accounts[0].to_public_dict(), Json::parse(R"({"account_id": 7, "label": "main"})"));
  EXPECT_EQ(accounts[1].to_public_dict(), Json::parse(R"({"account_id": "8", "label": null})"));
  EXPECT_EQ(accounts[2].to_public_dict(), Json::parse(R"({"account_id": null, "label": null})"));
  EXPECT_EQ(account_id_value(accounts[1].account_id), 8);
}

TEST(PricewellAccounts, VariableHoldsBareKeysOrTheDocument) {
  const auto bare = load_accounts(with_keys(" key-a, key-b;key-c\nkey-d "));
  ASSERT_EQ(bare.size(), 4u);
  for (std::size_t i = 0; i < bare.size(); ++i) EXPECT_EQ(bare[i].account_id, Json(i + 1));
  EXPECT_EQ(bare[3].api_key, "key-d");
  const auto document = load_accounts(with_keys(R"([{"account_id": 3, "api_key": "key-x"}])"));
  ASSERT_EQ(document.size(), 1u);
  EXPECT_EQ(document[0].account_id, Json(3));
}

TEST(PricewellAccounts, FileOpenToOthersIsRefused) {
  TempDir dir;
  for (unsigned mode : {0644u, 0640u, 0604u, 0660u}) {
    write_private(dir / "accounts.json", R"([{"api_key": "k"}])", mode);
    EXPECT_NE(config_error_of(with_file(dir / "accounts.json")).find("chmod 600"), std::string::npos) << mode;
  }
  write_private(dir / "accounts.json", R"([{"api_key": "k"}])", 0400);
  EXPECT_EQ(load_accounts(with_file(dir / "accounts.json")).size(), 1u);
}

TEST(PricewellAccounts, FileMustBeARegularFileNotALink) {
  TempDir dir;
  write_private(dir / "real.json", R"([{"api_key": "k"}])");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  EXPECT_NE(config_error_of(with_file(dir / "link.json")).find("符号链接"), std::string::npos);
  EXPECT_NE(config_error_of(with_file(dir / "missing.json")).find("无法读取"), std::string::npos);
  EXPECT_NE(config_error_of(with_file(dir.path())).find("无法读取"), std::string::npos);
}

// The file is refused by its size before it is read: a huge or endless
// file named by mistake costs neither memory nor time.
TEST(PricewellAccounts, AFileLargerThanTheCapIsRefusedUnread) {
  TempDir dir;
  const std::string document = R"([{"api_key": "k"}])";
  write_private(dir / "accounts.json", document + std::string(MAX_ACCOUNTS_FILE_BYTES - document.size(), ' '));
  EXPECT_EQ(load_accounts(with_file(dir / "accounts.json")).size(), 1u);

  write_private(dir / "accounts.json", document + std::string(MAX_ACCOUNTS_FILE_BYTES - document.size() + 1, ' '));
  EXPECT_NE(config_error_of(with_file(dir / "accounts.json")).find("过大"), std::string::npos);
  // Sparse: 64 MiB that take no disk and, unread, no memory.
  write_private(dir / "huge.json", document);
  fs::resize_file(dir / "huge.json", 64u << 20);
  const std::string message = config_error_of(with_file(dir / "huge.json"));
  EXPECT_NE(message.find("过大"), std::string::npos) << message;
  EXPECT_NE(message.find("1 MiB"), std::string::npos) << message;
}

TEST(PricewellAccounts, BadDocumentsAreRefusedWithoutQuotingAnyKey) {
  TempDir dir;
  const std::string secret = kSecret;
  const std::string documents[] = {
      "{\"accounts\": [{\"api_key\": \"" + secret + "\"",  // cut short
      "{\"accounts\": [{\"api_key\": \"" + secret + "\"}, {\"api_key\": \"" + secret + "\"}]}",
      "{\"accounts\": [{\"api_key\": \"" + secret + "\", \"account_id\": -1}]}",
      "{\"accounts\": [{\"api_key\": \"" + secret + "\", \"account_id\": 1}, {\"api_key\": \"x\", \"account_id\": 1}]}",
      "{\"accounts\": [{\"api_key\": \"" + secret + "\", \"account_id\": 1.5}]}",
      "{\"accounts\": [{\"api_key\": \"   \"}]}",
      "{\"accounts\": [\"" + secret + "\"]}",
      "{\"accounts\": []}",
      "{\"keys\": []}",
  };
  for (const auto& document : documents) {
    write_private(dir / "accounts.json", document);
    const std::string message = config_error_of(with_file(dir / "accounts.json"));
    EXPECT_NE(message, "(no error)") << document;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(config_error_of(with_keys(document)).find(secret), std::string::npos);
  }
}

// A key goes into a header line as it is: one with a NUL would be cut
// there, one with CR or LF would end the line. Such a key is refused.
TEST(PricewellAccounts, AKeyWithAControlCharacterIsRefusedNotCut) {
  TempDir dir;
  const std::string secret = kSecret;
  for (const std::string escaped : {"\\u0000tail", "\\r\\nX-Injected: 1", "\\ntail", "\\u0001", "\\u007f"}) {
    const std::string document = "{\"accounts\": [{\"api_key\": \"" + secret + escaped + "\"}]}";
    write_private(dir / "accounts.json", document);
    for (const auto& settings : {with_file(dir / "accounts.json"), with_keys(document)}) {
      const std::string message = config_error_of(settings);
      EXPECT_NE(message.find("api_key 含有控制字符"), std::string::npos) << document << ": " << message;
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
  // A bare key list splits at white space; any other control character is refused.
  EXPECT_NE(config_error_of(with_keys("key-1,key\x01two")).find("第 2 个账号的 api_key 含有控制字符"), std::string::npos);
}

TEST(PricewellAccounts, NothingConfiguredNamesBothVariables) {
  const std::string message = config_error_of(config::PricewellSettings{});
  EXPECT_NE(message.find("CORVIX_PRICEWELL_ACCOUNTS_FILE"), std::string::npos);
  EXPECT_NE(message.find("CORVIX_PRICEWELL_API_KEYS"), std::string::npos);
}

TEST(PricewellAccounts, AccountIdValues) {
  EXPECT_EQ(account_id_value(Json(nullptr)), std::nullopt);
  EXPECT_EQ(account_id_value(Json(7)), 7);
  EXPECT_EQ(account_id_value(Json(" 42 ")), 42);
  EXPECT_EQ(account_id_value(Json("+5")), 5);
  EXPECT_EQ(account_id_value(Json(7.9)), 7);
  for (const Json& bad : {Json("4x"), Json(""), Json("1.5"), Json::array(), Json::object()})
    EXPECT_THROW(account_id_value(bad), std::invalid_argument) << bad.dump();
}

class ProviderTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  PricewellApiKeyProvider provider{with_keys("key-1,key-2,key-3"),
                                   {.cooldown = std::chrono::seconds(60), .clock = [this] { return now; }}};
  PricewellApiError rate_limited{"PRICEWELL_RATE_LIMITED", "slow down"};
};

TEST_F(ProviderTest, ReadsAccountsOnlyWhenFirstAsked) {
  PricewellApiKeyProvider empty(config::PricewellSettings{});
  EXPECT_TRUE(empty.supports_rotation());
  EXPECT_THROW(empty.known_api_keys(), PricewellConfigError);
  EXPECT_EQ(provider.known_api_keys(), (std::vector<std::string>{"key-1", "key-2", "key-3"}));
  EXPECT_THROW(empty.get_default(), PricewellConfigError);
  EXPECT_THROW(empty.account_count(), PricewellConfigError);
  EXPECT_EQ(provider.account_count(), 3u);
}

TEST_F(ProviderTest, ExclusionSkipsAccountsAndRunsOut) {
  std::set<std::int64_t> excluded;
  EXPECT_EQ(provider.get_default(&excluded).api_key, "key-1");
  excluded.insert(1);
  EXPECT_EQ(provider.get_default(&excluded).api_key, "key-2");
  excluded.insert(2);
  excluded.insert(3);
  EXPECT_THROW(provider.get_default(&excluded), PricewellConfigError);
  EXPECT_EQ(provider.get_default().api_key, "key-1");
}

TEST_F(ProviderTest, FailedAccountCoolsDownUntilSuccessOrTime) {
  const PricewellApiKey first = provider.get_default();
  provider.report_failure(first, rate_limited, std::nullopt);
  EXPECT_EQ(provider.get_default().api_key, "key-2");
  now += std::chrono::seconds(61);
  EXPECT_EQ(provider.get_default().api_key, "key-1");

  provider.report_failure(first, rate_limited, std::nullopt);
  provider.report_success(first, Json::object());
  EXPECT_EQ(provider.get_default().api_key, "key-1");
}

TEST_F(ProviderTest, ShortQuotaCoolsDownForItsRefillTime) {
  const PricewellApiKey first = provider.get_default();
  provider.report_failure(first, rate_limited, Json{{"tokensLeft", 0}, {"refillIn", 5000}});
  EXPECT_EQ(provider.get_default().api_key, "key-2");
  now += std::chrono::milliseconds(5000);
  EXPECT_EQ(provider.get_default().api_key, "key-1");
}

TEST_F(ProviderTest, WhenAllCoolDownTheEarliestBackIsHandedOut) {
  for (int i = 0; i < 3; ++i) {
    provider.report_failure(provider.get_default(), rate_limited, std::nullopt);
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(provider.get_default().api_key, "key-1");
}

}  // namespace
}  // namespace corvix::pricewell::accounts
