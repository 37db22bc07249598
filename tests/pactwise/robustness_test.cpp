// The validator returns a list for every value it can be given: documents
// nested far deeper than any reader accepts, and random documents built from
// the contract's own vocabulary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "pactwise_testing.h"
#include "testing/fixtures.h"

namespace corvix::pactwise_testing {
namespace {

constexpr int kDeep = 100000;

// A chain of `depth` containers, alternating objects (member `key`) and
// arrays, with `leaf` at the bottom. Built in place: copying such a value
// would recurse, and so would adding a member to an object that already
// holds one (the ordered object copies its members when it grows), so
// every member is created before any chain is built.
void build_chain(Json& at, int depth, const std::string& key, Json leaf) {
  Json* cur = &at;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      *cur = Json::object();
      cur = &(*cur)[key];
    } else {
      *cur = Json::array();
      cur->push_back(nullptr);
      cur = &cur->back();
    }
  }
  *cur = std::move(leaf);
}

TEST(Robustness, AHundredThousandLevelsDeep) {
  Json doc = Json::object();
  doc["schema_version"] = "1.1";
  doc["products"] = Json::array();
  // A deep value in every place the validator reads in its own way.
  Json& p0 = doc["products"].emplace_back(marlo_product("deep"));
  build_chain(p0["extra"], kDeep, "a", Json{{"password", 1}});

  Json& p1 = doc["products"].emplace_back(pricewell_product("shape"));
  build_chain(p1["technical_contract"]["response_shape"]["records_path"], kDeep, "r", 1);
  build_chain(p1["verification"]["shape_evidence"]["records_path"], kDeep, "r", 1.0);
  build_chain(p1["technical_contract"]["response_shape"]["record_type"], kDeep, "t", "object");
  build_chain(p1["verification"]["shape_evidence"]["record_type"], kDeep, "t", "array");

  Json& p2 = doc["products"].emplace_back(Json{{"contract_status", nullptr}, {"product_key", nullptr}});
  build_chain(p2["contract_status"], kDeep, "s", "verified");
  build_chain(p2["product_key"], kDeep, "k", "x");

  Json& p3 = doc["products"].emplace_back(marlo_product("blocked"));
  p3["contract_status"] = "blocked";
  p3["blockers"] = Json::array({Json{{"code", nullptr}, {"category", nullptr}, {"message", "m"}}});
  build_chain(p3["blockers"][0]["code"], kDeep, "c", "timeout");
  build_chain(p3["blockers"][0]["category"], kDeep, "c", "permission");

  build_chain(doc["products"].emplace_back(), kDeep, "x", nullptr);

  const Errors errors = validate(doc, "delivery", "/nonexistent-root");
  ASSERT_EQ(errors.size(), 18u);
  // Six artifacts missing under the made-up root, then the password at the
  // bottom of the chain, with its full location.
  EXPECT_EQ(errors[5], "products[0].implementation_artifacts.openapi[0]: 项目工件不存在：docs/openapi.json");
  std::string deep_location = "products[0].extra";
  for (int i = 1; i < kDeep; i += 2) deep_location += ".a[0]";
  EXPECT_EQ(errors[6], deep_location + ".password: 不得保存凭证或敏感身份字段");
  // Deep chains that differ only in a number's form are equal; ones that
  // differ at the bottom are not.
  const Errors rest(errors.begin() + 7, errors.end());
  EXPECT_EQ(rest, (Errors{"products[1].technical_contract.response_shape.records_path: 必须提供精确记录路径",
                          "products[1].technical_contract.response_shape.record_type: 记录类型必须为 object 或 array",
                          "products[1].verification.shape_evidence.record_type: 结构证据记录类型必须与技术合同一致",
                          "products[2].product_key: 必须提供数据产品标识", "products[2].source: 必须提供数据来源",
                          "products[2].contract_status: 合同状态无效",
                          "products[3].contract_status: 交付时真实数据合同必须为 verified",
                          "products[3].blockers[0].category: 必须使用结构性阻塞分类",
                          "products[4].product_key: 必须提供数据产品标识", "products[4].source: 必须提供数据来源",
                          "products[4].contract_status: 合同状态无效"}));
}

