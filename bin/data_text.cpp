#include "data_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "hash.h"
#include "json_output.h"
#include "var.h"

namespace {

// The engine's records as startup's decoder allocates them: a request value
// with its collector word, an element (its string key after it), a table
// and its slots (a power of two, at least 8), and the decoder's note of each
// value.
const uint64_t VALUE_BYTES = 32, ELEMENT_BYTES = 64, TABLE_BYTES = 64, SLOT_BYTES = 8,
               NOTE_BYTES = 16;  // its notes grow by doubling

uint64_t table_memory(size_t count) {
  if (count == 0) return TABLE_BYTES;  // slots come with the first element
  uint64_t slots = 8;
  while (slots < count) slots <<= 1;
  return TABLE_BYTES + slots * SLOT_BYTES;
}

// The allocator hands out multiples of 8 bytes.
uint64_t text_memory(size_t length) { return (length + 1 + 7) / 8 * 8; }

// [0-9]+ text of a number, after an optional '-'.
void append_decimal(std::string *out, int64_t value) {
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, static_cast<size_t>(written.ptr - digits));
}

}  // namespace

std::string wide_integer_warning(const std::string &text, const std::string &where) {
  return "the integer " + text + " at " + where + " does not fit in " + std::to_string(sizeof(long) * 8) +
         " bits: it is written as a float";
}

bool float_changes(double value, const std::string &text) {
  if (text.find_first_of(".eE") == std::string::npos) return true;  // an integer beyond 64 bits
  if (value != 0) return false;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return true;  // too small: it became 0
  }
  return false;
}

std::string float_warning(double value, const std::string &text, const std::string &where) {
  if (text.find_first_of(".eE") == std::string::npos)
    return "the integer " + text + " at " + where +
           " does not fit in 64 bits: it is written as the float " + Json(value).dump() +
           ", which keeps only its first digits";
  return "the number " + text + " at " + where + " is too small for a float: it is written as 0";
}

bool canonical_integer_key(const std::string &key, long *number) {
  // The engine's own rule, as its arrays apply it; it reads the key's
  // terminating zero.
  zend_ulong index = 0;
  if (!zend_handle_numeric_key(key.c_str(), static_cast<zend_uint>(key.size() + 1), &index)) return false;
  *number = static_cast<long>(index);
  return true;
}

std::string float_record(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // As C's "%.17G" (which to_chars with a precision is defined to match),
  // in the engine's exponent form: upper case, no leading zeros in the
  // exponent, and a one-digit mantissa keeps ".0" (1.0E+20, 1.0000000000000001E-5).
  char text[40];
  auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 17);
  std::string record(text, static_cast<size_t>(written.ptr - text));
  size_t e = record.find('e');
  if (e == std::string::npos) return record;
  std::string mantissa = record.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  std::string sign = record.substr(e + 1, 1);
  size_t digits = record.find_first_not_of('0', e + 2);
  std::string exponent = digits == std::string::npos ? "0" : record.substr(digits);
  return mantissa + "E" + sign + exponent;
}

DataTextWriter::DataTextWriter(const char *start, uint64_t size, Progress *progress,
                               std::string *out)
    : start_(start), position_(start), size_(size), progress_(progress), out_(out) {}

bool DataTextWriter::null() {
  if (!begin_value()) return false;
  out_->append("N;", 2);
  return true;
}

bool DataTextWriter::boolean(bool value) {
  if (!begin_value()) return false;
  out_->append(value ? "b:1;" : "b:0;", 4);
  return true;
}

bool DataTextWriter::number_integer(int64_t value) {
  if (!begin_value()) return false;
  put_integer(value);
  return true;
}

bool DataTextWriter::number_unsigned(uint64_t value) {
  if (!begin_value()) return false;
  if (value <= static_cast<uint64_t>(LONG_MAX)) {
    put_integer(static_cast<int64_t>(value));
  } else {
    warnings_.push_back(wide_integer_warning(std::to_string(value), where()));
    put_double(static_cast<double>(value));
  }
  return true;
}

bool DataTextWriter::number_float(double value, const std::string &text) {
  if (!begin_value()) return false;
  if (float_changes(value, text)) warnings_.push_back(float_warning(value, text, where()));
  put_double(value);
  return true;
}

bool DataTextWriter::string(std::string &text) {
  if (!begin_value()) return false;
  double number;
  if (float_of_json_text(text, &number)) {
    put_double(number);
    return true;
  }
  const std::string *bytes = &text;  // without a tag the bytes are the text
  if (!text.empty() && text[0] == '\0') {
    std::string reason;
    if (!bytes_of_json_text(text, &bytes_, &reason)) return fail(where() + ": " + reason);
    bytes = &bytes_;
  }
  put_string_record("s:", *bytes);
  decoded_memory_ += text_memory(bytes->size());
  return true;
}

bool DataTextWriter::key(std::string &text) {
  Open &open = open_[depth_ - 1];
  const std::string *bytes = &text;
  if (!text.empty() && text[0] == '\0') {
    std::string reason;
    if (!bytes_of_json_text(text, &bytes_, &reason)) return fail(where() + ": the key: " + reason);
    bytes = &bytes_;
  }
  open.key = out_->size();
  long number;
  if (canonical_integer_key(*bytes, &number)) {
    out_->append("i:", 2);
    append_decimal(out_, number);
    out_->push_back(';');
  } else {
    put_string_record("s:", *bytes);
    decoded_memory_ += bytes->size() + 1;
  }
  if (key_seen(&open, open.key, out_->size() - open.key)) {
    repeated_key_ = true;
    return false;
  }
  return true;
}

