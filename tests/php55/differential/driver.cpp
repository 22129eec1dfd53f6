// The stand-in's side of the differential check:
//   differential_driver CASES SCRATCH
// (SCRATCH: a file that the ini_file cases are written to)
//
// Reads the cases that generate.php wrote and prints, for each, what the
// stand-in makes of it, in the layout of engine.php (which runs the same
// steps in the real engine): "== N KIND", then each step's output with the
// reports it made as "report LEVEL: MESSAGE". The two outputs are compared
// byte for byte.
//
// Every call into the engine is in the section "engine calls" below, so that
// a change of the engine's signatures touches this file in one place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "constants.h"
#include "errors.h"
#include "hash.h"
#include "ini_parser.h"
#include "memory.h"
#include "output.h"
#include "sapi.h"
#include "script.h"
#include "values.h"

namespace {

struct Case {
  std::string kind;
  std::string text;
};

// ---- engine calls ---------------------------------------------------------------

void write_out(const char *text, size_t length) { fwrite(text, 1, length, stdout); }

void print_report(int type, const char *message) {
  fprintf(stdout, "report %d: %s\n", type, message);
}

void install_output() {
  zend_set_output(write_out);
  zend_set_error_callback(print_report);
}

void print(const char *text) { zend_write(text, strlen(text)); }

// Releases a value the facade handed out.
void release(zval *value) { zval_ptr_dtor(&value); }

void dump(zval *value, void ***tsrm_ls) {
  script_var_dump(value, tsrm_ls);
  release(value);
}

zval *string_value(const std::string &text, void ***tsrm_ls) {
  return script_string(text.data(), text.size(), tsrm_ls);
}

// define(NAME, VALUE) of the constants that the generated INI texts name.
void define_constant(const char *name, zval *value, void ***tsrm_ls) {
  zend_constant c;
  c.value = *value;
  // The table owns the value's contents now; only the record goes.
  efree(value);
  c.flags = CONST_CS;
  c.name = zend_strndup(name, static_cast<zend_uint>(strlen(name)));
  c.name_len = static_cast<zend_uint>(strlen(name) + 1);
  c.module_number = PHP_USER_CONSTANT;
  zend_register_constant(&c, tsrm_ls);
}

void define_constants(void ***tsrm_ls) {
  define_constant("DIFF_STR", script_string("constant text", tsrm_ls), tsrm_ls);
  define_constant("DIFF_NUM", script_long(42, tsrm_ls), tsrm_ls);
  define_constant("DIFF_FLOAT", script_double(1.5, tsrm_ls), tsrm_ls);
  define_constant("DIFF_TRUE", script_bool(true, tsrm_ls), tsrm_ls);
  define_constant("DIFF_FALSE", script_bool(false, tsrm_ls), tsrm_ls);
  define_constant("DIFF_NULL", script_null(tsrm_ls), tsrm_ls);
  define_constant("DIFF_STR2", script_string("a;b \"c\"", tsrm_ls), tsrm_ls);
}

// What parse_ini_string builds from the parser's entries: the element
// under a key as the engine's array keys go (a canonical decimal integer is
// an integer key).
bool canonical_integer(const char *text, size_t len, long *out) {
  const char *p = text;
  const char *end = text + len;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  if (p == end || (*p == '0' && end - p > 1) || (negative && *p == '0')) return false;
  unsigned long long n = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > static_cast<unsigned long long>(LONG_MAX) + (negative ? 1 : 0)) return false;
  }
  *out = negative ? static_cast<long>(0 - n) : static_cast<long>(n);
  return true;
}

// The slot of key in ht, made when missing (null).
zval **element_slot(HashTable *ht, const char *key, size_t len, bool numeric_rule,
                    void ***tsrm_ls) {
  long index = 0;
  bool is_index = numeric_rule ? canonical_integer(key, len, &index) : false;
  void *found = nullptr;
  int miss = is_index ? zend_hash_index_find(ht, static_cast<zend_ulong>(index), &found)
                      : zend_hash_find(ht, key, static_cast<zend_uint>(len + 1), &found);
  if (!miss) return static_cast<zval **>(found);
  zval *fresh = script_null(tsrm_ls);
  if (is_index) {
    _zend_hash_index_update_or_next_insert(ht, static_cast<zend_ulong>(index), &fresh,
                                           sizeof fresh, &found, HASH_UPDATE);
  } else {
    _zend_hash_add_or_update(ht, key, static_cast<zend_uint>(len + 1), &fresh, sizeof fresh,
                             &found, HASH_UPDATE);
  }
  return static_cast<zval **>(found);
}

