#include "corvix/support/secret_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

SecretMask mask_of(std::initializer_list<const char*> secrets) {
  SecretMask mask;
  for (const char* secret : secrets) mask.add(secret);
  return mask;
}

constexpr const char* kKey = "key-a-0123456789";  // 16 bytes: the shortest secret
constexpr const char* kOther = "0123456789abcdefghij";

std::string with_key(std::string_view before, std::string_view after) {
  return std::string(before) + kKey + std::string(after);
}

TEST(SecretMask, MasksASecretWhereverItsBytesStand) {
  const SecretMask mask = mask_of({kKey});
  const struct {
    std::string text;
    std::string masked;
  } cases[] = {
      {kKey, "***"},
      {with_key("key ", "."), "key ***."},
      {with_key("x", "y"), "x***y"},  // inside a longer word
      {with_key("id_", "_2"), "id_***_2"},
      {with_key("q=a%20", "&b=1"), "q=a%20***&b=1"},  // after an escape of a URL
      {with_key("line\\n", ""), "line\\n***"},          // after an escape of JSON text
      {with_key("", "") + kKey, "******"},                // touching: each is masked
      {with_key("密钥", "，"), "密钥***，"},
      {std::string(kKey).substr(1), std::string(kKey).substr(1)},  // a part is no secret
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(mask.mask(text), c.text != c.masked) << c.text;
    EXPECT_EQ(text, c.masked) << c.text;
    EXPECT_EQ(mask.found_in(c.text), c.text != c.masked) << c.text;
  }
}

TEST(SecretMask, OverlappingAndNestedSecretsAreMaskedAsTheirUnion) {
  // "0123456789abcdefghij" and "ghij-tail-0123456" share "ghij"; the key
  // "key-a-0123456789" ends where the other begins, and a long secret holds a
  // shorter one.
  const SecretMask mask = mask_of({kKey, kOther, "ghij-tail-0123456", "xx-0123456789abcdefghij-yy"});
  const std::pair<std::string, std::string> cases[] = {
      {"<0123456789abcdefghij-tail-0123456>", "<***>"},
      {"<key-a-0123456789abcdefghij>", "<***>"},  // "0123456789" is both keys'
      {"<xx-0123456789abcdefghij-yy>", "<***>"},
      {"<xx-0123456789abcdefghij-y>", "<xx-***-y>"},
      {"<key-a-0123456789 0123456789abcdefghij>", "<*** ***>"},
  };
  for (const auto& [text, masked] : cases) {
    std::string out = text;
    mask.mask(out);
    EXPECT_EQ(out, masked) << text;
  }
}

TEST(SecretMask, ValuesShorterThanSixteenBytesAreNeverMasked) {
  SecretMask mask;
  for (const char* value : {"", "abc", "test", "key-good", "sess-0123456789"}) mask.add(value);
  EXPECT_TRUE(mask.empty());
  std::string text = "test-seller: a test run of key-good, sess-0123456789";
  EXPECT_FALSE(mask.mask(text));
  EXPECT_EQ(text, "test-seller: a test run of key-good, sess-0123456789");

  // An Authorization value gives itself and its credential.
  mask.add_authorization("Bearer tok-0123456789abcdef");
  mask.add_authorization("Basic c2hvcnQ=");  // 14 bytes, and its credential fewer
  text = "sent Bearer tok-0123456789abcdef; echoed tok-0123456789abcdef; Basic c2hvcnQ=";
  mask.mask(text);
  EXPECT_EQ(text, "sent ***; echoed ***; Basic c2hvcnQ=");
}

TEST(SecretMask, MaskedTextStaysValidUtf8) {
  // A secret whose bytes start or end inside a character of the text: the
  // whole character goes with it.
  SecretMask mask;
  mask.add("\x86key-a-0123456789");  // the last byte of 密 (E5 AF 86), then a key
  mask.add("key-b-0123456789\xe9");  // a key, then the first byte of 驗 (E9 A9 97)
  std::string text = "密key-a-0123456789 key-b-0123456789驗!";
  mask.mask(text);
  EXPECT_EQ(text, "*** ***!");
  EXPECT_TRUE(is_valid_utf8(text));
}

