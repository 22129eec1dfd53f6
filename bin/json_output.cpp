/*
 * Engine values reach JSON by two routes here. json_value has convert and convert_array build a
 * Json tree in memory, while write_json_value walks the value twice, first with holds_object to
 * look for an object and then with stream to print it piece by piece. Both routes share is_list,
 * key_text, json_text and the Path chain, so a change to one of these alters both outputs. On the
 * way back, bytes_of_json_text and float_of_json_text undo the tags that json_text and json_float
 * add. document_error is kept between calls and is merged in by write_json.
 */
#include "json_output.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "classes.h"
#include "hash.h"
#include "json_reader.h"
#include "memory.h"
#include "objects.h"
#include "script.h"
#include "var.h"

namespace {

// The explicit lengths are needed: a string built from the literal alone would stop at its leading
// zero byte and come out empty.
const std::string BYTES_TAG("\0base64:", 8);
const std::string FLOAT_TAG("\0float:", 7);
const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string &text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = p + text.size();
  while (p < end) {
    // utf8_length answers 0 for ASCII as well as for bad bytes, so bytes below 0x80 must be
    // counted here first.
    size_t length = *p < 0x80 ? 1 : json_reader_detail::utf8_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// Three bytes become four characters; one or two left-over bytes are padded. The single byte "A"
// (0x41) gives n = 0x410000, whose top two groups of six bits are 16 and 16, so the text is
// "QQ==".
std::string base64_encode(const std::string &bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i avoids size() - 2, which is unsigned and would wrap for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += BASE64[n >> 18], out += BASE64[(n >> 12) & 63], out += BASE64[(n >> 6) & 63],
        out += BASE64[n & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += BASE64[n >> 18], out += BASE64[(n >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += BASE64[n >> 18], out += BASE64[(n >> 12) & 63], out += BASE64[(n >> 6) & 63],
        out += '=';
  }
  return out;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded base64 only, so that every byte string has one text.
bool base64_decode(const std::string &text, std::string *bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding is counted in the last group alone. An '=' anywhere else reaches base64_digit, which
    // returns -1, and the text is refused.
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return false;  // "x=y=" is no padding
    unsigned n = 0;
    for (int j = 0; j < 4 - pad; j++) {
      int digit = base64_digit(text[i + j]);
      if (digit < 0) return false;
      n = n << 6 | static_cast<unsigned>(digit);
    }
    // Moves the digits to the top of the 24 bits, as if the padded ones were zero. For "QQ==" n is
    // 1040 here; shifted by 12 it is 0x410000, and its top byte is 0x41, "A" again.
    n <<= 6 * pad;
    *bytes += static_cast<char>(n >> 16);
    if (pad < 2) *bytes += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) *bytes += static_cast<char>(n & 0xFF);
  }
  return true;
}

// The library's dump writes NaN and the infinities as null, which would lose them, so they become
// tagged texts before they get there.
Json json_float(double value) {
  if (std::isnan(value)) return FLOAT_TAG + "NAN";
  if (std::isinf(value)) return FLOAT_TAG + (value > 0 ? "INF" : "-INF");
  return value;
}

std::string key_text(const HashTable *table, HashPosition *pos, void ***tsrm_ls) {
  (void)tsrm_ls;
  char *text = nullptr;
  zend_uint length = 0;
  zend_ulong index = 0;
  // The 0 asks for no duplicate, so text points into the table and is copied into the result. The
  // engine's length of a string key counts the closing zero byte, which is taken off.
  if (zend_hash_get_current_key_ex(table, &text, &length, &index, 0, pos) ==
      HASH_KEY_IS_STRING)
    return std::string(text, length ? length - 1 : 0);
  // Integer keys are signed but handed out in an unsigned type; without the cast, key -1 would
  // print as a huge positive number.
  return std::to_string(static_cast<long>(index));
}

// Whether the array's keys are 0 .. n-1 in order.
bool is_list(HashTable *table, void ***tsrm_ls) {
  (void)tsrm_ls;
  // A position of its own leaves the table's internal pointer, which scripts can see, where it
  // was.
  HashPosition pos;
  zend_ulong expected = 0;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_key_type_ex(table, &pos) != HASH_KEY_NON_EXISTANT;
       zend_hash_move_forward_ex(table, &pos)) {
    char *text;
    zend_uint length;
    zend_ulong index;
    // Keys 0, 2 fail at the second element, where 1 is expected, and keys 1, 0 fail at the first.
    // An empty table never gets here and counts as a list.
    if (zend_hash_get_current_key_ex(table, &text, &length, &index, 0, &pos) !=
            HASH_KEY_IS_LONG ||
        index != expected++)
      return false;
  }
  return true;
}

// The tables from the root down to the one being written.
struct Path {
  // Entries live in the stack frames of the recursion and link to the caller's entry, so nothing
  // is allocated and an entry is valid just while its table is being walked.
  const HashTable *table;
  const Path *up;
};

// Compares table addresses. The same array held twice side by side is no recursion, since the
// first one's entry is gone when the second is reached. A null path, as at the root, matches
// nothing.
bool on_path(const Path *path, const HashTable *table) {
  for (; path; path = path->up)
    if (path->table == table) return true;
  return false;
}

// The class an object names: for the decoder's placeholder of a class that
// does not exist, the name it keeps.
std::string class_name(const zval *object, void ***tsrm_ls) {
  std::string own = zend_get_class_entry(object, tsrm_ls)->name;
  if (own != PHP_INCOMPLETE_CLASS_NAME) return own;
  zend_uint length = 0;
  char *kept = php_lookup_class_name(const_cast<zval *>(object), &length);
  if (!kept) return own;
  std::string name(kept, length);
  // The looked-up name is engine memory owned by this function, so it is freed once the copy is
  // made.
  _efree(kept);
  return name;
}

bool convert(const zval *value, Json *out, std::string *error, const Path *path,
             void ***tsrm_ls);

// Stops at the first element that fails and leaves *out partly filled, so its content means
// nothing after false.
bool convert_array(const zval *value, Json *out, std::string *error, const Path *path,
                   void ***tsrm_ls) {
  HashTable *table = Z_ARRVAL_P(value);
  if (on_path(path, table) || Z_ISREF_P(value)) {
    *out = "**RECURSION**";
    return true;
  }
  Path here = {table, path};
  bool list = is_list(table, tsrm_ls);
  *out = list ? Json::array() : Json::object();
  // An array's keys are unique and their texts too (a string key is never
  // the text of an integer key: the engine keeps such a key as the integer),
  // so members are appended without the object's own search for the name,
  // which would cost the square of the size.
  std::vector<Json::object_t::value_type> *members =
      list ? nullptr : static_cast<std::vector<Json::object_t::value_type> *>(
                           &out->get_ref<Json::object_t &>());
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos)) {
    Json element;
    // Nested calls use positions of their own, so pos still stands at this element when its key is
    // read below.
    if (!convert(*static_cast<zval **>(data), &element, error, &here, tsrm_ls)) return false;
    if (list)
      out->push_back(std::move(element));
    else
      members->emplace_back(json_text(key_text(table, &pos, tsrm_ls)).get<std::string>(),
                           std::move(element));
  }
  return true;
}

