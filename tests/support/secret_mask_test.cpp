#include "corvix/support/secret_mask.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

SecretMask mask_of(std::initializer_list<const char*> secrets) {
  SecretMask mask;
  for (const char* secret : secrets) mask.add(secret);
  return mask;
}

TEST(SecretMask, MasksASecretWhereItStandsWhole) {
  const SecretMask mask = mask_of({"abc1", "-dash-", "key-a", "key-a-long", "key"});
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {"abc1", "***"},
      {"key abc1.", "key ***."},
      {"abc12 xabc1 abc1_", "abc12 xabc1 abc1_"},  // run together with a word character
      {"(abc1)abc1", "(***)***"},
      {"x-dash-y", "x***y"},  // no word character at its ends: found anywhere
      {"key-a-long", "***"},  // the longer secret first, whole
      {"key-a key-a-long key-a-longer", "*** *** ***-longer"},  // "-" joins no word
      {"密钥abc1，", "密钥***，"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(mask.mask(text), c.text != c.masked) << c.text;
    EXPECT_EQ(text, c.masked) << c.text;
    EXPECT_EQ(mask.found_in(c.text), c.text != c.masked) << c.text;
  }
}

TEST(SecretMask, ShortValuesAreNoSecretsAndAnAuthorizationGivesItsCredential) {
  SecretMask mask;
  mask.add("");
  mask.add("abc");
  EXPECT_TRUE(mask.empty());
  mask.add_authorization("Bearer tok-0123");
  std::string text = "sent Bearer tok-0123; echoed tok-0123";
  mask.mask(text);
  EXPECT_EQ(text, "sent ***; echoed ***");
}

TEST(SecretMask, MasksEveryTextOfAJsonValueInPlaceMemberNamesIncluded) {
  const SecretMask mask = mask_of({"key-0123"});
  Json value = Json::parse(R"({"a": ["key-0123", 7, {"key-0123": "x key-0123"}], "b": true, "key-0123x": null})");
  mask.mask(value);
  EXPECT_EQ(value, Json::parse(R"({"a": ["***", 7, {"***": "x ***"}], "b": true, "key-0123x": null})"));
  // Member order is kept when a name changes.
  Json object = Json::parse(R"({"first": 1, "key-0123": 2, "last": 3})");
  mask.mask(object);
  EXPECT_EQ(object.dump(), R"({"first":1,"***":2,"last":3})");
}

}  // namespace
}  // namespace corvix::support
