// validate_document() on generated documents of 1k and 10k products, beside
// the time to parse the same document text: contract mode (no file system),
// and delivery mode with every product's artifacts on disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "contract_documents.h"
#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"
#include "corvix/support/json_text.h"

namespace {

namespace fs = std::filesystem;
using corvix::support::Json;
namespace pw = corvix::app::services::pactwise;

// A project directory holding the artifacts every generated product names,
// `depth` levels below "/" (a temporary directory is 2 or 3; a project under
// a user's workspace is often 8 to 12); removed when the program ends.
class BenchProject {
 public:
  // Names the base directory after the process ID and the depth, so two depths, or two bench
  // processes running at once, never share a directory.
  explicit BenchProject(int depth)
      : base_(fs::temp_directory_path() / ("corvix-pactwise-bench-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(depth))),
        root_(base_) {
    // Counts base_'s components, "/" included, so that count minus one is its depth below "/". For
    // "/tmp/corvix-pactwise-bench-…" that is 3 - 1 = 2. Depth 2 then appends nothing, and depth 11
    // appends level2 to level10 (nine levels). When the temporary directory is already deeper than
    // `depth`, nothing is appended.
    for (int level = static_cast<int>(std::distance(base_.begin(), base_.end())) - 1; level < depth; ++level)
      root_ /= "level" + std::to_string(level);
    // Runs only after root_ has reached its full depth, so the artifacts land at the depth being
    // measured.
    corvix::bench::write_contract_artifacts(root_);
  }
  // Removing base_ also removes every levelN directory beneath it.
  ~BenchProject() {
    // The error_code overload keeps the destructor from throwing when the removal fails.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path base_;
  fs::path root_;
};

// Builds one project per depth on first use. Later calls reuse it, so setup stays out of the timed
// loops. The map is a function-local static, so the directories are removed when the program
// exits. Map nodes never move, so returned references stay valid.
const BenchProject& project(int depth) {
  static std::map<int, BenchProject> projects;
  // try_emplace constructs a BenchProject(depth) in place only when the key is absent.
  return projects.try_emplace(depth, depth).first->second;
}

// Chooses the product's kind from i % 10. Remainder 9 gives a blocked marlo product, 7 and 8 give
// a verified pricewell product, and 0 to 6 give a verified marlo product. So 1000 products split
// into 100, 200 and 700.
Json product(int i) {
  const std::string key = "product_" + std::to_string(i);
  Json verification = {{"attempted", true}, {"attempted_at", "2024-05-01T10:00:00+08:00"},
                       {"method", "marlo-app-data-builder"}, {"outcome", "success"}};
  // A blocked product carries an empty verification object and one permission blocker in place of
  // a technical contract.
  if (i % 10 == 9) {
    Json p = {{"product_key", key}, {"source", "marlo"}, {"contract_status", "blocked"}, {"requires_real_data", false},
              {"verification", Json::object()},
              {"blockers", Json::array({{{"code", "no_access"}, {"category", "permission"}, {"message", "no access"}}})}};
    return p;
  }
  // Only this branch adds shape_evidence, and it records the same records_path and record_type as
  // the contract's response_shape.
  if (i % 10 >= 7) {
    verification["shape_evidence"] = {{"records_path", "data.items"}, {"record_type", "object"},
                                      {"observed_fields", Json::array({"asin", "price", "title", "rank"})}};
    // Maps each field to itself. For "asin", source_path is "data.items[].asin", matching the
    // shape evidence's records path.
    Json fields = Json::object();
    for (const char* f : {"asin", "price", "title", "rank"})
      fields[f] = {{"source_field", f}, {"source_path", std::string("data.items[].") + f}, {"result_field", f},
                   {"data_type", "string"}};
    return {{"product_key", key},
            {"source", "pricewell"},
            {"contract_status", "verified"},
            {"requires_real_data", false},
            {"verification", verification},
            {"technical_contract",
             {{"scenario", "asin_detail"}, {"site", "US"}, {"result_format", "json"},
              {"response_shape", {{"records_path", "data.items"}, {"record_type", "object"}}},
              {"fields", fields},
              {"required_business_roles", Json::array({"asin", "price"})},
              {"projection_policy",
               {{"validate_before_snapshot", true}, {"on_schema_mismatch", "degraded_preserve_snapshot"}}}}}};
  }
  // Remainders 0 to 6 get their product from the shared helper, with this product's verification
  // record.
  return corvix::bench::verified_marlo_product(key, i, verification);
}

// The document text for n products, generated once per size.
const std::string& document_text(int n) {
  // Caches the text by size, so the 1k and 10k documents are generated and serialized once,
  // outside every timed loop.
  static std::map<int, std::string> texts;
  auto it = texts.find(n);
  if (it != texts.end()) return it->second;
  Json doc = {{"schema_version", "1.1"}, {"products", Json::array()}};
  for (int i = 0; i < n; ++i) doc["products"].push_back(product(i));
  // emplace returns an iterator into the map, and the reference to that string stays valid for
  // later calls.
  return texts.emplace(n, corvix::support::dump_pretty(doc)).first->second;
}

void BM_ParseDocument(benchmark::State& state) {
  // Only parsing is timed; the text already exists before the loop starts.
  const std::string& text = document_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvix::support::parse_json_text(text));
  // Reports throughput as the total bytes of text parsed across all iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ValidateContractMode(benchmark::State& state) {
  // Parses once before the loop, so only validate_document is timed.
  const Json doc = corvix::support::parse_json_text(document_text(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto errors = pw::validate_document(doc, {.mode = "contract"});
    // The generated document is expected to produce no problems. Any problem marks the run as
    // failed and shows the first one.
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ValidateContractMode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Arguments: products, depth of the project root below "/".
void BM_ValidateDeliveryMode(benchmark::State& state) {
  const Json doc = corvix::support::parse_json_text(document_text(static_cast<int>(state.range(0))));
  // Takes a copy of the root, and creates the project before timing starts when this depth is
  // first requested.
  const fs::path root = project(static_cast<int>(state.range(1))).root();
  for (auto _ : state) {
    auto errors = pw::validate_document(doc, {.mode = "delivery", .project_root = root});
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    benchmark::DoNotOptimize(errors);
  }
}
// Each size runs at a shallow depth (2) and a workspace-like depth (11).
BENCHMARK(BM_ValidateDeliveryMode)
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Args({1000, 11})
    ->Args({10000, 11})
    ->Unit(benchmark::kMillisecond);

}  // namespace
