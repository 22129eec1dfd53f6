// The check command: constant files and data files read as module startup
// reads them, every problem told with what startup would do (see check.h).
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "classes.h"
#include "constants.h"
#include "errors.h"
#include "files.h"
#include "frozenarray.h"
#include "hash.h"
#include "ini_parser.h"
#include "memory.h"
#include "modules.h"
#include "objects.h"
#include "platform.h"
#include "values.h"
#include "var.h"
#include "vorel.h"

namespace {

// ---- texts ---------------------------------------------------------------------

// A text as a message shows it: in double quotes, control bytes and bytes
// from 0x7f up as \xNN.
std::string in_quotes(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 32 || c >= 127 || c == '"' || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, c == '"' || c == '\\' ? "\\%c" : "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A key or word as it stands when every byte of it prints, else quoted.
std::string shown(const std::string &text) {
  for (unsigned char c : text)
    if (c < 32 || c >= 127) return in_quotes(text);
  return text;
}

std::string float_text(double d, int precision) {
  char buf[64];
  zend_format_double(d, precision, buf, sizeof buf);
  return buf;
}

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The bare words that the INI parser turns into "1" and "".
bool is_true_word(const std::string &word) {
  std::string w = lower(word);
  return w == "true" || w == "on" || w == "yes";
}

bool is_false_word(const std::string &word) {
  std::string w = lower(word);
  return w == "false" || w == "off" || w == "no" || w == "none" || w == "null";
}

std::string join(const std::vector<std::string> &names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) out += (i ? ", " : "") + names[i];
  return out;
}

// Byte counts as an operator reads them: exact, with a rounded size beside
// the larger ones.
std::string bytes_text(uint64_t bytes) {
  std::string out = std::to_string(bytes) + " bytes";
  const char *units[] = {"KiB", "MiB", "GiB"};
  double size = static_cast<double>(bytes);
  int unit = -1;
  while (size >= 1024 && unit < 2) size /= 1024, unit++;
  if (unit >= 0) {
    char buf[32];
    snprintf(buf, sizeof buf, " (%.1f %s)", size, units[unit]);
    out += buf;
  }
  return out;
}

// ---- listening to the engine's reports -----------------------------------------

struct CapturedReport {
  int type;
  std::string message;
  int ini_line;  // the INI scanner's line when it was made, 0 outside a parse
};

// While the checker drives the engine, reports come here instead of the
// host's receiver; fatal reports return, as they do during module startup,
// which is what the check stands in for.
struct Listener {
  std::vector<CapturedReport> reports;
  void ***tsrm_ls;
  zend_error_callback previous_receiver;
  zend_bool previous_bails_out;
};

thread_local Listener *listening = nullptr;

void capture_report(int type, const char *message) {
  if (!listening) return;
  // The INI parser's messages end in a line end of their own, as the
  // engine's do.
  std::string text = message;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  listening->reports.push_back({type, text, zend_ini_scanner_get_lineno(listening->tsrm_ls)});
}

void start_listening(Listener *listener, void ***tsrm_ls) {
  listener->tsrm_ls = tsrm_ls;
  listening = listener;
  listener->previous_receiver = zend_set_error_callback(capture_report);
  listener->previous_bails_out = zend_set_fatal_bails_out(0);
}

void stop_listening(Listener *listener) {
  zend_set_fatal_bails_out(listener->previous_bails_out);
  zend_set_error_callback(listener->previous_receiver);
  listening = nullptr;
}

bool all_digits(const std::string &text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A number the text says is zero (00, 0.0, -0e5), which is no false string.
bool reads_as_zero(const std::string &text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char *end = nullptr;
  double read = strtod(text.c_str(), &end);
  return end && *end == '\0' && read == 0.0 && !std::isnan(read);
}

// What the value of an entry becomes under its key's type, when that is not
// what the text says. key and shown are as the file has them; text is the
// parser's value. Empty when the value keeps its meaning.
std::string changed_value(int kind, const std::string &key, const std::string &shown,
                          const std::string &text, bool bare_word) {
  zval working;
  ZVAL_STRINGL_OWNED(&working, _estrndup(text.data(), static_cast<zend_uint>(text.size())),
                     static_cast<int>(text.size()));
  INIT_PZVAL(&working);
  convert_by_kind(&working, kind);
  std::string message;
  std::string head = key + " = " + shown;
  switch (kind) {
    case IS_LONG: {
      std::string decimal = std::to_string(Z_LVAL(working));
      if (decimal == text) break;
      bool clamped = all_digits(text) && (Z_LVAL(working) == LONG_MAX || Z_LVAL(working) == LONG_MIN);
      message = clamped ? head + " is clamped to the " + integer_bits() + "-bit range: " + decimal
                        : head + " gives " + decimal;
      break;
    }
    case IS_DOUBLE: {
      double d = Z_DVAL(working);
      char *end = nullptr;
      errno = 0;
      double read = strtod(text.c_str(), &end);
      bool whole = !text.empty() && end && *end == '\0' && errno == 0;
      if (whole && (read == d || (std::isnan(read) && std::isnan(d)))) break;
      message = head + " gives " + float_text(d, 14);
      break;
    }
    case IS_BOOL: {
      bool falsy_text = is_false_word(text) || (text != "0" && reads_as_zero(text));
      if (Z_LVAL(working) && falsy_text)
        message = head + " is true: only \"\" and \"0\" are false";
      break;
    }
    default:
      if (bare_word) message = head + " is " + in_quotes(text) + ": quote the word to keep it";
      break;
  }
  zval_dtor(&working);
  return message;
}

// The names of the ${NAME} references in text that the environment does not
// set, which the parser replaces by nothing.
std::vector<std::string> unset_variables(const std::string &text) {
  std::vector<std::string> names;
  for (size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at + 2)) {
    size_t end = text.find('}', at + 2);
    if (end == std::string::npos) break;
    std::string name = text.substr(at + 2, end - at - 2);
    if (!getenv(name.c_str())) names.push_back(name);
  }
  return names;
}

// Where the parser gives a string other than the text the file has: an
// unset ${NAME} becomes "", a bare word that names a constant becomes its
// value. raw is the value as written (quotes taken off), parsed what the
// parser makes of it. Empty when the text stays as written.
std::string rewritten_text(const std::string &key, const std::string &raw, const std::string &parsed) {
  if (raw == parsed) return "";
  std::string head = key + " = " + shown(raw) + " is " + in_quotes(parsed);
  std::vector<std::string> unset = unset_variables(raw);
  if (!unset.empty())
    return head + ": ${" + unset.front() + "} is not set in this environment, and startup puts \"\" in its place";
  // A value cut short (by a syntax error after it) replaced nothing.
  if (raw.compare(0, parsed.size(), parsed) == 0) return "";
  // Interpolation of variables that are set, and quoted pieces, are meant.
  if (raw.find("${") != std::string::npos || raw.find('"') != std::string::npos) return "";
  return head + ": a bare word that names a constant is replaced by its value; quote the text to keep it";
}

}  // namespace

