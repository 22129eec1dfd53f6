// pack and unpack: data files from JSON and back, and the string rule of
// json_output.h.
//
// pack writes the data file's text straight from the JSON (data_text.h), the
// bytes that the engine's encoder writes for the value that a script builds
// of it ($a[KEY] = VALUE, $a[] = VALUE): a JSON member name that is a
// canonical decimal integer becomes the integer key that the engine's arrays
// keep it as. An object whose member name comes again takes the engine path
// instead: the value built in a request, where of two members with the same
// key the last wins (with a warning) as the engine's arrays have it, then
// the engine's encoder. Either way it writes through an OutputFile
// (file_io.h): a failed or interrupted pack never leaves a half-written data
// file where startup would read it, and never replaces what is not a regular
// file.
//
// unpack decodes with the engine's decoder as startup's load does, and says
// where what startup stores differs from what the file holds.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "command.h"
#include "data_text.h"
#include "file_io.h"
#include "hash.h"
#include "json_output.h"
#include "json_reader.h"
#include "memory.h"
#include "progress.h"
#include "script.h"
#include "session.h"
#include "settings.h"
#include "var.h"

namespace {

// ---- the engine's calls ----
//
// Everything pack and unpack ask of the engine beyond the script facade
// goes through these few functions.

// Tools, not requests: pack and unpack may use the memory that the machine
// has, whatever the engine's limit.
void lift_memory_limit() { zend_set_memory_limit(static_cast<size_t>(-1)); }

size_t request_memory_in_use(void ***tsrm_ls) { return zend_memory_usage(0, tsrm_ls); }

size_t element_count(zval *array) {
  return static_cast<size_t>(zend_hash_num_elements(Z_ARRVAL_P(array)));
}

// The data file's text of value: request memory that release_text frees.
char *encode(zval *value, size_t *length, void ***tsrm_ls) {
  return php_var_serialize_to_string(value, length, tsrm_ls);
}

void release_text(char *text) { _efree(text); }

// Decodes the value at the start of bytes into *value (a request value of
// the caller's) with its own decoder state, which stays until
// give_back_state; report hears of the records and says where it stopped.
bool decode_value(const std::string &bytes, zval **value, php_unserialize_data *state,
                  php_unserialize_report *report, void ***tsrm_ls) {
  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(bytes.data());
  php_unserialize_data_t state_record = state;
  return php_var_unserialize_ex(value, &cursor, cursor + bytes.size(), &state_record, report,
                                tsrm_ls) != 0;
}

// The references that the decoder's state holds on every value it decoded.
void give_back_state(php_unserialize_data *state) {
  php_unserialize_data_t state_record = state;
  var_destroy(&state_record);
}

// ---- pack ----

// The default of vorel.memory_limit: what startup may take to load a file
// unless the operator raises it.
const uint64_t DEFAULT_LOAD_LIMIT = 256ull << 20;

std::string mebibytes(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// The handler of read_json (json_reader.h), building the engine's value as
// the events come, inside a request: texts become their bytes by the string rule,
// integers beyond the engine's integer (long: 32 bits on the target, 64 on
// Linux) the floats that the decoder would make of
// them. A text that breaks the rule, or nesting deeper than the decoder
// reads, stops the reading with the reason.
//
// The reading runs under no memory limit (lift_memory_limit), so the only
// fatal error left to jump over it is the process running out of memory.
class ValueReader {
 public:
  ValueReader(const char *start, uint64_t size, Progress *progress, void ***tsrm_ls)
      : start_(start), position_(start), size_(size), progress_(progress), tsrm_ls(tsrm_ls) {}
  ~ValueReader() {
    // What a stopped reading had built.
    for (Open &open : open_) zval_ptr_dtor(&open.array);
    if (root_) zval_ptr_dtor(&root_);
  }

  // Where the reader stands, for read_json to set.
  const char **position() { return &position_; }

  bool null() { return add(script_null(tsrm_ls)); }
  bool boolean(bool value) { return add(script_bool(value, tsrm_ls)); }
  bool number_integer(int64_t value) {
    if (value >= LONG_MIN && value <= LONG_MAX)
      return add(script_long(static_cast<long>(value), tsrm_ls));
    return add(wide_integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_unsigned(uint64_t value) {
    if (value <= static_cast<uint64_t>(LONG_MAX))
      return add(script_long(static_cast<long>(value), tsrm_ls));
    return add(wide_integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_float(double value, const std::string &text) {
    if (float_changes(value, text)) warn(float_warning(value, text, where()));
    return add(script_double(value, tsrm_ls));
  }
  bool string(std::string &text) {
    double number;
    if (float_of_json_text(text, &number)) return add(script_double(number, tsrm_ls));
    std::string bytes, reason;
    if (!bytes_of_json_text(text, &bytes, &reason)) return fail(where() + ": " + reason);
    return add(script_string(bytes.data(), bytes.size(), tsrm_ls));
  }
  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &text) {
    Open &open = open_.back();
    open.key_text = text;
    std::string reason;
    if (!bytes_of_json_text(text, &open.key, &reason)) return fail(where() + ": the key: " + reason);
    return true;
  }

  // The value read, once the reading succeeded; the caller owns it.
  zval *take_value() {
    zval *value = root_;
    root_ = nullptr;
    return value;
  }
  const std::string &error() const { return error_; }
  const std::vector<std::string> &warnings() const { return warnings_; }
  uint64_t values() const { return values_; }

 private:
  // A container being read: its array (a new reference), and for the
  // elements of an object the key of the one being read (its bytes, and its
  // JSON text for messages). It is put into its own container when it ends,
  // so that nothing else holds it while it grows.
  struct Open {
    zval *array;
    bool object;
    size_t count;
    std::string key, key_text;
  };

  zval *wide_integer(double value, const std::string &text) {
    warn(wide_integer_warning(text, where()));
    return script_double(value, tsrm_ls);
  }

  void warn(const std::string &warning) { warnings_.push_back(warning); }

  // Takes ownership of value: $array[KEY] = value, or $array[] = value.
  bool add(zval *value) {
    if (++values_ % 4096 == 0)
      progress_->update("reading", static_cast<uint64_t>(position_ - start_), size_);
    if (open_.empty()) {
      root_ = value;
      return true;
    }
    Open &open = open_.back();
    zval *key = open.object ? script_string(open.key.data(), open.key.size(), tsrm_ls) : nullptr;
    size_t before = open.object ? element_count(open.array) : 0;
    script_dim_write(&open.array, key, value, tsrm_ls);
    if (key) zval_ptr_dtor(&key);
    zval_ptr_dtor(&value);
    if (open.object && element_count(open.array) == before)
      warn("the key " + Json(open.key_text).dump() + " at " + where() +
           " is there already (as the same key of the engine's array): the last value wins");
    open.count++;
    return true;
  }
  bool open(bool object) {
    if (open_.size() >= PHP_UNSERIALIZE_MAX_DEPTH)
      return fail("byte " + std::to_string(position_ - start_) + ": arrays nested deeper than " +
                  std::to_string(PHP_UNSERIALIZE_MAX_DEPTH) +
                  " levels, which the decoder of data files refuses");
    open_.push_back({script_array(tsrm_ls), object, 0, "", ""});
    return true;
  }
  bool close() {
    zval *array = open_.back().array;
    open_.pop_back();
    return add(array);
  }
  bool fail(const std::string &reason) {
    error_ = reason;
    return false;
  }

  // [KEY][0]...: where the value being read stands.
  std::string where() const {
    std::string text;
    for (const Open &open : open_)
      text += "[" + (open.object ? open.key_text : std::to_string(open.count)) + "]";
    return text.empty() ? "the top value" : text;
  }

  const char *start_;
  const char *position_;
  uint64_t size_;
  Progress *progress_;
  void ***tsrm_ls;
  std::vector<Open> open_;  // outermost first
  zval *root_ = nullptr;
  std::string error_;
  std::vector<std::string> warnings_;
  uint64_t values_ = 0;
};

struct PackWork {
  const std::string *json;  // the input's bytes
  std::string input_name;   // for messages
  std::string error;
  std::vector<std::string> warnings;
  uint64_t load_memory = 0;  // about what startup needs to load the file
  OutputFile *output;
  bool written = false;
};

// The outcome of a reading that did not complete, or of one that left bytes
// out; false when there is no value to write.
bool tell_reading(const JsonReading &reading, const std::string &stop_reason, PackWork *work) {
  const std::string &json = *work->json;
  if (!reading.completed) {
    work->error = work->input_name + ": " +
                  (reading.stopped ? stop_reason
                                   : "not JSON: byte " + std::to_string(reading.offset) + ": " + reading.error);
    return false;
  }
  if (reading.zero_after_value)
    work->warnings.push_back("byte " + std::to_string(reading.offset) + ": a zero byte after the value; the " +
                             std::to_string(json.size() - reading.offset) +
                             " bytes from it on are not JSON and are left out");
  return true;
}

// The fast path: the data file's text straight from the JSON, no engine
// involved. False when a member name came again, which the engine path
// must take.
bool pack_text(PackWork *work, Progress *progress) {
  const std::string &json = *work->json;
  std::string text;
  // Room for the usual text at once (pages it never reaches are never
  // touched), so that the text is not copied as it grows.
  text.reserve(2 * json.size() + 64);
  DataTextWriter writer(json.data(), json.size(), progress, &text);
  JsonReading reading = read_json(json.data(), json.data() + json.size(), &writer, writer.position());
  if (writer.repeated_key()) return false;
  work->warnings = writer.warnings();
  if (!tell_reading(reading, writer.error(), work)) return true;
  writer.finish();
  // The file's bytes stay in request memory while they are decoded.
  work->load_memory = writer.decoded_memory() + text.size();
  work->written = work->output->commit(text.data(), text.size(), &work->error);
  return true;
}

// The engine path: the JSON read into an engine value, as a script would
// build it, then the engine's encoder; inside a request. The value's request
// memory, with the file's bytes and the decoder's note of each value, is
// about what startup takes to decode the file.
void pack_value(PackWork *work, Progress *progress, void ***tsrm_ls) {
  lift_memory_limit();
  const std::string &json = *work->json;
  size_t memory_before = request_memory_in_use(tsrm_ls);
  zval *value = nullptr;
  uint64_t values = 0;
  {
    ValueReader reader(json.data(), json.size(), progress, tsrm_ls);
    JsonReading reading = read_json(json.data(), json.data() + json.size(), &reader, reader.position());
    work->warnings = reader.warnings();
    if (!tell_reading(reading, reader.error(), work)) return;
    value = reader.take_value();
    values = reader.values();
  }
  size_t value_memory = request_memory_in_use(tsrm_ls) - memory_before;
  size_t size = 0;
  char *text = encode(value, &size, tsrm_ls);
  zval_ptr_dtor(&value);
  work->load_memory = value_memory + size + values * sizeof(void *);
  // The writing makes no engine call: nothing can jump over it.
  work->written = work->output->commit(text, size, &work->error);
  release_text(text);
}

// ---- unpack ----

// What the decoding met that makes the stored value differ from the
// file's: the decoder's records of arrays and the integer keys it wrapped.
struct Differences {
  struct Span {
    size_t start, end;
    zval *value;  // borrowed: the decoder's state holds it
  };
  std::vector<Span> arrays;
  std::vector<std::pair<size_t, long>> wrapped;  // key offset, the key it became
};

void note_record(void *arg, unsigned char type, size_t start, size_t end, zval *value) {
  Differences *found = static_cast<Differences *>(arg);
  if (type == 'a') found->arrays.push_back({start, end, value});
}

void note_wide_key(void *arg, size_t start, size_t, long key) {
  static_cast<Differences *>(arg)->wrapped.push_back({start, key});
}

struct UnpackWork {
  const std::string *bytes;
  std::string name;  // for messages
  bool decoded = false;
  std::string error;
  std::vector<std::string> warnings;
};

// The count that the record "a:N:{" at start declares.
size_t declared_count(const std::string &bytes, size_t start) {
  return static_cast<size_t>(strtoull(bytes.c_str() + start + 2, nullptr, 10));
}

// The innermost array record around offset; NULL for none.
const Differences::Span *array_around(const Differences &found, size_t offset) {
  const Differences::Span *inner = nullptr;
  for (const Differences::Span &span : found.arrays)
    if (span.start < offset && offset < span.end && (!inner || span.start > inner->start))
      inner = &span;
  return inner;
}

// Says where the elements that startup stores differ from what the file
// holds: each array that holds fewer elements than it declares (a key that
// came again, a wrapped key among them, replaced an element). Needs the
// decoder's state, which keeps every array it records alive.
void tell_lost_elements(const std::string &bytes, const Differences &found,
                        std::vector<std::string> *warnings) {
  std::vector<const Differences::Span *> told;
  for (const auto &[offset, key] : found.wrapped) {
    std::string warning = "byte " + std::to_string(offset) +
                          ": an integer key beyond " + integer_bits() + " bits wraps to " + std::to_string(key);
    const Differences::Span *array = array_around(found, offset);
    if (array && element_count(array->value) < declared_count(bytes, array->start)) {
      warning += " and replaces the element of that key in the array at byte " +
                 std::to_string(array->start);
      told.push_back(array);
    }
    warnings->push_back(warning);
  }
  for (const Differences::Span &array : found.arrays) {
    if (std::find(told.begin(), told.end(), &array) != told.end()) continue;
    size_t held = element_count(array.value), declared = declared_count(bytes, array.start);
    if (held < declared)
      warnings->push_back("byte " + std::to_string(array.start) + ": the array holds " +
                          std::to_string(held) + " of the " + std::to_string(declared) +
                          " elements it declares: a later element took the key of an earlier one");
  }
}

// Each array that the store holds as "**RECURSION**" because the value
// holds it as a reference, found as the copier finds them: in the value as
// it stands once the decoder's state is given back. offsets: where each
// array's record starts (its address only looked up).
void tell_references(const zval *value, const std::map<const zval *, size_t> &offsets,
                     std::vector<const HashTable *> *path, std::vector<const zval *> *told,
                     std::vector<std::string> *warnings) {
  if (Z_TYPE_P(value) != IS_ARRAY) return;
  const HashTable *table = Z_ARRVAL_P(value);
  if (std::find(path->begin(), path->end(), table) != path->end()) return;
  if (Z_ISREF_P(value)) {
    if (std::find(told->begin(), told->end(), value) != told->end()) return;
    told->push_back(value);
    auto offset = offsets.find(value);
    warnings->push_back(
        (offset == offsets.end() ? std::string("an array") : "byte " + std::to_string(offset->second) + ": the array") +
        " is held as a reference (R:): startup stores the string \"**RECURSION**\" in each place "
        "that holds it, as shown");
    return;
  }
  path->push_back(table);
  for (const Bucket *element = table->pListHead; element; element = element->pListNext)
    tell_references(static_cast<const zval *>(element->pDataPtr), offsets, path, told, warnings);
  path->pop_back();
}

// Decodes the file as startup's load does (the decoder's state given back
// before the value is copied) and writes the value as the store holds it.
void decode(UnpackWork *work, void ***tsrm_ls) {
  lift_memory_limit();
  const std::string &bytes = *work->bytes;
  zval *value = script_null(tsrm_ls);
  Differences found;
  php_unserialize_report report = {note_record, note_wide_key, &found, PHP_UNSERIALIZE_DECODED, 0, 0};
  php_unserialize_data state = {};
  work->decoded = decode_value(bytes, &value, &state, &report, tsrm_ls);
  if (work->decoded) tell_lost_elements(bytes, found, &work->warnings);
  give_back_state(&state);
  if (!work->decoded) {
    work->error = "byte " + std::to_string(report.offset) + ": does not decode as a value: " +
                  decoder_stop_reason(report.status);
  } else {
    if (report.offset < bytes.size())
      work->warnings.push_back(std::to_string(bytes.size() - report.offset) +
                               " bytes after the value are ignored, from byte " +
                               std::to_string(report.offset));
    std::map<const zval *, size_t> offsets;
    for (const Differences::Span &array : found.arrays) offsets.emplace(array.value, array.start);
    std::vector<const HashTable *> path;
    std::vector<const zval *> told;
    tell_references(value, offsets, &path, &told, &work->warnings);
    // The warnings come before the value: a reader of both streams sees
    // them first.
    for (const std::string &warning : work->warnings)
      fprintf(stderr, "vorel: warning: %s: %s\n", work->name.c_str(), warning.c_str());
    work->warnings.clear();
    if (!write_json_value(value, &work->error, tsrm_ls)) work->decoded = false;
  }
  zval_ptr_dtor(&value);
}

void print_warnings(const PackWork &work) {
  for (const std::string &warning : work.warnings)
    fprintf(stderr, "vorel: warning: %s: %s\n", work.input_name.c_str(), warning.c_str());
}

}  // namespace

int command_pack(const std::vector<std::string> &args, const CommandOptions &options) {
  const std::string &input = args[0];
  // The engine is started even for the fast path, which needs none: the
  // options are checked as for every command (a -c file that cannot be
  // read is a usage error).
  Session session(options);
  int status = session.start_engine();
  if (status >= 0) return status;
  OutputFile output(args[1]);
  PackWork work;
  std::string json;
  work.json = &json;
  work.input_name = is_standard_stream(input) ? "standard input" : input;
  work.output = &output;
  if (!read_input(input, &json, &work.error)) {
    fprintf(stderr, "vorel: %s: %s\n", work.input_name.c_str(), work.error.c_str());
    return EXIT_FAILED;
  }
  // Before the work: an output that is refused costs nothing.
  if (!output.open(&work.error)) {
    fprintf(stderr, "vorel: %s\n", work.error.c_str());
    return EXIT_FAILED;
  }
  Progress progress("pack");
  if (!pack_text(&work, &progress))
    session.request([&](void ***tsrm_ls) { pack_value(&work, &progress, tsrm_ls); });
  status = session.finish(false);
  print_warnings(work);
  if (status != EXIT_OK) return status;
  if (!work.written) {
    fprintf(stderr, "vorel: %s\n", work.error.c_str());
    return EXIT_FAILED;
  }
  if (work.load_memory > DEFAULT_LOAD_LIMIT)
    host_warning(args[1] + ": startup needs about " + std::to_string(work.load_memory) + " bytes (" +
                 mebibytes(work.load_memory) +
                 ") of request memory to load this file, more than the default vorel.memory_limit "
                 "(256M): raise vorel.memory_limit, and see what vorel check says");
  return EXIT_OK;
}

int command_unpack(const std::vector<std::string> &args, const CommandOptions &options) {
  const std::string name = is_standard_stream(args[0]) ? "standard input" : args[0];
  std::string bytes, error;
  if (!read_input(args[0], &bytes, &error)) {
    fprintf(stderr, "vorel: %s: %s\n", name.c_str(), error.c_str());
    return EXIT_FAILED;
  }
  Session session(options);
  int status = session.start_engine();
  if (status >= 0) return status;
  UnpackWork work;
  work.bytes = &bytes;
  work.name = name;
  session.request([&](void ***tsrm_ls) { decode(&work, tsrm_ls); });
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  if (!work.decoded) {
    fprintf(stderr, "vorel: %s: %s\n", name.c_str(), work.error.c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}
