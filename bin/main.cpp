// vorel: the command-line host. It loads the module, applies settings,
// starts the engine up, serves one request per command and shuts down.
//
// This file holds the command line only: the options, which come before the
// command, and the dispatch to the command. Everything after the command is
// its arguments, so that a KEY such as "-h" or "-dX" is a key; a command's
// own flags (--json, --thaw, ...) are taken out of them up to a "--".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "check.h"
#include "command.h"
#include "session.h"

namespace {

// A command is one row of a table, and that row drives everything the host does with it: the
// lookup by name, the flags taken out of its arguments, the argument count check, both help texts
// and the final call. main lets the parser read only the options before the command, completes
// them, and hands the leftover words to dispatch, which picks the row and calls its function. One
// CommandOptions object is filled along the way, first by the parser and then by take_flags, so it
// must be complete before run is called. Usage errors and help return before that call.
struct Command {
  const char *name;
  command_function run;
  size_t min_args, max_args;
  std::vector<std::string> flags;  // the flags it takes among its arguments
  const char *usage;               // what follows the name in the help
  const char *help;
};

// As a max_args this can never be exceeded, so the upper check in dispatch never fires for such a
// command.
const size_t ANY = SIZE_MAX;

// The table is built on the first call and then lives until the program exits, which is what lets
// find_command hand out pointers into it.
const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"settings", command_settings, 0, 0, {"--json"}, "",
       "every setting of the module, NAME => VALUE"},
      {"info", command_info, 0, 0, {}, "", "the module's section of the information page"},
      {"constants", command_constants, 0, 0, {"--json"}, "",
       "every constant that the module's files defined, NAME => VALUE: the startup\n"
       "constants, then (with vorel.per_request_ini) \"per-request:\" and those of the\n"
       "request's file"},
      {"items", command_items, 0, 0, {"--json"}, "",
       "every stored item: type, elements (all levels), bytes, source file; then the\n"
       "totals, the memory the store holds and the startup time"},
      {"fetch", command_fetch, 1, ANY, {"--thaw", "--json"}, "NAME [KEY]... [--thaw]",
       "vorel_fetch(NAME) (a full copy with --thaw), then each KEY looked up in\n"
       "turn, and var_dump of the result. Exits with 1, saying what is not there,\n"
       "when NAME is not stored or a KEY is not there (only arrays have keys: a KEY\n"
       "of a string is not there)"},
      {"keys", command_keys, 1, ANY, {"--json"}, "NAME [KEY]...",
       "the same walk, then every key of the result, one per line. Exits with 1\n"
       "when the result is not an array"},
      {"pack", command_pack, 2, 2, {}, "INPUT.json OUTPUT.data",
       "writes the JSON value as a data file, as the engine's encoder writes it,\n"
       "through a temporary file beside OUTPUT; '-' is standard input or output. An\n"
       "OUTPUT that is not a regular file is refused, a symbolic link is written\n"
       "through, an existing file keeps its mode and owner. Warns about what changes\n"
       "the value (integers beyond the engine's integer, a key that comes again, ...)\n"
       "and about a file that needs more memory to load than the default\n"
       "vorel.memory_limit"},
      {"unpack", command_unpack, 1, 1, {"--json"}, "FILE.data",
       "the data file's value as JSON, as startup stores it ('-': standard input);\n"
       "warns, with the byte offset, where that differs from the file"},
      {"check", command_check, 0, ANY, {"--strict", "--json"}, "[PATH]... [--strict]",
       "reads the constant and data files of each PATH (a folder or one file; by\n"
       "default the folders of vorel.ini_path and vorel.data_path, and the file of\n"
       "vorel.per_request_ini) as startup does and lists every problem with its line\n"
       "or byte offset. Exits with 1 when it finds errors (with --strict, warnings\n"
       "too)"},
  };
  return table;
}

// The match is exact and case-sensitive. The result points into the static table, so the caller
// neither frees it nor needs to copy it; nullptr means there is no such command.
const Command *find_command(const std::string &name) {
  for (const Command &command : commands())
    if (name == command.name) return &command;
  return nullptr;
}