const char *decoder_stop_reason(php_unserialize_status status) {
  switch (status) {
    case PHP_UNSERIALIZE_TRUNCATED:
      return "the file ends inside a value (truncated)";
    case PHP_UNSERIALIZE_PAST_END:
      return "a length or element count runs past the end of the file";
    case PHP_UNSERIALIZE_TOO_DEEP:
      return "arrays nested deeper than the decoder allows";
    case PHP_UNSERIALIZE_BAD_REFERENCE:
      return "a reference to a value that does not exist";
    case PHP_UNSERIALIZE_REFUSED:
      return "a class refused its data";
    default:
      return "unexpected character";
  }
}

// ---- limits --------------------------------------------------------------------

size_t CheckLimits::effective() const { return loading_memory_limit(vorel_limit, engine_limit); }

// ---- the checker -----------------------------------------------------------------

Checker::Checker(int module_number, const CheckLimits &limits)
    : module_number_(module_number), limits_(limits) {}

size_t Checker::count(Severity severity) const {
  return static_cast<size_t>(std::count_if(problems_.begin(), problems_.end(),
                                           [severity](const CheckProblem &p) {
                                             return p.severity == severity;
                                           }));
}

void Checker::add_problem(CheckProblem problem) { problems_.push_back(std::move(problem)); }

void Checker::problem(const std::string &file, bool data, size_t where, Severity severity,
                      const char *code, const std::string &message) {
  problems_.push_back({file, data, where, severity, code, message});
}

// ---- constant files ----

struct Checker::ConstantFile {
  Checker *checker;
  std::string path;
  bool per_request;
  // The raw reading of the same file (values as written), entry by entry,
  // while it stays in step with the normal reading.
  std::vector<std::pair<std::string, std::string>> raw;
  size_t next_raw = 0;
};

namespace {

void raw_entry(zval *key, zval *value, zval *, int callback_type, void *arg, void ***) {
  if (callback_type == ZEND_INI_PARSER_SECTION) return;
  auto *raw = static_cast<std::vector<std::pair<std::string, std::string>> *>(arg);
  raw->emplace_back(Z_STRVAL_P(key), value ? std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)) : "");
}

void constant_entry(zval *key, zval *value, zval *, int callback_type, void *arg,
                    void ***tsrm_ls) {
  auto *file = static_cast<Checker::ConstantFile *>(arg);
  file->checker->on_entry(file, key, value, callback_type, tsrm_ls);
}

struct ParseCall {
  zend_file_handle handle;
  int mode;
  zend_ini_parser_cb_t callback;
  void *arg;
  void ***tsrm_ls;
};

void run_parse(void *arg) {
  ParseCall *call = static_cast<ParseCall *>(arg);
  // Errors as reports, which the check lists; the module's own reading has
  // them written to standard error instead.
  zend_parse_ini_file(&call->handle, 0, call->mode, call->callback, call->arg, call->tsrm_ls);
}

// Parses the open stream (which the parser closes) under a guard, with the
// reports going to listener.
void parse_guarded(const std::string &path, FILE *stream, int mode, zend_ini_parser_cb_t callback,
                   void *arg, size_t memory_limit, Listener *listener, void ***tsrm_ls) {
  ParseCall call;
  memset(&call.handle, 0, sizeof call.handle);
  call.handle.type = ZEND_HANDLE_FP;
  call.handle.filename = path.c_str();
  call.handle.handle.fp = stream;
  call.mode = mode;
  call.callback = callback;
  call.arg = arg;
  call.tsrm_ls = tsrm_ls;
  // Startup parses under the limit of the loading.
  size_t limit = zend_memory_limit(tsrm_ls);
  zend_set_memory_limit(memory_limit);
  start_listening(listener, tsrm_ls);
  if (!zend_guarded_call(run_parse, &call, tsrm_ls))
    listener->reports.push_back({E_ERROR, "the parse ends in the fatal error above", 0});
  stop_listening(listener);
  zend_set_memory_limit(limit);
}

// Why open_regular_file refused path, for the message.
std::string unopenable(const std::string &path, const char **code) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *code = "unreadable";
    return std::string("cannot be examined (") + strerror(errno) + ")";
  }
  if (!S_ISREG(info.st_mode)) {
    *code = "not-regular-file";
    return S_ISDIR(info.st_mode) ? "is a folder, not a file" : "is not a regular file";
  }
  *code = "unreadable";
  return "cannot be opened";
}

// Whether the file has a line after line that is neither blank nor a
// comment.
bool has_lines_after(const std::string &path, int line) {
  FILE *stream = fopen(path.c_str(), "rb");
  if (!stream) return true;
  int number = 1;
  bool found = false, blank = true, comment = false;
  for (int c = fgetc(stream); c != EOF && !found; c = fgetc(stream)) {
    if (c == '\n') {
      found = number > line && !blank && !comment;
      number++;
      blank = true;
      comment = false;
    } else if (blank && !std::isspace(c)) {
      blank = false;
      comment = c == ';';
    }
  }
  found = found || (number > line && !blank && !comment);
  fclose(stream);
  return found;
}

// The line of a double quote that the file never closes, or 0: quotes are
// followed outside comments, a backslash inside them keeps the next byte.
int open_quote_line(const std::string &path) {
  FILE *stream = fopen(path.c_str(), "rb");
  if (!stream) return 0;
  int line = 1, opened = 0;
  bool quoted = false, comment = false, line_start = true;
  for (int c = fgetc(stream); c != EOF; c = fgetc(stream)) {
    if (c == '\n') {
      line++;
      comment = false;
      line_start = true;
      continue;
    }
    if (quoted && c == '\\') {
      if (fgetc(stream) == '\n') line++;
    } else if (quoted && c == '"') {
      quoted = false;
    } else if (!quoted && !comment && c == '"') {
      quoted = true;
      opened = line;
    } else if (!quoted && c == ';') {
      comment = true;
    } else if (!quoted && line_start && c == '#') {
      comment = true;
    }
    if (c != ' ' && c != '\t') line_start = false;
  }
  fclose(stream);
  return quoted ? opened : 0;
}

}  // namespace