// A list's element takes the next integer key; every element counts.
bool DataTextWriter::begin_value() {
  if (++values_ % 4096 == 0)
    progress_->update("reading", static_cast<uint64_t>(position_ - start_), size_);
  decoded_memory_ += VALUE_BYTES + NOTE_BYTES;
  if (depth_ == 0) return true;
  Open &open = open_[depth_ - 1];
  if (!open.object) {
    out_->append("i:", 2);
    append_decimal(out_, static_cast<int64_t>(open.count));
    out_->push_back(';');
  }
  open.count++;
  decoded_memory_ += ELEMENT_BYTES;
  return true;
}

bool DataTextWriter::open(bool object) {
  if (depth_ >= PHP_UNSERIALIZE_MAX_DEPTH)
    return fail("byte " + std::to_string(position_ - start_) + ": arrays nested deeper than " +
                std::to_string(PHP_UNSERIALIZE_MAX_DEPTH) +
                " levels, which the decoder of data files refuses");
  if (!begin_value()) return false;
  if (depth_ == open_.size()) open_.emplace_back();
  Open &open = open_[depth_++];
  open.object = object;
  open.count = 0;
  open.content = out_->size();
  // The head's place is taken now, in the order of the text; its count
  // comes when the array closes.
  open.head = heads_.size();
  heads_.push_back({open.content, 0});
  open.keys.clear();
  open.many_keys.reset();
  return true;
}

// The record's head goes before its elements, in finish: inserting it now
// would move everything after it once for every array around it.
bool DataTextWriter::close() {
  Open &open = open_[--depth_];
  heads_[open.head].count = open.count;
  out_->push_back('}');
  decoded_memory_ += table_memory(open.count);
  return true;
}

void DataTextWriter::finish() {
  // The heads are in the order the arrays opened, which is their order in
  // the text.
  auto head_text = [](size_t count) {
    std::string head = "a:";
    append_decimal(&head, static_cast<int64_t>(count));
    return head + ":{";
  };
  size_t added = 0;
  for (const Head &head : heads_) added += head_text(head.count).size();
  // From the end: each stretch of elements moves to its final place, its
  // head goes before it.
  size_t source_end = out_->size();
  out_->resize(out_->size() + added);
  char *text = out_->data();
  size_t target_end = out_->size();
  for (auto head = heads_.rbegin(); head != heads_.rend(); ++head) {
    size_t stretch = source_end - head->at;
    memmove(text + target_end - stretch, text + head->at, stretch);
    target_end -= stretch;
    std::string record = head_text(head->count);
    target_end -= record.size();
    memcpy(text + target_end, record.data(), record.size());
    source_end = head->at;
  }
  heads_.clear();
}

void DataTextWriter::put_string_record(const char *type, const std::string &bytes) {
  out_->append(type, 2);
  append_decimal(out_, static_cast<int64_t>(bytes.size()));
  out_->append(":\"", 2);
  out_->append(bytes);
  out_->append("\";", 2);
}

void DataTextWriter::put_integer(int64_t value) {
  if (value < LONG_MIN || value > LONG_MAX) {
    warnings_.push_back(wide_integer_warning(std::to_string(value), where()));
    put_double(static_cast<double>(value));
    return;
  }
  out_->append("i:", 2);
  append_decimal(out_, value);
  out_->push_back(';');
}

void DataTextWriter::put_double(double value) {
  out_->append("d:", 2);
  out_->append(float_record(value));
  out_->push_back(';');
}

// Whether the key just written (length bytes at start) is one the object has
// already; remembers it otherwise.
bool DataTextWriter::key_seen(Open *open, size_t start, size_t length) {
  const size_t FEW = 16;
  const char *key = out_->data() + start;
  if (!open->many_keys) {
    for (const auto &[at, size] : open->keys)
      if (size == length && memcmp(out_->data() + at, key, length) == 0) return true;
    if (open->keys.size() < FEW) {
      open->keys.push_back({start, length});
      return false;
    }
    open->many_keys = std::make_unique<std::unordered_set<std::string>>();
    for (const auto &[at, size] : open->keys) open->many_keys->emplace(out_->data() + at, size);
  }
  return !open->many_keys->emplace(key, length).second;
}

bool DataTextWriter::fail(const std::string &reason) {
  error_ = reason;
  return false;
}

// [KEY][0]...: where the value being read stands, the keys as their
// records say them.
std::string DataTextWriter::where() const {
  std::string text;
  for (size_t level = 0; level < depth_; level++) {
    const Open &open = open_[level];
    text += '[';
    if (!open.object) {
      text += std::to_string(open.count - 1);  // the element being read has been counted
    } else if (out_->at(open.key) == 'i') {
      // i:N;
      const char *number = out_->data() + open.key + 2;
      text.append(number, static_cast<size_t>(strchr(number, ';') - number));
    } else {
      // s:LEN:"BYTES";
      const char *record = out_->data() + open.key + 2;
      size_t length = strtoull(record, nullptr, 10);
      text.append(strchr(record, ':') + 2, length);
    }
    text += ']';
  }
  return text.empty() ? "the top value" : text;
}
