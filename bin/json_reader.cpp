/*
 * These are the parts of the JSON reader that need no handler: checking UTF-8, decoding escapes
 * and reading numbers. They work on a pointer into the input and an end they do not read past, and
 * report bad input by their return value. unescape moves its pointer as it reads, even when it
 * then fails, while read_number moves it only once the grammar has been accepted.
 */
#include "json_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json_reader_detail {

// Reads *p at once, so p must be before end. ASCII bytes give 0 like bad ones; callers deal with
// them first.
size_t utf8_length(const unsigned char *p, const unsigned char *end) {
  unsigned char c = *p;
  size_t more;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // be a surrogate: U+D800 would be ED A0 80.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would pass
    // U+10FFFF.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= more) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i <= more; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return more + 1;
}

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of \uXXXX at p; -1 for bad ones.
long four_hex_digits(const unsigned char *p, const unsigned char *end) {
  if (end - p < 4) return -1;
  long value = 0;
  for (int i = 0; i < 4; i++) {
    int digit = hex_digit(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Expects a code that is no surrogate, which unescape sees to. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void append_utf8(unsigned long code, std::string *text) {
  if (code < 0x80) {
    *text += static_cast<char>(code);
  } else if (code < 0x800) {
    *text += static_cast<char>(0xC0 | (code >> 6));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *text += static_cast<char>(0xE0 | (code >> 12));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *text += static_cast<char>(0xF0 | (code >> 18));
    *text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool unescape(const unsigned char **p, const unsigned char *end, std::string *text) {
  if (*p >= end) return false;
  unsigned char c = *(*p)++;
  switch (c) {
    case '"': *text += '"'; return true;
    case '\\': *text += '\\'; return true;
    case '/': *text += '/'; return true;
    case 'b': *text += '\b'; return true;
    case 'f': *text += '\f'; return true;
    case 'n': *text += '\n'; return true;
    case 'r': *text += '\r'; return true;
    case 't': *text += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  long code = four_hex_digits(*p, end);
  if (code < 0) return false;
  *p += 4;
  if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A high surrogate needs its low one.
    if (end - *p < 6 || (*p)[0] != '\\' || (*p)[1] != 'u') return false;
    long low = four_hex_digits(*p + 2, end);
    // Bad hex digits give -1, which this range test refuses as well.
    if (low < 0xDC00 || low > 0xDFFF) return false;
    *p += 6;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(static_cast<unsigned long>(code), text);
  return true;
}

int read_number(const unsigned char **position, const unsigned char *end, int64_t *integer,
                uint64_t *unsigned_integer, double *real, std::string *text) {
  const unsigned char *p = *position, *first = p;
  bool negative = p < end && *p == '-';
  if (negative) p++;
  if (p >= end || *p < '0' || *p > '9') return 0;
  // The integer part: a zero alone, or digits without a leading zero.
  uint64_t magnitude = 0;
  bool wide = false;  // beyond 64 bits
  // In "012" the number ends after the zero; the digits left over are then refused by read_json as
  // no valid continuation.
  if (*p == '0') {
    p++;
  } else {
    while (p < end && *p >= '0' && *p <= '9') {
      unsigned digit = *p++ - '0';
      // Tests before multiplying, since the product would wrap unnoticed. 18446744073709551615
      // still fits, while the same number ending in 6 sets wide. After that magnitude is
      // meaningless and goes unused.
      if (magnitude > (UINT64_MAX - digit) / 10) wide = true;
      magnitude = magnitude * 10 + digit;
    }
  }
  bool fraction = false;
  if (p < end && *p == '.') {
    fraction = true;
    p++;
    if (p >= end || *p < '0' || *p > '9') return 0;
    while (p < end && *p >= '0' && *p <= '9') p++;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    fraction = true;
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    if (p >= end || *p < '0' || *p > '9') return 0;
    while (p < end && *p >= '0' && *p <= '9') p++;
  }
  *position = p;
  if (!fraction && !wide) {
    if (!negative) {
      *unsigned_integer = magnitude;
      return 2;
    }
    // The negative side reaches one further than INT64_MAX, so -9223372036854775808 is still an
    // integer, and -9223372036854775809 goes on to become a float.
    if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
      *integer = static_cast<int64_t>(0 - magnitude);
      return 1;
    }
  }
  text->assign(reinterpret_cast<const char *>(first), static_cast<size_t>(p - first));
  // On a range error from_chars leaves *real unset, so strtod has to decide: 1e-400 becomes zero
  // and returns 3, 1e400 becomes infinite and returns 4.
  auto converted = std::from_chars(text->data(), text->data() + text->size(), *real);
  if (converted.ec == std::errc()) return 3;
  // Out of range: too small is zero (strtod says which), too large is refused.
  errno = 0;
  *real = strtod(text->c_str(), nullptr);
  return std::isinf(*real) ? 4 : 3;
}

}  // namespace json_reader_detail