bool Checker::check_constant_file(const std::string &path, void ***tsrm_ls, bool per_request) {
  totals_.constant_files++;
  int64_t size = 0;
  FILE *stream = open_regular_file(path.c_str(), "r", &size);
  if (!stream) {
    const char *code = "unreadable";
    std::string why = unopenable(path, &code);
    problem(path, false, 0, Severity::error, code,
            why + (per_request ? ": each request warns \"vorel cannot read " + path +
                                     "\" and defines none of its constants"
                               : ": startup stops the scan of constant files here, without a "
                                 "message"));
    return false;
  }
  ConstantFile file{this, path, per_request, {}, 0};
  Listener ignored;
  FILE *raw_stream = open_regular_file(path.c_str(), "r", &size);
  if (raw_stream)
    parse_guarded(path, raw_stream, ZEND_INI_SCANNER_RAW, raw_entry, &file.raw, SIZE_MAX, &ignored,
                  tsrm_ls);

  Listener listener;
  // A request parses its file under the engine's own limit.
  size_t limit = !per_request                  ? limits_.effective()
                 : limits_.engine_limit < 0 ? SIZE_MAX
                                            : static_cast<size_t>(limits_.engine_limit);
  parse_guarded(path, stream, ZEND_INI_SCANNER_NORMAL, constant_entry, &file, limit, &listener,
                tsrm_ls);
  for (const CapturedReport &report : listener.reports) {
    std::string message = report.message;
    // The engine's notice of a refused constant: the "redefined" problem
    // of that entry tells it already.
    if (report.type == E_NOTICE && message.compare(0, 9, "Constant ") == 0 &&
        message.size() > 16 && message.compare(message.size() - 16, 16, " already defined") == 0)
      continue;
    std::string where = " in " + path + " on line " + std::to_string(report.ini_line);
    bool syntax = message.compare(0, 12, "syntax error") == 0;
    if (message.size() > where.size() &&
        message.compare(message.size() - where.size(), where.size(), where) == 0)
      message.erase(message.size() - where.size());
    int line = report.ini_line;
    int quote_line = syntax ? open_quote_line(path) : 0;
    if (quote_line > 0 && message.find("end of file") != std::string::npos) {
      line = quote_line;
      message += ": the quote opened on this line is never closed: startup warns and loads "
                 "nothing from this line on";
    } else if (syntax && !has_lines_after(path, line)) {
      // The parser has taken the entry up to the error; nothing else is lost.
      message += ": startup warns; the entry of this line keeps what comes before the error, and "
                 "no line follows it";
    } else if (syntax) {
      message += ": startup warns and loads nothing of the file after it";
    }
    bool loses = syntax && (quote_line > 0 || has_lines_after(path, line));
    if (report.type & E_FATAL_ERRORS)
      message += per_request ? ": the request ends there" : ": module startup fails there";
    problem(path, false, static_cast<size_t>(line),
            loses || (report.type & E_FATAL_ERRORS) ? Severity::error : Severity::warning,
            syntax ? "syntax-error" : "parser-report", message);
  }
  return true;
}

void Checker::on_entry(ConstantFile *file, zval *key, zval *value, int callback_type,
                       void ***tsrm_ls) {
  if (callback_type == ZEND_INI_PARSER_SECTION) return;
  std::string text = Z_STRVAL_P(key);
  const std::string *raw = nullptr;
  if (file->next_raw < file->raw.size() && file->raw[file->next_raw].first == text) {
    raw = &file->raw[file->next_raw].second;
    file->next_raw++;
  } else {
    file->next_raw = SIZE_MAX;  // out of step: no raw values from here on
  }
  // The scanner has passed the entry's line end, so the entry's own line is
  // the one before, but for a boolean word, after which the engine's parser
  // takes the entry before it reads on (the module's notice names the line
  // before then).
  int line = zend_ini_scanner_get_lineno(tsrm_ls) - 1;
  bool bare_word = raw && value && *raw != std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)) &&
                   (is_true_word(*raw) || is_false_word(*raw));
  if (bare_word) line++;
  if (callback_type != ZEND_INI_PARSER_ENTRY) {
    problem(file->path, false, line, Severity::warning, "ignored-entry",
            text + "[] is an array entry: startup defines no constant for it");
    return;
  }
  if (!value && kind_of_key((text + " ").c_str()) != 0) {
    // A prefix and a tab: the parser ends the key at the tab, mid-line, so
    // that the line is the scanner's own, and takes the name after it for
    // an entry of its own, a string.
    problem(file->path, false, static_cast<size_t>(line + 1), Severity::warning, "prefix-not-spaced",
            "the prefix " + in_quotes(text) +
                " is followed by a tab, not a space: startup defines a string constant of the name "
                "after it, not the typed one");
    return;
  }
  if (!value) {
    problem(file->path, false, line, Severity::warning, "ignored-entry",
            text + " has no value: startup defines no constant for it");
    return;
  }
  int kind = 0;
  std::string name;
  if (!name_of_key(file, line, text, &kind, &name)) return;
  std::string parsed(Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value)));
  // The value as the file has it: a quoted one in quotes where that tells.
  std::string as_written = raw ? *raw : parsed;
  if (as_written.empty() || (kind == IS_BOOL && raw && *raw == parsed))
    as_written = in_quotes(as_written);
  std::string changed = changed_value(kind, text, as_written, parsed, bare_word);
  if (changed.empty() && kind == IS_STRING && raw && !bare_word)
    changed = rewritten_text(text, *raw, parsed);
  if (!changed.empty())
    problem(file->path, false, line, Severity::warning, "value-changes", changed);
  define(file, line, name, value, kind, tsrm_ls);
}

// The module's reading of a key: the type its prefix chooses (a string
// without one) and the constant's name, the last word. False, with the
// problem told, for a key that the module skips.
bool Checker::name_of_key(ConstantFile *file, int line, const std::string &key, int *kind,
                          std::string *name) {
  const char *constant_name = nullptr;
  switch (read_constant_key(key.c_str(), kind, &constant_name)) {
    case KEY_UNPARSABLE: {
      size_t space = key.find(' ');
      problem(file->path, false, line, Severity::error, "unparsable-key",
              "vorel cannot parse .ini at " + shown(key) + ": " + in_quotes(key.substr(0, space)) +
                  " is no type prefix (int, str, float, bool) and a name has no space; startup "
                  "warns and skips the entry");
      return false;
    }
    case KEY_WITHOUT_NAME:
      problem(file->path, false, line, Severity::error, "unparsable-key",
              "the key " + in_quotes(key) + " names no constant: startup skips it without a message");
      return false;
    case KEY_NAMES_CONSTANT:
      break;
  }
  *name = constant_name;
  // An unprefixed key whose first word is a prefix before a tab: a string.
  size_t blank = key.find_first_of("\t\v\f\r");
  if (constant_name == key.c_str() && blank != std::string::npos &&
      kind_of_key((key.substr(0, blank) + " ").c_str()) != 0)
    problem(file->path, false, line, Severity::warning, "prefix-not-spaced",
            shown(key) + ": the prefix " + in_quotes(key.substr(0, blank)) +
                " is followed by a tab, not a space: startup defines a string constant " +
                key.substr(key.find_last_of(" \t\v\f\r") + 1) + ", not the typed one");
  return true;
}

