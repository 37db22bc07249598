// Admission cost of the API-key middleware, and remote verification under
// a burst of cache misses.
//
// 1. wrk against a trivial endpoint ("ok") served three ways on loopback,
//    all on the same one loop thread: unprotected, behind a fixed key, and
//    behind remote verification whose cache is warm (the fake verifier must
//    see no request during the run). Each server is warmed up first; then
//    several rounds run the three in turn, the order rotating from round to
//    round, and each round's ratio is taken against that round's
//    unprotected run, so a load that comes and goes on a shared machine
//    shows as spread instead of bias. The same for an MCP `tools/list`.
// 2. 2,000 verifications of distinct keys (every one a miss) from 64
//    concurrent tasks against a keep-alive fake verifier: requests per
//    second, p99 latency, and the most connections the fake saw open.
//
// Usage:
//   mcp_admission_bench [seconds per wrk run, default 5] [rounds, default 3]
//   mcp_admission_bench --in-process [iterations] [plain|fixed|remote]
//       loop time per request with no sockets (the best of 7 runs), for
//       the middleware's own cost; one kind only, for a profiler
//   mcp_admission_bench --only plain|fixed|remote [seconds]
//       one wrk run against one server, for a profiler
// Environment: CORVIX_BENCH_WRK_CPUS (for example "4-7") runs wrk under
// taskset on those CPUs; CORVIX_BENCH_SERVER_CPUS pins the servers' loop
// threads (the whole process, before it starts them) to others.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <sched.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "corvix/http/server.h"
#include "corvix/mcp/gatewarden.h"
#include "corvix/mcp/server.h"
#include "corvix/support/log.h"
#include "corvix/support/process.h"
#include "corvix/support/runtime/event_loop.h"

namespace {

using corvix::http::HttpServer;
using corvix::http::Receive;
using corvix::http::Scope;
using corvix::http::Send;
using corvix::mcp::gatewarden::ApiKeyGatewarden;
using corvix::mcp::gatewarden::GatewardenOptions;
using corvix::support::Json;
using corvix::support::runtime::EventLoop;
using corvix::support::runtime::Task;
using namespace std::chrono_literals;

Task<void> trivial(Scope, Receive, Send send) {
  corvix::http::HeaderPairs headers{{"content-type", "text/plain"}};
  co_await corvix::http::send_response(send, 200, std::move(headers), std::string("ok"));
}

std::atomic<int> verifier_requests{0};

Task<void> fake_verifier(Scope, Receive, Send send) {
  ++verifier_requests;
  corvix::http::HeaderPairs headers{{"content-type", "application/json"}};
  std::string body = R"({"valid": true, "user_id": "u", "allowed_tools": null})";
  co_await corvix::http::send_response(send, 200, std::move(headers), std::move(body));
}

struct Served {
  Served(EventLoop& loop, corvix::http::App app) : server(std::move(app), {}) {
    server.listen(loop.executor());
    handle = loop.spawn(server.serve());
  }
  ~Served() {
    server.stop();
    try {
      handle->wait();
    } catch (...) {
    }
  }
  HttpServer server;
  std::optional<corvix::support::runtime::TaskHandle<void>> handle;
};

struct WrkResult {
  double requests_per_second = 0;
  std::string p99;
};

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string env_or(const char* name, const char* fallback) {
  const std::string value = env_text(name);
  return value.empty() ? fallback : value;
}

WrkResult run_wrk(int port, int seconds, const std::string& header, const std::string& script = "") {
  std::vector<std::string> argv;
  if (const std::string cpus = env_text("CORVIX_BENCH_WRK_CPUS"); !cpus.empty()) argv = {"taskset", "-c", cpus};
  argv.insert(argv.end(), {"wrk", "-t" + env_or("CORVIX_BENCH_WRK_THREADS", "2"), "-c" + env_or("CORVIX_BENCH_WRK_CONNECTIONS", "32"), "-d" + std::to_string(seconds) + "s", "--latency"});
  if (!header.empty()) argv.insert(argv.end(), {"-H", header});
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  const auto result = corvix::support::run_process({.argv = argv, .timeout = std::chrono::seconds(seconds + 30)});
  WrkResult out;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Requests/sec:") != std::string::npos) out.requests_per_second = std::stod(line.substr(line.find(':') + 1));
    if (line.find(" 99%") != std::string::npos) out.p99 = line.substr(line.find("99%") + 3);
  }
  if (result.exit_code != 0 || out.requests_per_second == 0) std::cerr << result.out << result.err;
  out.p99.erase(0, out.p99.find_first_not_of(' '));
  return out;
}

