// Exports of a 100,000-product response: time, and the heap they take on top
// of the response itself.
//
// Peak memory is counted by this program's own operator new: the bytes live
// in C++ allocations at the high-water mark of one export, minus those live
// when it started. libxlsxwriter's own buffers (malloc, one row at a time in
// constant-memory mode) are not in the count.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "corvix/pricewell/services/keyward.h"

namespace {

// Bytes currently held through this program's operator new, counted by malloc_usable_size rather
// than the requested size, so a block may count for more than was asked.
std::atomic<std::size_t> g_live{0};
// Highest value of g_live since measure last reset it to the live count at the start of one
// export.
std::atomic<std::size_t> g_peak{0};

// Adds the block's usable size to g_live, then raises g_peak to the new total. A failed
// compare_exchange_weak reloads peak, so the loop ends once g_peak holds this total or any higher
// one.
void note_allocation(void* p) {
  const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void* allocate(std::size_t n) {
  // A zero-byte request still gets a distinct non-null block, as operator new must return one;
  // malloc(0) may return null, which would throw here.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}

// Subtracts the same usable size note_allocation added, so each matched new and delete leaves
// g_live where it was.
void release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// These global replacements send every plain and array new and delete in the program through the
// counters, including the allocations made inside the Json and export code.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

namespace fs = std::filesystem;
using corvix::support::Json;
using namespace corvix::pricewell;
using namespace corvix::pricewell::services::keyward;

// The response every benchmark exports, its own heap size measured while it was built, and the
// directory the exports write into.
struct Fixture {
  Json response;
  std::size_t response_bytes = 0;
  fs::path dir;
};

// The static is built on the first call only, and later calls ignore rows; all four registrations
// and main pass 100,000.
Fixture& fixture(int rows) {
  static Fixture f = [rows] {
    Fixture out;
    out.dir = fs::temp_directory_path() / ("keyward-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    // Taken before the response is built, so response_bytes covers the response alone and not the
    // directory path made above.
    const std::size_t before = g_live.load();
    out.response = Json::object();
    out.response["timestamp"] = 1767225600000;
    out.response["tokensLeft"] = 1200;
    Json products = Json::array();
    for (int i = 0; i < rows; ++i) {
      // Asin values count up from B1000000000, so i = 42 gives "B1000000042".
      products.push_back({{"asin", "B" + std::to_string(1'000'000'000 + i)},
                          {"title", "USB-C hub, 7 ports, aluminium " + std::to_string(i)},
                          {"brand", "Acme"},
                          {"price", 19.99 + i * 0.01},
                          {"salesRank", i},
                          {"categoryTree", Json::array({{{"catId", 1}, {"name", "Electronics"}},
                                                        {{"catId", 2}, {"name", "Hubs"}}})},
                          {"lastUpdate", 6924015 + i}});
    }
    out.response["products"] = std::move(products);
    out.response_bytes = g_live.load() - before;
    return out;
  }();
  return f;
}

template <typename Export>
void measure(benchmark::State& state, Export&& run_export) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  std::size_t extra = 0;
  for (auto _ : state) {
    // Resetting g_peak to the live count makes it rise only with this export's allocations. A
    // start of 300 MB and a peak of 340 MB give 40 MB extra.
    const std::size_t start = g_live.load();
    g_peak.store(start);
    run_export(f);
    // The largest extra of the iterations is kept, not their mean.
    extra = std::max(extra, g_peak.load() - start);
  }
  state.counters["response_MB"] = static_cast<double>(f.response_bytes) / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(extra) / 1e6;
  // 40 MB extra on a 200 MB response gives 0.2.
  state.counters["extra_per_response"] = static_cast<double>(extra) / static_cast<double>(f.response_bytes);
}

void BM_XlsxExportOfTheResponseView(benchmark::State& state) {
  measure(state, [](Fixture& f) {
    exports::export_rows_to_xlsx(ResponseExportRows(f.response),
                                 {.output_path = f.dir / "view.xlsx", .scenario = "product-search", .site = "US"});
  });
}

void BM_XlsxExportOfBuiltRows(benchmark::State& state) {
  measure(state, [](Fixture& f) {
    // Unlike the response view above, the full row document is built first, so its size counts in
    // the peak.
    const Json rows = raw_response_to_export_rows(f.response);
    exports::export_rows_to_xlsx(exports::JsonRowSource(rows),
                                 {.output_path = f.dir / "built.xlsx", .scenario = "product-search", .site = "US"});
  });
}

void BM_JsonExport(benchmark::State& state) {
  measure(state, [](Fixture& f) {
    exports::export_response_to_json(f.response, {.output_path = f.dir / "export.json"});
  });
}

void BM_WriteResultJson(benchmark::State& state) {
  measure(state, [](Fixture& f) { _write_json(f.dir / "raw.json", f.response); });
}

// Three fixed iterations, each writing the whole file again.
BENCHMARK(BM_XlsxExportOfTheResponseView)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxExportOfBuiltRows)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonExport)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteResultJson)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // Fixture is already built after any benchmark has run, so this only reads its directory. The
  // error_code overload reports a failure there instead of throwing.
  fs::remove_all(fixture(100'000).dir, ignored);
  return 0;
}