// Defines the constant as the module does: a converted working copy,
// process-memory copies of its string and name, flags 7 under the module's
// number. The engine refuses a name already defined with a notice, and then
// frees the name and a request value; a persistent string stays ours.
void Checker::define(ConstantFile *file, int line, const std::string &name, zval *value,
                     int kind, void ***tsrm_ls) {
  zval working = *value;
  zval_copy_ctor(&working);
  convert_by_kind(&working, kind);
  zend_constant constant;
  // A per-request file's constants are the request's, under the number of
  // the constants that scripts define, and hold the working copy itself.
  constant.flags = file->per_request ? CONST_CS : CONST_CS | CONST_PERSISTENT | CONST_CT_SUBST;
  constant.module_number = file->per_request ? PHP_USER_CONSTANT : module_number_;
  constant.value = working;
  if (!file->per_request && Z_TYPE(working) == IS_STRING) {
    Z_STRVAL(constant.value) =
        zend_strndup(Z_STRVAL(working), static_cast<zend_uint>(Z_STRLEN(working)));
    if (!Z_STRVAL(constant.value)) out_of_memory();
  }
  constant.name = zend_strndup(name.c_str(), static_cast<zend_uint>(name.size()));
  if (!constant.name) out_of_memory();
  constant.name_len = static_cast<zend_uint>(name.size() + 1);
  bool accepted = zend_register_constant(&constant, tsrm_ls) == SUCCESS;
  // A refused persistent string is still ours.
  if (!accepted && !file->per_request && Z_TYPE(constant.value) == IS_STRING)
    free(Z_STRVAL(constant.value));
  if (accepted) {
    totals_.constants++;
    constants_[name] = {file->path, line};
  } else {
    auto first = constants_.find(name);
    std::string earlier = first == constants_.end()
                              ? "a constant of the engine or of another module"
                              : first->second.file + ":" + std::to_string(first->second.line);
    problem(file->path, false, line, Severity::warning, "redefined",
            "constant " + name + " is already defined at " + earlier +
                ", which wins; " + (file->per_request ? "each request" : "startup") +
                " ignores this definition with the notice \"Constant '" + name + "' redefined\"");
  }
  // The engine owns what it accepted or refused of a per-request constant.
  if (!file->per_request) zval_dtor(&working);
}

// ---- folders ----

namespace {

// The name that Windows gives a file of this name: without its trailing
// spaces and dots.
std::string windows_file_name(std::string name) {
  name.erase(name.find_last_not_of(" .") + 1);
  return name;
}

// The entries of folder whose last extension is exactly extension, in the
// scanner's order (the bytes of the names). False when it cannot be listed.
// The names whose extension differs only by case (x.DATA) go to others: the
// scanner passes them by.
bool matching_entries(const std::string &folder, const char *extension,
                      std::vector<std::string> *names, std::vector<std::string> *others) {
  struct dirent **entries = NULL;
  int count = php_scandir(folder.c_str(), &entries, NULL, php_alphasort);
  if (count < 0) {
    free(entries);
    return false;
  }
  for (int i = 0; i < count; i++) {
    if (has_extension(entries[i]->d_name, extension))
      names->push_back(entries[i]->d_name);
    else if (has_extension(lower(windows_file_name(entries[i]->d_name)).c_str(), extension))
      others->push_back(entries[i]->d_name);
    free(entries[i]);
  }
  free(entries);
  return true;
}

// Why Windows refuses a file of this name or takes it for a device, or
// empty when it does not.
std::string windows_refuses(const std::string &name) {
  static const char *const devices[] = {"con", "prn", "aux", "nul"};
  std::string base = lower(name.substr(0, name.find('.')));
  base.erase(base.find_last_not_of(' ') + 1);
  for (const char *device : devices)
    if (base == device) return "the name " + in_quotes(name.substr(0, 3)) + " is a device on Windows";
  if (base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
      base[3] >= '1' && base[3] <= '9')
    return "the name " + in_quotes(name.substr(0, 4)) + " is a device on Windows";
  for (unsigned char c : name)
    if (c < 32 || strchr("<>:\"|?*\\", c))
      return "Windows refuses the character " + in_quotes(std::string(1, static_cast<char>(c))) +
             " in a file name";
  if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
    return "Windows drops the trailing space or dot of a file name";
  return "";
}

// The problems of a folder's names that the scan here does not see but
// the target does, or that the scan passes by.
// Each is a problem of the file as a whole.
void tell_names(Checker *checker, const std::string &folder, const char *extension,
                const std::vector<std::string> &names, const std::vector<std::string> &others) {
  const bool data = false;
  std::string separator(1, PHP_DIR_SEPARATOR);
  for (const std::string &name : others) {
    std::string message = std::string("not loaded: the scanner takes only names ending in \"") +
                          extension + "\", in these very letters";
    std::string on_windows = windows_file_name(name);
    if (on_windows != name)
      message += "; Windows drops the trailing spaces and dots of a name, so there it is " +
                 on_windows + (has_extension(on_windows.c_str(), extension) ? ", which is loaded" : "");
    checker->add_problem({folder + separator + name, data, 0, Severity::warning, "extension-case",
                          message});
  }
  std::map<std::string, std::string> by_lower;
  for (const std::string &name : names) {
    std::string path = folder + separator + name;
    std::string refused = windows_refuses(name);
    if (!refused.empty())
      checker->add_problem({path, data, 0, Severity::warning, "windows-name",
                            refused + ": the file cannot be deployed there as it is"});
    auto first = by_lower.emplace(lower(name), name);
    if (!first.second)
      checker->add_problem({path, data, 0, Severity::warning, "case-collision",
                            "its name differs from " + first.first->second +
                                " only by case: on Windows the two are one file"});
  }
}

// The path as the scanner builds it, cut at 259 characters as it is.
std::string scanner_path(const std::string &folder, const std::string &name, bool *cut) {
  char path[260];
  *cut = scan_path(folder.c_str(), name.c_str(), path, sizeof path);
  return path;
}

}  // namespace

// Adds the files that startup leaves unloaded to the problem that stops
// the scan: the first error of the file, from problem number first on.
static void name_unloaded(std::vector<CheckProblem> *problems, size_t first,
                          const std::vector<std::string> &later) {
  for (size_t p = first; p < problems->size(); p++) {
    if ((*problems)[p].severity != Severity::error) continue;
    (*problems)[p].message += later.empty() ? "; no later file of the folder is affected"
                                            : "; not loaded after it: " + join(later);
    // A folder named like a constant file, last of the scan, loses nothing.
    if (later.empty() && !(*problems)[p].data_file && (*problems)[p].code == "not-regular-file")
      (*problems)[p].severity = Severity::warning;
    return;
  }
}

template <typename CheckFile>
static void scan_folder(Checker *checker, const std::string &folder, const char *extension,
                        const char *what, Severity missing, CheckFile check_file,
                        std::vector<CheckProblem> *problems, size_t *matched) {
  std::vector<std::string> names, others;
  if (!matching_entries(folder, extension, &names, &others)) {
    checker->add_problem({folder, false, 0, missing, "missing-folder",
                          std::string("cannot be listed (no such folder?): startup loads no ") +
                              what + " from it"});
    return;
  }
  // A file passed by for its extension's letters has a warning of its own.
  *matched += names.size() + others.size();
  tell_names(checker, folder, extension, names, others);
  bool stopped = false;
  for (size_t i = 0; i < names.size(); i++) {
    bool cut = false;
    std::string path = scanner_path(folder, names[i], &cut);
    if (cut)
      checker->add_problem({path, std::string(extension) == ".data", 0, Severity::error,
                            "path-too-long",
                            "the path of " + names[i] +
                                " is longer than 259 characters: startup cuts it to this"});
    size_t before = problems->size();
    bool go_on = check_file(path);
    if (go_on || stopped) continue;
    stopped = true;
    std::vector<std::string> later(names.begin() + static_cast<long>(i) + 1, names.end());
    name_unloaded(problems, before, later);
  }
}


size_t Checker::scan_constant_folder(const std::string &folder, Severity missing,
                                     void ***tsrm_ls) {
  size_t matched = 0;
  scan_folder(this, folder, ".ini", "constants", missing,
              [this, tsrm_ls](const std::string &path) { return check_constant_file(path, tsrm_ls); },
              &problems_, &matched);
  return matched;
}

