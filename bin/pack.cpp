// pack and unpack: data files from JSON and back, with the engine's own
// encoder and decoder, and the string rule of json_output.h.
//
// pack builds the value as a script would ($a[KEY] = VALUE, $a[] = VALUE),
// so a JSON member name that is a canonical decimal integer becomes the
// integer key that the engine's arrays keep it as. It writes a temporary
// file in the output's folder, under a name that does not end in ".data",
// and renames it over the output only once it is complete: a failed pack
// never leaves a half-written data file where startup would read it.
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

// Tools, not requests: without a memory limit of their own choosing
// (-d memory_limit), pack and unpack may use what the machine has.
void lift_memory_limit(void ***tsrm_ls) {
  if (!zend_config_get("memory_limit")) zend_set_memory_limit(static_cast<size_t>(-1), tsrm_ls);
}

// ---- pack ----

// Where a value stands in the document, for messages: [KEY][0]...
struct Where {
  const Where *up;
  const std::string *key;  // NULL for a list index
  size_t index;
};

std::string where_text(const Where *where) {
  std::string text;
  for (; where; where = where->up)
    text = "[" + (where->key ? *where->key : std::to_string(where->index)) + "]" + text;
  return text.empty() ? "the top value" : text;
}

struct PackWork {
  std::vector<std::string> warnings;
  std::string error;  // set on the first error: nothing is written then
  uint64_t built = 0, total = 0;
  Progress *progress;
};

zval *build_value(const Json &node, const Where *where, PackWork *work, void ***tsrm_ls);

// An integer beyond the target's 32 bits is the float that the target's
// decoder would make of it.
zval *build_integer(double value, const std::string &text, const Where *where, PackWork *work,
                    void ***tsrm_ls) {
  work->warnings.push_back("the integer " + text + " at " + where_text(where) +
                           " does not fit in 32 bits: it is written as a float");
  return script_double(value, tsrm_ls);
}

zval *build_string(const std::string &text, const Where *where, PackWork *work,
                   void ***tsrm_ls) {
  double number;
  if (float_of_json_text(text, &number)) return script_double(number, tsrm_ls);
  std::string bytes, error;
  if (!bytes_of_json_text(text, &bytes, &error)) {
    work->error = where_text(where) + ": " + error;
    return nullptr;
  }
  return script_string(bytes.data(), bytes.size(), tsrm_ls);
}

zval *build_array(const Json &node, const Where *where, PackWork *work, void ***tsrm_ls) {
  zval *array = script_array(tsrm_ls);
  size_t index = 0;
  for (auto member = node.begin(); member != node.end() && work->error.empty(); ++member) {
    std::string name = node.is_object() ? member.key() : "";
    Where here = {where, node.is_object() ? &name : nullptr, index++};
    zval *key = nullptr;
    if (node.is_object()) {
      std::string bytes, error;
      if (!bytes_of_json_text(name, &bytes, &error)) {
        work->error = where_text(&here) + ": the key: " + error;
        break;
      }
      key = script_string(bytes.data(), bytes.size(), tsrm_ls);
    }
    zval *element = build_value(*member, &here, work, tsrm_ls);
    if (element) script_dim_write(&array, key, element, tsrm_ls);
    if (key) zval_ptr_dtor(&key);
    if (element) zval_ptr_dtor(&element);
  }
  return array;
}

zval *build_value(const Json &node, const Where *where, PackWork *work, void ***tsrm_ls) {
  work->progress->update("building", ++work->built, work->total);
  switch (node.type()) {
    case Json::value_t::null:
      return script_null(tsrm_ls);
    case Json::value_t::boolean:
      return script_bool(node.get<bool>(), tsrm_ls);
    case Json::value_t::number_integer: {
      int64_t value = node.get<int64_t>();
      if (value >= ZEND_LONG_MIN && value <= ZEND_LONG_MAX)
        return script_long(static_cast<zend_long>(value), tsrm_ls);
      return build_integer(static_cast<double>(value), std::to_string(value), where, work,
                           tsrm_ls);
    }
    case Json::value_t::number_unsigned: {
      uint64_t value = node.get<uint64_t>();
      if (value <= static_cast<uint64_t>(ZEND_LONG_MAX))
        return script_long(static_cast<zend_long>(value), tsrm_ls);
      return build_integer(static_cast<double>(value), std::to_string(value), where, work,
                           tsrm_ls);
    }
    case Json::value_t::number_float:
      return script_double(node.get<double>(), tsrm_ls);
    case Json::value_t::string:
      return build_string(node.get_ref<const std::string &>(), where, work, tsrm_ls);
    case Json::value_t::array:
    case Json::value_t::object:
      return build_array(node, where, work, tsrm_ls);
    default:
      work->error = where_text(where) + ": no value of JSON";
      return nullptr;
  }
}

