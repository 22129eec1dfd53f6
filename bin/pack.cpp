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

// The JSON value, read into a tree of what the engine will hold: texts
// already turned into their bytes, integers beyond 32 bits into floats. The
// reading needs no engine; the engine part (build_value) then only makes
// values from it, with no object of its own that a fatal error's jump could
// leave behind.
struct Node {
  enum Kind : unsigned char { NUL, BOOL, LONG, DOUBLE, STRING, LIST, MAP } kind = NUL;
  zend_long number = 0;  // BOOL and LONG
  double real = 0;       // DOUBLE
  std::string text;      // STRING: the bytes
  std::string key;       // the key bytes of an element of a MAP
  std::vector<Node> elements;
};

// nlohmann-json's SAX interface: each event adds to the tree. A text that
// breaks the string rule stops the reading with the reason.
class TreeReader {
 public:
  explicit TreeReader(Progress *progress) : progress_(progress) {}

  // Reads the JSON file; false with the reason in error().
  bool read(const std::string &path) {
    if (regular_file(path)) in_.open(path, std::ios::binary);
    if (!in_) return fail("cannot read this file");
    in_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(in_.tellg());
    in_.seekg(0);
    if (!Json::sax_parse(in_, this) && error_.empty()) error_ = "not JSON";
    return error_.empty();
  }

