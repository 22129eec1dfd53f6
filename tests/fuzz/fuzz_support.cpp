/*
 * Turns engine values and engine errors into text that two runs can be compared by, and keeps the
 * process-wide state the fuzz targets lean on. Errors reach collect_report, which appends them to
 * one shared string; fuzz_reports empties it, so a caller that wants the reports of one step
 * drains it just before that step. A dump takes two passes: HolderCount first counts how many
 * places hold each record, then Dumper writes the text and uses those counts to mark references.
 * The loaded module and the scratch folder are made on first use and then reused for the rest of
 * the process.
 */
#include "fuzz_support.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"
#include "hash.h"
#include "objects.h"
#include "threads.h"
#include "values.h"

namespace {

std::mutex report_mutex;
// Guarded by report_mutex, both when a report is added and when the string is taken.
std::string reports;

// type is tested as a bit mask with the fatal levels first. The newline ends each report, and
// callers may count newlines to count reports.
void collect_report(int type, const char *message) {
  const char *level = (type & E_FATAL_ERRORS) ? "Fatal error"
                      : (type & (E_WARNING | E_CORE_WARNING | E_USER_WARNING)) ? "Warning"
                      : (type & (E_NOTICE | E_USER_NOTICE)) ? "Notice"
                                                            : "Report";
  std::lock_guard<std::mutex> lock(report_mutex);
  reports += std::string(level) + ": " + message + "\n";
}

// Escapes the quote and the backslash too, so different bytes cannot give the same text: a newline
// becomes \x0a, while a backslash followed by x0a becomes \x5cx0a.
std::string quoted(const char *text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c >= 127 || c == '"' || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// How many places within a value hold each record: the value's own root
// once, and every element that points at it. Records that only garbage
// holds as well (a cycle that a repeated key cut off while decoding, which
// lives until the request ends) are counted by what the value reaches.
struct HolderCount {
  void ***tsrm_ls;
  std::unordered_map<const zval *, size_t> holders;
  std::unordered_set<const void *> walked;
  size_t budget;

  void table(const void *id, HashTable *ht) {
    // For an object the id is its stored object, not the record, so two records naming one object
    // walk its properties once.
    if (!walked.insert(id).second) return;
    for (Bucket *p = ht->pListHead; p && budget; p = p->pListNext) value(*static_cast<zval **>(p->pData));
  }

  void value(const zval *v) {
    if (budget == 0) return;
    budget--;
    // The count goes up on each arrival, before the early return: a record held by two elements
    // ends at 2, though its contents are walked on the first arrival alone.
    if (holders[v]++ > 0) return;  // its contents are walked once
    if (Z_TYPE_P(v) == IS_ARRAY) table(Z_ARRVAL_P(v), Z_ARRVAL_P(v));
    if (Z_TYPE_P(v) == IS_OBJECT && Z_OBJ_HT_P(v)->get_properties)
      table(zend_object_store_get_object(v, tsrm_ls), Z_OBJPROP_P(const_cast<zval *>(v)));
  }
};

struct Dumper {
  size_t budget;
  bool references;
  void ***tsrm_ls;
  // The containers being written right now, outermost first. One that is shared but not nested in
  // itself has been popped by the time it is met again, so it is written out in full at each
  // place.
  std::vector<const void *> open;
  std::string out;
  const HolderCount *count;

  size_t holders_of(const zval *v) const {
    auto found = count->holders.find(v);
    // A record that the count never reached, because its budget ran out, reads as 0 and is written
    // without the mark.
    return found == count->holders.end() ? 0 : found->second;
  }

  bool is_open(const void *id) const {
    for (const void *o : open)
      if (o == id) return true;
    return false;
  }

  void table(const void *id, HashTable *ht) {
    open.push_back(id);
    // The loop goes on after the budget is spent, so the remaining keys still show: with budget 2,
    // a list of 1, 2, 3 gives [0=>int(1), 1=>..., 2=>...], the list itself having used the first
    // unit.
    for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
      if (p != ht->pListHead) out += ", ";
      // nKeyLength includes the closing NUL, so the key "ab" has length 3 and the empty string 1;
      // 0 marks an integer key, kept in h and cast back to long so that -1 reads as -1.
      if (p->nKeyLength)
        out += quoted(p->arKey, p->nKeyLength - 1);
      else
        out += std::to_string(static_cast<long>(p->h));
      out += "=>";
      value(*static_cast<zval **>(p->pData));
    }
    open.pop_back();
  }

  void value(const zval *v) {
    if (budget == 0) {
      out += "...";
      return;
    }
    budget--;
    // A reference with one holder is a plain value: the format cannot say
    // otherwise, and nothing can tell the two apart. Holders are those
    // within the value.
    if (references && Z_ISREF_P(v) && holders_of(v) > 1) out += "&";
    char number[64];
    switch (Z_TYPE_P(v)) {
      case IS_NULL:
        out += "null";
        break;
      case IS_BOOL:
        out += Z_LVAL_P(v) ? "true" : "false";
        break;
      case IS_LONG:
        out += "int(" + std::to_string(Z_LVAL_P(v)) + ")";
        break;
      case IS_DOUBLE:
        // Handled apart because printf may show the sign of a NaN.
        if (std::isnan(Z_DVAL_P(v)))
          out += "float(NAN)";
        else {
          // Hexadecimal form is exact, so doubles that differ in their last bit, or 0.0 and -0.0,
          // give different text.
          snprintf(number, sizeof number, "float(%a)", Z_DVAL_P(v));
          out += number;
        }
        break;
      case IS_STRING:
        out += quoted(Z_STRVAL_P(v), static_cast<size_t>(Z_STRLEN_P(v)));
        break;
      case IS_ARRAY:
        if (is_open(Z_ARRVAL_P(v))) {
          out += Z_ISREF_P(v) ? "*RECURSION*" : "null";
          break;
        }
        out += "[";
        table(Z_ARRVAL_P(v), Z_ARRVAL_P(v));
        out += "]";
        break;
      case IS_OBJECT: {
        // Nesting is judged by the stored object, since a different record can lead back to the
        // same one.
        void *object = zend_object_store_get_object(v, tsrm_ls);
        if (is_open(object)) {
          out += "*RECURSION*";
          break;
        }
        zend_class_entry *ce = zend_get_class_entry(v, tsrm_ls);
        out += std::string(ce ? ce->name : "?") + "{";
        HashTable *properties = Z_OBJ_HT_P(v)->get_properties ? Z_OBJPROP_P(const_cast<zval *>(v)) : nullptr;
        if (properties) table(object, properties);
        out += "}";
        break;
      }
      default:
        out += "type(" + std::to_string(Z_TYPE_P(v)) + ")";
        break;
    }
  }
};

struct Sizer {
  size_t limit;
  size_t seen = 0;
  void ***tsrm_ls;
  std::vector<const void *> open;

