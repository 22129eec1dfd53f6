// pack and unpack: data files from JSON and back, with the engine's own
// encoder and decoder, and the string rule of json_output.h.
//
// pack builds the value as a script would ($a[KEY] = VALUE, $a[] = VALUE),
// so a JSON member name that is a canonical decimal integer becomes the
// integer key that the engine's arrays keep it as. It writes a temporary
// file in the output's folder, under a name that does not end in ".data",
// and renames it over the output only once it is complete: a failed pack
// never leaves a half-written data file where startup would read it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "check.h"
#include "command.h"
#include "json_output.h"
#include "memory.h"
#include "progress.h"
#include "script.h"
#include "session.h"
#include "settings.h"
#include "var.h"

namespace {

bool regular_file(const std::string &path) {
  std::error_code failure;
  return std::filesystem::is_regular_file(path, failure);
}

bool read_whole_file(const std::string &path, std::string *bytes) {
  if (!regular_file(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  *bytes = text.str();
  return true;
}

// Tools, not requests: pack and unpack may use the memory that the machine
// has, whatever the engine's limit.
void lift_memory_limit(void ***tsrm_ls) {
  (void)tsrm_ls; zend_set_memory_limit(static_cast<size_t>(-1)); }

// ---- pack ----

// nlohmann-json's SAX interface, building the engine's value as the events
// come, inside a request: texts become their bytes by the string rule,
// integers beyond the engine's integer (long: 32 bits on the target, 64 on
// Linux) the floats that the decoder would make of them. A text that breaks the rule stops the reading with the reason.
//
// The reading runs under no memory limit (lift_memory_limit), so the only
// fatal error left to jump over it is the process running out of memory.
class ValueReader {
 public:
  ValueReader(std::ifstream *in, uint64_t size, Progress *progress, void ***tsrm_ls)
      : in_(in), size_(size), progress_(progress), tsrm_ls(tsrm_ls) {}
  ~ValueReader() {
    // What a stopped reading had built.
    for (Open &open : open_) zval_ptr_dtor(&open.array);
    if (root_) zval_ptr_dtor(&root_);
  }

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
  bool number_float(double value, const std::string &) {
    return add(script_double(value, tsrm_ls));
  }
  bool string(std::string &text) {
    double number;
    if (float_of_json_text(text, &number)) return add(script_double(number, tsrm_ls));
    std::string bytes, reason;
    if (!bytes_of_json_text(text, &bytes, &reason)) return fail(where() + ": " + reason);
    return add(script_string(bytes.data(), bytes.size(), tsrm_ls));
  }
  bool binary(Json::binary_t &) { return fail(where() + ": binary data"); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &text) {
    Open &open = open_.back();
    open.key_text = text;
    std::string reason;
    if (!bytes_of_json_text(text, &open.key, &reason)) return fail(where() + ": the key: " + reason);
    return true;
  }
  bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &e) {
    if (error_.empty()) error_ = std::string("not JSON: ") + e.what();
    return false;
  }

  // The value read, once the reading succeeded; the caller owns it.
  zval *take_value() {
    zval *value = root_;
    root_ = nullptr;
    return value;
  }
  const std::string &error() const { return error_; }
  const std::vector<std::string> &warnings() const { return warnings_; }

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
    warnings_.push_back("the integer " + text + " at " + where() +
                        " does not fit in " + integer_bits() + " bits: it is written as a float");
    return script_double(value, tsrm_ls);
  }

  // Takes ownership of value: $array[KEY] = value, or $array[] = value.
  bool add(zval *value) {
    if (++values_ % 4096 == 0) {
      // Where the parser has got to in the file.
      auto position = in_->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
      if (position >= 0) progress_->update("reading", static_cast<uint64_t>(position), size_);
    }
    if (open_.empty()) {
      root_ = value;
      return true;
    }
    Open &open = open_.back();
    zval *key = open.object ? script_string(open.key.data(), open.key.size(), tsrm_ls) : nullptr;
    script_dim_write(&open.array, key, value, tsrm_ls);
    if (key) zval_ptr_dtor(&key);
    zval_ptr_dtor(&value);
    open.count++;
    return true;
  }
  bool open(bool object) {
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

  std::ifstream *in_;
  uint64_t size_;
  Progress *progress_;
  void ***tsrm_ls;
  std::vector<Open> open_;  // outermost first
  zval *root_ = nullptr;
  std::string error_;
  std::vector<std::string> warnings_;
  uint64_t values_ = 0;
};

// Writes bytes to a temporary file beside path, then renames it to path.
bool write_atomically(const std::string &path, const char *bytes, size_t size,
                      std::string *error) {
  std::string temporary = path + ".partial-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL
#ifdef _WIN32
                                      | O_BINARY
#endif
                ,
                0644);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < size) {
    size_t chunk = std::min<size_t>(size - written, 1 << 30);
    auto n = write(fd, bytes + written, static_cast<unsigned>(chunk));
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool complete = written == size;
  if (!complete) *error = "cannot write " + temporary + ": " + strerror(errno);
  if (close(fd) != 0 && complete) {
    complete = false;
    *error = "cannot write " + temporary + ": " + strerror(errno);
  }
  std::error_code failure;
  if (complete) {
    std::filesystem::rename(temporary, path, failure);
    if (failure) *error = "cannot rename " + temporary + " to " + path + ": " + failure.message();
  }
  if (!complete || failure) {
    std::filesystem::remove(temporary, failure);
    return false;
  }
  return true;
}

struct PackWork {
  bool read = false, written = false;
  std::string error;
  std::vector<std::string> warnings;
};

// Reads the JSON file into a value, encodes it and writes it to output;
// inside a request. The writing makes no engine call.
void pack_file(const std::string &input, const std::string &output, Progress *progress,
               PackWork *work, void ***tsrm_ls) {
  lift_memory_limit(tsrm_ls);
  std::ifstream in;
  if (regular_file(input)) in.open(input, std::ios::binary);
  if (!in) {
    work->error = input + ": cannot read this file";
    return;
  }
  in.seekg(0, std::ios::end);
  uint64_t size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  zval *value = nullptr;
  {
    ValueReader reader(&in, size, progress, tsrm_ls);
    bool parsed = Json::sax_parse(in, &reader);
    work->warnings = reader.warnings();
    if (!parsed || !reader.error().empty()) {
      work->error = input + ": " + (reader.error().empty() ? "not JSON" : reader.error());
      return;
    }
    value = reader.take_value();
  }
  work->read = true;
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(value, &length, tsrm_ls);
  zval_ptr_dtor(&value);
  work->written = write_atomically(output, encoded, length, &work->error);
  _efree(encoded);
}

// ---- unpack ----

struct UnpackWork {
  std::string path;
  bool decoded = false;
  size_t trailing = 0;  // bytes after the value
  std::string error;
};

void decode(const std::string &bytes, UnpackWork *work, void ***tsrm_ls) {
  lift_memory_limit(tsrm_ls);
  zval *value = script_null(tsrm_ls);
  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(bytes.data());
  const unsigned char *end = cursor + bytes.size();
  work->decoded = php_var_unserialize(&value, &cursor, end, nullptr, tsrm_ls) != 0;
  if (work->decoded) {
    work->trailing = static_cast<size_t>(end - cursor);
    if (work->trailing)
      fprintf(stderr, "vorel: warning: %s: %zu bytes after the value are ignored\n",
              work->path.c_str(), work->trailing);
    if (!write_json_value(value, &work->error, tsrm_ls)) work->decoded = false;
  } else {
    // The engine's own notice says where decoding stopped.
    zval *text = script_string(bytes.data(), bytes.size(), tsrm_ls);
    zval *result = script_unserialize(text, tsrm_ls);
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&text);
  }
  zval_ptr_dtor(&value);
}

}  // namespace