void store(zval **slot, zval *value) {
  zval_ptr_dtor(slot);
  *slot = value;
}

zval *copy_string(zval *text, void ***tsrm_ls) {
  return script_string(Z_STRVAL_P(text), static_cast<size_t>(Z_STRLEN_P(text)), tsrm_ls);
}

void make_array(zval **slot, void ***tsrm_ls) {
  if (Z_TYPE_P(*slot) == IS_ARRAY) return;
  store(slot, script_array(tsrm_ls));
}

// The leading integer of a key that the engine's parse_ini_string takes as
// an integer key of a "key[]" entry: a decimal integer, blanks before it
// allowed, no leading zero.
bool pop_entry_index(const char *text, size_t len, long *out) {
  if (len > 1 && text[0] == '0') return false;
  size_t i = 0;
  while (i < len && text[i] != '\0' && strchr(" \t\n\r\v\f", text[i])) i++;
  return canonical_integer(text + i, len - i, out) || (i < len && text[i] == '+' &&
                                                       canonical_integer(text + i + 1, len - i - 1, out));
}

struct IniResult {
  zval *top;
  zval *section;  // the array that entries go to; top until a section starts
  bool sections;
};

void on_ini_entry(zval *key, zval *value, zval *offset, int type, void *arg, void ***tsrm_ls) {
  IniResult *result = static_cast<IniResult *>(arg);
  HashTable *top = Z_ARRVAL_P(result->top);
  if (type == ZEND_INI_PARSER_SECTION) {
    if (!result->sections) return;
    zval **slot = element_slot(top, Z_STRVAL_P(key), Z_STRLEN_P(key), true, tsrm_ls);
    store(slot, script_array(tsrm_ls));
    result->section = *slot;
    return;
  }
  if (!value) return;
  HashTable *target = Z_ARRVAL_P(result->section);
  if (type == ZEND_INI_PARSER_ENTRY) {
    zval **slot = element_slot(target, Z_STRVAL_P(key), Z_STRLEN_P(key), true, tsrm_ls);
    store(slot, copy_string(value, tsrm_ls));
    return;
  }
  long index = 0;
  zval **list;
  if (pop_entry_index(Z_STRVAL_P(key), Z_STRLEN_P(key), &index)) {
    char digits[32];
    int n = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(index));
    list = element_slot(target, digits, static_cast<size_t>(n), true, tsrm_ls);
  } else {
    list = element_slot(target, Z_STRVAL_P(key), Z_STRLEN_P(key), false, tsrm_ls);
  }
  make_array(list, tsrm_ls);
  HashTable *items = Z_ARRVAL_P(*list);
  zval *element = copy_string(value, tsrm_ls);
  if (offset && Z_STRLEN_P(offset) > 0) {
    store(element_slot(items, Z_STRVAL_P(offset), Z_STRLEN_P(offset), true, tsrm_ls), element);
  } else {
    _zend_hash_index_update_or_next_insert(items, 0, &element, sizeof element, nullptr,
                                           HASH_NEXT_INSERT);
  }
}

// parse_ini_string(text, sections, INI_SCANNER_NORMAL).
zval *parse_ini(const std::string &text, bool sections, void ***tsrm_ls) {
  IniResult result = {script_array(tsrm_ls), nullptr, sections};
  result.section = result.top;
  // The parser reads a zero-terminated text; request memory, so that a
  // bailout loses nothing for good.
  char *copy = estrndup(text.data(), static_cast<zend_uint>(text.size()));
  int status = zend_parse_ini_string(copy, 0, ZEND_INI_SCANNER_NORMAL, on_ini_entry, &result,
                                     tsrm_ls);
  efree(copy);
  if (status == SUCCESS) return result.top;
  release(result.top);
  return script_bool(false, tsrm_ls);
}

void show_ini(const std::string &text, void ***tsrm_ls) {
  for (bool sections : {false, true}) {
    print(sections ? "-- parse_ini_string sections=1\n" : "-- parse_ini_string sections=0\n");
    dump(parse_ini(text, sections, tsrm_ls), tsrm_ls);
  }
}