  void table(const void *id, HashTable *ht) {
    // A container met inside itself has its record counted but is not entered again, which ends
    // the walk on a cycle.
    for (const void *o : open)
      if (o == id) return;
    open.push_back(id);
    for (Bucket *p = ht->pListHead; p && seen < limit; p = p->pListNext)
      value(*static_cast<zval **>(p->pData));
    open.pop_back();
  }

  void value(const zval *v) {
    // Counts before testing: with limit 3, a list of five integers counts the list and two
    // elements, then stops at 3.
    if (++seen >= limit) return;
    if (Z_TYPE_P(v) == IS_ARRAY) table(Z_ARRVAL_P(v), Z_ARRVAL_P(v));
    if (Z_TYPE_P(v) == IS_OBJECT && Z_OBJ_HT_P(v)->get_properties)
      table(zend_object_store_get_object(v, tsrm_ls), Z_OBJPROP_P(const_cast<zval *>(v)));
  }
};

std::string scratch;

void remove_scratch() {
  std::error_code error;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, error);
}

}  // namespace

// Every value record reachable from value, each once.
static void reachable(zval *value, std::vector<zval *> &found, void ***tsrm_ls) {
  // Registering a record before descending is what ends the recursion on a cycle.
  for (zval *seen : found)
    if (seen == value) return;
  found.push_back(value);
  HashTable *table = Z_TYPE_P(value) == IS_ARRAY ? Z_ARRVAL_P(value)
                     : Z_TYPE_P(value) == IS_OBJECT && Z_OBJ_HT_P(value)->get_properties
                         ? Z_OBJPROP_P(value)
                         : NULL;
  if (!table) return;
  for (Bucket *p = table->pListHead; p; p = p->pListNext)
    reachable(*static_cast<zval **>(p->pData), found, tsrm_ls);
}