std::string commands_help() {
  std::string text = "Commands:\n";
  for (const Command &command : commands()) {
    std::string line = std::string("  ") + command.name;
    if (*command.usage) line += std::string(" ") + command.usage;
    text += line + "\n";
    // The table's help texts carry their own line breaks, so each line is cut out and indented by
    // six spaces separately. The last line has no '\n': end becomes the text's size, start then
    // passes it and the loop ends.
    std::string help = command.help;
    size_t start = 0;
    while (start < help.size()) {
      size_t end = help.find('\n', start);
      if (end == std::string::npos) end = help.size();
      text += "      " + help.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  text +=
      "\n"
      "Options go before the command; everything after it is its arguments (so a KEY\n"
      "may start with '-'). A command's flags may stand anywhere among its arguments,\n"
      "up to a '--'. 'vorel COMMAND --help' tells about one command. For pack and\n"
      "unpack, '-' is standard input or standard output.\n"
      "\n"
      "Exit status:\n"
      "  0    success (fetch: the item is stored, a stored NULL too)\n"
      "  1    the command's result is a failure: fetch of an item or KEY that is not\n"
      "       there, keys of something that is not an array, a file that does not\n"
      "       pack or unpack\n"
      "  2    a usage error: a wrong command line, a -c file that cannot be read, a\n"
      "       --module library that is not the vorel module\n"
      "  255  the engine reported a fatal error (during startup too)\n";
  return text;
}

// A flag in the table needs a text here and a branch in take_flags as well; without the text its
// help line shows the bare flag.
const char *flag_help(const std::string &flag) {
  if (flag == "--json") return "one JSON document on standard output instead of text";
  if (flag == "--thaw") return "fetch a full, writable copy (vorel_fetch(NAME, true))";
  if (flag == "--strict") return "warnings count as errors for the exit status";
  return "";
}

// vorel COMMAND --help: the command's usage, what it does and its flags.
std::string command_help(const Command &command) {
  std::string text = std::string("Usage: vorel [OPTIONS] ") + command.name;
  if (*command.usage) text += std::string(" ") + command.usage;
  // The help texts in the table end without a full stop because it is added here.
  text += "\n\n" + std::string(command.help) + ".\n";
  text += "\nFlags (anywhere among the arguments, up to a '--'):\n";
  // Pads each flag to a column of ten characters: "--thaw" (6) gets four spaces, "--strict" (8)
  // gets two. The subtraction is unsigned, so a flag may not be longer than ten characters.
  for (const std::string &flag : command.flags)
    text += "  " + flag + std::string(10 - flag.size(), ' ') + flag_help(flag) + "\n";
  text += "  --help    this text\n";
  text += "\nThe options before the command, and the exit statuses: vorel --help\n";
  return text;
}

// Whether --help stands among the arguments, before any "--".
bool asks_for_help(const std::vector<std::string> &args) {
  for (const std::string &arg : args) {
    // Stopping here keeps a KEY spelled "--help" usable: "fetch NAME -- --help" looks the key up
    // instead of printing help.
    if (arg == "--") return false;
    if (arg == "--help") return true;
  }
  return false;
}

class Formatter : public CLI::Formatter {
 public:
  // Replaces only the usage line, since the library's own would not show COMMAND and its
  // arguments; the options and footer keep the inherited layout.
  std::string make_usage(const CLI::App *, std::string) const override {
    return "Usage: vorel [OPTIONS] COMMAND [ARGS]...\n";
  }
};

std::string program_directory() {
#ifdef _WIN32
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof path);
  std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/"));
#else
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  // With no readable link the current directory stands in, so default_module then gives
  // "./vorel.so".
  if (length <= 0) return ".";
  // readlink writes no terminating zero, so the string must be built from the returned length.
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

// -d NAME=VALUE, or -d NAME for "1".
bool add_setting(const std::string &text, CommandOptions *options) {
  // Only the first '=' splits, so "a=b=c" sets a to "b=c". "a=" gives an empty value while "a"
  // alone gives "1", and "=x" is refused for its empty name.
  size_t equals = text.find('=');
  std::string name = text.substr(0, equals);
  if (name.empty()) return false;
  options->settings.emplace_back(name, equals == std::string::npos ? "1" : text.substr(equals + 1));
  return true;
}

// Takes the command's flags out of its arguments, up to a "--", which goes
// too; every other argument stays, in order.
std::vector<std::string> take_flags(const Command &command, const std::vector<std::string> &args,
                                    CommandOptions *options) {
  std::vector<std::string> rest;
  bool flags_end = false;
  for (const std::string &arg : args) {
    bool is_flag = false;
    for (const std::string &flag : command.flags) is_flag = is_flag || arg == flag;
    // Only the first "--" is dropped; after it everything is kept, a second "--" included. For
    // fetch, "NAME --json -- --thaw" sets json and leaves NAME and "--thaw" as arguments. A flag
    // that the command does not list also stays, so "keys NAME --thaw" looks up a key "--thaw".
    if (flags_end || !is_flag) {
      if (!flags_end && arg == "--") flags_end = true;
      else rest.push_back(arg);
      continue;
    }
    // Flags are only ever switched on, so a --json given before the command stays in force.
    if (arg == "--json") options->json = true;
    if (arg == "--thaw") options->thaw = true;
    if (arg == "--strict") options->strict = true;
  }
  return rest;
}

int print_version(const CommandOptions &options) {
  Session session(options);
  int status = session.load();
  // A status of zero or more is an exit status to end with; a negative one means carry on.
  if (status >= 0) return status;
  printf("vorel %s\n", session.module_version().c_str());
  return EXIT_OK;
}

int dispatch(const std::vector<std::string> &remaining, CommandOptions *options) {
  // A "--" ahead of the command is skipped, so "vorel -- info" runs info; a "--" alone counts as
  // no command.
  size_t first = !remaining.empty() && remaining[0] == "--" ? 1 : 0;
  if (first >= remaining.size()) return usage_error("no command given");
  const std::string &name = remaining[first];
  // An option the parser does not know ends up in front of the leftover words, so a leading '-' is
  // reported as an option rather than as an unknown command.
  if (!name.empty() && name[0] == '-') return usage_error("unknown option '" + name + "'");
  const Command *command = find_command(name);
  if (!command) return usage_error("unknown command '" + name + "'");
  std::vector<std::string> given(remaining.begin() + first + 1, remaining.end());
  // Comes before the argument checks, so "vorel fetch --help" works although fetch needs a NAME.
  if (asks_for_help(given)) {
    fputs(command_help(*command).c_str(), stdout);
    return EXIT_OK;
  }
  // The --json before the command is accepted by the parser whatever follows, so it is checked
  // here against the command's own flags: "vorel --json pack a b" is refused.
  bool has_json = false;
  for (const std::string &flag : command->flags) has_json = has_json || flag == "--json";
  if (options->json && !has_json) return usage_error(name + " has no JSON form");
  // The counts below apply to what is left without flags: "fetch --json" has zero arguments and
  // fails the minimum of one.
  std::vector<std::string> args = take_flags(*command, given, options);
  if (args.size() < command->min_args)
    return usage_error(name + " needs " + command->usage);
  if (args.size() > command->max_args)
    return usage_error(command->max_args == 0 ? name + " takes no arguments"
                                              : name + " takes " + command->usage);
  return command->run(args, *options);
}

}  // namespace

// Returns the exit status so that callers can report and leave in one statement. It stands outside
// the unnamed namespace, which gives it external linkage.
int usage_error(const std::string &message) {
  fprintf(stderr, "vorel: %s\nTry 'vorel --help' for more information.\n", message.c_str());
  return EXIT_USAGE;
}

int main(int argc, char **argv) {
  CommandOptions options;
  std::vector<std::string> settings;
  bool version = false;
  CLI::App app("Runs the vorel module inside the engine, as a command-line host does.", "vorel");
  app.formatter(std::make_shared<Formatter>());
  // A vector option would otherwise take several values in a row, and "-d a=1 info" would swallow
  // the command as a second setting. With one value per -d, repeating it appends in order.
  app.add_option("-d", settings,
                 "a setting at system level, before startup (repeatable); -d NAME alone\n"
                 "sets it to \"1\"")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  app.add_option("-c", options.config_file, "read settings from an INI file first; -d wins")
      ->type_name("FILE");
  app.add_option("--sapi", options.sapi,
                 "the host name the module sees (default \"cli\"); under \"cli\" the\n"
                 "module loads no files unless vorel.enable_cli is on")
      ->type_name("NAME");
  app.add_option("--module", options.module,
                 "the module library to load (default: the one next to this program)")
      ->type_name("PATH");
  // Writes the same field as the flag among a command's arguments, so both positions have the same
  // effect.
  app.add_flag("--json", options.json,
               "one JSON document on standard output (settings, constants, items,\n"
               "check, fetch, keys, unpack)");
  app.add_flag("--version", version, "print the module's version and exit");
  app.footer(commands_help());
  // Makes parsing stop at the first word that is not an option and leave the rest untouched in
  // remaining(). Without it, a "-dX" after the command would be read as a setting.
  app.prefix_command();
  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
    // would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    fputs(app.help().c_str(), stdout);
    return EXIT_OK;
  } catch (const CLI::ParseError &error) {
    return usage_error(error.what());
  }
  for (const std::string &setting : settings)
    if (!add_setting(setting, &options)) return usage_error("-d needs NAME=VALUE");
  // Resolved only after parsing, so an empty --module also falls back to the library beside the
  // program.
  if (options.module.empty()) options.module = default_module();
  if (options.sapi.empty()) return usage_error("--sapi needs a NAME");
  // --version wins over a command: any words left over are not looked at.
  if (version) return print_version(options);
  return dispatch(app.remaining(), &options);
}
