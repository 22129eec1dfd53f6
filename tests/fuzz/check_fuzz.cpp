// `vorel check` on an arbitrary file, with module startup as the oracle. The
// input is checked as the check command checks a data file and a constant
// file, and is then loaded by a real startup as both; the check must have
// foreseen what startup did: the data file lets the scan go on exactly when
// startup stores its item, and the constants the check counts are the ones
// that startup defines.
#include <cstdio>
#include <string>

#include "check.h"
#include "constants.h"
#include "fuzz_support.h"
#include "hash.h"
#include "memory.h"
#include "modules.h"
#include "sapi.h"
#include "script.h"
#include "vorel.h"

namespace {

const char kLimit[] = "8M";
const long kLimitBytes = 8 << 20;

struct Outcome {
  bool data_goes_on = false;  // the scan goes on after the data file
  size_t items = 0;
  size_t constants = 0;
  std::string problems;
};

void configure(Host &host) {
  host.configure("memory_limit", kLimit);
  host.configure("vorel.memory_limit", kLimit);
}

int module_number() { return zend_find_module("vorel")->module_number; }

size_t module_constants(void ***tsrm_ls) {
  size_t count = 0;
  HashTable *table = zend_constants_table(tsrm_ls);
  for (Bucket *p = table->pListHead; p; p = p->pListNext)
    count += static_cast<const zend_constant *>(p->pData)->module_number == module_number();
  return count;
}

// As the check command runs it: the module loaded and started without
// loading any file, the checker inside one request.
Outcome check(const std::string &ini, const std::string &data, const uint8_t *bytes, size_t size) {
  Outcome outcome;
  Host host("cli");
  configure(host);
  host.configure("vorel.enable_cli", "0");
  fuzz_load_module(host);
  if (!host.startup()) fuzz_fail("startup succeeds", "", fuzz_reports());
  Checker checker(module_number(), CheckLimits{kLimitBytes, kLimitBytes});
  bool completed = host.request([&](void ***tsrm_ls) {
    checker.check_constant_file(ini, tsrm_ls);
    outcome.data_goes_on = checker.check_data_bytes(data, bytes, size, tsrm_ls);
  });
  if (!completed) fuzz_fail("the check's request completes", "", fuzz_reports());
  memory_leaks leaks = host.last_leaks();
  if (leaks.blocks)
    fuzz_fail("the check leaks nothing", "0 blocks", std::to_string(leaks.blocks) + " blocks");
  outcome.items = checker.totals().items;
  outcome.constants = checker.totals().constants;
  for (const CheckProblem &p : checker.problems()) outcome.problems += format_problem(p) + "\n";
  return outcome;
}

// What a real startup over both folders does.
Outcome start(const std::string &ini_folder, const std::string &data_folder) {
  Outcome outcome;
  Host host("cli");
  configure(host);
  host.configure("vorel.ini_path", ini_folder);
  host.configure("vorel.data_path", data_folder);
  fuzz_load_module(host);
  bool started = host.startup();
  outcome.problems = fuzz_reports();
  outcome.constants = module_constants(host.context());
  if (!started) return outcome;
  // What the store holds, from the module's report to hosts: a stored null
  // is an item too.
  auto status = reinterpret_cast<void (*)(vorel_status *)>(fuzz_module_symbol("vorel_host_status"));
  if (!status) fuzz_fail("the module reports its store", "vorel_host_status", "none");
  vorel_status store;
  status(&store);
  outcome.items = store.item_count;
  outcome.data_goes_on = outcome.items == 1;
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_module_path();
  fuzz_collect_reports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string ini_folder = fuzz_scratch_subdir("constants");
  const std::string data_folder = fuzz_scratch_subdir("data");
  const std::string ini = ini_folder + "/f.ini";
  const std::string item = data_folder + "/item.data";
  fuzz_write_file(ini, data, size);
  fuzz_write_file(item, data, size);

  Outcome checked = check(ini, item, data, size);
  fuzz_reports();
  Outcome started = start(ini_folder, data_folder);
  fuzz_reports();
  const std::string said = "\n  the check said:\n" + checked.problems + "  startup said:\n" + started.problems;
  if (checked.data_goes_on != started.data_goes_on || checked.items != started.items)
    fuzz_fail("the check foresees whether the item is stored", started.items ? "stored" : "not stored",
              (checked.items ? "stored" : "not stored") + said);
  if (checked.constants != started.constants)
    fuzz_fail("the check counts the constants that startup defines",
              std::to_string(started.constants), std::to_string(checked.constants) + said);
  return 0;
}