// parse_ini_file(path, sections, INI_SCANNER_NORMAL): the parser opens the
// file by name, as the engine's does.
zval *parse_ini_file(const char *path, bool sections, void ***tsrm_ls) {
  IniResult result = {script_array(tsrm_ls), nullptr, sections};
  result.section = result.top;
  zend_file_handle handle;
  memset(&handle, 0, sizeof handle);
  handle.type = ZEND_HANDLE_FILENAME;
  handle.filename = path;
  if (zend_parse_ini_file(&handle, 0, ZEND_INI_SCANNER_NORMAL, on_ini_entry, &result, tsrm_ls) ==
      SUCCESS) {
    return result.top;
  }
  release(result.top);
  return script_bool(false, tsrm_ls);
}

const char *scratch_path = nullptr;

void show_ini_file(const std::string &text, void ***tsrm_ls) {
  FILE *out = fopen(scratch_path, "wb");
  if (out) {
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
  }
  for (bool sections : {false, true}) {
    print(sections ? "-- parse_ini_file sections=1\n" : "-- parse_ini_file sections=0\n");
    dump(parse_ini_file(scratch_path, sections, tsrm_ls), tsrm_ls);
  }
}

void show_unserialize(const std::string &text, void ***tsrm_ls) {
  print("-- unserialize\n");
  zval *input = string_value(text, tsrm_ls);
  zval *value = script_unserialize(input, tsrm_ls);
  release(input);
  script_var_dump(value, tsrm_ls);
  bool decoded = !(Z_TYPE_P(value) == IS_BOOL && !Z_LVAL_P(value)) || text == "b:0;";
  if (decoded) {
    print("-- serialize\n");
    dump(script_serialize(value, tsrm_ls), tsrm_ls);
  }
  release(value);
}

void show_float(const std::string &text, void ***tsrm_ls) {
  zval *input = string_value(text, tsrm_ls);
  zval *value = script_cast_double(input, tsrm_ls);
  release(input);
  print("-- var_dump\n");
  script_var_dump(value, tsrm_ls);
  print("-- string\n");
  dump(script_cast_string(value, tsrm_ls), tsrm_ls);
  print("-- serialize\n");
  zval *encoded = script_serialize(value, tsrm_ls);
  script_var_dump(encoded, tsrm_ls);
  print("-- unserialize\n");
  dump(script_unserialize(encoded, tsrm_ls), tsrm_ls);
  release(encoded);
  release(value);
}

void run_case(size_t number, const Case &c, void ***tsrm_ls) {
  char header[64];
  snprintf(header, sizeof header, "== %zu %s\n", number, c.kind.c_str());
  print(header);
  if (c.kind == "ini") {
    show_ini(c.text, tsrm_ls);
  } else if (c.kind == "ini_file") {
    show_ini_file(c.text, tsrm_ls);
  } else if (c.kind == "unserialize") {
    show_unserialize(c.text, tsrm_ls);
  } else if (c.kind == "float") {
    show_float(c.text, tsrm_ls);
  }
}

struct Run {
  const std::vector<Case> *cases;
  size_t next;  // the case to run next; a fatal error skips the case it ended
};

// Runs the cases in one request, as engine.php runs them in one script; a
// fatal error ends the request, and the rest go on in a new one.
void run_all(const std::vector<Case> &cases) {
  Host host("cli");
  host.startup();
  install_output();
  setenv("DIFF_ENV", "env text", 1);
  setenv("DIFF_EMPTY_ENV", "", 1);
  unsetenv("DIFF_UNSET_ENV");
  Run run = {&cases, 0};
  while (run.next < cases.size()) {
    host.request([&run](void ***tsrm_ls) {
      define_constants(tsrm_ls);
      while (run.next < run.cases->size()) {
        size_t n = run.next++;
        run_case(n + 1, (*run.cases)[n], tsrm_ls);
      }
    });
  }
  fflush(stdout);
}

// ---- the cases file ---------------------------------------------------------------

bool read_cases(const char *path, std::vector<Case> *cases) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string header;
  while (std::getline(in, header)) {
    size_t space = header.find(' ');
    if (space == std::string::npos) return false;
    Case c;
    c.kind = header.substr(0, space);
    size_t length = std::stoul(header.substr(space + 1));
    c.text.resize(length);
    if (length > 0) in.read(&c.text[0], static_cast<std::streamsize>(length));
    if (in.get() != '\n') return false;
    cases->push_back(std::move(c));
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: differential_driver CASES SCRATCH\n");
    return 2;
  }
  scratch_path = argv[2];
  std::vector<Case> cases;
  if (!read_cases(argv[1], &cases)) {
    fprintf(stderr, "%s: not a cases file\n", argv[1]);
    return 1;
  }
  run_all(cases);
  return 0;
}