Task<double> timed_verify(ApiKeyGatewarden& guard, std::string key) {
  const auto started = std::chrono::steady_clock::now();
  co_await guard.verify_remote(std::move(key));
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

struct Burst {
  ApiKeyGatewarden* guard;
  int total;
  int next = 0;
  std::vector<double> latencies;
};

Task<void> burst_worker(std::shared_ptr<Burst> state) {
  while (state->next < state->total) {
    std::string key = "miss-key-" + std::to_string(state->next++);
    const double took = co_await timed_verify(*state->guard, std::move(key));
    state->latencies.push_back(took);
  }
}

Task<std::vector<double>> burst(ApiKeyGatewarden& guard, int total, int workers) {
  auto state = std::make_shared<Burst>();
  state->guard = &guard;
  state->total = total;
  std::vector<corvix::support::runtime::TaskHandle<void>> running;
  for (int w = 0; w < workers; ++w) running.push_back(corvix::support::runtime::spawn(burst_worker(state)));
  for (auto& handle : running) co_await handle.join();
  co_return state->latencies;
}

// Pins this process (and so the loop threads it starts afterwards) to the
// CPUs of a taskset-style list such as "0-1" or "0,2".
void pin_process(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    const std::size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

struct Contender {
  std::string name;
  int port;
  std::string header;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Warm-up, then `rounds` rounds of every contender in turn (the first is
// the reference), the order rotating by one each round. Prints one row per
// run and a summary of the ratios to the reference.
void compare(const std::string& title, const std::vector<Contender>& contenders, int seconds, int rounds,
             const std::string& script = "") {
  for (const Contender& c : contenders) run_wrk(c.port, 1, c.header, script);
  std::printf("| %s (wrk -t2 -c32 -d%ds) | round | requests/s | p99 | vs unprotected, same round |\n|---|---|---|---|---|\n",
              title.c_str(), seconds);
  std::vector<std::vector<double>> ratios(contenders.size());
  std::vector<std::vector<double>> rates(contenders.size());
  for (int round = 0; round < rounds; ++round) {
    std::vector<WrkResult> results(contenders.size());
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(round)) % contenders.size();
      results[i] = run_wrk(contenders[i].port, seconds, contenders[i].header, script);
    }
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      const double ratio = results[i].requests_per_second / results[0].requests_per_second;
      ratios[i].push_back(ratio);
      rates[i].push_back(results[i].requests_per_second);
      std::printf("| %s | %d | %.0f | %s | %.3f |\n", contenders[i].name.c_str(), round + 1, results[i].requests_per_second,
                  results[i].p99.c_str(), ratio);
    }
  }
  std::printf("\n| %s, %d rounds | median requests/s | ratio: median | lowest | highest |\n|---|---|---|---|---|\n", title.c_str(),
              rounds);
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    std::printf("| %s | %.0f | %.3f | %.3f | %.3f |\n", contenders[i].name.c_str(), median(rates[i]), median(ratios[i]),
                *std::min_element(ratios[i].begin(), ratios[i].end()), *std::max_element(ratios[i].begin(), ratios[i].end()));
  }
  std::printf("\n");
}

// A scope shaped like the one the server builds for `GET /mcp` from wrk.
Json request_scope(const std::string& authorization) {
  Json s = Json::object();
  s.get_ref<Json::object_t&>().reserve(24);
  s["type"] = "http";
  s["http_version"] = "1.1";
  s["method"] = "GET";
  s["scheme"] = "http";
  s["path"] = "/mcp";
  s["raw_path"] = "/mcp";
  s["query_string"] = "";
  s["root_path"] = "";
  Json headers = Json::array();
  headers.push_back(Json::array({"host", "127.0.0.1:40000"}));
  if (!authorization.empty()) headers.push_back(Json::array({"authorization", authorization}));
  s["headers"] = std::move(headers);
  s["client"] = Json::array({"127.0.0.1", 40001});
  s["server"] = Json::array({"127.0.0.1", 40000});
  return s;
}

Task<void> discard(corvix::http::Message) { co_return; }

Task<corvix::http::Message> no_body() {
  corvix::http::Message message;
  message.type = "http.request";
  co_return message;
}

