// Many requests at once on the same stored items: THREADS threads (16 by
// default) each serve REQUESTS requests (200 by default) that fetch items
// and read their nested elements, walk them with foreach, thaw them, wrap
// arrays of their own, and load the per-request constant file through
// ini_set. Every value read is checked against the one expected; the
// program prints what differed and exits with 1 if anything did.
// Usage: thread_stress [THREADS] [REQUESTS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "constants.h"
#include "platform.h"
#include "module_fixture.h"
#include "sapi.h"
#include "script.h"
#include "temp_dir.h"
#include "var.h"

namespace {

// Each of these texts is used twice: main writes it to a .data file, and read_stored_items
// compares it with what the serializer gives back. It must therefore be exactly the serializer's
// own output, with the right string lengths and key order. The flags keys are 0, 1 and 5, so reads
// and walks also meet a gap.
const std::string kConfig =
    "a:4:{s:2:\"db\";a:2:{s:4:\"host\";s:9:\"localhost\";s:4:\"port\";i:5432;}"
    "s:5:\"flags\";a:3:{i:0;s:1:\"a\";i:1;s:1:\"b\";i:5;b:1;}s:4:\"name\";s:3:\"app\";"
    "s:5:\"ratio\";d:0.5;}";
const std::string kList = "a:5:{i:0;i:10;i:1;i:11;i:2;i:12;i:3;i:13;i:4;a:1:{i:0;s:4:\"deep\";}}";
const std::string kMotd = "s:5:\"hello\";";
// The values here are repeated as serialized text in load_request_constants; change both together.
const char kRequestFile[] = "int REQ_PORT = 8080\nstr REQ_NAME = stress\n";

std::atomic<int> mismatches{0};
std::mutex report_mutex;

// Every difference is counted, but only the first 20 are printed, since the old count is what gets
// tested. The lock lets one thread report at a time.
void mismatch(const std::string &what, const std::string &expected, const std::string &got) {
  if (mismatches++ < 20) {
    std::lock_guard<std::mutex> lock(report_mutex);
    fprintf(stderr, "mismatch: %s\n  expected: %s\n  got:      %s\n", what.c_str(), expected.c_str(),
            got.c_str());
  }
}

void expect(const std::string &what, const std::string &expected, const std::string &got) {
  if (expected != got) mismatch(what, expected, got);
}

// Leaves the caller's reference to value alone. The engine's buffer is copied by length, then
// freed here.
std::string serialized(zval *value, void ***tsrm_ls) {
  size_t length = 0;
  char *text = php_var_serialize_to_string(value, &length, tsrm_ls);
  std::string out(text, length);
  _efree(text);
  return out;
}

// The value as text: a FrozenArray by the serialization of its thawed copy.
std::string text_of(zval *value, void ***tsrm_ls) {
  if (!script_instanceof(value, "FrozenArray", tsrm_ls)) return serialized(value, tsrm_ls);
  zval *copy = script_method(value, "thaw", {}, tsrm_ls);
  std::string out = serialized(copy, tsrm_ls);
  zval_ptr_dtor(&copy);
  return out;
}

// $container[key1][key2]... as text.
std::string read_path(zval *container, std::initializer_list<const char *> keys, void ***tsrm_ls) {
  // The loop gives up its hold on current at each step, so this extra reference is the one the
  // first step releases. For {"db", "host"} the first pass drops it and the second drops the db
  // element; the caller's own reference survives.
  Z_ADDREF_P(container);
  zval *current = container;
  for (const char *key : keys) {
    zval *k = script_string(key, tsrm_ls);
    zval *next = script_dim_read(current, k, tsrm_ls);
    zval_ptr_dtor(&k);
    zval_ptr_dtor(&current);
    current = next;
  }
  std::string out = text_of(current, tsrm_ls);
  zval_ptr_dtor(&current);
  return out;
}

// The caller owns the returned item and must release it; the two arguments are released here.
zval *fetch(const char *name, bool thaw, void ***tsrm_ls) {
  zval *key = script_string(name, tsrm_ls);
  zval *flag = script_bool(thaw, tsrm_ls);
  zval *item = script_call("vorel_fetch", {key, flag}, tsrm_ls);
  zval_ptr_dtor(&key);
  zval_ptr_dtor(&flag);
  return item;
}

void read_stored_items(void ***tsrm_ls) {
  zval *config = fetch("config", false, tsrm_ls);
  expect("config->thaw()", kConfig, text_of(config, tsrm_ls));
  expect("config[db][host]", "s:9:\"localhost\";", read_path(config, {"db", "host"}, tsrm_ls));
  expect("config[db][port]", "i:5432;", read_path(config, {"db", "port"}, tsrm_ls));
  // The stored key is the integer 5 while the path passes the string "5", so this read also checks
  // that a numeric string finds an integer key.
  expect("config[flags][5]", "b:1;", read_path(config, {"flags", "5"}, tsrm_ls));
  zval *name = script_prop_read(config, "name", tsrm_ls);
  expect("config->name", "s:3:\"app\";", text_of(name, tsrm_ls));
  zval *count = script_count(config, tsrm_ls);
  expect("count(config)", "i:4;", text_of(count, tsrm_ls));

  // foreach over the nested flags, twice nested in itself.
  zval *k = script_string("flags", tsrm_ls);
  zval *flags = script_dim_read(config, k, tsrm_ls);
  std::string walked;
  // The inner walk runs over the same value once for each outer element. If the two shared a
  // position, the outer walk would skip or repeat entries and the collected text would differ.
  script_foreach(flags, false, [&](zval *key, zval *value) {
    walked += text_of(key, tsrm_ls) + text_of(value, tsrm_ls);
    script_foreach(flags, false, [&](zval *, zval *) { return true; }, tsrm_ls);
    return true;
  }, tsrm_ls);
  expect("foreach config[flags]", "i:0;s:1:\"a\";i:1;s:1:\"b\";i:5;b:1;", walked);

  zval *list = fetch("list", true, tsrm_ls);
  // Uses serialized, not text_of: text_of would thaw a FrozenArray and so hide that the fetch had
  // not returned a plain array.
  expect("vorel_fetch(list, true)", kList, serialized(list, tsrm_ls));
  zval *frozen_list = fetch("list", false, tsrm_ls);
  expect("list[4][0]", "s:4:\"deep\";", read_path(frozen_list, {"4", "0"}, tsrm_ls));
  zval *clone = script_clone(frozen_list, tsrm_ls);
  expect("clone list", kList, text_of(clone, tsrm_ls));
  zval *motd = fetch("motd", false, tsrm_ls);
  expect("motd", kMotd, serialized(motd, tsrm_ls));
  for (zval *z : {config, name, count, k, flags, list, frozen_list, clone, motd}) zval_ptr_dtor(&z);
}

// A script's own array, wrapped: its elements read back through the view.
void wrap_own_array(int thread, int request, void ***tsrm_ls) {
  zval *array = script_array(tsrm_ls);
  for (int i = 0; i < 8; i++) {
    // Numbers depend on the request, so elements leaking in from another request show up as a
    // mismatch. Request 34 of a 16-thread run has thread 2, and its element 5 is 200000 + 340 + 5
    // = 200345.
    zval *v = script_long(thread * 100000 + request * 10 + i, tsrm_ls);
    // A null key appends, giving the indexes 0 to 7 that are read back below.
    script_dim_write(&array, nullptr, v, tsrm_ls);
    zval_ptr_dtor(&v);
  }
  zval *view = script_call("vorel_wrap", {array}, tsrm_ls);
  zval_ptr_dtor(&array);  // the view keeps it alive
  std::string expected, got;
  for (int i = 0; i < 8; i++) {
    expected += "i:" + std::to_string(thread * 100000 + request * 10 + i) + ";";
    zval *index = script_long(i, tsrm_ls);
    zval *element = script_dim_read(view, index, tsrm_ls);
    got += text_of(element, tsrm_ls);
    zval_ptr_dtor(&index);
    zval_ptr_dtor(&element);
  }
  expect("vorel_wrap(own array)", expected, got);
  zval_ptr_dtor(&view);
}

void load_request_constants(const std::string &file, void ***tsrm_ls) {
  // Must come before the constant lookups, as setting this is what loads the file. The value
  // returned is ours to release.
  zval *old = script_ini_set("vorel.per_request_ini", file.c_str(), tsrm_ls);
  zval_ptr_dtor(&old);
  zval *port = script_constant("REQ_PORT", tsrm_ls);
  zval *name = script_constant("REQ_NAME", tsrm_ls);
  expect("REQ_PORT", "i:8080;", text_of(port, tsrm_ls));
  expect("REQ_NAME", "s:6:\"stress\";", text_of(name, tsrm_ls));
  zval_ptr_dtor(&port);
  zval_ptr_dtor(&name);
}

}  // namespace