bool convert(const zval *value, Json *out, std::string *error, const Path *path,
             void ***tsrm_ls) {
  // The mask strips the flag bits that the engine may add to the type of an unevaluated constant;
  // with them left in, no case would match.
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_NULL:
      *out = nullptr;
      return true;
    case IS_LONG:
      *out = static_cast<int64_t>(Z_LVAL_P(value));
      return true;
    case IS_DOUBLE:
      *out = json_float(Z_DVAL_P(value));
      return true;
    case IS_BOOL:
      *out = Z_BVAL_P(value) != 0;
      return true;
    case IS_STRING:
    // An unevaluated constant keeps its name as a string, and that name is what gets written.
    case IS_CONSTANT:
      *out = json_text(std::string(Z_STRVAL_P(value), static_cast<size_t>(Z_STRLEN_P(value))));
      return true;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      return convert_array(value, out, error, path, tsrm_ls);
    case IS_OBJECT:
      *error = "an object of class " + class_name(value, tsrm_ls) + " cannot be written as JSON";
      return false;
    default:  // a resource is its number
      *out = static_cast<int64_t>(Z_LVAL_P(value));
      return true;
  }
}

// ---- writing a value as it is walked ----

// The first object in the value, if any: its class into *error.
bool holds_object(const zval *value, std::string *error, const Path *path, void ***tsrm_ls) {
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_OBJECT:
      *error = "an object of class " + class_name(value, tsrm_ls) + " cannot be written as JSON";
      return true;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      break;
    default:
      return false;
  }
  HashTable *table = Z_ARRVAL_P(value);
  // An outer call is already searching this table, so turning back misses no object and ends the
  // cycle.
  if (on_path(path, table)) return false;
  Path here = {table, path};
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos))
    if (holds_object(*static_cast<zval **>(data), error, &here, tsrm_ls)) return true;
  return false;
}