size_t Checker::scan_data_folder(const std::string &folder, Severity missing, void ***tsrm_ls) {
  size_t matched = 0;
  scan_folder(this, folder, ".data", "data items", missing,
              [this, tsrm_ls](const std::string &path) { return check_data_file(path, tsrm_ls); },
              &problems_, &matched);
  return matched;
}

// ---- data files ----

namespace {

// What startup says and does when a data file fails to load.
std::string unable_to_add(const std::string &path) {
  return ": startup fails to load it (\"Unable to add " + path +
         " to the vorel data hash\") and stops the scan of data files";
}

}  // namespace

bool Checker::check_data_file(const std::string &path, void ***tsrm_ls) {
  totals_.data_files++;
  if (!is_readable(path.c_str())) {
    problem(path, true, 0, Severity::error, "unreadable",
            "startup cannot read it (\"vorel cannot read " + path + "\") and skips it");
    return true;
  }
  const std::string fails = unable_to_add(path);
  char *bytes = nullptr;
  size_t length = 0;
  int64_t file_size = 0;
  switch (read_data_file(path.c_str(), &bytes, &length, &file_size)) {
    case DATA_FILE_READ:
      break;
    case DATA_FILE_UNOPENABLE: {
      const char *code = "unreadable";
      std::string why = unopenable(path, &code);
      problem(path, true, 0, Severity::error, code, why + fails);
      return false;
    }
    case DATA_FILE_EMPTY:
      problem(path, true, 0, Severity::error, "empty-file", "empty file" + fails);
      return false;
    case DATA_FILE_TOO_LARGE:
      problem(path, true, 0, Severity::error, "too-large",
              "the file holds " + bytes_text(static_cast<uint64_t>(file_size)) +
                  ", 2 GiB or more, which startup refuses" + fails);
      return false;
    case DATA_FILE_NO_MEMORY:
      problem(path, true, 0, Severity::error, "unreadable",
              "not enough memory to read the file" + fails);
      return false;
  }
  bool go_on = check_data_bytes(path, reinterpret_cast<unsigned char *>(bytes), length, tsrm_ls);
  free(bytes);
  return go_on;
}

namespace {

struct Record {
  unsigned char type;
  size_t start;
  zval *value;
};

// A finding of the walk over a decoded value, at the offset of the record
// that made the value.
struct Finding {
  size_t offset;
  Severity severity;
  std::string code;
  std::string message;
  bool stops;
};

// Everything one guarded decoding works on. Plain data that the guard's
// jump may leave behind; release_decoding undoes whatever is set up.
struct Decoding {
  const unsigned char *bytes;
  size_t size;
  void ***tsrm_ls;
  const std::string *path;
  std::vector<Record> *records;  // the records that made containers, R: and r:
  check_progress progress;
  void *progress_arg;
  size_t records_seen;
  std::vector<Finding> *findings;
  std::map<size_t, long> *wide_keys;  // offset of an i: key the decoder wrapped -> its key
  php_unserialize_report report;
  int decoded;
  uint64_t copy_limit;  // the counted copy may take this much
  bool names_earlier_values;  // by the module's scan: the decoded value may hold a cycle
  uint64_t stored_bytes;
  bool has_object;
  bool copy_over_limit;
  // The set-up, as the module's load makes it.
  zval *temporary;
  php_unserialize_data_t state;
  bool state_acquired;
  HashTable class_table;
  HashTable *saved_class_table;
  // Startup has no object store of a request to keep; the check runs in a
  // request, whose store comes back afterwards.
  zend_objects_store saved_objects;
  bool class_table_ready, class_table_swapped, objects_ready;
};

// The integers that do not fit depend on the build: the Windows target's
// has 32 bits.
std::string target_integer_note() {
  return sizeof(long) * 8 == 32 ? "" : " (on the Windows target, whose integer has 32 bits, from 2^31 on)";
}

// The decoder's hook: the records the walk needs to place what it finds,
// the integers that became floats, and now and then the progress.
void note_record(void *arg, unsigned char type, size_t start, size_t end, zval *value) {
  Decoding *d = static_cast<Decoding *>(arg);
  if (type == 'i' && Z_TYPE_P(value) == IS_DOUBLE)
    d->findings->push_back({start, Severity::warning, "wide-integer",
                            "the integer " + float_text(Z_DVAL_P(value), 17) +
                                " does not fit in " + integer_bits() + " bits: it becomes a float" +
                                target_integer_note(),
                            false});
  if (type == 'R' || type == 'r' || Z_TYPE_P(value) == IS_ARRAY || Z_TYPE_P(value) == IS_OBJECT)
    d->records->push_back({type, start, value});
  if (d->progress && ++d->records_seen % 4096 == 0)
    d->progress(d->progress_arg, *d->path, end, d->size);
}

void note_wide_key(void *arg, size_t start, size_t, long key) {
  Decoding *d = static_cast<Decoding *>(arg);
  (*d->wide_keys)[start] = key;
}

// The keys of every array of a decoded file, read again from its bytes, to
// find the elements that a later one of the same key replaces: the decoder
// keeps the last. "7" and 7 are the same key, as is a wrapped integer key
// and the key it wraps to. The walk gives up, quietly, at any record it does
// not know (the decoding has told what matters there).
class KeyWalk {
 public:
  KeyWalk(const unsigned char *bytes, size_t size, const std::map<size_t, long> &wide_keys,
          std::vector<Finding> *findings)
      : p_(reinterpret_cast<const char *>(bytes)), size_(size), wide_keys_(wide_keys),
        findings_(findings) {}

  void run() { value(0); }

 private:
  // The end of the value at i, or npos.
  size_t value(size_t i) {
    if (i + 2 > size_) return npos;
    char type = p_[i];
    if (type == 'N') return p_[i + 1] == ';' ? i + 2 : npos;
    if (p_[i + 1] != ':') return npos;
    if (type == 'i' || type == 'b' || type == 'd' || type == 'r' || type == 'R') return after(i + 2, ';');
    if (type == 's') return string_end(i, nullptr);
    if (type == 'a') return array(i);
    return npos;
  }

  size_t after(size_t i, char stop) const {
    const void *found = memchr(p_ + i, stop, size_ - i);
    return found ? static_cast<size_t>(static_cast<const char *>(found) - p_) + 1 : npos;
  }

  // The end of the s: record at i; its text into text when asked.
  size_t string_end(size_t i, std::string *text) const {
    size_t colon = after(i + 2, ':');
    if (colon == npos) return npos;
    unsigned long length = strtoul(p_ + i + 2, nullptr, 10);
    if (colon + 1 + length + 2 > size_ || p_[colon] != '"') return npos;
    if (text) text->assign(p_ + colon + 1, length);
    return colon + 1 + length + 2;
  }

