// The old-project audit beside plain directory walks of the same tree.
//
// The tree is generated once per run in a temporary directory: 200,000
// entries, 150,000 of them under node_modules (pruned by the audit), the rest
// a source tree of pages, components, services and assets. The audit is the
// whole public operation: task load, walk, status of every audited file,
// classification, sort, fingerprint, snapshot write and stamp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvix/app/services/migration.h"
#include "corvix/app/services/migration/state_documents.h"
#include "corvix/support/atomic_file.h"
#include "corvix/support/json_text.h"

namespace {

namespace fs = std::filesystem;
namespace migration = corvix::app::services::migration;

constexpr int kPackages = 1500;        // x (1 dir + 99 files) = 150,000 entries under node_modules
constexpr int kSourceDirs = 500;       // x (1 dir + 99 files) = 50,000 entries elsewhere
constexpr int kFilesPerDir = 99;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

class Tree {
 public:
  Tree() {
    std::string templ = (fs::temp_directory_path() / "corvix-audit-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    base_ = templ;
    source_ = base_ / "old";
    target_ = base_ / "target";
    const char* node_suffixes[] = {".js", ".json", ".md", ".d.ts", ".map"};
    for (int p = 0; p < kPackages; ++p) {
      const fs::path dir = source_ / "node_modules" / ("pkg-" + std::to_string(p));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) touch(dir / ("file" + std::to_string(f) + node_suffixes[f % 5]));
    }
    const char* areas[] = {"src/pages", "src/components", "src/services", "src/router", "tests", "docs", "assets"};
    const char* suffixes[] = {".vue", ".ts", ".js", ".json", ".md", ".png", ".scss", ".py", ".svg"};
    for (int d = 0; d < kSourceDirs; ++d) {
      const fs::path dir = source_ / areas[d % 7] / ("m" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) touch(dir / ("item" + std::to_string(f) + suffixes[f % 9]));
    }
    const std::string id = "bench-task";
    const fs::path root = target_ / ".corvix/migration" / id;
    auto write = [](const fs::path& path, const migration::Json& doc) {
      corvix::support::write_file_atomically(path, corvix::support::dump_pretty(doc) + "\n");
    };
    write(root / "migration.json", migration::new_task_document(id, source_.string(), target_.string(), "t"));
    write(root / "coverage-matrix.json", migration::empty_coverage_matrix(id));
    write(root / "ui-blueprint.json", migration::empty_ui_blueprint(id));
    write(target_ / ".corvix/migration/current.json", migration::current_pointer_document(id));
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& source() const { return source_; }
  const fs::path& target() const { return target_; }

 private:
  fs::path base_, source_, target_;
};

const Tree& tree() {
  static Tree instance;
  return instance;
}

void BM_PlainWalkWholeTree(benchmark::State& state) {
  tree();  // generated once, outside the timing
  for (auto _ : state) {
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(tree().source()); it != fs::recursive_directory_iterator(); ++it)
      ++entries;
    benchmark::DoNotOptimize(entries);
    state.counters["entries"] = static_cast<double>(entries);
  }
}

// The walk of the entries the audit does not prune.
void BM_PlainWalkUnpruned(benchmark::State& state) {
  tree();  // generated once, outside the timing
  for (auto _ : state) {
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(tree().source()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "node_modules") it.disable_recursion_pending();
      ++entries;
    }
    benchmark::DoNotOptimize(entries);
    state.counters["entries"] = static_cast<double>(entries);
  }
}

// The same walk reading the status of every regular file it lists: what any
// survey that reports sizes and times has to pay.
void BM_PlainWalkUnprunedWithStatus(benchmark::State& state) {
  tree();  // generated once, outside the timing
  for (auto _ : state) {
    std::size_t entries = 0;
    std::uintmax_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(tree().source()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "node_modules") it.disable_recursion_pending();
      if (it->is_regular_file()) bytes += it->file_size();
      ++entries;
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["entries"] = static_cast<double>(entries);
  }
}

class ScanOnly : public migration::MigrationService {
 public:
  using MigrationService::_scan_source;
};

void BM_ScanSource(benchmark::State& state) {
  ScanOnly service;
  tree();  // generated once, outside the timing
  for (auto _ : state) {
    auto files = service._scan_source(tree().source());
    state.counters["files"] = static_cast<double>(files.size());
    benchmark::DoNotOptimize(files);
  }
}

void BM_Audit(benchmark::State& state) {
  migration::MigrationService service;
  tree();  // generated once, outside the timing
  for (auto _ : state) {
    auto result = service.audit(tree().target());
    state.counters["files"] = result["audit"]["file_count"].get<double>();
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_PlainWalkWholeTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWalkUnpruned)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWalkUnprunedWithStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanSource)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Audit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
