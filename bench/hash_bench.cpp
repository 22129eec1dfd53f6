// Hash tables against std::unordered_map: inserting and finding N string
// keys and N integer keys in a request-memory table.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "globals.h"
#include "hash.h"
#include "memory.h"
#include "threads.h"

// The main thread's context; every benchmark runs on that thread, inside
// the one request that main begins.
static void ***tsrm_ls;

// Multiplying by an odd constant keeps the keys distinct and spreads their digits: i = 0, 1, 2
// give "key_0", "key_2654435761" and "key_5308871522" with a 64-bit size_t. The count checks in
// the benchmarks rely on there being no duplicates.
static std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; i++) keys.push_back("key_" + std::to_string(i * 2654435761u));
  return keys;
}

// Builds the table for both string benchmarks. It starts at size 8 whatever the number of keys, so
// growing the table is part of what the insert benchmark times.
static void fill(HashTable *ht, const std::vector<std::string> &keys) {
  zend_hash_init(ht, 8, nullptr, nullptr, 0);
  for (const std::string &k : keys) {
    // The element is a pointer to the key's own characters, so the vector must stay unchanged
    // while the table is in use. With no destructor given to zend_hash_init, destroying the table
    // leaves that text alone.
    void *data = (void *)k.data();
    // The key length counts the terminating NUL; finds must pass the same size() + 1 or they miss.
    zend_hash_update(ht, k.c_str(), k.size() + 1, &data, sizeof data, nullptr);
  }
}

// Times building and destroying the table together, since both happen inside the loop. The count
// kept from the last iteration is checked afterwards, outside the timing.
static void BM_HashInsertString(benchmark::State &state) {
  std::vector<std::string> keys = make_keys(state.range(0));
  int count = 0;
  for (auto _ : state) {
    HashTable ht;
    fill(&ht, keys);
    count = zend_hash_num_elements(&ht);
    benchmark::DoNotOptimize(count);
    zend_hash_destroy(&ht);
  }
  if (count != (int)keys.size()) state.SkipWithError("lost keys");
  state.SetItemsProcessed(state.iterations() * keys.size());
}
// With the library's default multiplier of 8 this runs 8, 64, 512, 4096, 32768, 262144 and finally
// 1048576 keys.
BENCHMARK(BM_HashInsertString)->Range(8, 1 << 20);

static void BM_MapInsertString(benchmark::State &state) {
  std::vector<std::string> keys = make_keys(state.range(0));
  size_t count = 0;
  for (auto _ : state) {
    // Declared inside the loop so that its destructor is timed too, matching the zend_hash_destroy
    // in the table's benchmark.
    std::unordered_map<std::string, void *> map;
    for (const std::string &k : keys) map[k] = (void *)k.data();
    count = map.size();
    benchmark::DoNotOptimize(count);
  }
  if (count != keys.size()) state.SkipWithError("lost keys");
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_MapInsertString)->Range(8, 1 << 20);

// Only the lookups are timed: the table is filled before the loop and destroyed after it. One
// iteration looks up every key once, in insertion order.
static void BM_HashFindString(benchmark::State &state) {
  std::vector<std::string> keys = make_keys(state.range(0));
  HashTable ht;
  fill(&ht, keys);
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string &k : keys) {
      void *found;
      hits += zend_hash_find(&ht, k.c_str(), k.size() + 1, &found) == SUCCESS;
      benchmark::DoNotOptimize(found);
    }
  }
  // Hits add up over all iterations, so 1000 iterations over 8 keys must give exactly 8000.
  if (hits != (size_t)state.iterations() * keys.size()) state.SkipWithError("missed keys");
  zend_hash_destroy(&ht);
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_HashFindString)->Range(8, 1 << 20);