  size_t array(size_t i) {
    size_t brace = after(i + 2, '{');
    if (brace == npos) return npos;
    unsigned long count = strtoul(p_ + i + 2, nullptr, 10);
    std::map<std::string, size_t> seen;  // key -> offset of its first element
    size_t at = brace;
    for (unsigned long n = 0; n < count; n++) {
      std::string key;
      size_t end = key_end(at, &key);
      if (end == npos) return npos;
      auto first = seen.emplace(key, at);
      if (!first.second) replaced(at, first.first->second, key);
      at = value(end);
      if (at == npos) return npos;
    }
    return at < size_ && p_[at] == '}' ? at + 1 : npos;
  }

  // The end of the key at i, and the key as the table holds it: "#N" for
  // an integer, "$TEXT" for a string.
  size_t key_end(size_t i, std::string *key) const {
    if (i + 2 > size_ || p_[i + 1] != ':') return npos;
    if (p_[i] == 'i') {
      size_t end = after(i + 2, ';');
      if (end == npos) return npos;
      auto wide = wide_keys_.find(i);
      long number = wide != wide_keys_.end() ? wide->second : strtol(p_ + i + 2, nullptr, 10);
      *key = "#" + std::to_string(number);
      return end;
    }
    if (p_[i] != 's') return npos;
    std::string text;
    size_t end = string_end(i, &text);
    if (end == npos) return npos;
    long number;
    *key = is_integer_key(text, &number) ? "#" + std::to_string(number) : "$" + text;
    return end;
  }

  // A string key that the table takes for an integer: a decimal in the
  // engine's range with no leading zero, sign or space ("-0" stays a string).
  static bool is_integer_key(const std::string &text, long *number) {
    size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() - digits > 20) return false;
    if (text[digits] == '0' && (text.size() > digits + 1 || digits == 1)) return false;
    for (size_t i = digits; i < text.size(); i++)
      if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    *number = strtol(text.c_str(), nullptr, 10);
    return errno == 0;
  }

  void replaced(size_t at, size_t first, const std::string &key) {
    std::string shown_key = key[0] == '#' ? key.substr(1) : in_quotes(key.substr(1));
    bool wrapped = wide_keys_.count(at) || wide_keys_.count(first);
    findings_->push_back(
        {at, Severity::warning, "duplicate-key",
         std::string(wrapped ? "a wrapped integer key: " : "") + "the key " + shown_key +
             " is also the key of the element at byte " + std::to_string(first) +
             ", which this one replaces: startup stores the array with one element fewer",
         false});
    replacing_.insert(at);
    replacing_.insert(first);
  }

 public:
  bool replaces(size_t at) const { return replacing_.count(at) != 0; }

 private:
  static constexpr size_t npos = std::string::npos;
  const char *p_;
  size_t size_;
  const std::map<size_t, long> &wide_keys_;
  std::vector<Finding> *findings_;
  std::set<size_t> replacing_;
};

// The wrapped keys, each said as what it did.
void tell_wide_keys(const std::map<size_t, long> &wide_keys, const KeyWalk &walk,
                    std::vector<Finding> *findings) {
  for (const auto &wide : wide_keys)
    findings->push_back({wide.first, Severity::warning, "wide-key",
                         "an integer key beyond " + integer_bits() + " bits: the decoder wraps it to " +
                             std::to_string(wide.second) +
                             (walk.replaces(wide.first) ? ", where it replaces another element"
                                                        : ", a key that no other element has") +
                             target_integer_note(),
                         false});
}

// The decoder's state, taken and given back as the module's load does.
void acquire_state(Decoding *d) {
  void ***tsrm_ls = d->tsrm_ls;
  PHP_VAR_UNSERIALIZE_INIT(d->state);
  d->state_acquired = true;
}

void release_state(Decoding *d) {
  if (!d->state_acquired) return;
  void ***tsrm_ls = d->tsrm_ls;
  d->state_acquired = false;
  PHP_VAR_UNSERIALIZE_DESTROY(d->state);
  d->state = NULL;
}

void release_decoding(Decoding *d) {
  void ***tsrm_ls = d->tsrm_ls;
  release_state(d);
  // The module's own release: a decoded cycle goes whole.
  if (d->temporary)
    release_decoded(&d->temporary,
                    d->decoded && d->names_earlier_values,
                    tsrm_ls);
  d->temporary = NULL;
  if (d->objects_ready) {
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store));
    EG(objects_store) = d->saved_objects;
    d->objects_ready = false;
  }
  if (d->class_table_swapped) {
    EG(class_table) = d->saved_class_table;
    d->class_table_swapped = false;
  }
  if (d->class_table_ready) {
    zend_hash_destroy(&d->class_table);
    d->class_table_ready = false;
  }
}

// Walks the decoded value the way the copier copies it, noting what the
// copier would refuse (objects) or replace (arrays held as references, and
// arrays met inside themselves, become "**RECURSION**"), and counting its
// bytes as the copier counts them. Like the copier it gives up once the
// count passes limit when a table is about to be copied: arrays that share
// one another can make a copy far larger than the file.
class CopierWalk {
 public:
  CopierWalk(const std::vector<Record> &records, std::vector<Finding> *findings, uint64_t limit,
             const std::string &path, void ***tsrm_ls)
      : findings_(findings), limit_(limit), path_name_(path), tsrm_ls_(tsrm_ls) {
    // A value's place is the first record that made it (R: and r: name it
    // again later).
    for (const Record &r : records) {
      auto it = offsets_.find(r.value);
      if (it == offsets_.end() || r.start < it->second) offsets_[r.value] = r.start;
    }
  }

  // The holders of each value within the decoded tree, root included (its
  // holder is the load). A value flagged as a reference that one holder is
  // left with (the others replaced by a later element of the same key) is
  // a plain value to the engine, which stores it as it is, whatever order
  // the records came in.
  void count_holders(const zval *root) {
    holders_[root]++;
    std::unordered_set<const HashTable *> entered;
    std::vector<const zval *> pending = {root};
    while (!pending.empty()) {
      const zval *value = pending.back();
      pending.pop_back();
      zend_uchar type = Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK;
      if ((type != IS_ARRAY && type != IS_CONSTANT_ARRAY) || !Z_ARRVAL_P(value)) continue;
      if (!entered.insert(Z_ARRVAL_P(value)).second) continue;
      for (const Bucket *element = Z_ARRVAL_P(value)->pListHead; element; element = element->pListNext) {
        const zval *held = static_cast<const zval *>(element->pDataPtr);
        if (holders_[held]++ == 0) pending.push_back(held);
      }
    }
  }

  bool found_object() const { return found_object_; }
  bool over_limit() const { return over_limit_; }
  uint64_t counted() const { return counted_; }

  void walk(const zval *value) {
    if (over_limit_) return;
    void ***tsrm_ls = tsrm_ls_;
    zend_uchar type = Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK;
    if (type == IS_OBJECT) {
      object(value, tsrm_ls);
      return;
    }
    counted_ += 24;  // a persistent value record
    if (type != IS_ARRAY && type != IS_CONSTANT_ARRAY && shared_reference(value) &&
        reported_.insert(value).second)
      findings_->push_back({offset_of(value), Severity::warning, "reference",
                            "a value held as a reference (R:) by more than one element: startup "
                            "stores a copy of it in each place, which no longer share it",
                            false});
    if (type == IS_ARRAY || type == IS_CONSTANT_ARRAY) array(value);
    if ((type == IS_STRING || type == IS_CONSTANT) && Z_STRVAL_P(value))
      counted_ += static_cast<uint64_t>(static_cast<zend_uint>(Z_STRLEN_P(value))) + 1;
  }

