// GitRunner.run(["--version"]) beside a bare spawn of the same command
// through the support process layer: the runner's own cost is the
// environment copy, the decoding, the stripping and the redaction.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "corvix/app/services/repolane.h"
#include "corvix/support/process.h"

namespace {

void BM_BareSpawnGitVersion(benchmark::State& state) {
  const std::string cwd = std::filesystem::temp_directory_path().string();
  for (auto _ : state) {
    auto r = corvix::support::run_process(
        {.argv = {"git", "--version"}, .cwd = cwd, .timeout = std::chrono::seconds(30)});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareSpawnGitVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GitRunnerVersion(benchmark::State& state) {
  corvix::app::services::repolane::GitRunner runner;
  const auto cwd = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    auto r = runner.run(cwd, {"--version"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitRunnerVersion)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
