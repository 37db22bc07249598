// Admission cost of the API-key middleware, and remote verification under
// a burst of cache misses.
//
// 1. wrk against a trivial endpoint ("ok") served three ways on loopback:
//    unprotected, behind a fixed key, and behind remote verification whose
//    cache is warm (the fake verifier must see no request during the run).
// 2. 2,000 verifications of distinct keys (every one a miss) from 64
//    concurrent tasks against a keep-alive fake verifier: requests per
//    second, p99 latency, and the most connections the fake saw open.
//
// Usage: mcp_admission_bench [seconds per wrk run, default 5]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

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

WrkResult run_wrk(int port, int seconds, const std::string& header, const std::string& script = "") {
  std::vector<std::string> argv = {"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", "--latency"};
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 5;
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

  std::printf("| server (wrk -t2 -c32 -d%ds) | requests/s | p99 | vs unprotected |\n|---|---|---|---|\n", seconds);
  const WrkResult base = run_wrk(plain.server.port(), seconds, "");
  std::printf("| unprotected | %.0f | %s | 1.000 |\n", base.requests_per_second, base.p99.c_str());
  const WrkResult f = run_wrk(fixed_served.server.port(), seconds, "Authorization: Bearer bench-fixed-key");
  std::printf("| fixed key | %.0f | %s | %.3f |\n", f.requests_per_second, f.p99.c_str(), f.requests_per_second / base.requests_per_second);
  const WrkResult r = run_wrk(remote_served.server.port(), seconds, "Authorization: Bearer bench-remote-key");
  std::printf("| remote, warm cache | %.0f | %s | %.3f |\n", r.requests_per_second, r.p99.c_str(),
              r.requests_per_second / base.requests_per_second);
  std::printf("\nverifier requests during the warm run: %d\n\n", verifier_requests.load() - warm_before);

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
  std::printf("\n| MCP tools/list (wrk -t2 -c32 -d%ds) | requests/s | p99 | vs unprotected |\n|---|---|---|---|\n", seconds);
  const WrkResult mcp_base = run_wrk(mcp_plain.server.port(), seconds, "", script);
  std::printf("| unprotected | %.0f | %s | 1.000 |\n", mcp_base.requests_per_second, mcp_base.p99.c_str());
  const WrkResult mcp_f = run_wrk(mcp_guarded.server.port(), seconds, "Authorization: Bearer bench-fixed-key", script);
  std::printf("| fixed key | %.0f | %s | %.3f |\n\n", mcp_f.requests_per_second, mcp_f.p99.c_str(),
              mcp_f.requests_per_second / mcp_base.requests_per_second);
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
