// What a request pays to read configuration through the module, in the
// operations that scripts/bench.sh sets side by side with other ways of
// keeping configuration in memory:
// - BM_FetchAndRead/N: $c = vorel_fetch("config_N"); $v = $c["k" . (N/2)];
//   for a config of N strings plus a nested 10-element array;
// - BM_FetchThawAndRead/N: the same with a full copy (vorel_fetch(..., true));
// - BM_HeldRead against BM_BareHashFind: one element read on a FrozenArray
//   the script already holds, against zend_hash_find of the same key in a
//   table of the same shape;
// - BM_ForeachFrozen against BM_ForeachPlain: foreach over the 1,001
//   elements of config_1000, per element;
// - BM_ThreadedFetchAndRead: the fetch and read on 1, 2, 4, 8 and all cores'
//   threads at once, each in a request of its own.
// Literals (the item's name, the key) are made once, as a compiled script
// holds them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "hash.h"
#include "memory.h"
#include "sapi.h"
#include "script.h"
#include "threads.h"
#include "var.h"

namespace {

const int kSizes[] = {10, 1000, 100000, 1000000};
std::string data_dir;

void add(zval *array, const std::string &key, zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  _zend_hash_add_or_update(Z_ARRVAL_P(array), key.c_str(), static_cast<zend_uint>(key.size() + 1),
                           &value, sizeof value, nullptr, HASH_UPDATE);
}

// PREFIX followed by n in decimal.
std::string numbered(const char *prefix, long long n) {
  char text[48];
  snprintf(text, sizeof text, "%s%lld", prefix, n);
  return text;
}

zval *text(const std::string &s, void ***tsrm_ls) { return script_string(s.c_str(), s.size(), tsrm_ls); }

// config_N: "k0" => "value-0" ... "k{N-1}", then "nested" => ten strings.
void write_config(int n, void ***tsrm_ls) {
  memory_request_start(tsrm_ls);
  zval *config = script_array(tsrm_ls);
  for (int i = 0; i < n; i++)
    add(config, numbered("k", i), text(numbered("value-", i), tsrm_ls), tsrm_ls);
  zval *nested = script_array(tsrm_ls);
  for (int i = 0; i < 10; i++)
    add(nested, numbered("n", i), text(numbered("nested-", i), tsrm_ls), tsrm_ls);
  add(config, "nested", nested, tsrm_ls);
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(config, &length, tsrm_ls);
  std::string path = data_dir + "/" + numbered("config_", n) + ".data";
  FILE *out = fopen(path.c_str(), "wb");
  fwrite(encoded, 1, length, out);
  fclose(out);
  _efree(encoded);
  zval_ptr_dtor(&config);
  memory_request_end(tsrm_ls);
}

// The script's literals for config_N: the item's name and the middle key.
struct literals {
  zval *name;
  zval *key;
};

literals literals_for(int64_t n, void ***tsrm_ls) {
  std::string name = numbered("config_", n);
  std::string key = numbered("k", n / 2);
  return {script_string(name.c_str(), tsrm_ls), script_string(key.c_str(), tsrm_ls)};
}

void release(literals *l, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval_ptr_dtor(&l->name);
  zval_ptr_dtor(&l->key);
}

// Runs the benchmark's loop inside one request on the calling thread.
template <typename Body>
void in_request(benchmark::State &state, Body &&body) {
  void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  zend_thread_startup(tsrm_ls);
  php_request_startup(tsrm_ls);
  body(state, tsrm_ls);
  php_request_shutdown(NULL);
}

zval *fetch(script_call_site *site, zval *name, void ***tsrm_ls) {
  return script_call(site, {name}, tsrm_ls);
}

// One request's work: fetch, read one element, let both go. True when the
// element came back as the string it holds.
bool fetch_and_read(script_call_site *site, const literals *l, void ***tsrm_ls) {
  zval *config = fetch(site, l->name, tsrm_ls);
  zval *value = script_dim_read(config, l->key, tsrm_ls);
  bool found = Z_TYPE_P(value) == IS_STRING;
  zval_ptr_dtor(&value);
  zval_ptr_dtor(&config);
  return found;
}

void BM_FetchAndRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(st.range(0), tsrm_ls);
    script_call_site site = {"vorel_fetch", nullptr, 0};
    size_t found = 0;
    for (auto _ : st) found += fetch_and_read(&site, &l, tsrm_ls);
    release(&l, tsrm_ls);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_FetchAndRead)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);

