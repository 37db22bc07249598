// Latency of the scenario list while a job runs on the same server.
//
// The REST routes are served as `corvix serve` serves them (one event loop,
// the web framework, the product-data router) in this process; the loopback
// fake of the product-data API answers the job's request with N products
// (default 100,000), and the file-service stand-in answers the export's
// upload only after a pause (a slow service). wrk measures
// GET /api/v1/pricewell/scenarios:
//   1. on the idle server;
//   2. while a job (POST /api/v1/pricewell/run: the API call, the rows,
//      the spreadsheet export, the slow upload, the result files) runs:
//      wrk starts with the job and lasts as long as a first, unmeasured run
//      of the same job took.
// Both, one after the other, in each of several rounds; the medians of
// their p99 figures are compared. Goal: p99 while the job runs within 2x of
// idle and under 50 ms. The process tunes its allocator as `corvix serve`
// does.
//
// Usage: pricewell_routes_bench [products, default 100000] [upload pause in ms, default 2000] [rounds, default 3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "corvix/api/deps.h"
#include "corvix/api/routers/pricewell.h"
#include "corvix/http/server.h"
#include "corvix/support/allocator_tuning.h"
#include "corvix/support/log.h"
#include "corvix/support/process.h"
#include "corvix/support/runtime/event_loop.h"
#include "corvix/web/framework.h"
#include "testing/fixtures.h"
#include "testing/pricewell_fake.h"
#include "testing/upload_server.h"
#include "testing_mcp/mcp_fixtures.h"