// Releases a decoded value whole, cycles included (R: and r: make them):
// each reachable record is held once more while every table is emptied,
// then let go, when nothing refers to anything any more.
void fuzz_release(zval *value, void ***tsrm_ls) {
  std::vector<zval *> records;
  reachable(value, records, tsrm_ls);
  // Without this extra hold, emptying one table could free a record that the loop has yet to
  // visit. For an array that holds itself by reference, the count goes from 2 to 3 here, to 2 when
  // its table is emptied, to 1 in the last loop, and to 0 with the caller's own hold.
  for (zval *record : records) Z_ADDREF_P(record);
  for (zval *record : records) {
    if (Z_TYPE_P(record) == IS_ARRAY) zend_hash_clean(Z_ARRVAL_P(record));
    if (Z_TYPE_P(record) == IS_OBJECT && Z_OBJ_HT_P(record)->get_properties)
      zend_hash_clean(Z_OBJPROP_P(record));
  }
  for (zval *record : records) zval_ptr_dtor(&record);
  zval_ptr_dtor(&value);
}

void fuzz_collect_reports() { zend_set_error_callback(collect_report); }

static void *module_handle = nullptr;

const std::string &fuzz_module_path() {
  static std::string path;
  if (path.empty()) {
    std::error_code error;
    // The module is looked for beside the running program, whatever the working directory is.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    path = (self.parent_path() / "vorel.so").string();
    // RTLD_NOW resolves function symbols at once, so a missing one is reported here and not at its
    // first call.
    module_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_handle) {
      fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
      abort();
    }
  }
  return path;
}

void *fuzz_module_symbol(const char *name) {
  // Makes sure module_handle is set before dlsym uses it; a null handle would search the program's
  // global symbols instead.
  fuzz_module_path();
  return dlsym(module_handle, name);
}

void fuzz_load_module(Host &host) {
  std::string error;
  if (!host.load_module(fuzz_module_path(), &error)) fuzz_fail("the module loads", "", error);
}

void ***fuzz_engine() {
  static bool started = false;
  if (!started) {
    started = true;
    zend_engine_startup();
    zend_set_error_callback(collect_report);
  }
  // Runs on each call, unlike the startup above, and gives the context of the calling thread.
  return static_cast<void ***>(ts_resource_ex(0, nullptr));
}

std::string fuzz_reports() {
  std::lock_guard<std::mutex> lock(report_mutex);
  std::string out;
  // Swapping under the lock takes the text and clears it in one step, so a report made meanwhile
  // lands in the next batch.
  out.swap(reports);
  return out;
}

std::string fuzz_dump(const zval *value, size_t budget, void ***tsrm_ls, bool references) {
  // The count looks further than the dump writes, since a second holder may lie past the cut: a
  // budget of 1 counts up to 1010 arrivals. Without references the count is skipped.
  HolderCount count{tsrm_ls, {}, {}, references ? 10 * budget + 1000 : 0};
  if (references) count.value(value);
  Dumper d{budget, references, tsrm_ls, {}, {}, &count};
  d.value(value);
  return d.out;
}

size_t fuzz_tree_size(const zval *value, size_t limit, void ***tsrm_ls) {
  Sizer s{limit, 0, tsrm_ls, {}};
  s.value(value);
  return s.seen;
}

const std::string &fuzz_scratch_dir() {
  if (scratch.empty()) {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/vorel-fuzz-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
      perror("mkdtemp");
      abort();
    }
    scratch = name.data();
    // Registered once, after scratch was constructed, so at exit the handler runs before that
    // string is destroyed.
    atexit(remove_scratch);
  }
  return scratch;
}

std::string fuzz_scratch_subdir(const char *name) {
  std::string path = fuzz_scratch_dir() + "/" + name;
  // The error code is tested rather than the return value, which is also false when the folder
  // already exists.
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) fuzz_fail("a scratch folder is made", path, error.message());
  return path;
}

void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size) {
  // The stream closes when the function returns, which flushes the bytes before the caller goes on
  // to load the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Does not return: abort raises SIGABRT, which libFuzzer catches to save the current input.
void fuzz_fail(const char *what, const std::string &expected, const std::string &got) {
  fprintf(stderr, "FINDING: %s\n  expected: %s\n  got:      %s\n", what, expected.c_str(),
          got.c_str());
  abort();
}