  bool null() { return add(Node()); }
  bool boolean(bool value) { return add(scalar(Node::BOOL, value)); }
  bool number_integer(int64_t value) {
    if (value >= ZEND_LONG_MIN && value <= ZEND_LONG_MAX)
      return add(scalar(Node::LONG, static_cast<zend_long>(value)));
    return add(wide_integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_unsigned(uint64_t value) {
    if (value <= static_cast<uint64_t>(ZEND_LONG_MAX))
      return add(scalar(Node::LONG, static_cast<zend_long>(value)));
    return add(wide_integer(static_cast<double>(value), std::to_string(value)));
  }
  bool number_float(double value, const std::string &) { return add(real(value)); }
  bool string(std::string &text) {
    double number;
    if (float_of_json_text(text, &number)) return add(real(number));
    Node node;
    node.kind = Node::STRING;
    std::string reason;
    if (!bytes_of_json_text(text, &node.text, &reason)) return fail(where() + ": " + reason);
    return add(std::move(node));
  }
  bool binary(Json::binary_t &) { return fail(where() + ": binary data"); }
  bool start_object(size_t) { return open(Node::MAP); }
  bool start_array(size_t) { return open(Node::LIST); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &text) {
    std::string reason;
    if (!bytes_of_json_text(text, &key_, &reason)) {
      where_key_ = &text;
      return fail(where() + ": the key: " + reason);
    }
    return true;
  }
  bool parse_error(size_t, const std::string &, const nlohmann::detail::exception &e) {
    if (error_.empty()) error_ = std::string("not JSON: ") + e.what();
    return false;
  }

  Node &root() { return root_; }
  const std::string &error() const { return error_; }
  const std::vector<std::string> &warnings() const { return warnings_; }
  uint64_t values() const { return values_; }

 private:
  static Node scalar(Node::Kind kind, zend_long number) {
    Node node;
    node.kind = kind;
    node.number = number;
    return node;
  }
  static Node real(double value) {
    Node node;
    node.kind = Node::DOUBLE;
    node.real = value;
    return node;
  }
  // The float that the target's decoder would make of the integer.
  Node wide_integer(double value, const std::string &text) {
    warnings_.push_back("the integer " + text + " at " + where() +
                        " does not fit in 32 bits: it is written as a float");
    return real(value);
  }

  bool add(Node &&node) {
    values_++;
    if (values_ % 4096 == 0) {
      // Where the parser has got to in the file.
      auto position = in_.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
      if (position >= 0) progress_->update("reading", static_cast<uint64_t>(position), size_);
    }
    if (open_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Node *parent = open_.back();
    if (parent->kind == Node::MAP) node.key = std::move(key_);
    // Only the innermost open container grows, so the pointers to the open
    // ones (each the last element of the one before) stay valid.
    parent->elements.push_back(std::move(node));
    return true;
  }
  bool open(Node::Kind kind) {
    Node node;
    node.kind = kind;
    add(std::move(node));
    open_.push_back(open_.empty() ? &root_ : &open_.back()->elements.back());
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool fail(const std::string &reason) {
    error_ = reason;
    return false;
  }

  // [KEY][0]...: where the value being read stands.
  std::string where() const {
    std::string text;
    for (size_t i = 0; i < open_.size(); i++) {
      const Node *container = open_[i];
      bool innermost = i + 1 == open_.size();
      if (container->kind == Node::MAP)
        text += "[" + (innermost ? (where_key_ ? *where_key_ : key_) : container->elements.back().key) + "]";
      else
        text += "[" + std::to_string(container->elements.size() - (innermost ? 0 : 1)) + "]";
    }
    return text.empty() ? "the top value" : text;
  }

  std::ifstream in_;
  uint64_t size_ = 0;
  Progress *progress_;
  Node root_;
  std::vector<Node *> open_;  // the containers being read, outermost first
  std::string key_;           // the bytes of the key just read
  const std::string *where_key_ = nullptr;  // a key that could not be read
  std::string error_;
  std::vector<std::string> warnings_;
  uint64_t values_ = 0;
};

struct BuildWork {
  uint64_t built = 0, total = 0;
  Progress *progress;
};

// Gives back what a node holds once its value is built.
void release(Node *node) {
  std::string().swap(node->text);
  std::string().swap(node->key);
  std::vector<Node>().swap(node->elements);
}

// A new value from the tree, inside a request. Each element's part of the
// tree is released as soon as its value is in the array, so that the tree
// and the values built from it are not both held whole.
zval *build_value(Node &node, BuildWork *work, void ***tsrm_ls) {
  work->progress->update("building", ++work->built, work->total);
  switch (node.kind) {
    case Node::NUL:
      return script_null(tsrm_ls);
    case Node::BOOL:
      return script_bool(node.number != 0, tsrm_ls);
    case Node::LONG:
      return script_long(node.number, tsrm_ls);
    case Node::DOUBLE:
      return script_double(node.real, tsrm_ls);
    case Node::STRING:
      return script_string(node.text.data(), node.text.size(), tsrm_ls);
    default:
      break;
  }
  // $a[KEY] = VALUE for a map, $a[] = VALUE for a list.
  zval *array = script_array(tsrm_ls);
  for (Node &element : node.elements) {
    zval *key = node.kind == Node::MAP
                    ? script_string(element.key.data(), element.key.size(), tsrm_ls)
                    : nullptr;
    zval *value = build_value(element, work, tsrm_ls);
    script_dim_write(&array, key, value, tsrm_ls);
    if (key) zval_ptr_dtor(&key);
    zval_ptr_dtor(&value);
    release(&element);
  }
  return array;
}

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

// The tree's value, encoded and written to output; inside a request. The
// writing makes no engine call, so no fatal error can jump over it.
void pack_tree(Node *root, const std::string &output, BuildWork *work, bool *written,
               std::string *error, void ***tsrm_ls) {
  lift_memory_limit(tsrm_ls);
  zval *value = build_value(*root, work, tsrm_ls);
  release(root);
  size_t length = 0;
  char *encoded = php_var_serialize_to_string(value, &length, tsrm_ls);
  zval_ptr_dtor(&value);
  *written = write_atomically(output, encoded, length, error);
  _efree(encoded, tsrm_ls);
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
  TreeReader reader(&progress);
  bool read = reader.read(input);
  for (const std::string &warning : reader.warnings())
    fprintf(stderr, "vorel: warning: %s: %s\n", input.c_str(), warning.c_str());
  if (!read) {
    fprintf(stderr, "vorel: %s: %s\n", input.c_str(), reader.error().c_str());
    session.finish(true);
    return EXIT_FAILED;
  }
  BuildWork work = {0, reader.values(), &progress};
  Node *root = &reader.root();
  bool written = false;
  std::string error;
  session.request(
      [&](void ***tsrm_ls) { pack_tree(root, output, &work, &written, &error, tsrm_ls); });
  status = session.finish(false);
  if (status != EXIT_OK) return status;
  if (!written) {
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