 private:
  size_t offset_of(const zval *value) const {
    auto it = offsets_.find(const_cast<zval *>(value));
    return it == offsets_.end() ? 0 : it->second;
  }

  void object(const zval *value, void ***tsrm_ls) {
    char *name = object_class_name(value, tsrm_ls);
    std::string class_name = name ? name : "Unknown";
    if (name) _efree(name);
    std::string message = "an object of class '" + class_name +
                          "': startup refuses objects (\"Unknown object of type '" + class_name +
                          "' found in serialized hash\")";
    if (!found_object_)
      message += ", then \"Data corruption in " + path_name_ + ", bailing out\": module startup fails";
    findings_->push_back({offset_of(value), Severity::error, "object", message, !found_object_});
    found_object_ = true;
  }

  // A reference that more than one holder shares; the engine keeps a
  // reference with one holder left as a plain value.
  bool shared_reference(const zval *value) const {
    auto held = holders_.find(value);
    return Z_ISREF_P(value) && (held == holders_.end() || held->second > 1);
  }

  void array(const zval *value) {
    const HashTable *table = Z_ARRVAL_P(value);
    bool on_path = std::find(path_.begin(), path_.end(), table) != path_.end();
    if (shared_reference(value) || on_path) {
      if (reported_.insert(value).second)
        findings_->push_back({offset_of(value), Severity::warning, "reference",
                              on_path ? "an array that contains itself: startup stores it as "
                                        "the string \"**RECURSION**\" where it recurs"
                                      : "an array held as a reference (R:): startup stores the "
                                        "string \"**RECURSION**\" in its place",
                              false});
      return;
    }
    if (counted_ > limit_) {
      over_limit_ = true;
      return;
    }
    counted_ += sizeof(HashTable) + sizeof(Bucket *) * static_cast<uint64_t>(table->nTableSize);
    path_.push_back(table);
    for (const Bucket *element = table->pListHead; element && !over_limit_;
         element = element->pListNext) {
      counted_ += sizeof(Bucket);
      walk(static_cast<const zval *>(element->pDataPtr));
    }
    path_.pop_back();
  }

  std::vector<Finding> *findings_;
  uint64_t limit_;
  const std::string &path_name_;
  uint64_t counted_ = 0;
  bool over_limit_ = false;
  void ***tsrm_ls_;
  std::unordered_map<zval *, size_t> offsets_;
  std::vector<const HashTable *> path_;
  std::unordered_set<const zval *> reported_;
  std::unordered_map<const zval *, size_t> holders_;
  bool found_object_ = false;
};

// The decoding and the copy of one file, under a guard (decode_guarded is
// what the guard runs).
void decode_guarded(void *arg) {
  Decoding *d = static_cast<Decoding *>(arg);
  void ***tsrm_ls = d->tsrm_ls;
  zval_gc_info *record = static_cast<zval_gc_info *>(_emalloc(sizeof(zval_gc_info)));
  record->u.buffered = NULL;
  d->temporary = &record->z;
  INIT_PZVAL(d->temporary);
  ZVAL_NULL(d->temporary);
  acquire_state(d);
  _zend_hash_init_ex(&d->class_table, 10, NULL, destroy_zend_class, 1, 0);
  d->class_table_ready = true;
  d->saved_class_table = EG(class_table);
  EG(class_table) = &d->class_table;
  d->class_table_swapped = true;
  d->saved_objects = EG(objects_store);
  zend_objects_store_init(&EG(objects_store), 1024);
  d->objects_ready = true;

  d->report.on_record = note_record;
  d->report.on_wide_key = note_wide_key;
  d->report.arg = d;
  const unsigned char *cursor = d->bytes;
  d->decoded =
      php_var_unserialize_ex(&d->temporary, &cursor, d->bytes + d->size, &d->state, &d->report, tsrm_ls);
  if (!d->decoded) return;
  KeyWalk keys(d->bytes, d->size, *d->wide_keys, d->findings);
  keys.run();
  tell_wide_keys(*d->wide_keys, keys, d->findings);
  CopierWalk walk(*d->records, d->findings, d->copy_limit, *d->path, tsrm_ls);
  walk.count_holders(d->temporary);
  walk.walk(d->temporary);
  d->has_object = walk.found_object();
  d->copy_over_limit = walk.over_limit();
  d->stored_bytes = walk.counted();
  release_state(d);
  // The module's copier, for the bytes the store would hold, once the walk
  // has shown that it ends within the limit and meets no object.
  if (d->has_object || d->copy_over_limit) return;
  d->stored_bytes = 0;
  zval *copy = copy_value(d->temporary, COPY_PERSISTENT, &d->stored_bytes, tsrm_ls);
  destroy_value(&copy, COPY_PERSISTENT);
}

bool data_item_name(const std::string &path, std::string *name) {
  // A PATH given to the check may use '/' on Windows too, where the scanner
  // always puts the platform's separator before the file's name: the name
  // is taken from the path as the scanner would offer it.
  size_t separator = path.find_last_of(std::string("/") + PHP_DIR_SEPARATOR);
  std::string offered = PHP_DIR_SEPARATOR + (separator == std::string::npos ? path : path.substr(separator + 1));
  char found[260];
  if (!item_name_of(offered.c_str(), found, sizeof found)) return false;
  *name = found;
  return true;
}

}  // namespace

// One decoding of a file's bytes and what it met.
struct Checker::DataOutcome {
  std::vector<Record> records;
  std::vector<Finding> findings;
  std::map<size_t, long> wide_keys;
  Listener listener;
  Decoding d;
  size_t need;  // peak request memory of the load
  bool completed;
};

