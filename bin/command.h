// What every command of the host program gets: the options given before the
// command, the flags given among its arguments, and the exit statuses that
// scripts rely on.
//
// A command is a function
//   int command_NAME(const std::vector<std::string> &args, const CommandOptions &options);
// args are the command's own arguments (its flags taken out, "--" too); it
// writes its result to standard output and its complaints to standard error,
// and returns an exit status. A command that needs the engine and the module
// makes a Session (session.h) from the options.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Exit statuses, the same for every command.
const int EXIT_OK = 0;
const int EXIT_FAILED = 1;   // the command's result is a failure (not stored, errors found)
const int EXIT_USAGE = 2;    // the command line is wrong
const int EXIT_FATAL = 255;  // the engine reported a fatal error, as its own host ends

struct CommandOptions {
  // -d NAME=VALUE in the order given (the later of two wins), and -c FILE
  // (empty: none). Both are system-level configuration, -d over -c.
  std::vector<std::pair<std::string, std::string>> settings;
  std::string config_file;
  std::string sapi = "cli";  // the host name the module sees
  std::string module;        // the module library to load
  bool json = false;         // --json: one JSON document on standard output
  bool thaw = false;         // fetch --thaw
  bool strict = false;       // check --strict: warnings count as errors
};

typedef int (*command_function)(const std::vector<std::string> &args,
                                const CommandOptions &options);

// "vorel: MESSAGE" and the hint to --help on standard error; returns
// EXIT_USAGE.
int usage_error(const std::string &message);

// The commands, one file per command or family beside main.cpp.
int command_settings(const std::vector<std::string> &args, const CommandOptions &options);
int command_info(const std::vector<std::string> &args, const CommandOptions &options);
int command_constants(const std::vector<std::string> &args, const CommandOptions &options);
int command_items(const std::vector<std::string> &args, const CommandOptions &options);
int command_fetch(const std::vector<std::string> &args, const CommandOptions &options);
int command_keys(const std::vector<std::string> &args, const CommandOptions &options);
int command_pack(const std::vector<std::string> &args, const CommandOptions &options);
int command_unpack(const std::vector<std::string> &args, const CommandOptions &options);
