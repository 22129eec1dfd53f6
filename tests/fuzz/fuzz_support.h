// What the fuzz targets share: the engine started once per process, the
// reports it makes, a dump of values that two paths can be compared by,
// scratch files, and the failure that libFuzzer records as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "globals.h"
#include "sapi.h"
#include "types.h"

// The engine, started on the first call on this thread; its reports are
// collected (see fuzz_reports) instead of printed.
void ***fuzz_engine();
// Collects the engine's reports (see fuzz_reports) without starting it, for
// targets that start and stop engines of their own through Host.
void fuzz_collect_reports();
// Reports made since the last call, one "LEVEL: message" line each.
std::string fuzz_reports();

// A value as text, the same for equal values whatever their memory: types,
// keys in order, string bytes, float bits (every NaN alike, as the format
// writes every NaN alike), a reference of more than one holder as "&". A container met
// again inside itself is "*RECURSION*" when a reference or an object leads
// back to it, and null otherwise (a table that holds itself by value, which
// only the decoder's r: makes). At most budget values are
// written; the rest is "...", so that equal values still give equal text.
// Without references, the flag is left out (request copies do not carry it).
std::string fuzz_dump(const zval *value, size_t budget, void ***tsrm_ls,
                      bool references = true);
// Releases a decoded value whole, the cycles that R: and r: make included.
void fuzz_release(zval *value, void ***tsrm_ls);
// How many values a full walk of value meets (shared ones once per place),
// counted up to limit.
size_t fuzz_tree_size(const zval *value, size_t limit, void ***tsrm_ls);

// The module built beside this program, loaded once and kept loaded, so
// that each Host finds it mapped where it was (and its coverage counted in
// one place).
const std::string &fuzz_module_path();
// A symbol that the module exports, or NULL.
void *fuzz_module_symbol(const char *name);
// Loads that module into host; failing to is a finding.
void fuzz_load_module(Host &host);

// A folder of this process's own, made on first use and removed at exit.
const std::string &fuzz_scratch_dir();
// The folder name inside it, made when it is not there yet.
std::string fuzz_scratch_subdir(const char *name);
// Writes bytes to path, replacing what was there.
void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);

// A finding: prints what differed and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *what, const std::string &expected,
                            const std::string &got);
inline void fuzz_expect_equal(const char *what, const std::string &expected,
                              const std::string &got) {
  if (expected != got) fuzz_fail(what, expected, got);
}