// Text for standard output, written out in large pieces.
class Writer {
 public:
  // The last piece, below the limit in put, reaches standard output through this destructor, so a
  // jump that skips destructors would lose it.
  ~Writer() { flush(); }
  void put(const std::string &text) {
    buffer_ += text;
    if (buffer_.size() >= (1 << 16)) flush();
  }
  void flush() {
    fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

// The layout of Json::dump(2): scalars as it writes them, containers one
// element a line, two more spaces each level, "[]" and "{}" when empty.
void stream(const zval *value, Writer *out, size_t depth, const Path *path, void ***tsrm_ls) {
  int type = Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK;
  if (type != IS_ARRAY && type != IS_CONSTANT_ARRAY) {
    Json scalar;
    std::string unused;
    // The result can be ignored because convert fails on objects alone among non-arrays, and
    // write_json_value has ruled those out with holds_object. That check must stay ahead of
    // stream.
    convert(value, &scalar, &unused, path, tsrm_ls);
    out->put(scalar.dump());
    return;
  }
  HashTable *table = Z_ARRVAL_P(value);
  if (on_path(path, table) || Z_ISREF_P(value)) {
    out->put("\"**RECURSION**\"");
    return;
  }
  Path here = {table, path};
  bool list = is_list(table, tsrm_ls);
  if (zend_hash_num_elements(table) == 0) {
    out->put(list ? "[]" : "{}");
    return;
  }
  out->put(list ? "[\n" : "{\n");
  std::string indent((depth + 1) * 2, ' ');
  HashPosition pos;
  void *data;
  bool first = true;
  for (zend_hash_internal_pointer_reset_ex(table, &pos);
       zend_hash_get_current_data_ex(table, &data, &pos) == 0;
       zend_hash_move_forward_ex(table, &pos)) {
    // The separator goes before an element rather than after it, so the last one gets no comma. At
    // depth 0 the array 1, 2 comes out as "[", "  1,", "  2" and "]" on four lines.
    out->put(first ? indent : ",\n" + indent);
    first = false;
    if (!list) out->put(json_text(key_text(table, &pos, tsrm_ls)).dump() + ": ");
    stream(*static_cast<zval **>(data), out, depth + 1, &here, tsrm_ls);
  }
  out->put("\n" + std::string(depth * 2, ' ') + (list ? "]" : "}"));
}

}  // namespace

Json json_text(const std::string &bytes) {
  // A leading zero byte is valid UTF-8 but is still encoded, or such a string could pass for a
  // tag. One zero byte alone becomes the tag and "AA==".
  if ((bytes.empty() || bytes[0] != '\0') && valid_utf8(bytes)) return bytes;
  return BYTES_TAG + base64_encode(bytes);
}

bool bytes_of_json_text(const std::string &text, std::string *bytes, std::string *error) {
  if (text.empty() || text[0] != '\0') {
    *bytes = text;
    return true;
  }
  // A text shorter than the tag compares unequal, so substr is reached with a valid start. Float
  // tags are refused here too; float_of_json_text reads those.
  if (text.compare(0, BYTES_TAG.size(), BYTES_TAG) != 0 ||
      !base64_decode(text.substr(BYTES_TAG.size()), bytes)) {
    *error = "a text that begins with \\u0000 must be \"\\u0000base64:\" and padded base64";
    return false;
  }
  return true;
}

// The whole text must match, and *value is left alone when it does not.
bool float_of_json_text(const std::string &text, double *value) {
  if (text == FLOAT_TAG + "INF") *value = INFINITY;
  else if (text == FLOAT_TAG + "-INF") *value = -INFINITY;
  else if (text == FLOAT_TAG + "NAN") *value = NAN;
  else return false;
  return true;
}

zval *json_ready_value(zval *value, void ***tsrm_ls) {
  // Just the value itself is looked at. A FrozenArray inside a plain array stays an object, which
  // convert and holds_object refuse.
  if (Z_TYPE_P(value) == IS_OBJECT && script_instanceof(value, "FrozenArray", tsrm_ls))
    return script_method(value, "thaw", {}, tsrm_ls);
  // The added reference lets the caller release the result in the same way in both cases.
  Z_ADDREF_P(value);
  return value;
}

bool json_value(const zval *value, Json *out, std::string *error, void ***tsrm_ls) {
  return convert(value, out, error, nullptr, tsrm_ls);
}

static Json document_error;  // null for none

// A later call replaces the earlier error; they are not collected.
void set_document_error(const Json &error) { document_error = error; }

void write_json(const Json &document) {
  Json with_error = document;
  // An "error" member already in the document is overwritten. Documents that are not objects, and
  // the output of write_json_value, do not carry the error.
  if (with_error.is_object() && !document_error.is_null()) with_error["error"] = document_error;
  // Every string in the document is valid UTF-8 by the rule above, so the
  // strict writer never throws.
  std::string text = with_error.dump(2);
  text += '\n';
  fwrite(text.data(), 1, text.size(), stdout);
}

bool write_json_value(const zval *value, std::string *error, void ***tsrm_ls) {
  // Checked first, so that no half-written document ends on standard output.
  if (holds_object(value, error, nullptr, tsrm_ls)) return false;
  Writer out;
  stream(value, &out, 0, nullptr, tsrm_ls);
  out.put("\n");
  return true;
}