static void BM_MapFindString(benchmark::State &state) {
  std::vector<std::string> keys = make_keys(state.range(0));
  std::unordered_map<std::string, void *> map;
  for (const std::string &k : keys) map[k] = (void *)k.data();
  size_t hits = 0;
  for (auto _ : state) {
    for (const std::string &k : keys) {
      // Looks up with the existing std::string, so no temporary key is built inside the timing.
      auto it = map.find(k);
      hits += it != map.end();
      benchmark::DoNotOptimize(it);
    }
  }
  if (hits != (size_t)state.iterations() * keys.size()) state.SkipWithError("missed keys");
  state.SetItemsProcessed(state.iterations() * keys.size());
}
BENCHMARK(BM_MapFindString)->Range(8, 1 << 20);

// Keys are the dense run 0 to n - 1, inserted in ascending order, so the figures say nothing about
// sparse or shuffled integers.
static void BM_HashInsertInt(benchmark::State &state) {
  zend_ulong n = state.range(0);
  int count = 0;
  for (auto _ : state) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    for (zend_ulong i = 0; i < n; i++) {
      // Any pointer serves as the element, because only the number of elements is checked.
      void *data = &ht;
      zend_hash_index_update(&ht, i, &data, sizeof data, nullptr);
    }
    count = zend_hash_num_elements(&ht);
    benchmark::DoNotOptimize(count);
    zend_hash_destroy(&ht);
  }
  if (count != (int)n) state.SkipWithError("lost keys");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashInsertInt)->Range(8, 1 << 20);

static void BM_MapInsertInt(benchmark::State &state) {
  zend_ulong n = state.range(0);
  size_t count = 0;
  for (auto _ : state) {
    std::unordered_map<zend_ulong, void *> map;
    // Growth is timed here as well, as nothing is reserved in advance.
    for (zend_ulong i = 0; i < n; i++) map[i] = &map;
    count = map.size();
    benchmark::DoNotOptimize(count);
  }
  if (count != n) state.SkipWithError("lost keys");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapInsertInt)->Range(8, 1 << 20);

// Filled outside the timing like the string version; each iteration then finds 0 to n - 1 in
// order.
static void BM_HashFindInt(benchmark::State &state) {
  zend_ulong n = state.range(0);
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  for (zend_ulong i = 0; i < n; i++) {
    void *data = &ht;
    zend_hash_index_update(&ht, i, &data, sizeof data, nullptr);
  }
  size_t hits = 0;
  for (auto _ : state) {
    for (zend_ulong i = 0; i < n; i++) {
      void *found;
      hits += zend_hash_index_find(&ht, i, &found) == SUCCESS;
      benchmark::DoNotOptimize(found);
    }
  }
  if (hits != (size_t)state.iterations() * n) state.SkipWithError("missed keys");
  zend_hash_destroy(&ht);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashFindInt)->Range(8, 1 << 20);

// Counterpart of BM_HashFindInt, with the same keys, order and hit check, so the two rates compare
// directly.
static void BM_MapFindInt(benchmark::State &state) {
  zend_ulong n = state.range(0);
  std::unordered_map<zend_ulong, void *> map;
  for (zend_ulong i = 0; i < n; i++) map[i] = &map;
  size_t hits = 0;
  for (auto _ : state) {
    for (zend_ulong i = 0; i < n; i++) {
      auto it = map.find(i);
      hits += it != map.end();
      benchmark::DoNotOptimize(it);
    }
  }
  if (hits != (size_t)state.iterations() * n) state.SkipWithError("missed keys");
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MapFindInt)->Range(8, 1 << 20);

// One engine and one request around all benchmarks, with no memory limit so
// that the largest tables fit.
int main(int argc, char **argv) {
  // Takes the library's own flags out of argv; whatever remains is reported as unrecognized and
  // ends the program before the engine has started, leaving nothing to shut down.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zend_engine_startup();
  // Must be set before any benchmark runs, as they all share this context.
  tsrm_ls = (void ***)ts_resource_ex(0, NULL);
  memory_request_start(tsrm_ls);
  zend_set_memory_limit((size_t)-1);
  benchmark::RunSpecifiedBenchmarks();
  // The request ends before the engine that serves it is shut down.
  memory_request_end(tsrm_ls);
  zend_engine_shutdown();
  benchmark::Shutdown();
  return 0;
}
