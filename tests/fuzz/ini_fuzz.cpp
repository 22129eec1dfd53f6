// The engine's INI parser with the module's constant callback, on an
// arbitrary constant file, loaded both ways the module loads one: as a
// startup file of vorel.ini_path (persistent constants) and as the
// per-request file, at request startup and through ini_set. All three must
// define the same constants, in the same order, with the same values, and
// report as much; the requests must leak nothing.
#include <cstdio>
#include <string>

#include "constants.h"
#include "fuzz_support.h"
#include "hash.h"
#include "memory.h"
#include "modules.h"
#include "sapi.h"
#include "script.h"
#include "values.h"

namespace {

// The constants of table that module_number defined, one "NAME = VALUE"
// line each, in the table's order.
std::string constants_of(HashTable *table, int module_number, void ***tsrm_ls) {
  std::string out;
  for (Bucket *p = table->pListHead; p; p = p->pListNext) {
    const zend_constant *c = static_cast<const zend_constant *>(p->pData);
    if (c->module_number != module_number) continue;
    out += std::string(c->name, c->name_len - 1) + " = " + fuzz_dump(&c->value, 1, tsrm_ls) + "\n";
  }
  return out;
}

// Reports with the name of the script function that made them taken out,
// so that a load through ini_set reads like any other.
std::string without_function(std::string text) {
  const std::string prefix = "ini_set(): ";
  for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
  return text;
}

void check_requests(Host &host, const std::string &file, const std::string &constants,
                    const std::string &reports, bool at_startup) {
  std::string got, reported;
  fuzz_reports();
  bool completed = host.request([&](void ***tsrm_ls) {
    if (!at_startup) {
      fuzz_reports();
      zval *old = script_ini_set("vorel.per_request_ini", file.c_str(), tsrm_ls);
      zval_ptr_dtor(&old);
    }
    reported = fuzz_reports();
    got = constants_of(zend_request_constants_table(tsrm_ls), 2147483647, tsrm_ls);
  });
  if (!completed) fuzz_fail("the request completes", "", fuzz_reports());
  memory_leaks leaks = host.last_leaks();
  if (leaks.blocks)
    fuzz_fail("the request leaks nothing", "0 blocks", std::to_string(leaks.blocks) + " blocks");
  const char *how = at_startup ? "per-request file at request startup" : "per-request file by ini_set";
  fuzz_expect_equal(how, constants, got);
  fuzz_expect_equal(how, reports, without_function(reported));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_module_path();
  fuzz_collect_reports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string folder = fuzz_scratch_subdir("constants");
  const std::string empty = fuzz_scratch_subdir("none");
  const std::string file = folder + "/f.ini";
  fuzz_write_file(file, data, size);

  // Persistent: the startup scan of the folder.
  std::string constants, reports;
  {
    Host host("cli");
    host.configure("vorel.ini_path", folder);
    fuzz_load_module(host);
    fuzz_reports();
    if (!host.startup()) fuzz_fail("startup succeeds", "", fuzz_reports());
    reports = fuzz_reports();
    void ***tsrm_ls = host.context();
    constants = constants_of(zend_constants_table(tsrm_ls), zend_find_module("vorel")->module_number,
                             tsrm_ls);
  }
  fuzz_reports();
  // Per request: configured, then set by a script.
  {
    Host host("cli");
    host.configure("vorel.ini_path", empty);
    host.configure("vorel.per_request_ini", file);
    fuzz_load_module(host);
    if (!host.startup()) fuzz_fail("startup succeeds", "", fuzz_reports());
    check_requests(host, file, constants, reports, true);
    check_requests(host, file, constants, reports, false);
  }
  fuzz_reports();
  return 0;
}
