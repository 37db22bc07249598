#include "corvix/pricewell/config.h"

#include <gtest/gtest.h>

#include "corvix/pricewell/domain/exceptions.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::config {
namespace {

using corvix::testing::ScopedEnv;
using domain::PricewellConfigError;

// Every variable the settings read, unset unless a test sets it.
struct CleanEnv {
  ScopedEnv output{std::string(OUTPUT_DIR_ENV), std::nullopt};
  ScopedEnv reserve{std::string(RESERVE_TOKENS_ENV), std::nullopt};
  ScopedEnv base{std::string(BASE_URL_ENV), std::nullopt};
  ScopedEnv file{std::string(ACCOUNTS_FILE_ENV), std::nullopt};
  ScopedEnv keys{std::string(API_KEYS_ENV), std::nullopt};
  ScopedEnv wait{std::string(MAX_REFILL_WAIT_ENV), std::nullopt};
  ScopedEnv reply{std::string(MAX_REPLY_BYTES_ENV), std::nullopt};
  ScopedEnv home{"HOME", "/home/pricewell-user"};
};

TEST(PricewellSettings, DefaultsWithoutVariables) {
  CleanEnv env;
  const PricewellSettings settings = load_settings();
  EXPECT_EQ(settings.output_dir, "/home/pricewell-user/.corvix/pricewell/jobs");
  EXPECT_EQ(settings.reserve_tokens, 0);
  EXPECT_EQ(settings.base_url, "https://api.pricewell.com");
  EXPECT_FALSE(settings.accounts_file);
  EXPECT_FALSE(settings.api_keys);
  EXPECT_EQ(settings.max_refill_wait_seconds, 900.0);
  EXPECT_EQ(settings.max_reply_bytes, 512u * 1024 * 1024);
}

TEST(PricewellSettings, VariablesWinAndBlankOnesCountAsUnset) {
  CleanEnv env;
  ScopedEnv output(std::string(OUTPUT_DIR_ENV), "~/jobs");
  ScopedEnv reserve(std::string(RESERVE_TOKENS_ENV), " 25 ");
  ScopedEnv base(std::string(BASE_URL_ENV), "http://127.0.0.1:8080/v1/");
  ScopedEnv file(std::string(ACCOUNTS_FILE_ENV), "~/pricewell.json");
  ScopedEnv keys(std::string(API_KEYS_ENV), "   ");
  const PricewellSettings settings = load_settings();
  EXPECT_EQ(settings.output_dir, "/home/pricewell-user/jobs");
  EXPECT_EQ(settings.reserve_tokens, 25);
  EXPECT_EQ(settings.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(settings.accounts_file, std::filesystem::path("/home/pricewell-user/pricewell.json"));
  EXPECT_FALSE(settings.api_keys);
}

TEST(PricewellSettings, BadReserveIsRefusedNamingTheVariable) {
  for (const char* text : {"-1", "1.5", "ten", "99999999999999999999"}) {
    CleanEnv env;
    ScopedEnv reserve(std::string(RESERVE_TOKENS_ENV), text);
    try {
      load_settings();
      ADD_FAILURE() << text;
    } catch (const PricewellConfigError& e) {
      EXPECT_NE(e.message().find("CORVIX_PRICEWELL_RESERVE_TOKENS"), std::string::npos) << e.message();
    }
  }
}

TEST(PricewellSettings, RefillWaitLimit) {
  struct Case {
    const char* text;
    std::optional<double> seconds;  // nullopt: refused
  };
  const Case cases[] = {{"60", 60.0}, {" 2.5 ", 2.5}, {"0", 0.0}, {"1e3", 1000.0},
                        {"-1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt}, {"soon", std::nullopt}};
  for (const auto& c : cases) {
    CleanEnv env;
    ScopedEnv wait(std::string(MAX_REFILL_WAIT_ENV), c.text);
    if (c.seconds) {
      EXPECT_EQ(load_settings().max_refill_wait_seconds, *c.seconds) << c.text;
      continue;
    }
    try {
      load_settings();
      ADD_FAILURE() << c.text;
    } catch (const PricewellConfigError& e) {
      EXPECT_NE(e.message().find("CORVIX_PRICEWELL_MAX_REFILL_WAIT_SECONDS"), std::string::npos) << e.message();
    }
  }
}

TEST(PricewellSettings, BaseUrlRules) {
  struct Case {
    const char* url;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {" https://api.example.com/v2// ", "https://api.example.com/v2"},
      {"HTTPS://api.example.com:8443", "HTTPS://api.example.com:8443"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      // The key would cross the network in the clear.
      {"http://api.example.com", nullptr},
      {"http://127.evil.example", nullptr},
      {"https://user:secret@api.example.com", nullptr},
      {"https://api.example.com/?key=1", nullptr},
      {"https://api.example.com/#x", nullptr},
      {"ftp://api.example.com", nullptr},
      {"api.example.com", nullptr},
      {"https://", nullptr},
      {"https://api.example.com:99999", nullptr},
      {"https://api.example.com/a b", nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(checked_base_url(c.url), c.expected) << c.url;
    } else {
      EXPECT_THROW(checked_base_url(c.url), PricewellConfigError) << c.url;
    }
  }
}

TEST(PricewellSettings, ARefusedBaseUrlIsShownWithoutItsCredentials) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://apikey:SECRET@api.example.com", "https://api.example.com"},
      {"https://api.example.com/v1?api_key=SECRET#SECRET", "https://api.example.com/v1"},
      {"http://SECRET@api.example.com/?k=SECRET", "http://api.example.com/"},
      // Without "//" no authority is recognised; the user part still goes.
      {"apikey:SECRET@api.example.com", "api.example.com"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    ScopedEnv base(std::string(BASE_URL_ENV), c.url);
    try {
      load_settings();
      ADD_FAILURE() << c.url;
    } catch (const PricewellConfigError& e) {
      EXPECT_EQ(e.message().find("SECRET"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().substr(e.message().rfind("：") + std::string("：").size()), c.shown) << e.message();
      EXPECT_EQ(e.to_dict().dump().find("SECRET"), std::string::npos);
    }
  }
}

TEST(PricewellSettings, ReplyLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;  // nullopt: refused
  };
  const Case cases[] = {{"1048576", 1048576u}, {" 1 ", 1u}, {"0", std::nullopt}, {"-5", std::nullopt},
                        {"1e9", std::nullopt}, {"lots", std::nullopt}};
  for (const auto& c : cases) {
    CleanEnv env;
    ScopedEnv reply(std::string(MAX_REPLY_BYTES_ENV), c.text);
    if (c.bytes) {
      EXPECT_EQ(load_settings().max_reply_bytes, *c.bytes) << c.text;
      continue;
    }
    try {
      load_settings();
      ADD_FAILURE() << c.text;
    } catch (const PricewellConfigError& e) {
      EXPECT_NE(e.message().find("CORVIX_PRICEWELL_MAX_REPLY_BYTES"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace corvix::pricewell::config