TEST(SecretMask, MasksEveryTextOfAJsonValueInPlaceMemberNamesIncluded) {
  const SecretMask mask = mask_of({kKey, kOther});
  Json value = Json::parse(with_key(R"({"a": [")", R"(", 7, {")") + with_key("", R"(": "x)") +
                           with_key("", R"(y"}], "b": true, ")") + with_key("", R"(x": null, "test": "a test run"})"));
  mask.mask(value);
  EXPECT_EQ(value, Json::parse(R"({"a": ["***", 7, {"***": "x***y"}], "b": true, "***x": null,
                                   "test": "a test run"})"));
  // Member order is kept when a name changes; names that mask alike stay
  // apart, each with its value, and a name already in the object keeps it.
  Json object = Json::parse(std::string(R"({"first": 1, ")") + kKey + R"(": 2, "***": 3, ")" + kOther +
                            R"(": 4, "last": 5})");
  mask.mask(object);
  EXPECT_EQ(object.dump(), R"({"first":1,"***#2":2,"***":3,"***#3":4,"last":5})");
}

// Masking a reply that echoes keys all through takes about as long as
// reading one of the same size that holds none: one pass to search and one to
// mask in place, whatever the number of secrets and of hits.
TEST(SecretMask, MaskingTakesLinearTimeWhateverTheSecretsAndHits) {
#ifdef __SANITIZE_ADDRESS__
  // The unoptimised sanitized build checks the same path on less text: an
  // 8 MB reply there costs seconds of the sanitizers' own work.
  constexpr std::size_t kBytes = 1u << 20;
#else
  constexpr std::size_t kBytes = 8u << 20;
#endif
  SecretMask mask;
  std::vector<std::string> keys;
  for (int i = 0; i < 32; ++i) keys.push_back("key-" + std::to_string(100 + i) + "-0123456789abcdef");
  for (const std::string& key : keys) mask.add(key);
  // Near misses everywhere (a key but its last byte), a whole key every KiB
  // or so, each key in turn: a block of them, repeated.
  auto unit = [&](std::size_t i, bool hit, bool masked) {
    const std::string& key = keys[i % keys.size()];
    const std::string middle = hit ? (masked ? std::string("***") : key) + " " : key.substr(0, key.size() - 1) + "  ";
    return "seller " + middle + "ships 3 items; ";
  };
  std::string clean_block;
  std::string echoing_block;
  std::string expected_block;
  std::size_t block_hits = 0;
  for (std::size_t i = 0; i < 23 * keys.size(); ++i) {
    const bool hit = i % 23 == 0;
    block_hits += hit;
    clean_block += unit(i, false, false);
    echoing_block += unit(i, hit, false);
    expected_block += unit(i, hit, true);
  }
  const std::size_t blocks = (kBytes + clean_block.size() - 1) / clean_block.size();
  const std::size_t hits = blocks * block_hits;
  auto repeated = [&](const std::string& block) {
    std::string text;
    text.reserve(blocks * block.size());
    for (std::size_t i = 0; i < blocks; ++i) text += block;
    return text;
  };
  const std::string clean = repeated(clean_block);
  const std::string echoing = repeated(echoing_block);
  const std::string expected = repeated(expected_block);

  // The thread's CPU time, which other processes on a busy machine do not
  // stretch as they stretch the wall clock.
  auto cpu_now = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  using Duration = std::chrono::nanoseconds;
  // The reply's text is refilled, not made anew, for each run: its memory is
  // the same one every time.
  Json reply = Json::object();
  reply["echo"] = std::string();
  std::string& echo = reply["echo"].get_ref<std::string&>();
  echo.reserve(clean.size());
  auto time_mask = [&](const std::string& text) {
    echo.assign(text);
    const auto start = cpu_now();
    mask.mask(reply);
    return Duration(cpu_now() - start);
  };
  Duration clean_best = Duration::max();
  Duration echoing_best = Duration::max();
  for (int round = 0; round < 2; ++round) {
    const Duration clean_took = time_mask(clean);
    EXPECT_TRUE(echo == clean);
    const Duration echoing_took = time_mask(echoing);
    EXPECT_TRUE(echo == expected);
    clean_best = std::min(clean_best, clean_took);
    echoing_best = std::min(echoing_best, echoing_took);
  }
  // Each hit used to move the rest of the text: seconds, growing with the
  // square of the size.
  EXPECT_LT(echoing_best, 3 * clean_best + std::chrono::milliseconds(20))
      << hits << " hits: " << std::chrono::duration<double>(echoing_best).count() << " s against "
      << std::chrono::duration<double>(clean_best).count() << " s";
}

}  // namespace
}  // namespace corvix::support