int main(int argc, char **argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 16;
  int requests = argc > 2 ? atoi(argv[2]) : 200;
  // Declared before host, so it is destroyed after it and outlives the engine that was given its
  // path.
  TempDir dir;
  dir.write("config.data", kConfig);
  dir.write("list.data", kList);
  dir.write("motd.data", kMotd);
  dir.make_dir("request");  // not a startup constant file: its own folder
  std::string request_file = dir.write("request" PHP_DIR_SEPARATOR_TEXT "request.ini", kRequestFile);

  Host host("cli");
  host.configure("vorel.data_path", dir.path());
  host.configure("vorel.ini_path", dir.path());
  std::string error;
  // Both settings are made before the module is loaded, and startup is tried only once loading has
  // succeeded.
  if (!host.load_module(module_path(), &error) || !host.startup()) {
    fprintf(stderr, "the module did not start: %s\n", error.c_str());
    return 1;
  }
  // Numbers the requests across all threads. The n % threads passed on below is a label derived
  // from that number, not the index of the thread actually running.
  std::atomic<int> serial{0};
  int failed = host.request_on_threads(threads, requests, [&](void ***tsrm_ls) {
    int n = serial++;
    read_stored_items(tsrm_ls);
    wrap_own_array(n % threads, n, tsrm_ls);
    load_request_constants(request_file, tsrm_ls);
  });
  printf("%d threads x %d requests: %d failed requests, %d mismatches\n", threads, requests, failed,
         mismatches.load());
  // Failed requests count separately from mismatches, because a request that ends early may have
  // recorded no wrong value.
  return failed == 0 && mismatches == 0 ? 0 : 1;
}
