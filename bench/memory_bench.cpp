// The request allocator against the process allocator: single allocate/free
// pairs, and batches that allocate N blocks before freeing them all, over
// block sizes from 8 bytes to 4 KiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "globals.h"
#include "memory.h"
#include "threads.h"

namespace {

constexpr int kBatch = 1000;

// The calling thread's context; main starts the engine as a host does and
// keeps one request running for every benchmark.
void ***bench_tsrm_ls = nullptr;

// Checks after the timed loop that the request allocator gave everything
// back.
void check_nothing_left(benchmark::State &state, void ***tsrm_ls) {
  if (zend_memory_usage(0, tsrm_ls) != 0) state.SkipWithError("request memory left allocated");
}

void BM_EmallocEfree(benchmark::State &state) {
  void ***tsrm_ls = bench_tsrm_ls;
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = emalloc(size);
    benchmark::DoNotOptimize(p);
    efree(p);
  }
  check_nothing_left(state, tsrm_ls);
}
BENCHMARK(BM_EmallocEfree)->Range(8, 4096);

void BM_MallocFree(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_MallocFree)->Range(8, 4096);

void BM_EmallocBatch(benchmark::State &state) {
  void ***tsrm_ls = bench_tsrm_ls;
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void *> blocks(kBatch);
  for (auto _ : state) {
    for (void *&p : blocks) p = emalloc(size);
    benchmark::DoNotOptimize(blocks.data());
    for (void *p : blocks) efree(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  check_nothing_left(state, tsrm_ls);
}
BENCHMARK(BM_EmallocBatch)->Range(8, 4096);

void BM_MallocBatch(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void *> blocks(kBatch);
  for (auto _ : state) {
    for (void *&p : blocks) p = malloc(size);
    benchmark::DoNotOptimize(blocks.data());
    for (void *p : blocks) free(p);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MallocBatch)->Range(8, 4096);

// Blocks left to the request's end instead of being freed one by one, as a
// script's values usually are.
void BM_EmallocSweptAtRequestEnd(benchmark::State &state) {
  void ***tsrm_ls = bench_tsrm_ls;
  size_t size = static_cast<size_t>(state.range(0));
  size_t leaked = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(emalloc(size));
    memory_request_end(tsrm_ls);
    leaked = memory_last_leaks(tsrm_ls).blocks;
    memory_request_start(tsrm_ls);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (leaked != static_cast<size_t>(kBatch)) state.SkipWithError("request end missed blocks");
}
BENCHMARK(BM_EmallocSweptAtRequestEnd)->Range(8, 4096);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zend_engine_startup();
  bench_tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  memory_request_start(bench_tsrm_ls);
  benchmark::RunSpecifiedBenchmarks();
  memory_request_end(bench_tsrm_ls);
  zend_engine_shutdown();
  benchmark::Shutdown();
  return 0;
}
