// A 1 GiB upload to a loopback file-service stand-in that discards what it
// receives: FileUploadClient in this process, the `corvix upload` command,
// and `curl -F` with the same fields, one after another against the same
// server. The server runs in a child process so that its buffers do not
// count towards this process's memory.
//
// Counters: peak_rss_growth_MiB is how far this process's peak resident set
// rose above its size before the upload (the client's own memory);
// child_max_rss_MiB is the whole peak of a command run as a child.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvix/shared/sendbay.h"
#include "testing/upload_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sendbay = corvix::shared::sendbay;

constexpr std::uint64_t kFileSize = 1ull << 30;

struct World {
  fs::path dir;
  fs::path file;
  pid_t server_pid = -1;
  int port = 0;
};

World& world() {
  static World w;
  return w;
}

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Resets VmHWM to the current RSS; false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

void make_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::mt19937_64 random(42);
  for (std::uint64_t written = 0; written < kFileSize; written += block.size() * sizeof(std::uint64_t)) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// Starts the discarding server in a child process and returns its port.
void start_server(World& w) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  w.server_pid = ::fork();
  if (w.server_pid == 0) {
    ::close(pipe_fds[0]);
    corvix::testing::UploadServer server(false);
    const int port = server.port();
    (void)!::write(pipe_fds[1], &port, sizeof port);
    ::close(pipe_fds[1]);
    for (;;) ::pause();  // until the parent ends it
  }
  ::close(pipe_fds[1]);
  if (::read(pipe_fds[0], &w.port, sizeof w.port) != sizeof w.port) std::abort();
  ::close(pipe_fds[0]);
}

std::string upload_url() { return "http://127.0.0.1:" + std::to_string(world().port) + "/v1/file/upload"; }

// Runs a command to its end; returns its peak RSS in KiB.
long run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", args[0]);
  return usage.ru_maxrss;
}

void BM_SendbayUpload(benchmark::State& state) {
  const sendbay::FileUploadClient client({.endpoint = upload_url(), .jwt = "bench"});
  const bool can_reset = reset_peak_rss();
  const long before = status_kib("VmRSS:");
  for (auto _ : state) {
    const auto result = client.upload(world().file, {.purpose = "bench"});
    benchmark::DoNotOptimize(result);
  }
  if (can_reset) state.counters["peak_rss_growth_MiB"] = (status_kib("VmHWM:") - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CorvixUploadCommand(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state)
    peak = std::max(peak, run_child({CORVIX_BINARY, "upload", world().file.string(), "--purpose", "bench", "--json"},
                                    {"CORVIX_FILE_UPLOAD_ENDPOINT=" + upload_url(), "CORVIX_JWT=bench"}));
  state.counters["child_max_rss_MiB"] = peak / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CurlForm(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state)
    peak = std::max(peak, run_child({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Authorization: Bearer bench",
                                     "-F", "folder=uploads", "-F", "public=0", "-F", "purpose=bench", "-F",
                                     "file=@" + world().file.string() + ";type=application/octet-stream",
                                     upload_url()}));
  state.counters["child_max_rss_MiB"] = peak / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_SendbayUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CorvixUploadCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlForm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  World& w = world();
  w.dir = fs::temp_directory_path() / ("corvix-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(w.dir);
  w.file = w.dir / "payload.bin";
  make_file(w.file);
  start_server(w);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::kill(w.server_pid, SIGTERM);
  ::waitpid(w.server_pid, nullptr, 0);
  fs::remove_all(w.dir);
  return 0;
}
