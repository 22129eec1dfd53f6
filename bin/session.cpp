/*
 * Takes the engine from command-line options to an exit status. configure hands the -c file and
 * then the -d settings to the host; load adds the module, start starts it and checks the settings,
 * and start_engine starts the engine without it. These steps return -1 to go on or an exit status
 * to stop with. Meanwhile print_report, installed by the constructor, gathers fatal errors and
 * notices in process-wide variables, and finish reads the fatal flag after shutdown to choose the
 * final status.
 */
#include "session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "errors.h"
#include "hash.h"
#include "json_output.h"
#include "ini_parser.h"
#include "output.h"
#include "settings.h"

namespace {

// Set once any fatal error was reported, during startup too: the program
// then ends with the fatal status, as the engine's own host does.
bool fatal_reported = false;
std::vector<std::string> fatal_messages;
size_t notices = 0;

const char *level_name(int type) {
  if (type & E_FATAL_ERRORS) return "Fatal error";
  if (type & (E_WARNING | E_CORE_WARNING | E_COMPILE_WARNING | E_USER_WARNING)) return "Warning";
  if (type & (E_NOTICE | E_USER_NOTICE)) return "Notice";
  if (type & (E_DEPRECATED | E_USER_DEPRECATED)) return "Deprecated";
  if (type & E_STRICT) return "Strict Standards";
  return "Error";
}

void print_report(int type, const char *message) {
  if (type & E_FATAL_ERRORS) {
    fatal_reported = true;
    fatal_messages.push_back(message);
  }
  if (type & (E_NOTICE | E_USER_NOTICE)) notices++;
  fprintf(stderr, "%s: %s\n", level_name(type), message);
}

void write_stdout(const char *text, size_t length) { fwrite(text, 1, length, stdout); }

bool readable_file(const std::string &path) {
  struct stat info;
  // The file type is checked first because some platforms let a folder be opened as a stream;
  // opening it then shows whether reading is permitted, which stat does not tell.
  if (stat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != S_IFREG) return false;
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

// The names that an INI file sets, read with the engine's own parser. Its
// syntax errors are left to the real reading that follows.
void collect_names(zval *key, zval *, zval *, int callback_type, void *arg, void ***) {
  if (callback_type != ZEND_INI_PARSER_ENTRY) return;
  static_cast<std::vector<std::string> *>(arg)->push_back(Z_STRVAL_P(key));
}

// The syntax errors of the reading in names_in_config_file.
thread_local std::vector<std::string> *syntax_errors = nullptr;

// Stands in for print_report during the first reading of the -c file, so that reading prints and
// counts nothing. Messages that do not begin with the 12 bytes "syntax error" are dropped.
void collect_syntax_error(int, const char *message) {
  std::string text = message;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (syntax_errors && text.compare(0, 12, "syntax error") == 0) syntax_errors->push_back(text);
}

// The names, and the syntax errors into errors (the engine's reading of the
// file loses every setting after one).
std::vector<std::string> names_in_config_file(const std::string &path, std::vector<std::string> *errors,
                                              void ***tsrm_ls) {
  std::vector<std::string> names;
  zend_file_handle handle = {};
  handle.type = ZEND_HANDLE_FILENAME;
  handle.filename = path.c_str();
  // The callback receives no argument that could carry the vector, so it travels through this
  // thread-local pointer. Both pointer and callback are put back before returning; otherwise later
  // engine errors would reach neither standard error nor the fatal flag.
  syntax_errors = errors;
  zend_set_error_callback(collect_syntax_error);
  zend_parse_ini_file(&handle, 0, ZEND_INI_SCANNER_NORMAL, collect_names, &names, tsrm_ls);
  zend_set_error_callback(print_report);
  syntax_errors = nullptr;
  return names;
}

std::vector<std::string> module_setting_names(void ***tsrm_ls) {
  std::vector<std::string> names;
  for (zend_ini_entry *entry : module_settings(tsrm_ls)) names.push_back(entry->name);
  return names;
}

// Edits (insert, delete, replace one byte) between a and b.
size_t edit_distance(const std::string &a, const std::string &b) {
  // row[j] holds the distance from the first i bytes of a to the first j bytes of b, so one row is
  // enough; diagonal saves the previous row's entry at j - 1 before it is overwritten. For "ab"
  // and "b" the row goes from 0,1 to 1,1 and then 2,1, giving 1: delete the "a".
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The strict comparison keeps the earlier candidate on a tie; with no candidates the result is
// empty.
std::string nearest(const std::string &name, const std::vector<std::string> &candidates) {
  std::string best;
  size_t best_distance = SIZE_MAX;
  for (const std::string &candidate : candidates) {
    size_t distance = edit_distance(name, candidate);
    if (distance < best_distance) best = candidate, best_distance = distance;
  }
  return best;
}

// What is wrong with the folder a setting names, or empty.
std::string folder_problem(const char *setting) {
  // Only a folder that the operator named: the default is no mistake.
  if (!zend_config_get(setting)) return "";
  zend_bool exists = 0;
  const char *value = zend_ini_string_ex(setting, strlen(setting) + 1, 0, &exists);
  if (!value || !*value) return "";
  std::string head = std::string(setting) + " names '" + value + "', which ";
  struct stat info;
  if (stat(value, &info) != 0) return head + "does not exist: startup loads nothing from it";
  if ((info.st_mode & S_IFMT) != S_IFDIR) return head + "is not a folder: startup loads nothing from it";
  // A folder can exist and still deny listing, for example through its permissions, and stat does
  // not show that; opening it does.
  DIR *listing = opendir(value);
  if (!listing) return head + "cannot be listed (" + strerror(errno) + "): startup loads nothing from it, silently";
  closedir(listing);
  return "";
}

// A value that the setting's handler refused: the engine keeps the one
// before, so what is in force differs from what was configured.
std::string refused_value(const std::string &name) {
  // Compares the configured text with the value in force, so this has to run after the setting is
  // registered: before that, exists is zero and nothing is reported. With "abc" configured and
  // "10" in force, the message names both.
  const char *configured = zend_config_get(name.c_str());
  if (!configured) return "";
  zend_bool exists = 0;
  const char *now = zend_ini_string_ex(name.c_str(), static_cast<zend_uint>(name.size() + 1), 0, &exists);
  if (!exists || (now && strcmp(now, configured) == 0)) return "";
  return "the engine refused " + name + "=" + configured + " and keeps " + (now ? now : "no value");
}

}  // namespace

// Walks the engine's table of settings and keeps those that carry this module's number; without
// the module the list is empty. The pointers lead to the engine's own entries, so the caller must
// not free them.
std::vector<zend_ini_entry *> module_settings(void ***tsrm_ls) {
  std::vector<zend_ini_entry *> entries;
  zend_module_entry *module = zend_find_module("vorel");
  if (!module) return entries;
  HashTable *settings = EG(ini_directives);
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(settings, &pos);
       zend_hash_get_current_data_ex(settings, &data, &pos) == 0;
       zend_hash_move_forward_ex(settings, &pos)) {
    zend_ini_entry *entry = static_cast<zend_ini_entry *>(data);
    if (entry->module_number == module->module_number) entries.push_back(entry);
  }
  return entries;
}

void write_output(const std::string &text) { fwrite(text.data(), 1, text.size(), stdout); }

void host_warning(const std::string &message) {
  fprintf(stderr, "vorel: warning: %s\n", message.c_str());
}

bool fatal_error_reported() { return fatal_reported; }

size_t notices_reported() { return notices; }

// options_ is a reference, so the caller's options must outlive the session. The callbacks are set
// before load or start can run, so that startup errors are recorded too.
Session::Session(const CommandOptions &options) : options_(options), host_(options.sapi) {
  zend_set_error_callback(print_report);
  zend_set_output(write_stdout);
}

// Covers commands that return early without finish; after finish it is a second call, so
// Host::shutdown has to accept that.
Session::~Session() { host_.shutdown(); }

int Session::load() {
  int status = configure();
  if (status >= 0) return status;
  std::string error;
  if (!host_.load_module(options_.module, &error)) return usage_error("--module: " + error);
  if (!zend_find_module("vorel"))
    return usage_error("--module " + options_.module + ": this library is not the vorel module");
  return -1;
}

int Session::start_engine() {
  int status = configure();
  if (status >= 0) return status;
  return host_.startup() ? -1 : EXIT_FATAL;
}

int Session::configure() {
  void ***tsrm_ls = host_.context();
  std::string error;
  if (!options_.config_file.empty()) {
    if (!readable_file(options_.config_file))
      return usage_error("-c " + options_.config_file + ": cannot read this file");
    // The file is read twice: here for its names and syntax errors, then by the host to apply it.
    // The -d settings follow, so a name set in both places enters the list twice.
    configured_names_ = names_in_config_file(options_.config_file, &config_syntax_errors_, tsrm_ls);
    if (!host_.load_config_file(options_.config_file, &error))
      return usage_error("-c " + options_.config_file + ": " + error);
  }
  for (const auto &[name, value] : options_.settings) {
    host_.configure(name, value);
    configured_names_.push_back(name);
  }
  return -1;
}

int Session::start() {
  int status = load();
  if (status >= 0) return status;
  // A module that cannot start has reported a fatal error; one that went on
  // after a fatal error (a data file that could not be added) serves what it
  // loaded before it. A pipeline that reads JSON sees the errors either way.
  bool started = host_.startup();
  if (options_.json && (!started || !fatal_messages.empty())) {
    Json messages = Json::array();
    for (const std::string &message : fatal_messages) messages.push_back(json_text(message));
    set_document_error({{"status", EXIT_FATAL}, {"fatal_errors", messages}});
  }
  if (!started) {
    if (options_.json) write_json(Json::object());
    return EXIT_FATAL;
  }
  // Waits for startup to end, because the module's registered names and the values its handlers
  // accepted are compared here.
  find_setting_problems(host_.context());
  for (const std::string &problem : setting_problems_) host_warning(problem);
  return -1;
}

void Session::find_setting_problems(void ***tsrm_ls) {
  for (const std::string &error : config_syntax_errors_)
    setting_problems_.push_back("-c " + options_.config_file + ": " + error +
                                ": the settings after it are not set");
  std::vector<std::string> known = module_setting_names(tsrm_ls);
  std::vector<std::string> seen;
  for (const std::string &name : configured_names_) {
    if (name.compare(0, 6, "vorel.") != 0) continue;
    // A name set by both -c and -d, or twice in the file, is judged once.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      setting_problems_.push_back(name + " is not a setting of the module; did you mean " +
                                  nearest(name, known) + "?");
      continue;
    }
    std::string refused = refused_value(name);
    if (!refused.empty()) setting_problems_.push_back(refused);
  }
  for (const char *folder : {"vorel.ini_path", "vorel.data_path"}) {
    std::string problem = folder_problem(folder);
    if (!problem.empty()) setting_problems_.push_back(problem);
  }
}

int Session::finish(bool failed) {
  // Shutdown comes first because it can still report a fatal error or write output: the stream is
  // flushed and the flag read after it. A fatal error outranks failed, so both together give
  // EXIT_FATAL.
  host_.shutdown();
  fflush(stdout);
  if (!requests_completed_ || fatal_reported) return EXIT_FATAL;
  return failed ? EXIT_FAILED : EXIT_OK;
}

void *Session::module_symbol(const char *name) const {
  zend_module_entry *module = zend_find_module("vorel");
  // A module that was not loaded from a library has no handle to search.
  if (!module || !module->handle) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module->handle), name));
#else
  return dlsym(module->handle, name);
#endif
}

std::string Session::module_version() const {
  zend_module_entry *module = zend_find_module("vorel");
  return module && module->version ? module->version : "";
}