// Random documents drawn from the words the validator looks for, so that most
// branches are reached rather than the early returns.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

  Json document() {
    Json doc = pick(4) == 0 ? value(2) : Json::object();
    if (doc.is_object()) {
      if (pick(5)) doc["schema_version"] = pick(3) ? Json(word(kVersions)) : value(1);
      Json products = Json::array();
      const int n = static_cast<int>(pick(5));
      for (int i = 0; i < n; ++i) products.push_back(pick(8) ? product() : value(2));
      doc["products"] = pick(8) ? products : value(1);
    }
    return doc;
  }

  std::string mode() { return pick(6) ? word(kModes) : random_text(); }

 private:
  static constexpr const char* kVersions[] = {"1.1", "1.0", " 1.1 ", "1.2", "", "\u30001.0"};
  static constexpr const char* kModes[] = {"delivery", "contract", "draft", " Delivery ", "DRAFT", ""};
  static constexpr const char* kStatuses[] = {"verified", "degraded", "blocked", "deferred_attachment", "mock-only",
                                              "candidate", "verifying", " VERIFIED ", "BLOC\u212AED", "done"};
  static constexpr const char* kSources[] = {"marlo", "pricewell", "seller_sprite", " Marlo ", "manual", ""};
  static constexpr const char* kKeys[] = {
      "product_key", "source", "contract_status", "requires_real_data", "verification", "attempted", "attempted_at",
      "method", "outcome", "failure", "code", "retryable", "feedback_required", "feedback_uuid", "technical_contract",
      "dataset_alias", "table_id", "fields", "required_business_roles", "field_name", "role", "result_alias",
      "scenario", "site", "result_format", "response_shape", "records_path", "record_type", "columns_path",
      "source_field", "source_path", "result_field", "data_type", "projection_policy", "validate_before_snapshot",
      "on_schema_mismatch", "shape_evidence", "observed_fields", "blockers", "category", "message", "deferred_reason",
      "unblock_conditions", "implementation_status", "implementation_artifacts", "backend_api", "backend_service",
      "backend_schema", "frontend_consumer", "tests", "openapi", "Api-Key", "rows", "x-token", "sample_rows", "a"};
  static constexpr const char* kTexts[] = {
      "success", "zero_rows", "failed", "json", "object", "array", "string", "degraded_preserve_snapshot",
      "timeout", "permission", "unsupported", "verified", "implemented", "E1", "asin", "data", " ", "",
      "frontend/a.tsx", "backend/app.py", "../escape.py", "/etc/hosts", "pipe", "loop", ".", "missing.py",
      "仅用于布局验证", "\u3000", "\u212A"};

  template <std::size_t N>
  std::string word(const char* const (&words)[N]) {
    return words[pick(N)];
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string random_text() {
    std::string out;
    const std::size_t n = pick(6);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(pick(256));  // any bytes, invalid UTF-8 too
    return out;
  }

  Json scalar() {
    switch (pick(12)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return static_cast<std::int64_t>(pick(3)) - 1;
      case 3: return std::numeric_limits<std::uint64_t>::max();
      case 4: return pick(2) ? 1.0 : 1.1;
      case 5: return pick(2) ? -0.0 : std::nan("");
      case 6: return std::numeric_limits<double>::infinity();
      case 7: return random_text();
      case 8: return std::string("a\0b", 3);
      default: return word(kTexts);
    }
  }

  Json value(int depth) {
    if (depth <= 0 || pick(3) == 0) return pick(3) ? scalar() : Json(word(kTexts));
    if (pick(2)) {
      Json a = Json::array();
      const std::size_t n = pick(4);
      for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
      return a;
    }
    Json o = Json::object();
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) o[pick(5) ? word(kKeys) : random_text()] = value(depth - 1);
    return o;
  }

  Json product() {
    Json p = Json::object();
    if (pick(6)) p["product_key"] = pick(4) ? Json(word(kTexts)) : scalar();
    if (pick(6)) p["source"] = word(kSources);
    if (pick(8)) p["contract_status"] = pick(6) ? Json(word(kStatuses)) : scalar();
    if (pick(2)) p["requires_real_data"] = pick(2) ? Json(false) : scalar();
    for (int i = 0; i < 6; ++i) p[word(kKeys)] = value(4);
    return p;
  }

  std::mt19937 rng_;
};

TEST(Robustness, RandomDocumentsAlwaysGiveAList) {
  // A project with the awkward things an artifact path may name.
  corvix::testing::TempDir project;
  corvix::testing::write_file(project / "frontend/a.tsx", "仅用于布局验证");
  corvix::testing::write_file(project / "backend/app.py", "x");
  ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("loop", project / "loop");

  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  DocumentGenerator generate(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json doc = generate.document();
    const std::string mode = generate.mode();
    std::optional<std::filesystem::path> root;
    if (runs % 3 == 0) root = project.path();
    if (runs % 7 == 0) root = std::string("x\0y", 3);
    Errors errors;
    ASSERT_NO_THROW(errors = validate(doc, mode, root)) << "run " << runs;
    for (const std::string& e : errors) ASSERT_NE(e.find(": "), std::string::npos) << e;
    ++runs;
  }
  EXPECT_GT(runs, 100);
  std::cout << runs << " random documents validated\n";
}

}  // namespace
}  // namespace corvix::pactwise_testing
