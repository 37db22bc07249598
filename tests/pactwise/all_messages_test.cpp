// Whole documents that together produce every message of the validator,
// each with its exact list of entries, in order.
#include <gtest/gtest.h>

#include "corvix/support/json_reader.h"
#include "pactwise_testing.h"
#include "testing/fixtures.h"

namespace corvix::pactwise_testing {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(AllMessages, EachFixtureDocumentYieldsItsExactList) {
  const Json cases = support::read_json_file(std::string(PACTWISE_FIXTURES) + "/all_messages.json");
  ASSERT_EQ(cases.size(), 6u);
  std::size_t total = 0;
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    corvix::testing::TempDir tmp;
    if (c.contains("files"))
      for (const auto& [path, content] : c["files"].items()) {
        const std::string text = content.get<std::string>();
        corvix::testing::write_file(tmp / path, text.rfind("hex:", 0) == 0 ? from_hex(text.substr(4)) : text);
      }
    std::optional<std::filesystem::path> root;
    if (c.contains("root")) root = tmp / c["root"].get<std::string>();
    const Errors expected = c["expected"].get<Errors>();
    const Errors actual = validate(c["document"], c["mode"].get<std::string>(), root);
    EXPECT_EQ(actual, expected);
    // Entry by entry too, so that a failure names the first difference.
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
      if (actual[i] != expected[i]) {
        ADD_FAILURE() << "first difference at " << i << ":\n  actual   " << actual[i] << "\n  expected " << expected[i];
        break;
      }
    total += expected.size();
  }
  EXPECT_EQ(total, 90u);
}

}  // namespace
}  // namespace corvix::pactwise_testing
