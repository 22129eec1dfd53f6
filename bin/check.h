// The check of a configuration before it is deployed: constant files and
// data files read the way module startup reads them, with the engine's own
// INI parser and decoder and the module's own file rules and copier, but
// without stopping at the first problem. Each problem says what startup
// would do about it, including the files that startup would leave unloaded
// once a scan stops.
//
// A Checker works inside one request of an engine that has the module loaded
// but has not let it load any file: the constants it finds are defined for
// real (persistent, under the module's number), as startup defines them, so
// that later files see them in their values and a redefinition is refused by
// the engine itself. Everything the engine may bail out of runs under a guard
// of the checker's own, so a bad file never ends the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "types.h"
#include "var.h"

// Bits of the engine's integer (long): 32 on the Windows target, 64 on
// Linux, as messages about integers that do not fit name them.
inline std::string integer_bits() { return std::to_string(sizeof(long) * 8); }

// Why the engine's decoder stopped, as check and unpack say it.
const char *decoder_stop_reason(php_unserialize_status status);

enum class Severity { warning, error };

// Progress of the long work, the decoding of a data file: now and then the
// file, the bytes decoded so far and the file's size.
typedef void (*check_progress)(void *arg, const std::string &file, uint64_t done, uint64_t total);

struct CheckProblem {
  std::string file;
  bool data_file;     // where is a byte offset; otherwise a line
  size_t where;       // a constant file's line, 0 for the file as a whole
  Severity severity;
  std::string code;     // a short name of the kind of problem, for scripts
  std::string message;  // what is wrong and what startup does about it
};

// The limits that the loading at startup runs under: the larger of the two,
// unless the engine has none.
struct CheckLimits {
  long vorel_limit;   // vorel.memory_limit in bytes
  long engine_limit;  // the engine's memory_limit in bytes, negative for none
  // Bytes the loading may take in request memory; SIZE_MAX for no limit.
  size_t effective() const;
};

struct CheckTotals {
  size_t constant_files = 0;
  size_t data_files = 0;
  // What the checked files define and store, those after a stop included.
  size_t constants = 0;
  size_t items = 0;
  size_t largest_load = 0;         // request memory the largest single load needs
  std::string largest_load_file;
  uint64_t stored_bytes = 0;       // process memory of the stored copies (the copier's count)
};

class Checker {
 public:
  // module_number: the module's, under which the constants are defined.
  Checker(int module_number, const CheckLimits &limits);
  Checker(const Checker &) = delete;
  Checker &operator=(const Checker &) = delete;

  // Startup's scans of one folder: its ".ini" entries as constant files, its
  // ".data" entries as data files, in the scanner's order; a file that stops
  // the scan names the files after it, which startup would not load. A
  // folder that cannot be listed is a problem of the given severity
  // (startup itself treats it as empty). Returns how many entries matched,
  // those whose extension differs only by case included.
  size_t scan_constant_folder(const std::string &folder, Severity missing, void ***tsrm_ls);
  size_t scan_data_folder(const std::string &folder, Severity missing, void ***tsrm_ls);

  // One file, as a scan offers it. True when startup would go on with the
  // scan after it, false when it would stop there.
  // per_request: the file of vorel.per_request_ini, whose constants each
  // request defines for itself (after the startup constants).
  bool check_constant_file(const std::string &path, void ***tsrm_ls, bool per_request = false);
  bool check_data_file(const std::string &path, void ***tsrm_ls);
  // The content of one data file named path (which is not read): what
  // decoding and storing it would meet. The entry point for fuzzing: it
  // needs a started engine and a request on the calling thread, and gives
  // back all request memory but that of a value holding itself through r:
  // (a cycle), which the request's end frees. True when startup would go
  // on after it.
  bool check_data_bytes(const std::string &path, const unsigned char *bytes, size_t size,
                        void ***tsrm_ls);

  // A problem of the checker's caller (a PATH that does not exist, say).
  void add_problem(CheckProblem problem);
  // Who hears of the progress (none at first).
  void set_progress(check_progress progress, void *arg) {
    progress_ = progress;
    progress_arg_ = arg;
  }

  const std::vector<CheckProblem> &problems() const { return problems_; }
  const CheckTotals &totals() const { return totals_; }
  const CheckLimits &limits() const { return limits_; }
  size_t count(Severity severity) const;

  // Used by the parser's callback and the decoding; not for callers.
  struct ConstantFile;
  struct DataOutcome;
  void on_entry(ConstantFile *file, zval *key, zval *value, int callback_type, void ***tsrm_ls);

 private:
  struct Location {
    std::string file;
    int line;
  };

  void problem(const std::string &file, bool data, size_t where, Severity severity,
               const char *code, const std::string &message);
  bool tell_decoding(const std::string &path, const DataOutcome &outcome,
                     const unsigned char *bytes, size_t size);
  bool name_of_key(ConstantFile *file, int line, const std::string &key, int *kind,
                   std::string *name);
  void define(ConstantFile *file, int line, const std::string &name, zval *value, int kind,
              void ***tsrm_ls);

  int module_number_;
  check_progress progress_ = nullptr;
  void *progress_arg_ = nullptr;
  CheckLimits limits_;
  std::vector<CheckProblem> problems_;
  CheckTotals totals_;
  std::map<std::string, Location> constants_;  // name -> where it was defined
  std::map<std::string, std::string> items_;   // item name -> its data file
};

// "FILE:LINE: error: MESSAGE" for a constant file (no LINE for the file as
// a whole), "FILE: byte OFFSET: error: MESSAGE" for a data file.
std::string format_problem(const CheckProblem &problem);
// The memory line and the summary line that end the check's output.
std::string format_memory(const Checker &checker);
std::string format_summary(const Checker &checker);

// The command, in check_command.cpp: vorel [OPTIONS] check [--strict]
// [--json] [PATH]... With no PATH it checks the folders of vorel.ini_path and
// vorel.data_path and the file of vorel.per_request_ini; a PATH is a folder
// or one file. Exit status 0 without errors, 1 with errors (or, with
// --strict, warnings).
int command_check(const std::vector<std::string> &args, const CommandOptions &options);
