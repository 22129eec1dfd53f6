// Loading one data file: decoding plus the persistent copy, for files of
// about 1, 10 and 100 MB of nested records. Reports MB/s and the memory the
// load holds at its peak: the file buffer, the decoded value (request
// memory) and the persistent copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frozenarray.h"
#include "globals.h"
#include "hash.h"
#include "memory.h"
#include "threads.h"
#include "values.h"
#include "var.h"

namespace {

void ***tsrm_ls;

void add(zval *array, const char *key, zval *value) {
  _zend_hash_add_or_update(Z_ARRVAL_P(array), key, static_cast<zend_uint>(strlen(key) + 1),
                           &value, sizeof value, nullptr, HASH_UPDATE, tsrm_ls);
}

void push(zval *array, zval *value) {
  _zend_hash_index_update_or_next_insert(Z_ARRVAL_P(array), 0, &value, sizeof value, nullptr,
                                         HASH_NEXT_INSERT, tsrm_ls);
}

zval *text(const std::string &s) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_STRINGL_OWNED(z, _estrndup(s.data(), static_cast<zend_uint>(s.size()), tsrm_ls),
                     static_cast<int>(s.size()));
  return z;
}

zval *number(zend_long n) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_LONG(z, n);
  return z;
}

zval *array() {
  zval *z = zend_alloc_zval(tsrm_ls);
  _array_init(z, 0, tsrm_ls);
  return z;
}

// A customer record, about 200 bytes encoded.
zval *record(zend_long i) {
  zval *r = array();
  add(r, "id", number(i));
  add(r, "name", text("customer-" + std::to_string(i)));
  add(r, "email", text("customer" + std::to_string(i) + "@example.com"));
  zval *tags = array();
  push(tags, text("retail"));
  push(tags, text(i % 3 ? "newsletter" : "vip"));
  add(r, "tags", tags);
  zval *limits = array();
  add(limits, "credit", number(1000 + i % 5000));
  add(limits, "orders", number(i % 40));
  add(r, "limits", limits);
  return r;
}

// Writes a file of about megabytes MB and returns its path.
std::string write_data_file(int megabytes) {
  std::string path = "/tmp/vorel-load-bench-" + std::to_string(megabytes) + ".data";
  memory_request_start(tsrm_ls);
  zval *items = array();
  size_t target = static_cast<size_t>(megabytes) << 20;
  for (zend_long i = 0; static_cast<size_t>(i) * 200 < target; i++) push(items, record(i));
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(items, &length, tsrm_ls);
  FILE *out = fopen(path.c_str(), "wb");
  if (out) {
    fwrite(encoded, 1, length, out);
    fclose(out);
  }
  _efree(encoded, tsrm_ls);
  _zval_ptr_dtor(&items, tsrm_ls);
  memory_request_end(tsrm_ls);
  return path;
}

void BM_LoadDataFile(benchmark::State &state) {
  int megabytes = static_cast<int>(state.range(0));
  std::string path = write_data_file(megabytes);
  FILE *probe = fopen(path.c_str(), "rb");
  fseek(probe, 0, SEEK_END);
  double file_bytes = static_cast<double>(ftell(probe));
  fclose(probe);

  size_t request_peak = 0;
  uint64_t copy_bytes = 0;
  for (auto _ : state) {
    memory_request_start(tsrm_ls);
    data_load *load = new_data_load();
    zval *value = load_data_file(path.c_str(), load, NULL, tsrm_ls);
    free_data_load(load, tsrm_ls);
    benchmark::DoNotOptimize(value);
    request_peak = zend_memory_peak_usage(0, tsrm_ls);
    state.PauseTiming();
    if (!value) {
      state.SkipWithError("the file did not load");
      break;
    }
    if (!copy_bytes) {
      zval *counted = copy_value(value, COPY_PERSISTENT, &copy_bytes, tsrm_ls);
      destroy_value(&counted, COPY_PERSISTENT, tsrm_ls);
    }
    destroy_value(&value, COPY_PERSISTENT, tsrm_ls);
    memory_request_end(tsrm_ls);
    state.ResumeTiming();
  }
  remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes));
  state.counters["file_MB"] = file_bytes / (1 << 20);
  state.counters["decoded_MB"] = static_cast<double>(request_peak) / (1 << 20);
  state.counters["copy_MB"] = static_cast<double>(copy_bytes) / (1 << 20);
  state.counters["peak_MB"] =
      (file_bytes + static_cast<double>(request_peak) + static_cast<double>(copy_bytes)) /
      (1 << 20);
}
BENCHMARK(BM_LoadDataFile)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  zend_engine_startup();
  tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  zend_set_memory_limit(static_cast<size_t>(-1), tsrm_ls);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zend_engine_shutdown();
  return 0;
}
