// vorel: the command-line host. It loads the module, applies settings,
// starts the engine up, serves one request per command and shuts down.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "errors.h"
#include "hash.h"
#include "info.h"
#include "output.h"
#include "sapi.h"
#include "script.h"
#include "settings.h"

namespace {

const int EXIT_FAILED = 1;
const int EXIT_USAGE = 2;
const int EXIT_FATAL = 255;

const char *const USAGE =
    "Usage: vorel [OPTIONS] COMMAND\n"
    "\n"
    "Runs the vorel module inside the engine, as a command-line host does.\n"
    "\n"
    "Options:\n"
    "  -d NAME=VALUE   set a setting at system level before startup (repeatable);\n"
    "                  -d NAME alone sets it to \"1\"\n"
    "  -c FILE         read settings from an INI file first; -d wins over it\n"
    "  --sapi NAME     the host name the module sees (default \"cli\"); under \"cli\"\n"
    "                  the module loads no files unless vorel.enable_cli is on\n"
    "  --module PATH   the module library to load (default: the one built next to\n"
    "                  this program)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Commands:\n"
    "  settings        print every setting of the module as NAME => VALUE\n"
    "  info            print the module's section of the information page\n"
    "  fetch NAME [KEY]... [--thaw]\n"
    "                  vorel_fetch(NAME), then each KEY looked up in turn, and\n"
    "                  var_dump of the result; --thaw fetches a full copy. Exits\n"
    "                  with 1 when the result is NULL\n"
    "  keys NAME [KEY]...\n"
    "                  the same walk, then every key of the result, one per line\n";

struct Options {
  std::vector<std::pair<std::string, std::string>> settings;
  std::string config_file;
  std::string sapi = "cli";
  std::string module;
  std::string command;
  std::vector<std::string> args;  // the command's own arguments
  bool thaw = false;
};

int usage_error(const std::string &message) {
  fprintf(stderr, "vorel: %s\nTry 'vorel --help' for more information.\n", message.c_str());
  return EXIT_USAGE;
}

const char *level_name(int type) {
  if (type & E_FATAL_ERRORS) return "Fatal error";
  if (type & (E_WARNING | E_CORE_WARNING | E_COMPILE_WARNING | E_USER_WARNING)) return "Warning";
  if (type & (E_NOTICE | E_USER_NOTICE)) return "Notice";
  if (type & (E_DEPRECATED | E_USER_DEPRECATED)) return "Deprecated";
  if (type & E_STRICT) return "Strict Standards";
  return "Error";
}

// Set once any fatal error was reported, during startup too: the program
// then ends with the fatal status, as the engine's own host does.
bool fatal_reported = false;

void print_report(int type, const char *message) {
  if (type & E_FATAL_ERRORS) fatal_reported = true;
  fprintf(stderr, "%s: %s\n", level_name(type), message);
}

void write_stdout(const char *text, size_t length) { fwrite(text, 1, length, stdout); }

std::string program_directory() {
#ifdef _WIN32
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
  std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/"));
#else
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string self(path, length);
  return self.substr(0, self.find_last_of('/'));
#endif
}

std::string default_module() {
#ifdef _WIN32
  return program_directory() + "\\vorel.dll";
#else
  return program_directory() + "/vorel.so";
#endif
}

// Fills options from the command line; returns -1 to go on, or an exit status.
int parse_arguments(int argc, char **argv, Options *options) {
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto next_value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      fputs(USAGE, stdout);
      return 0;
    } else if (arg == "-d" || (arg.size() > 2 && arg.compare(0, 2, "-d") == 0)) {
      std::string setting = arg.size() > 2 ? arg.substr(2) : "";
      if (arg.size() == 2) {
        const char *next = next_value();
        if (!next) return usage_error("-d needs NAME=VALUE");
        setting = next;
      }
      size_t equals = setting.find('=');
      std::string name = setting.substr(0, equals);
      if (name.empty()) return usage_error("-d needs NAME=VALUE");
      options->settings.emplace_back(name,
                                     equals == std::string::npos ? "1" : setting.substr(equals + 1));
    } else if (arg == "-c") {
      const char *next = next_value();
      if (!next || !*next) return usage_error("-c needs a FILE");
      options->config_file = next;
    } else if (arg == "--sapi") {
      const char *next = next_value();
      if (!next || !*next) return usage_error("--sapi needs a NAME");
      options->sapi = next;
    } else if (arg == "--module") {
      const char *next = next_value();
      if (!next || !*next) return usage_error("--module needs a PATH");
      options->module = next;
    } else if (arg == "--thaw" && options->command == "fetch") {
      options->thaw = true;
    } else if (!arg.empty() && arg[0] == '-' && options->command.empty()) {
      return usage_error("unknown option '" + arg + "'");
    } else if (options->command.empty()) {
      options->command = arg;
    } else {
      options->args.push_back(arg);
    }
  }
  const std::string &command = options->command;
  if (command.empty()) return usage_error("no command given");
  if (command == "settings" || command == "info") {
    if (!options->args.empty()) return usage_error(command + " takes no arguments");
  } else if (command == "fetch" || command == "keys") {
    if (options->args.empty()) return usage_error(command + " needs a NAME");
  } else {
    return usage_error("unknown command '" + command + "'");
  }
  if (options->module.empty()) options->module = default_module();
  return -1;
}

