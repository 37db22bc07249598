/*
 * Checks two job-file helpers. `_write_json` must produce exactly the text given beside its
 * corpus, create missing parent directories, and replace a file whole without leaving a sibling
 * behind. A payload holding a non-finite number must be refused before any file or directory is
 * touched. `_params_payload` must build a seven-member record in a fixed order, and it must refuse
 * any record that is not an object.
 */
#include <gtest/gtest.h>

#include <limits>

#include "corvix/pricewell/services/keyward.h"
#include "testing/fixtures.h"

namespace corvix::pricewell::services::keyward {
namespace {

using corvix::testing::names_in;
using corvix::testing::read_file;
using corvix::testing::TempDir;
using corvix::testing::write_file;

// Floats, Chinese text, control characters, nesting, empty containers and
// key order, with the text Python's json.dumps(indent=2, ensure_ascii=False)
// gives for the same document.
const char* kCorpus = R"({"floats": [1.0, 0.1, 1e-05, 1e16, -0.0, 123456789.125, 2.5e-300, 100.0],
 "中文": "价格：¥19.99，“引号”",
 "controls": "\u0000\u0001\u001f\n\r\t\b\f\"\\/\u007f\u2028",
 "emoji": "😀",
 "nested": {"a": {"b": [[], {}, [1, {"c": null}]]}},
 "bools": [true, false],
 "ints": [0, -1, 9007199254740993, 18446744073709551615],
 "z": {}, "a": []})";

const char* kCorpusText = "{\n"
                          "  \"floats\": [\n"
                          "    1.0,\n"
                          "    0.1,\n"
                          "    1e-05,\n"
                          "    1e+16,\n"
                          "    -0.0,\n"
                          "    123456789.125,\n"
                          "    2.5e-300,\n"
                          "    100.0\n"
                          "  ],\n"
                          "  \"中文\": \"价格：¥19.99，“引号”\",\n"
                          "  \"controls\": \"\\u0000\\u0001\\u001f\\n\\r\\t\\b\\f\\\"\\\\/\x7f\u2028\",\n"
                          "  \"emoji\": \"😀\",\n"
                          "  \"nested\": {\n"
                          "    \"a\": {\n"
                          "      \"b\": [\n"
                          "        [],\n"
                          "        {},\n"
                          "        [\n"
                          "          1,\n"
                          "          {\n"
                          "            \"c\": null\n"
                          "          }\n"
                          "        ]\n"
                          "      ]\n"
                          "    }\n"
                          "  },\n"
                          "  \"bools\": [\n"
                          "    true,\n"
                          "    false\n"
                          "  ],\n"
                          "  \"ints\": [\n"
                          "    0,\n"
                          "    -1,\n"
                          "    9007199254740993,\n"
                          "    18446744073709551615\n"
                          "  ],\n"
                          "  \"z\": {},\n"
                          "  \"a\": []\n"
                          "}";

TEST(WriteJson, CorpusIsWrittenByteForByte) {
  TempDir dir;
  // A fresh TempDir has no "job" directory, so this write must create it first.
  _write_json(dir / "job/params.json", Json::parse(kCorpus));
  EXPECT_EQ(read_file(dir / "job/params.json"), kCorpusText);
}