// vorel_fetch("config_N", true): a full request copy, as a copying cache
// gives, then the same read.
void BM_FetchThawAndRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(st.range(0), tsrm_ls);
    zval *thaw = script_bool(true, tsrm_ls);
    script_call_site site = {"vorel_fetch", nullptr, 0};
    size_t found = 0;
    for (auto _ : st) {
      zval *config = script_call(&site, {l.name, thaw}, tsrm_ls);
      zval *value = script_dim_read(config, l.key, tsrm_ls);
      found += Z_TYPE_P(value) == IS_STRING;
      zval_ptr_dtor(&value);
      zval_ptr_dtor(&config);
    }
    zval_ptr_dtor(&thaw);
    release(&l, tsrm_ls);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_FetchThawAndRead)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The same key in a table of the same size and chains: the full request
// copy of the stored item.
void BM_BareHashFind(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(100000, tsrm_ls);
    zval *thaw = script_bool(true, tsrm_ls);
    zval *copy = script_call("vorel_fetch", {l.name, thaw}, tsrm_ls);
    const HashTable *table = Z_ARRVAL_P(copy);
    const char *key = Z_STRVAL_P(l.key);
    zend_uint key_length = static_cast<zend_uint>(Z_STRLEN_P(l.key)) + 1;
    size_t found = 0;
    for (auto _ : st) {
      void *data;
      found += zend_hash_find(table, key, key_length, &data) == SUCCESS;
      benchmark::DoNotOptimize(data);
    }
    zval_ptr_dtor(&copy);
    zval_ptr_dtor(&thaw);
    release(&l, tsrm_ls);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_BareHashFind);

// $v = $c[$key] on a FrozenArray the script holds; $v is let go each time.
void BM_HeldRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(100000, tsrm_ls);
    zval *config = script_call("vorel_fetch", {l.name}, tsrm_ls);
    size_t found = 0;
    for (auto _ : st) {
      zval *value = script_dim_read(config, l.key, tsrm_ls);
      found += Z_TYPE_P(value) == IS_STRING;
      zval_ptr_dtor(&value);
    }
    zval_ptr_dtor(&config);
    release(&l, tsrm_ls);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_HeldRead);

// foreach ($c as $k => $v) over config_1000: the FrozenArray, or its full
// copy as a plain array. Items are elements.
void foreach_elements(benchmark::State &state, bool frozen) {
  in_request(state, [frozen](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(1000, tsrm_ls);
    zval *thaw = script_bool(!frozen, tsrm_ls);
    zval *config = script_call("vorel_fetch", {l.name, thaw}, tsrm_ls);
    size_t seen = 0;
    for (auto _ : st)
      script_foreach(
          config, false,
          [&seen](zval *, zval *value) {
            seen += Z_TYPE_P(value) != IS_NULL;
            return true;
          },
          tsrm_ls);
    zval_ptr_dtor(&config);
    zval_ptr_dtor(&thaw);
    release(&l, tsrm_ls);
    st.SetItemsProcessed(static_cast<int64_t>(seen));
    if (seen != static_cast<size_t>(st.iterations()) * 1001) st.SkipWithError("wrong walk");
  });
}

void BM_ForeachPlain(benchmark::State &state) { foreach_elements(state, false); }
void BM_ForeachFrozen(benchmark::State &state) { foreach_elements(state, true); }
BENCHMARK(BM_ForeachPlain);
BENCHMARK(BM_ForeachFrozen);

// Every thread serves its own request; nothing shared is written.
void BM_ThreadedFetchAndRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    literals l = literals_for(100000, tsrm_ls);
    script_call_site site = {"vorel_fetch", nullptr, 0};
    size_t found = 0;
    for (auto _ : st) found += fetch_and_read(&site, &l, tsrm_ls);
    release(&l, tsrm_ls);
    st.SetItemsProcessed(static_cast<int64_t>(found));
  });
  ts_free_thread();
}

void thread_counts(benchmark::internal::Benchmark *b) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int t : {1, 2, 4, 8})
    if (t <= cores) b->Threads(t);
  if (cores != 1 && cores != 2 && cores != 4 && cores != 8) b->Threads(cores);
}
BENCHMARK(BM_ThreadedFetchAndRead)->Apply(thread_counts)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  data_dir = (std::filesystem::temp_directory_path() /
              numbered("vorel-peers-bench-", getpid()))
                 .string();
  std::filesystem::create_directories(data_dir);
  {
    Host writer;
    void ***tsrm_ls = writer.context();
    zend_set_memory_limit(static_cast<size_t>(-1));
    for (int n : kSizes) write_config(n, tsrm_ls);
  }
  int status = 0;
  {
    Host serving("bench");
    serving.configure("vorel.data_path", data_dir);
    serving.configure("vorel.memory_limit", "2000M");
    serving.configure("memory_limit", "-1");
    std::string error;
    if (!serving.load_module(std::string(VOREL_BUILD_DIR) + "/vorel.so", &error) ||
        !serving.startup()) {
      fprintf(stderr, "cannot start the module: %s\n", error.c_str());
      status = 1;
    } else {
      benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::filesystem::remove_all(data_dir);
  return status;
}