namespace {

// Decodes and copies the bytes with the module's set-up, under a guard,
// without a memory limit; the request memory it needed is measured.
void decode_data(Checker::DataOutcome *out, const std::string &path, const unsigned char *bytes,
                 size_t size, bool names_earlier_values, uint64_t copy_limit,
                 check_progress progress, void *progress_arg, void ***tsrm_ls) {
  Decoding &d = out->d;
  memset(&d, 0, sizeof d);
  d.bytes = bytes;
  d.size = size;
  d.tsrm_ls = tsrm_ls;
  d.path = &path;
  d.records = &out->records;
  d.findings = &out->findings;
  d.wide_keys = &out->wide_keys;
  d.progress = progress;
  d.progress_arg = progress_arg;
  d.copy_limit = copy_limit;
  d.names_earlier_values = names_earlier_values;
  size_t limit = zend_memory_limit(tsrm_ls);
  zend_set_memory_limit(SIZE_MAX);
  zend_memory_reset_peak_usage(tsrm_ls);
  size_t base = zend_memory_usage(0, tsrm_ls);
  start_listening(&out->listener, tsrm_ls);
  out->completed = zend_guarded_call(decode_guarded, &d, tsrm_ls) != 0;
  out->need = zend_memory_peak_usage(0, tsrm_ls) - base;
  release_decoding(&d);
  stop_listening(&out->listener);
  zend_set_memory_limit(limit);
  std::stable_sort(out->findings.begin(), out->findings.end(),
                   [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
}

}  // namespace

bool Checker::check_data_bytes(const std::string &path, const unsigned char *bytes, size_t size,
                               void ***tsrm_ls) {
  std::string name;
  if (!data_item_name(path, &name)) {
    problem(path, true, 0, Severity::error, "no-item-name",
            "no item name in the path: startup stops the scan of data files here, without a "
            "message");
    return false;
  }
  // The module's scan comes before any decoding: a file nested too deep is
  // not loaded, one that holds an object record ends startup, and so does
  // one whose text may make the decoder allocate more than the limit.
  const char *text = reinterpret_cast<const char *>(bytes);
  serialized_shape shape = scan_serialized(text, size);
  if (shape.depth > VOREL_MAX_DEPTH) {
    problem(path, true, static_cast<size_t>(shape.too_deep - text), Severity::error, "too-deep",
            "arrays nested deeper than the decoder allows" + unable_to_add(path));
    return false;
  }
  if (shape.object) {
    char class_name[256];
    class_name_of_record(shape.object, text + size, class_name, sizeof class_name);
    problem(path, true, static_cast<size_t>(shape.object - text), Severity::error, "object",
            std::string("an object of class '") + class_name +
                "': startup refuses objects (\"Unknown object of type '" + class_name +
                "' found in serialized hash\"), then \"Data corruption in " + path +
                ", bailing out\": module startup fails");
    return false;
  }
  // Startup holds the bound against what the limit leaves after its own
  // use, which is small and not known here.
  if (shape.decode_bytes > limits_.effective()) {
    problem(path, true, 0, Severity::error, "memory-limit",
            "its text lets the decoder allocate up to " + bytes_text(shape.decode_bytes) +
                ", more than the " + bytes_text(limits_.effective()) +
                " that startup allows, so startup does not decode it (\"Allowed memory size ... "
                "exhausted\", then \"Data corruption in " + path + ", bailing out\")");
    return false;
  }
  // Without a limit the copy is given up at 4 GiB all the same: the check
  // is not to run out of memory where startup would.
  uint64_t copy_limit = std::min<uint64_t>(limits_.effective(), uint64_t(1) << 32);
  DataOutcome outcome;
  decode_data(&outcome, path, bytes, size, shape.names_earlier_values, copy_limit, progress_,
              progress_arg_, tsrm_ls);
  if (outcome.need > totals_.largest_load) {
    totals_.largest_load = outcome.need;
    totals_.largest_load_file = path;
  }
  if (!tell_decoding(path, outcome, bytes, size)) return false;
  auto taken = items_.find(name);
  if (taken != items_.end()) {
    problem(path, true, 0, Severity::error, "duplicate-name",
            "the item name " + in_quotes(name) + " is taken by " + taken->second + " already" +
                unable_to_add(path));
    return false;
  }
  if (name.empty())
    problem(path, true, 0, Severity::warning, "empty-name", "startup stores it under the empty name");
  items_[name] = path;
  totals_.items++;
  totals_.stored_bytes += outcome.d.stored_bytes;
  return true;
}

// The problems of one decoding, in the order startup meets them; false when
// startup would stop the scan at this file.
bool Checker::tell_decoding(const std::string &path, const DataOutcome &outcome,
                            const unsigned char *bytes, size_t size) {
  const Decoding &d = outcome.d;
  const std::string corrupt = ": startup fails (\"Allowed memory size ... exhausted\", then "
                              "\"Data corruption in " + path + ", bailing out\")";
  bool go_on = true;
  if (outcome.need > limits_.effective()) {
    problem(path, true, 0, Severity::error, "memory-limit",
            "loading it takes " + bytes_text(outcome.need) + " of request memory, more than the " +
                bytes_text(limits_.effective()) + " that startup allows" + corrupt);
    go_on = false;
  }
  for (const CapturedReport &report : outcome.listener.reports)
    problem(path, true, d.report.offset, Severity::warning, "decoder-report", report.message);
  if (!outcome.completed || !d.decoded) {
    std::string reason = outcome.completed ? decoder_stop_reason(d.report.status)
                                           : "the decoding was cut short by a fatal error";
    if (outcome.completed && d.report.status == PHP_UNSERIALIZE_UNEXPECTED && d.report.offset < size)
      reason += " " + in_quotes(std::string(1, static_cast<char>(bytes[d.report.offset])));
    problem(path, true, d.report.offset, Severity::error, "decode-failed",
            reason + unable_to_add(path));
    return false;
  }
  std::vector<Finding> findings = outcome.findings;
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
  for (const Finding &f : findings) {
    problem(path, true, f.offset, f.severity, f.code.c_str(), f.message);
    if (f.stops) go_on = false;
  }
  if (d.report.offset < size)
    problem(path, true, d.report.offset, Severity::warning, "trailing-bytes",
            std::to_string(size - d.report.offset) + " bytes after the value, which startup ignores");
  if (d.copy_over_limit) {
    bool unlimited = limits_.effective() == SIZE_MAX;
    problem(path, true, 0, Severity::error, "memory-limit",
            "its persistent copy takes more than " + bytes_text(d.copy_limit) +
                (unlimited ? ", where startup, without a limit, copies until memory runs out"
                           : ", more than startup allows" + corrupt) +
                " (arrays that share one another are copied each time)");
    go_on = false;
  }
  return go_on;
}

// ---- output ------------------------------------------------------------------------

std::string format_problem(const CheckProblem &p) {
  std::string where = p.file;
  if (p.data_file)
    where += ": byte " + std::to_string(p.where);
  else if (p.where > 0)
    where += ":" + std::to_string(p.where);
  return where + ": " + (p.severity == Severity::error ? "error" : "warning") + ": " + p.message;
}

std::string format_memory(const Checker &checker) {
  const CheckLimits &limits = checker.limits();
  const CheckTotals &totals = checker.totals();
  std::string out =
      limits.effective() == SIZE_MAX
          ? "memory: the loading has no limit (the engine's memory_limit is -1)"
          : "memory: the loading may take " + bytes_text(limits.effective()) +
                ", the larger of vorel.memory_limit (" + std::to_string(limits.vorel_limit) +
                ") and the engine's memory_limit (" + std::to_string(limits.engine_limit) + ")";
  if (!totals.largest_load_file.empty())
    out += "; the largest load, " + totals.largest_load_file + ", takes " +
           bytes_text(totals.largest_load) + " of request memory" +
           (totals.largest_load > limits.effective() ? ", which is NOT enough" : "");
  out += "; the stored items hold " + bytes_text(totals.stored_bytes) + " of process memory";
  return out;
}

std::string format_summary(const Checker &checker) {
  const CheckTotals &t = checker.totals();
  size_t errors = checker.count(Severity::error);
  size_t warnings = checker.count(Severity::warning);
  return std::to_string(t.constant_files) + " constant files (" + std::to_string(t.constants) +
         " constants), " + std::to_string(t.data_files) + " data files (" +
         std::to_string(t.items) + " items): " + std::to_string(errors) +
         (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
         (warnings == 1 ? " warning" : " warnings");
}
