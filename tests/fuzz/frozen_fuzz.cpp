// A FrozenArray walk checked against the same walk over a plain copy. The
// input is a data file: the module stores it at startup as it stores any
// item, and a request fetches it twice, as a FrozenArray and as a thawed
// copy. The bytes after the serialized value are keys, one a line: each is
// looked up in both (isset, element read, property read, as a string and,
// when it is a number, as an integer), and a nested array that both give
// becomes the pair the next key is looked up in. foreach, count, the casts,
// thaw and clone of every pair reached must give what the plain copy
// gives, and the request must leak nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memory.h"
#include "sapi.h"
#include "script.h"
#include "values.h"
#include "var.h"

namespace {

const size_t kBudget = 5000;  // values one walk writes out
const size_t kKeys = 16;

// The value as foreach sees it: FrozenArrays and arrays alike as
// [key=>value, ...], in order, nested ones walked in turn; anything else as
// fuzz_dump writes it. *budget counts down the values written.
void walk(zval *value, size_t *budget, std::string *out, void ***tsrm_ls) {
  bool frozen = script_instanceof(value, "FrozenArray", tsrm_ls);
  if (!frozen && Z_TYPE_P(value) != IS_ARRAY) {
    *out += fuzz_dump(value, 1, tsrm_ls, false);
    return;
  }
  *out += "[";
  bool first = true;
  script_foreach(value, false, [&](zval *key, zval *element) {
    if (*budget == 0) {
      *out += "...";
      return false;
    }
    --*budget;
    if (!first) *out += ", ";
    first = false;
    *out += fuzz_dump(key, 1, tsrm_ls) + "=>";
    walk(element, budget, out, tsrm_ls);
    return true;
  }, tsrm_ls);
  *out += "]";
}

std::string walked(zval *value, void ***tsrm_ls) {
  size_t budget = kBudget;
  std::string out;
  walk(value, &budget, &out, tsrm_ls);
  return out;
}

size_t report_lines() {
  std::string text = fuzz_reports();
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// The keys after the serialized value: one a line, at most kKeys.
std::vector<std::string> keys_after_value(const std::string &input, void ***tsrm_ls) {
  std::vector<std::string> keys;
  php_unserialize_data_t state =
      static_cast<php_unserialize_data_t>(_ecalloc(1, sizeof *state));
  zval *value = zend_alloc_zval();
  const unsigned char *start = reinterpret_cast<const unsigned char *>(input.data());
  const unsigned char *cursor = start;
  int ok = php_var_unserialize(&value, &cursor, start + input.size(), &state, tsrm_ls);
  var_destroy(&state);
  _efree(state);
  if (ok)
    fuzz_release(value, tsrm_ls);
  else
    zval_ptr_dtor(&value);
  if (!ok) return keys;
  std::string rest = input.substr(static_cast<size_t>(cursor - start));
  size_t at = 0;
  while (keys.size() < kKeys && at < rest.size()) {
    size_t end = rest.find('\n', at);
    if (end == std::string::npos) end = rest.size();
    if (end > at || at > 0) keys.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  if (!keys.empty() && keys.front().empty()) keys.erase(keys.begin());
  return keys;
}

// What a FrozenArray must share with the plain array it shows.
void compare_whole(zval *frozen, zval *plain, void ***tsrm_ls) {
  std::string expected = walked(plain, tsrm_ls);
  fuzz_expect_equal("foreach", expected, walked(frozen, tsrm_ls));
  if (Z_TYPE_P(plain) != IS_ARRAY) return;

  zval *n = script_count(frozen, tsrm_ls);
  zval *m = script_count(plain, tsrm_ls);
  fuzz_expect_equal("count", fuzz_dump(m, 1, tsrm_ls), fuzz_dump(n, 1, tsrm_ls));
  zval *b1 = script_cast_bool(frozen, tsrm_ls);
  zval *b2 = script_cast_bool(plain, tsrm_ls);
  fuzz_expect_equal("(bool)", fuzz_dump(b2, 1, tsrm_ls), fuzz_dump(b1, 1, tsrm_ls));
  zval *text = script_cast_string(frozen, tsrm_ls);
  fuzz_expect_equal("(string)", "\"FrozenArray[" + std::to_string(Z_LVAL_P(m)) + "]\"",
                    fuzz_dump(text, 1, tsrm_ls));

  // A clone thaws on its own: the first thaw counts the bytes it copies.
  zval *clone = script_clone(frozen, tsrm_ls);
  fuzz_expect_equal("clone", expected, walked(clone, tsrm_ls));
  zval *allocated = script_long(0, tsrm_ls);
  zval *thawed = script_method(clone, "thaw", {allocated}, tsrm_ls);
  fuzz_expect_equal("thaw", expected, walked(thawed, tsrm_ls));
  if (Z_TYPE_P(allocated) != IS_LONG || Z_LVAL_P(allocated) <= 0)
    fuzz_fail("thaw counts what it copies", "a positive count", fuzz_dump(allocated, 1, tsrm_ls));
  zval *again = script_method(clone, "thaw", {}, tsrm_ls);
  fuzz_expect_equal("second thaw", expected, walked(again, tsrm_ls));
  zval *cast = script_cast_array(frozen, tsrm_ls);
  fuzz_expect_equal("(array)", expected, walked(cast, tsrm_ls));
  for (zval *z : {n, m, b1, b2, text, clone, allocated, thawed, again, cast}) zval_ptr_dtor(&z);
}

// One key looked up in both; *frozen and *plain move to the elements when
// both are arrays (the caller releases what they then hold).
void compare_key(const std::string &key, zval **frozen, zval **plain, void ***tsrm_ls) {
  std::vector<zval *> indexes = {script_string(key.data(), key.size(), tsrm_ls)};
  char *end = nullptr;
  long number = strtol(key.c_str(), &end, 10);
  if (!key.empty() && end == key.c_str() + key.size() && number >= -2147483647L - 1 &&
      number <= 2147483647L)
    indexes.push_back(script_long(static_cast<long>(number), tsrm_ls));
  zval *next_frozen = nullptr, *next_plain = nullptr;
  for (zval *index : indexes) {
    bool set = script_isset_dim(*plain, index, tsrm_ls);
    if (script_isset_dim(*frozen, index, tsrm_ls) != set)
      fuzz_fail("isset", set ? "set" : "not set", set ? "not set" : "set");
    fuzz_reports();
    zval *from_plain = script_dim_read(*plain, index, tsrm_ls);
    size_t plain_reports = report_lines();
    zval *from_frozen = script_dim_read(*frozen, index, tsrm_ls);
    size_t frozen_reports = report_lines();
    if (plain_reports != frozen_reports)
      fuzz_fail("a miss gives one notice", std::to_string(plain_reports),
                std::to_string(frozen_reports));
    fuzz_expect_equal("element read", walked(from_plain, tsrm_ls), walked(from_frozen, tsrm_ls));
    if (!next_frozen && Z_TYPE_P(from_plain) == IS_ARRAY) {
      next_frozen = from_frozen;
      next_plain = from_plain;
    } else {
      zval_ptr_dtor(&from_plain);
      zval_ptr_dtor(&from_frozen);
    }
  }
  if (Z_TYPE_P(*frozen) == IS_OBJECT && memchr(key.data(), 0, key.size()) == nullptr) {
    // A property read finds what the element read finds, and null for a
    // miss, without a notice.
    zval *by_name = script_prop_read(*frozen, key.c_str(), tsrm_ls);
    zval *expected = script_isset_dim(*plain, indexes[0], tsrm_ls)
                         ? script_dim_read(*plain, indexes[0], tsrm_ls)
                         : script_null(tsrm_ls);
    fuzz_expect_equal("property read", walked(expected, tsrm_ls), walked(by_name, tsrm_ls));
    if (report_lines() != 0) fuzz_fail("a property read gives no notice", "0", "some");
    zval_ptr_dtor(&by_name);
    zval_ptr_dtor(&expected);
  }
  for (zval *index : indexes) zval_ptr_dtor(&index);
  zval_ptr_dtor(frozen);
  zval_ptr_dtor(plain);
  *frozen = next_frozen;
  *plain = next_plain;
}

struct Run {
  std::string input;
  std::vector<std::string> keys;
  bool stored;
};

// The loading runs under 4M (the larger of the two limits), so a stored
// item counts at most that; a request then makes several whole copies of
// it (the thawed one, a clone's thaw, the array cast) and gets room for
// them, so that running out of memory stays a finding.
const char kLoadingLimit[] = "4M";
const char kRequestLimit[] = "128M";

void raise_request_limit(void ***tsrm_ls) {
  zval *old = script_ini_set("memory_limit", kRequestLimit, tsrm_ls);
  if (Z_TYPE_P(old) != IS_STRING) fuzz_fail("the request's memory limit is raised", kRequestLimit, "refused");
  zval_ptr_dtor(&old);
}

void request_body(Run *run, void ***tsrm_ls) {
  raise_request_limit(tsrm_ls);
  zval *name = script_string("item", tsrm_ls);
  zval *yes = script_bool(true, tsrm_ls);
  zval *frozen = script_call("vorel_fetch", {name}, tsrm_ls);
  zval *plain = script_call("vorel_fetch", {name, yes}, tsrm_ls);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&yes);
  run->stored = Z_TYPE_P(plain) != IS_NULL;
  compare_whole(frozen, plain, tsrm_ls);
  for (const std::string &key : run->keys) {
    compare_key(key, &frozen, &plain, tsrm_ls);
    if (!frozen) break;
    compare_whole(frozen, plain, tsrm_ls);
  }
  if (frozen) zval_ptr_dtor(&frozen);
  if (plain) zval_ptr_dtor(&plain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_module_path();
  fuzz_collect_reports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string folder = fuzz_scratch_dir();
  fuzz_write_file(folder + "/item.data", data, size);
  Run run{std::string(reinterpret_cast<const char *>(data), size), {}, false};
  {
    Host host("cli");
    host.configure("vorel.data_path", folder);
    host.configure("vorel.ini_path", folder);
    host.configure("memory_limit", kLoadingLimit);
    host.configure("vorel.memory_limit", kLoadingLimit);
    fuzz_load_module(host);
    bool started = host.startup();
    fuzz_reports();
    if (started) {
      // The keys are found in a request of their own: decoding the input
      // there may leave behind a cycle that a repeated key cut off, which
      // only the end of the request frees, and the walk's request must
      // leak nothing at all.
      host.request([&](void ***tsrm_ls) {
        raise_request_limit(tsrm_ls);
        run.keys = keys_after_value(run.input, tsrm_ls);
      });
      bool completed = host.request([&](void ***tsrm_ls) { request_body(&run, tsrm_ls); });
      std::string reported = fuzz_reports();
      if (!completed) fuzz_fail("the request completes", "", reported);
      memory_leaks leaks = host.last_leaks();
      if (leaks.blocks)
        fuzz_fail("the request leaks nothing", "0 blocks", std::to_string(leaks.blocks) + " blocks");
    }
  }
  fuzz_reports();
  return 0;
}