namespace {

using corvix::support::Json;
using corvix::support::runtime::EventLoop;
using Clock = std::chrono::steady_clock;

constexpr const char* SECRET = "bench-secret-0123456789abcdef0123456789";

Json products(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    Json product = Json::object();
    product["asin"] = "B" + std::to_string(1'000'000'000 + i);
    product["title"] = "商品 " + std::to_string(i);
    product["brand"] = "Brand " + std::to_string(i % 97);
    product["lastUpdate"] = 7'000'000 + i;
    product["salesRankReference"] = i % 5000;
    product["monthlySold"] = i % 300;
    product["categoryTree"] = Json::array({Json{{"catId", i % 11}, {"name", "Home"}}, Json{{"catId", i % 13}, {"name", "Kitchen"}}});
    list.push_back(std::move(product));
  }
  return Json{{"products", std::move(list)}};
}

// wrk's p99 line ("    99%    1.23ms") in milliseconds.
double p99_ms(const std::string& wrk_output) {
  std::istringstream lines(wrk_output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(" 99%");
    if (at == std::string::npos) continue;
    std::istringstream value(line.substr(at + 4));
    double number = 0;
    std::string unit;
    value >> number >> unit;
    if (unit.empty()) {
      std::string text;
      std::istringstream again(line.substr(at + 4));
      again >> text;
      std::size_t digits = text.find_first_not_of("0123456789.");
      number = std::stod(text.substr(0, digits));
      unit = text.substr(digits);
    }
    if (unit == "us") return number / 1000;
    if (unit == "ms") return number;
    if (unit == "s") return number * 1000;
    if (unit == "m") return number * 60000;
  }
  return -1;
}

struct WrkRun {
  double p99 = -1;
  double requests_per_second = 0;
  std::string output;
};

WrkRun run_wrk(int port, double seconds) {
  const int whole = std::max(1, static_cast<int>(seconds));
  const auto result = corvix::support::run_process(
      {.argv = {"wrk", "-t2", "-c16", "-d" + std::to_string(whole) + "s", "--latency",
                "http://127.0.0.1:" + std::to_string(port) + "/api/v1/pricewell/scenarios"},
       .timeout = std::chrono::seconds(whole + 30)});
  WrkRun out;
  out.output = result.out + result.err;
  out.p99 = p99_ms(result.out);
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Requests/sec:") != std::string::npos) out.requests_per_second = std::stod(line.substr(line.find(':') + 1));
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the job over HTTP; returns its status and how long it took.
std::pair<int, double> run_job(int port, const std::string& job_id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const Json claims{{"email", "bench@example.com"},
                    {"sid", "bench-session"},
                    {"exp", std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600}};
  const std::string token = corvix::api::deps::encode_hs256_jwt(claims, SECRET);
  const Json body{{"scenario", "product"}, {"params", {{"asin", "B1000000000"}}}, {"job_id", job_id}, {"upload_export", true}};
  const auto started = Clock::now();
  const auto answer = corvix::testing::raw_exchange(
      port, corvix::testing::http_request("POST", "/api/v1/pricewell/run",
                                          {"Content-Type: application/json", "Authorization: Bearer " + token}, body.dump()));
  return {answer.status, std::chrono::duration<double>(Clock::now() - started).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int upload_pause_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  corvix::support::set_log_threshold(corvix::support::LogLevel::error);
  corvix::support::tune_allocator_for_serving();  // as `corvix serve` does

  corvix::testing::TempDir dir;
  corvix::testing::FakePricewellApi fake;
  fake.add_account({.api_key = "bench-key", .tokens = 1'000'000, .capacity = 1'000'000});
  fake.set_response("/product", products(count));
  fake.start();
  corvix::testing::UploadServer uploads(false);
  std::vector<corvix::testing::ScriptedReply> slow(static_cast<std::size_t>(rounds) + 1);
  for (auto& reply : slow) reply.delay = std::chrono::milliseconds(upload_pause_ms);
  uploads.script(std::move(slow));

  ::setenv("CORVIX_PRICEWELL_BASE_URL", fake.base_url().c_str(), 1);
  ::setenv("CORVIX_PRICEWELL_API_KEYS", "bench-key", 1);
  ::setenv("CORVIX_PRICEWELL_OUTPUT_DIR", (dir.path() / "jobs").c_str(), 1);
  ::setenv("CORVIX_PRICEWELL_DAILY_RUN_LIMIT", "1000", 1);
  ::setenv("CORVIX_FILE_UPLOAD_ENDPOINT", uploads.url("/v1/file/upload").c_str(), 1);
  ::setenv("CORVIX_JWT_SECRET", SECRET, 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  EventLoop loop;
  corvix::web::WebApp web;
  web.include_router(corvix::api::routers::pricewell::router());
  corvix::http::Mounts mounts;
  mounts.mount(corvix::api::routers::pricewell::PREFIX, web.app());
  corvix::http::HttpServer server(mounts.app(), {});
  server.listen(loop.executor());
  auto serving = loop.spawn(server.serve());
  const int port = server.port();

  // An unmeasured run first: warms everything up and tells how long a job takes.
  const auto [warm_status, job_seconds] = run_job(port, "bench-warm-up");
  if (warm_status != 200) {
    std::cerr << "the job failed with status " << warm_status << "\n";
    return 1;
  }

  std::vector<double> idle_p99;
  std::vector<double> busy_p99;
  std::printf("%d products, upload pause %d ms; wrk -t2 -c16 -d%ds on GET /api/v1/pricewell/scenarios\n\n", count,
              upload_pause_ms, std::max(1, static_cast<int>(job_seconds)));
  std::printf("| round | idle p99 | idle req/s | busy p99 | busy req/s | job |\n|---|---|---|---|---|---|\n");
  for (int round = 1; round <= rounds; ++round) {
    const WrkRun idle = run_wrk(port, job_seconds);
    std::pair<int, double> busy_job;
    std::thread job([&] { busy_job = run_job(port, "bench-" + std::to_string(round)); });
    const WrkRun busy = run_wrk(port, job_seconds);
    job.join();
    if (idle.p99 < 0 || busy.p99 < 0 || busy_job.first != 200) {
      std::cerr << "round " << round << " failed (job status " << busy_job.first << ")\n" << idle.output << busy.output;
      return 1;
    }
    idle_p99.push_back(idle.p99);
    busy_p99.push_back(busy.p99);
    std::printf("| %d | %.2f ms | %.0f | %.2f ms | %.0f | %.1f s |\n", round, idle.p99, idle.requests_per_second, busy.p99,
                busy.requests_per_second, busy_job.second);
  }
  const double idle_median = median(idle_p99);
  const double busy_median = median(busy_p99);
  std::printf("\nmedian p99: idle %.2f ms, busy %.2f ms; ratio %.2f (goal <= 2), busy %.2f ms (goal < 50 ms)\n",
              idle_median, busy_median, busy_median / idle_median, busy_median);

  server.stop();
  try {
    serving.wait();
  } catch (...) {
  }
  return 0;
}
