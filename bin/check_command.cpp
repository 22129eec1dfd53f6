// The check command: the engine and the module started without loading any
// file, then the checker over the PATHs (or the settings' folders), and its
// result as text or JSON.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "check.h"
#include "constants.h"
#include "globals.h"
#include "json_output.h"
#include "modules.h"
#include "progress.h"
#include "session.h"
#include "settings.h"

namespace {

std::string setting_text(const char *name, size_t name_size, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_bool exists = 0;
  const char *value =
      zend_ini_string_ex(name, static_cast<zend_uint>(name_size), 0, &exists);
  return value ? value : "";
}

CheckLimits read_limits(void ***tsrm_ls) {
  CheckLimits limits;
  std::string text = setting_text("vorel.memory_limit", sizeof("vorel.memory_limit"), tsrm_ls);
  long value = 0;
  // The module's handler refuses what ini_size_to_long refuses and negative
  // sizes, and keeps its default then.
  if (!ini_size_to_long(text.c_str(), static_cast<int>(text.size()), &value) || value < 0)
    value = 256 * 1024 * 1024;
  limits.vorel_limit = value;
  limits.engine_limit = PG(memory_limit);
  return limits;
}

enum class PathKind { missing, folder, constant_file, data_file, other };

std::string extension_of(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

PathKind kind_of_path(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return PathKind::missing;
  if (S_ISDIR(info.st_mode)) return PathKind::folder;
  if (extension_of(path) == ".ini") return PathKind::constant_file;
  if (extension_of(path) == ".data") return PathKind::data_file;
  return PathKind::other;
}

// Constants first, then data, as startup loads them.
void check_paths(Checker *checker, const std::vector<std::string> &paths, void ***tsrm_ls) {
  if (paths.empty()) {
    std::string ini = setting_text("vorel.ini_path", sizeof("vorel.ini_path"), tsrm_ls);
    std::string data = setting_text("vorel.data_path", sizeof("vorel.data_path"), tsrm_ls);
    // A setting that names no folder is a problem of the settings already.
    if (kind_of_path(ini) == PathKind::folder)
      checker->scan_constant_folder(ini, Severity::error, tsrm_ls);
    if (kind_of_path(data) == PathKind::folder)
      checker->scan_data_folder(data, Severity::error, tsrm_ls);
    std::string request =
        setting_text("vorel.per_request_ini", sizeof("vorel.per_request_ini"), tsrm_ls);
    if (!request.empty()) checker->check_constant_file(request, tsrm_ls, true);
    return;
  }
  std::vector<PathKind> kinds;
  std::vector<size_t> matched(paths.size(), 0);
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string &path = paths[i];
    kinds.push_back(kind_of_path(path));
    if (kinds[i] == PathKind::missing)
      checker->add_problem({path, false, 0, Severity::error, "missing-path",
                            std::string("no such file or folder (") + strerror(errno) + ")"});
    else if (kinds[i] == PathKind::other)
      checker->add_problem({path, false, 0, Severity::error, "not-checked",
                            "neither a folder nor a constant file (.ini) or a data file (.data)"});
    else if (kinds[i] == PathKind::folder)
      matched[i] += checker->scan_constant_folder(path, Severity::error, tsrm_ls);
    else if (kinds[i] == PathKind::constant_file)
      checker->check_constant_file(path, tsrm_ls);
  }
  for (size_t i = 0; i < paths.size(); i++) {
    if (kinds[i] == PathKind::folder)
      matched[i] += checker->scan_data_folder(paths[i], Severity::error, tsrm_ls);
    else if (kinds[i] == PathKind::data_file)
      checker->check_data_file(paths[i], tsrm_ls);
  }
  for (size_t i = 0; i < paths.size(); i++)
    if (kinds[i] == PathKind::folder && matched[i] == 0)
      checker->add_problem({paths[i], false, 0, Severity::warning, "no-files",
                            "no constant files (.ini) or data files (.data) in this folder"});
}

void show_progress(void *arg, const std::string &file, uint64_t done, uint64_t total) {
  size_t slash = file.find_last_of("/\\");
  std::string stage = "decoding " + (slash == std::string::npos ? file : file.substr(slash + 1));
  static_cast<Progress *>(arg)->update(stage.c_str(), done, total);
}

Json limit_json(long limit) { return limit < 0 ? Json() : Json(limit); }

Json check_json(const Checker &checker) {
  Json problems = Json::array();
  for (const CheckProblem &p : checker.problems()) {
    Json problem = {{"file", json_text(p.file)}};
    if (p.data_file)
      problem["byte"] = p.where;
    else
      problem["line"] = p.where > 0 ? Json(p.where) : Json();
    problem["severity"] = p.severity == Severity::error ? "error" : "warning";
    problem["code"] = p.code;
    problem["message"] = json_text(p.message);
    problems.push_back(problem);
  }
  const CheckTotals &t = checker.totals();
  const CheckLimits &limits = checker.limits();
  size_t allowed = limits.effective();
  return {{"problems", problems},
          {"constant_files", t.constant_files},
          {"constants", t.constants},
          {"data_files", t.data_files},
          {"items", t.items},
          {"errors", checker.count(Severity::error)},
          {"warnings", checker.count(Severity::warning)},
          {"memory",
           {{"allowed", allowed == SIZE_MAX ? Json() : Json(allowed)},
            {"vorel_memory_limit", limit_json(limits.vorel_limit)},
            {"engine_memory_limit", limit_json(limits.engine_limit)},
            {"largest_load", t.largest_load},
            {"largest_load_file", t.largest_load_file.empty() ? Json() : json_text(t.largest_load_file)},
            {"stored_bytes", t.stored_bytes}}}};
}

}  // namespace

