// A JSON reader for pack: strict JSON (RFC 8259) from bytes in memory, handed
// to a handler as events, without building a document. It takes the place
// of a general library's reader because pack reads files of hundreds of
// megabytes: it works on the bytes in place, reuses one text for every
// string, and knows the byte offset of everything it reads.
//
// The handler has the members
//   bool null(); bool boolean(bool);
//   bool number_integer(int64_t); bool number_unsigned(uint64_t);
//   bool number_float(double, const std::string &text);   // also integers beyond 64 bits
//   bool string(std::string &); bool key(std::string &);  // the text, as UTF-8
//   bool start_object(); bool end_object(); bool start_array(); bool end_array();
// each returning false to stop the reading (the handler then keeps its own
// reason). Nesting is not limited here: the reader keeps its own stack, and
// a handler refuses what is too deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JsonReading {
  bool completed = false;  // a whole value was read and nothing but space follows
  bool stopped = false;    // the handler stopped the reading
  size_t offset = 0;       // where the reader stands: the error, the stop, the end of the value
  std::string error;       // why it is not JSON, when not completed nor stopped
  // A zero byte after the value: its offset, and completed is true. The
  // bytes from it on are not read.
  bool zero_after_value = false;
};

namespace json_reader_detail {

// The length of the UTF-8 sequence at p (well-formed as Unicode defines it:
// no overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is
// none.
size_t utf8_length(const unsigned char *p, const unsigned char *end);
// Appends the escape at p (just after the backslash) to text as UTF-8 and
// moves p past it; false for a bad escape.
bool unescape(const unsigned char **p, const unsigned char *end, std::string *text);
// The number at *p (its grammar checked): integer, unsigned or float, as the
// handler's members take them. Returns 0 for a bad number, 1 integer, 2
// unsigned, 3 float (text holds the number's text), 4 a float out of range.
int read_number(const unsigned char **p, const unsigned char *end, int64_t *integer,
                uint64_t *unsigned_integer, double *real, std::string *text);

inline bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace json_reader_detail

// Reads the JSON value of [begin, end) into handler. position, when given,
// is set to where the reader stands before each event.
template <typename Handler>
JsonReading read_json(const char *begin, const char *end, Handler *handler,
                      const char **position = nullptr) {
  using namespace json_reader_detail;
  const unsigned char *start = reinterpret_cast<const unsigned char *>(begin);
  const unsigned char *p = start, *stop = reinterpret_cast<const unsigned char *>(end);
  JsonReading reading;
  std::vector<char> open;  // 'o' or 'a' for each container being read
  std::string text;
  auto fail = [&](const char *why) {
    reading.offset = static_cast<size_t>(p - start);
    reading.error = p < stop ? why : "the text ends inside a value";
    return reading;
  };
  auto stopped = [&]() {
    reading.offset = static_cast<size_t>(p - start);
    reading.stopped = true;
    return reading;
  };
  auto skip_space = [&]() {
    while (p < stop && is_space(*p)) p++;
  };
  // A string's text, p at its opening quote.
  auto read_string = [&]() -> bool {
    text.clear();
    p++;
    for (;;) {
      const unsigned char *run = p;
      while (p < stop && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80) p++;
      text.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
      if (p >= stop) return false;
      unsigned char c = *p;
      if (c == '"') {
        p++;
        return true;
      }
      if (c == '\\') {
        p++;
        if (!unescape(&p, stop, &text)) return false;
      } else if (c >= 0x80) {
        size_t length = utf8_length(p, stop);
        if (!length) return false;
        text.append(reinterpret_cast<const char *>(p), length);
        p += length;
      } else {
        return false;  // a control character
      }
    }
  };
  auto read_key = [&]() -> bool {
    skip_space();
    if (p >= stop || *p != '"' || !read_string()) return false;
    skip_space();
    if (p >= stop || *p != ':') return false;
    p++;
    return true;
  };
  auto report = [&]() {
    if (position) *position = reinterpret_cast<const char *>(p);
  };

  for (;;) {
    // A value is due.
    skip_space();
    if (p >= stop) return fail("a value is missing");
    report();
    unsigned char c = *p;
    bool value_done = true;
    if (c == '{' || c == '[') {
      bool object = c == '{';
      p++;
      if (!(object ? handler->start_object() : handler->start_array())) return stopped();
      open.push_back(object ? 'o' : 'a');
      skip_space();
      if (p < stop && *p == (object ? '}' : ']')) {
        p++;
        open.pop_back();
        report();
        if (!(object ? handler->end_object() : handler->end_array())) return stopped();
      } else if (object) {
        if (!read_key()) return fail("a member name in quotes, then ':', is expected");
        if (!handler->key(text)) return stopped();
        value_done = false;
      } else {
        value_done = false;
      }
    } else if (c == '"') {
      if (!read_string()) return fail("a bad string: a control character, a bad escape or bytes that are not UTF-8");
      if (!handler->string(text)) return stopped();
    } else if (c == 't' || c == 'f' || c == 'n') {
      const char *word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      size_t length = c == 'f' ? 5 : 4;
      if (static_cast<size_t>(stop - p) < length || std::string(reinterpret_cast<const char *>(p), length) != word)
        return fail("not a value");
      p += length;
      if (!(c == 'n' ? handler->null() : handler->boolean(c == 't'))) return stopped();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      int64_t integer;
      uint64_t unsigned_integer;
      double real;
      const unsigned char *number = p;
      int kind = read_number(&p, stop, &integer, &unsigned_integer, &real, &text);
      if (kind == 0 || kind == 4) p = number;
      if (kind == 0) return fail("a bad number");
      if (kind == 4) return fail("a number too large for a float");
      bool go_on = kind == 1   ? handler->number_integer(integer)
                   : kind == 2 ? handler->number_unsigned(unsigned_integer)
                               : handler->number_float(real, text);
      if (!go_on) return stopped();
    } else {
      return fail("not a value");
    }
    // After a value: the next element, the end of containers, or the end.
    while (value_done) {
      if (open.empty()) {
        skip_space();
        reading.offset = static_cast<size_t>(p - start);
        if (p < stop && *p == 0) {
          reading.zero_after_value = true;
        } else if (p < stop) {
          reading.error = "something follows the value";
          return reading;
        }
        reading.completed = true;
        return reading;
      }
      skip_space();
      bool object = open.back() == 'o';
      if (p < stop && *p == ',') {
        p++;
        if (object) {
          if (!read_key()) return fail("a member name in quotes, then ':', is expected");
          if (!handler->key(text)) return stopped();
        }
        value_done = false;
      } else if (p < stop && *p == (object ? '}' : ']')) {
        p++;
        open.pop_back();
        report();
        if (!(object ? handler->end_object() : handler->end_array())) return stopped();
      } else {
        return fail(object ? "',' or '}' is expected" : "',' or ']' is expected");
      }
    }
  }
}
