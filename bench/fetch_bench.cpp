// Reading stored items through the module, as requests do:
// - vorel_fetch plus one element read costs the same whatever the item's
//   size (10 or 1,000,000 elements), and far less than a fetch with thaw;
// - one element read through a FrozenArray against a bare zend_hash_find of
//   the same key in the same table;
// - foreach over a FrozenArray of strings against the same plain array;
// - fetch-and-read requests on 1 and 8 threads at once.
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
#include "var.h"

namespace {

Host *host = nullptr;
std::string data_dir;

// An item of n elements "key-I" => "value-I" (or => I), written as
// NAME.data.
void write_item(const std::string &name, int n, void ***tsrm_ls, bool numbers = false) {
  memory_request_start(tsrm_ls);
  zval *items = script_array(tsrm_ls);
  for (int i = 0; i < n; i++) {
    std::string key = "key-" + std::to_string(i);
    std::string text = "value-" + std::to_string(i);
    zval *value = numbers ? script_long(i, tsrm_ls) : script_string(text.c_str(), tsrm_ls);
    _zend_hash_add_or_update(Z_ARRVAL_P(items), key.c_str(),
                             static_cast<zend_uint>(key.size() + 1), &value, sizeof value,
                             nullptr, HASH_UPDATE, tsrm_ls);
  }
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(items, &length, tsrm_ls);
  FILE *out = fopen((data_dir + "/" + name + ".data").c_str(), "wb");
  fwrite(encoded, 1, length, out);
  fclose(out);
  _efree(encoded, tsrm_ls);
  zval_ptr_dtor(&items);
  memory_request_end(tsrm_ls);
}

// Runs the benchmark's loop inside one request on the calling thread.
template <typename Body>
void in_request(benchmark::State &state, Body &&body) {
  void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  zend_thread_startup(tsrm_ls);
  php_request_startup(tsrm_ls);
  body(state, tsrm_ls);
  php_request_shutdown(tsrm_ls);
}

zval *fetch(const char *name, bool thaw, void ***tsrm_ls) {
  zval *key = script_string(name, tsrm_ls);
  zval *flag = script_bool(thaw, tsrm_ls);
  zval *item = script_call("vorel_fetch", {key, flag}, tsrm_ls);
  zval_ptr_dtor(&key);
  zval_ptr_dtor(&flag);
  return item;
}

// $item = vorel_fetch(NAME); $v = $item->{"key-7"};
bool fetch_and_read(const char *name, void ***tsrm_ls) {
  zval *item = fetch(name, false, tsrm_ls);
  zval *value = script_prop_read(item, "key-7", tsrm_ls);
  bool found = Z_TYPE_P(value) == IS_STRING;
  zval_ptr_dtor(&value);
  zval_ptr_dtor(&item);
  return found;
}

const char *item_name(int64_t size) {
  switch (size) {
    case 10:
      return "items_10";
    case 100000:
      return "items_100000";
    default:
      return "items_1000000";
  }
}

void BM_FetchAndRead(benchmark::State &state) {
  const char *name = item_name(state.range(0));
  in_request(state, [name](benchmark::State &st, void ***tsrm_ls) {
    size_t found = 0;
    for (auto _ : st) found += fetch_and_read(name, tsrm_ls);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_FetchAndRead)->Arg(10)->Arg(100000)->Arg(1000000);

void BM_FetchThaw(benchmark::State &state) {
  const char *name = item_name(state.range(0));
  in_request(state, [name](benchmark::State &st, void ***tsrm_ls) {
    size_t elements = 0;
    for (auto _ : st) {
      zval *copy = fetch(name, true, tsrm_ls);
      elements += zend_hash_num_elements(Z_ARRVAL_P(copy), tsrm_ls);
      zval_ptr_dtor(&copy);
    }
    if (elements != static_cast<size_t>(st.iterations() * st.range(0)))
      st.SkipWithError("wrong copy");
  });
}
BENCHMARK(BM_FetchThaw)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same key in tables of the same item: a bare find in a copy of it (laid
// out as the stored table: same size, same chains), and a read through the
// FrozenArray's property handler over the stored table (which looks the key
// up and hands out a request copy of the string).
void BM_BareHashFind(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    zval *item = fetch(st.range(0) ? "numbers_100000" : "items_100000", true, tsrm_ls);
    const HashTable *table = Z_ARRVAL_P(item);
    size_t found = 0;
    for (auto _ : st) {
      void *data;
      found += zend_hash_find(table, "key-77", sizeof("key-77"), &data, tsrm_ls) == SUCCESS;
      benchmark::DoNotOptimize(data);
    }
    zval_ptr_dtor(&item);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_BareHashFind)->ArgName("integers")->Arg(0)->Arg(1);

// With integers:0 the element is a string, which the read copies into
// request memory; with integers:1 an integer, which needs no text.
void BM_FrozenArrayElementRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    bool integers = st.range(0) != 0;
    zval *item = fetch(integers ? "numbers_100000" : "items_100000", false, tsrm_ls);
    zval *member = script_string("key-77", tsrm_ls);
    const zend_object_handlers *handlers = Z_OBJ_HT_P(item);
    size_t found = 0;
    for (auto _ : st) {
      zval *value = handlers->read_property(item, member, 0, nullptr, tsrm_ls);
      found += Z_TYPE_P(value) == (integers ? IS_LONG : IS_STRING);
      Z_ADDREF_P(value);
      zval_ptr_dtor(&value);
    }
    zval_ptr_dtor(&member);
    zval_ptr_dtor(&item);
    if (found != static_cast<size_t>(st.iterations())) st.SkipWithError("element missing");
  });
}
BENCHMARK(BM_FrozenArrayElementRead)->ArgName("integers")->Arg(0)->Arg(1);

// foreach over 1,000 strings, per element.
void foreach_elements(benchmark::State &state, bool frozen) {
  in_request(state, [frozen](benchmark::State &st, void ***tsrm_ls) {
    zval *item = fetch("items_1000", !frozen, tsrm_ls);
    size_t seen = 0;
    for (auto _ : st)
      script_foreach(
          item, false,
          [&seen](zval *, zval *value) {
            seen += Z_TYPE_P(value) == IS_STRING;
            return true;
          },
          tsrm_ls);
    zval_ptr_dtor(&item);
    st.SetItemsProcessed(static_cast<int64_t>(seen));
    if (seen != static_cast<size_t>(st.iterations()) * 1000) st.SkipWithError("wrong walk");
  });
}

void BM_ForeachPlainArray(benchmark::State &state) { foreach_elements(state, false); }
void BM_ForeachFrozenArray(benchmark::State &state) { foreach_elements(state, true); }
BENCHMARK(BM_ForeachPlainArray);
BENCHMARK(BM_ForeachFrozenArray);

// Fetch-and-read requests on several threads at once: nothing shared is
// written, so throughput grows with the threads (up to the cores there are).
void BM_ThreadedFetchAndRead(benchmark::State &state) {
  in_request(state, [](benchmark::State &st, void ***tsrm_ls) {
    size_t found = 0;
    for (auto _ : st) found += fetch_and_read("items_100000", tsrm_ls);
    st.SetItemsProcessed(static_cast<int64_t>(found));
  });
  ts_free_thread();
}
BENCHMARK(BM_ThreadedFetchAndRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  data_dir = (std::filesystem::temp_directory_path() / "vorel-fetch-bench").string();
  std::filesystem::create_directories(data_dir);
  {
    Host writer;
    void ***tsrm_ls = writer.context();
    zend_set_memory_limit(static_cast<size_t>(-1), tsrm_ls);
    write_item("items_10", 10, tsrm_ls);
    write_item("items_1000", 1000, tsrm_ls);
    write_item("items_100000", 100000, tsrm_ls);
    write_item("items_1000000", 1000000, tsrm_ls);
    write_item("numbers_100000", 100000, tsrm_ls, true);
  }
  Host serving("bench");
  serving.configure("vorel.data_path", data_dir);
  serving.configure("vorel.memory_limit", "2000M");
  serving.configure("memory_limit", "-1");
  std::string error;
  if (!serving.load_module(std::string(VOREL_BUILD_DIR) + "/vorel.so", &error) ||
      !serving.startup()) {
    fprintf(stderr, "cannot start the module: %s\n", error.c_str());
    return 1;
  }
  host = &serving;
  benchmark::AddCustomContext("cores", std::to_string(std::thread::hardware_concurrency()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(data_dir);
  return 0;
}