// Every setting that the module registered, in registration order.
void print_module_settings(void ***tsrm_ls) {
  zend_module_entry *module = zend_find_module("vorel");
  HashTable *settings = EG(ini_directives);
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(settings, &pos, tsrm_ls);
       zend_hash_get_current_data_ex(settings, &data, &pos, tsrm_ls) == 0;
       zend_hash_move_forward_ex(settings, &pos, tsrm_ls)) {
    zend_ini_entry *entry = static_cast<zend_ini_entry *>(data);
    if (!module || entry->module_number != module->module_number) continue;
    php_printf("%s => ", entry->name);
    zend_ini_display_entry(entry, ZEND_INI_DISPLAY_ACTIVE, tsrm_ls);
    php_printf("\n");
  }
}

void print_module_info(void ***tsrm_ls) {
  zend_module_entry *module = zend_find_module("vorel");
  if (module) php_info_print_module(module, tsrm_ls);
}

// vorel_fetch(NAME), then KEY after KEY: offsetGet on an object, $v[KEY]
// on anything else. Returns a new value.
zval *fetch_and_walk(const Options &options, void ***tsrm_ls) {
  zval *name = script_string(options.args[0].c_str(), tsrm_ls);
  zval *thaw = script_bool(options.thaw, tsrm_ls);
  zval *value = script_call("vorel_fetch", {name, thaw}, tsrm_ls);
  zval_ptr_dtor(&name);
  zval_ptr_dtor(&thaw);
  for (size_t i = 1; i < options.args.size(); i++) {
    zval *key = script_string(options.args[i].c_str(), tsrm_ls);
    zval *next = Z_TYPE_P(value) == IS_OBJECT ? script_method(value, "offsetGet", {key}, tsrm_ls)
                                              : script_dim_read(value, key, tsrm_ls);
    zval_ptr_dtor(&key);
    zval_ptr_dtor(&value);
    value = next;
  }
  return value;
}

// Set when the command's result is a failure (exit status 1).
bool result_failed = false;

void fetch_command(const Options &options, void ***tsrm_ls) {
  zval *value = fetch_and_walk(options, tsrm_ls);
  script_var_dump(value, tsrm_ls);
  result_failed = Z_TYPE_P(value) == IS_NULL;
  zval_ptr_dtor(&value);
}

void keys_command(const Options &options, void ***tsrm_ls) {
  zval *value = fetch_and_walk(options, tsrm_ls);
  result_failed = Z_TYPE_P(value) == IS_NULL;
  script_foreach(
      value, false,
      [tsrm_ls](zval *key, zval *) {
        script_var_dump(key, tsrm_ls);
        return true;
      },
      tsrm_ls);
  zval_ptr_dtor(&value);
}

int run(const Options &options) {
  Host host(options.sapi);
  zend_set_error_callback(print_report);
  zend_set_output(write_stdout);
  std::string error;
  if (!options.config_file.empty() && !host.load_config_file(options.config_file, &error)) {
    fprintf(stderr, "vorel: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  for (const auto &[name, value] : options.settings) host.configure(name, value);
  if (!host.load_module(options.module, &error)) {
    fprintf(stderr, "vorel: %s\n", error.c_str());
    return EXIT_FAILED;
  }
  // A module that cannot start has reported a fatal error.
  if (!host.startup()) return EXIT_FATAL;
  const std::string &command = options.command;
  bool completed = host.request([&options, &command](void ***tsrm_ls) {
    if (command == "settings")
      print_module_settings(tsrm_ls);
    else if (command == "info")
      print_module_info(tsrm_ls);
    else if (command == "fetch")
      fetch_command(options, tsrm_ls);
    else
      keys_command(options, tsrm_ls);
  });
  host.shutdown();
  fflush(stdout);
  if (!completed || fatal_reported) return EXIT_FATAL;
  return result_failed ? EXIT_FAILED : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  int status = parse_arguments(argc, argv, &options);
  if (status >= 0) return status;
  return run(options);
}