// Parses the JSON file, counting its values for the progress of the build.
bool parse_json(const std::string &path, Json *document, PackWork *work, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!regular_file(path) || !in) {
    *error = "cannot read this file";
    return false;
  }
  in.seekg(0, std::ios::end);
  uint64_t size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  uint64_t events = 0;
  auto count = [&](int, Json::parse_event_t event, Json &) {
    if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
        event == Json::parse_event_t::array_end)
      work->total++;
    // Where the parser has got to, now and then.
    if (++events % 4096 == 0) {
      auto position = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
      if (position >= 0) work->progress->update("reading", static_cast<uint64_t>(position), size);
    }
    return true;
  };
  try {
    *document = Json::parse(in, count);
  } catch (const Json::exception &e) {
    *error = std::string("not JSON: ") + e.what();
    return false;
  }
  return true;
}

// Writes bytes to a temporary file beside path, then renames it to path.
bool write_atomically(const std::string &path, const std::string &bytes, std::string *error) {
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
  while (written < bytes.size()) {
    auto n = write(fd, bytes.data() + written, static_cast<unsigned>(bytes.size() - written));
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool complete = written == bytes.size();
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

// The value of the document, encoded, into *text; inside a request.
void encode(const Json &document, PackWork *work, std::string *text, void ***tsrm_ls) {
  lift_memory_limit(tsrm_ls);
  zval *value = build_value(document, nullptr, work, tsrm_ls);
  if (value && work->error.empty()) {
    size_t length = 0;
    char *encoded = php_var_serialize_to_string(value, &length, tsrm_ls);
    text->assign(encoded, length);
    _efree(encoded, tsrm_ls);
  }
  if (value) zval_ptr_dtor(&value);
}

// ---- unpack ----

struct UnpackWork {
  bool decoded = false;
  size_t trailing = 0;  // bytes after the value
  std::string error;
  Json document;
};

void decode(const std::string &bytes, UnpackWork *work, void ***tsrm_ls) {
  lift_memory_limit(tsrm_ls);
  zval *value = script_null(tsrm_ls);
  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(bytes.data());
  const unsigned char *end = cursor + bytes.size();
  work->decoded = php_var_unserialize(&value, &cursor, end, nullptr, tsrm_ls) != 0;
  if (work->decoded) {
    work->trailing = static_cast<size_t>(end - cursor);
    if (!json_value(value, &work->document, &work->error, tsrm_ls)) work->decoded = false;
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
  work.progress = &progress;
  Json document;
  std::string error;
  if (!parse_json(input, &document, &work, &error)) {
    fprintf(stderr, "vorel: %s: %s\n", input.c_str(), error.c_str());
    session.finish(true);
    return EXIT_FAILED;
  }
  std::string text;
  session.request([&](void ***tsrm_ls) { encode(document, &work, &text, tsrm_ls); });
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  for (const std::string &warning : work.warnings)
    fprintf(stderr, "vorel: warning: %s: %s\n", input.c_str(), warning.c_str());
  if (!work.error.empty()) {
    fprintf(stderr, "vorel: %s: %s\n", input.c_str(), work.error.c_str());
    return EXIT_FAILED;
  }
  if (!write_atomically(output, text, &error)) {
    fprintf(stderr, "vorel: %s\n", error.c_str());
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
  session.request([&](void ***tsrm_ls) { decode(bytes, &work, tsrm_ls); });
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  if (!work.decoded) {
    fprintf(stderr, "vorel: %s: %s\n", input.c_str(),
            work.error.empty() ? "does not decode as a value" : work.error.c_str());
    return EXIT_FAILED;
  }
  if (work.trailing)
    fprintf(stderr, "vorel: warning: %s: %zu bytes after the value are ignored\n", input.c_str(),
            work.trailing);
  write_json(work.document);
  return EXIT_OK;
}