// Loop time per request of `app` called directly, without sockets: a fresh
// scope each time (as the server makes one), a send that drops the messages.
Task<double> in_process(corvix::http::App app, std::string authorization, int iterations) {
  const Receive receive = no_body;
  const Send send = discard;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    auto scope = std::make_shared<Json>(request_scope(authorization));
    co_await app(std::move(scope), receive, send);
  }
  co_return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = !args.empty() && args[0].rfind("--", 0) == 0 ? args[0] : "";
  const auto number = [&](std::size_t at, int fallback) { return args.size() > at ? std::stoi(args[at]) : fallback; };
  if (const std::string cpus = env_text("CORVIX_BENCH_SERVER_CPUS"); !cpus.empty()) pin_process(cpus);
  corvix::support::set_log_threshold(corvix::support::LogLevel::warning);
  EventLoop verifier_loop;
  Served verifier(verifier_loop, fake_verifier);
  const std::string verify_url = "http://127.0.0.1:" + std::to_string(verifier.server.port()) + "/v1/mcp/verify-key";

  EventLoop loop;
  auto fixed = std::make_shared<ApiKeyGatewarden>(trivial, GatewardenOptions{.api_key = "bench-fixed-key"});
  auto remote = std::make_shared<ApiKeyGatewarden>(trivial, GatewardenOptions{.auth_verify_url = verify_url});
  Served plain(loop, trivial);
  Served fixed_served(loop, ApiKeyGatewarden::as_app(fixed));
  Served remote_served(loop, ApiKeyGatewarden::as_app(remote));

  // Warm the remote cache with the one key wrk will present.
  loop.run(remote->verify_remote(std::optional<std::string>("bench-remote-key")));
  const int warm_before = verifier_requests.load();

  if (mode == "--in-process") {
    const int n = number(1, 200000);
    const std::string kind = args.size() > 2 ? args[2] : "";
    const int rounds = kind.empty() ? 7 : 1;
    double p = 0, f = 0, r = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto best = [round](double& best_so_far, double now) { best_so_far = round == 0 ? now : std::min(best_so_far, now); };
      if (kind.empty() || kind == "plain") best(p, loop.run(in_process(trivial, "", n)));
      if (kind.empty() || kind == "fixed") best(f, loop.run(in_process(ApiKeyGatewarden::as_app(fixed), "Bearer bench-fixed-key", n)));
      if (kind.empty() || kind == "remote") best(r, loop.run(in_process(ApiKeyGatewarden::as_app(remote), "Bearer bench-remote-key", n)));
    }
    std::printf("in process, best of %d, ns per request: plain %.0f, fixed key %.0f (+%.0f), remote warm %.0f (+%.0f)\n", rounds, p, f,
                f - p, r, r - p);
    return 0;
  }
  if (mode == "--only") {
    const std::string kind = args.size() > 1 ? args[1] : "";
    const int seconds = number(2, 5);
    WrkResult result;
    if (kind == "plain") result = run_wrk(plain.server.port(), seconds, "");
    if (kind == "fixed") result = run_wrk(fixed_served.server.port(), seconds, "Authorization: Bearer bench-fixed-key");
    if (kind == "remote") result = run_wrk(remote_served.server.port(), seconds, "Authorization: Bearer bench-remote-key");
    std::printf("%s: %.0f requests/s, p99 %s\n", kind.c_str(), result.requests_per_second, result.p99.c_str());
    return 0;
  }
  const int seconds = number(0, 5);
  const int rounds = number(1, 3);

  compare("trivial endpoint",
          {{"unprotected", plain.server.port(), ""},
           {"fixed key", fixed_served.server.port(), "Authorization: Bearer bench-fixed-key"},
           {"remote, warm cache", remote_served.server.port(), "Authorization: Bearer bench-remote-key"}},
          seconds, rounds);
  std::printf("verifier requests during the warm runs: %d\n\n", verifier_requests.load() - warm_before);

  // The same comparison on a real MCP request: tools/list of three tools,
  // posted as JSON-RPC (sessions off, so every request stands alone).
  corvix::mcp::server::McpServer mcp({.sessions = false});
  for (const char* name : {"one", "two", "three"}) {
    mcp.add_tool({.name = name, .description = "a tool", .handler = [](Json) -> Task<Json> { co_return Json("ok"); }});
  }
  auto mcp_fixed = std::make_shared<ApiKeyGatewarden>(mcp.http_app(), GatewardenOptions{.api_key = "bench-fixed-key"});
  Served mcp_plain(loop, mcp.http_app());
  Served mcp_guarded(loop, ApiKeyGatewarden::as_app(mcp_fixed));
  const std::string script = "/tmp/corvix_mcp_bench_" + std::to_string(::getpid()) + ".lua";
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
           "wrk.headers[\"Accept\"] = \"application/json\"\n"
           "wrk.body = '{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/list\"}'\n";
  }
  compare("MCP tools/list",
          {{"unprotected", mcp_plain.server.port(), ""},
           {"fixed key", mcp_guarded.server.port(), "Authorization: Bearer bench-fixed-key"}},
          seconds, rounds, script);
  std::remove(script.c_str());

  constexpr int MISSES = 2000;
  // A verifier of its own, so its counts are the burst's alone.
  Served burst_verifier(verifier_loop, fake_verifier);
  const std::string burst_url = "http://127.0.0.1:" + std::to_string(burst_verifier.server.port()) + "/v1/mcp/verify-key";
  auto cold = std::make_shared<ApiKeyGatewarden>(trivial, GatewardenOptions{.auth_verify_url = burst_url});
  const int before = verifier_requests.load();
  const auto started = std::chrono::steady_clock::now();
  std::vector<double> latencies = loop.run(burst(*cold, MISSES, 64));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::sort(latencies.begin(), latencies.end());
  std::printf("| %d verification misses, 64 concurrent | value |\n|---|---|\n", MISSES);
  std::printf("| verifications/s | %.0f |\n", MISSES / elapsed);
  std::printf("| p50 | %.2f ms |\n", latencies[latencies.size() / 2]);
  std::printf("| p99 | %.2f ms |\n", latencies[latencies.size() * 99 / 100]);
  std::printf("| verifier requests | %d |\n", verifier_requests.load() - before);
  const auto stats = burst_verifier.server.stats();
  std::printf("| connections the verifier accepted | %zu |\n", stats.accepted);
  std::printf("| most connections open at once at the verifier | %zu |\n", stats.most_open);
  return 0;
}
