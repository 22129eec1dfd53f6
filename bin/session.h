// The engine and the module, set up as the command line says: the -c file
// and the -d settings, the module loaded and started, one request or more,
// then the shutdown. One Session per process (the engine allows one Host).
//
// Engine reports go to standard error as "Warning: MESSAGE" and the like,
// results of the engine's output (php_printf, var_dump) to standard output.
// Warnings of the host program itself read "vorel: warning: MESSAGE".
#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "sapi.h"

class Session {
 public:
  explicit Session(const CommandOptions &options);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Applies the -c file and the -d settings and loads the module, without
  // starting it. -1 to go on, or the exit status: EXIT_USAGE when the -c
  // file cannot be read or the library is not the vorel module.
  int load();
  // The engine alone, without the module, started: for the commands that
  // use only the engine's own routines (pack, unpack). -1 to go on, or the
  // exit status.
  int start_engine();
  // load(), then module startup, then the host's warnings about the
  // settings (names that are no setting, folders that are not there). -1
  // to go on, or the exit status (EXIT_FATAL when startup failed).
  int start();

  // Runs body(tsrm_ls) as one request; false when a fatal error ended it.
  // As for Host::request, the body must hold no object with a destructor.
  template <typename Fn>
  bool request(Fn &&body) {
    bool completed = host_.request(body);
    if (!completed) requests_completed_ = false;
    return completed;
  }

  // Module shutdown; the exit status of the command: EXIT_FATAL once any
  // fatal error was reported (during startup too) or a request did not
  // complete, else EXIT_FAILED when failed, else EXIT_OK.
  int finish(bool failed);

  // An exported function of the module library, looked up by name; NULL
  // when the module does not export it. Valid while the module is loaded.
  void *module_symbol(const char *name) const;
  // The module's version, once loaded.
  std::string module_version() const;

  // What the settings of -c and -d load less than meant (a name the module
  // does not have, a folder that cannot be read, a value the engine
  // refused, a syntax error of the -c file), each said once; start() warns
  // of each on standard error.
  const std::vector<std::string> &setting_problems() const { return setting_problems_; }

  Host &host() { return host_; }
  const CommandOptions &options() const { return options_; }

 private:
  int configure();  // -c and -d
  void find_setting_problems(void ***tsrm_ls);

  const CommandOptions &options_;
  Host host_;
  std::vector<std::string> configured_names_;  // every name that -c and -d set
  std::vector<std::string> config_syntax_errors_;  // of the -c file
  std::vector<std::string> setting_problems_;
  bool requests_completed_ = true;
};

// Standard output for results that the command writes itself, with the
// engine's output: both go through the same stream, in order.
// Every setting that the module registered, in registration order.
std::vector<zend_ini_entry *> module_settings(void ***tsrm_ls);

void write_output(const std::string &text);
// "vorel: warning: MESSAGE" on standard error.
void host_warning(const std::string &message);
// Whether any fatal error has been reported in this process.
bool fatal_error_reported();
// How many notices the engine has reported in this process.
size_t notices_reported();