TEST(WriteJson, MakesParentsAndReplacesWholeWithoutLeftovers) {
  TempDir dir;
  const auto path = dir / "a/b/c/result.json";
  // A 10,000-byte first write followed by a shorter one proves the file is replaced whole, with no
  // tail of the old text left behind.
  _write_json(path, Json{{"first", std::string(10'000, 'x')}});
  _write_json(path, Json{{"second", 2}});
  EXPECT_EQ(read_file(path), "{\n  \"second\": 2\n}");
  // Only result.json remains, so no temporary or backup file is left next to the target.
  EXPECT_EQ(names_in(dir / "a/b/c"), std::vector<std::string>{"result.json"});
  // A top-level scalar is accepted and written as bare JSON text.
  _write_json(dir / "scalar.json", Json("text"));
  EXPECT_EQ(read_file(dir / "scalar.json"), "\"text\"");
}

TEST(WriteJson, NonFiniteNumberTouchesNothing) {
  TempDir dir;
  write_file(dir / "job/result.json", "old");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number sits inside an object inside arrays, so the check must walk the whole tree.
    const Json payload = {{"data", Json::array({{{"deep", Json::array({1, bad})}}})}};
    EXPECT_THROW(_write_json(dir / "job/result.json", payload), std::invalid_argument);
    EXPECT_THROW(_write_json(dir / "new/result.json", payload), std::invalid_argument);
  }
  EXPECT_EQ(read_file(dir / "job/result.json"), "old");
  // "new" is absent, so the refusal comes before parent directories are made, and the existing
  // file keeps "old".
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job"});
  EXPECT_EQ(names_in(dir / "job"), std::vector<std::string>{"result.json"});
}

TEST(ParamsPayload, SevenMembersInOrder) {
  PricewellScenarioRequest request{.scenario = "product", .site = "us", .params = Json{{"asin", "B01"}},
                                   .reserve_tokens = 0, .force = true};
  const Json scenario = {{"name", "product"}};
  const Json normalized = {{"domain", 1}, {"asin", "B01"}};
  const Json account = {{"account_id", 7}, {"label", nullptr}};
  // A missing quota, a null quota and an empty object all come out as {} under before_quota.
  for (const std::optional<Json>& quota : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                                           std::optional<Json>(Json::object())}) {
    const Json payload = _params_payload({.request = request, .scenario = scenario, .normalized_params = normalized,
                                          .account = account, .estimated_tokens = std::nullopt,
                                          .reserve_tokens = 5, .before_quota = quota});
    // The dump shows the request with its defaults filled in: job_id and output_dir are null,
    // export_format is "xlsx", and wait and upload_export are false. The request's own
    // reserve_tokens (0) is kept apart from the top-level one (5). Members are not in alphabetical
    // order, since account comes before normalized_params.
    EXPECT_EQ(payload.dump(), R"({"request":{"scenario":"product","site":"us","job_id":null,)"
                              R"("params":{"asin":"B01"},"export_format":"xlsx","reserve_tokens":0,"force":true,)"
                              R"("wait":false,"upload_export":false,"output_dir":null},)"
                              R"("scenario":{"name":"product"},"account":{"account_id":7,"label":null},)"
                              R"("normalized_params":{"domain":1,"asin":"B01"},"estimated_tokens":null,)"
                              R"("reserve_tokens":5,"before_quota":{}})");
  }
  // A non-empty quota is passed through unchanged, and estimated_tokens may be a number.
  const Json quota = {{"tokensLeft", 3}, {"refillIn", 100}};
  EXPECT_EQ(_params_payload({.request = request, .scenario = scenario, .normalized_params = normalized,
                             .account = account, .estimated_tokens = 12, .before_quota = quota})["before_quota"],
            quota);
}

// Each record must be a JSON object. An array scenario, a string for normalized_params, a null
// account and an array before_quota each throw, although a null before_quota was accepted above.
TEST(ParamsPayload, RecordsOfTheWrongKindAreRefused) {
  PricewellScenarioRequest request{.scenario = "deals"};
  const Json object = Json::object();
  EXPECT_THROW(_params_payload({.request = request, .scenario = Json::array(), .normalized_params = object,
                                .account = object}),
               std::invalid_argument);
  EXPECT_THROW(_params_payload({.request = request, .scenario = object, .normalized_params = "x", .account = object}),
               std::invalid_argument);
  EXPECT_THROW(_params_payload({.request = request, .scenario = object, .normalized_params = object,
                                .account = nullptr}),
               std::invalid_argument);
  EXPECT_THROW(_params_payload({.request = request, .scenario = object, .normalized_params = object,
                                .account = object, .before_quota = Json::array()}),
               std::invalid_argument);
}

}  // namespace
}  // namespace corvix::pricewell::services::keyward