int command_check(const std::vector<std::string> &args, const CommandOptions &options) {
  // The module registers its settings but loads nothing: the checker reads
  // the files itself. Under the command-line host with enable_cli off,
  // startup loads no file whatever else is set.
  CommandOptions own = options;
  own.sapi = "cli";
  own.settings.emplace_back("vorel.enable_cli", "0");
  Session session(own);
  int status = session.start();
  if (status >= 0) return status;
  void ***tsrm_ls = session.host().context();
  zend_module_entry *module = zend_find_module("vorel");
  Checker checker(module->module_number, read_limits(tsrm_ls));
  // Settings that load less than meant are errors of the check.
  for (const std::string &problem : session.setting_problems())
    checker.add_problem({options.config_file.empty() ? "(settings)" : options.config_file, false, 0,
                         Severity::error, "setting", problem});
  // The module's request startup loads vorel.per_request_ini before the
  // checker can look at it: without a limit, so that a file too large for
  // the engine's limit is the checker's problem to tell (under its own guard
  // and the limit it read above), not a fatal error of the check itself.
  static const char unlimited[] = "-1";
  zend_alter_ini_entry_ex("memory_limit", sizeof("memory_limit"), unlimited, sizeof unlimited - 1,
                          ZEND_INI_SYSTEM, ZEND_INI_STAGE_STARTUP, 0, tsrm_ls);
  {
    // On a terminal, the decoding of large files shows its progress; the
    // line is gone before the result is written.
    Progress progress("check");
    checker.set_progress(show_progress, &progress);
    session.request([&checker, &args](void ***tsrm_ls) {
      // The module's request startup has loaded vorel.per_request_ini, if
      // set; its constants go, so that the startup constants come first, as
      // they do in a real process, and the file is checked after them.
      zend_constants_request_end(tsrm_ls);
      check_paths(&checker, args, tsrm_ls);
    });
  }
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  if (options.json) {
    write_json(check_json(checker));
  } else {
    std::string text;
    for (const CheckProblem &problem : checker.problems()) text += format_problem(problem) + "\n";
    text += format_memory(checker) + "\n" + format_summary(checker) + "\n";
    write_output(text);
  }
  size_t counted =
      checker.count(Severity::error) + (options.strict ? checker.count(Severity::warning) : 0);
  return counted ? EXIT_FAILED : EXIT_OK;
}