int command_pack(const std::vector<std::string> &args, const CommandOptions &options) {
  const std::string &input = args[0], &output = args[1];
  Session session(options);
  int status = session.start_engine();
  if (status >= 0) return status;
  Progress progress("pack");
  PackWork work;
  session.request(
      [&](void ***tsrm_ls) { pack_file(input, output, &progress, &work, tsrm_ls); });
  status = session.finish(false);
  for (const std::string &warning : work.warnings)
    fprintf(stderr, "vorel: warning: %s: %s\n", input.c_str(), warning.c_str());
  if (status != EXIT_OK) return status;
  if (!work.written) {
    fprintf(stderr, "vorel: %s\n", work.error.c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int command_unpack(const std::vector<std::string> &args, const CommandOptions &options) {
  const std::string &input = args[0];
  std::string bytes;
  if (!read_whole_file(input, &bytes)) {
    fprintf(stderr, "vorel: %s: cannot read this file\n", input.c_str());
    return EXIT_FAILED;
  }
  Session session(options);
  int status = session.start_engine();
  if (status >= 0) return status;
  UnpackWork work;
  work.path = input;
  session.request([&](void ***tsrm_ls) { decode(bytes, &work, tsrm_ls); });
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  if (!work.decoded) {
    fprintf(stderr, "vorel: %s: %s\n", input.c_str(),
            work.error.empty() ? "does not decode as a value" : work.error.c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}
