// Serialization: the decoder, the encoder and the basic globals (see var.h).
//
// The decoder reads one record per value with a small function per type
// letter. It never reads past the end it is given, bounds the nesting of
// arrays and objects, and sizes no allocation by a count the remaining input
// could not hold. Every value it makes is recorded in the state, which holds
// a reference on it, before the value's contents are read, so that a later
// R: or r: can name a container that is still being filled.
//
// Failure: the partial value is reachable from the top record and from the
// state, but references may have made cycles that reference counting cannot
// free. Every cycle passes through a reference to a container that was being
// filled when the reference was read (the earliest-made member of a cycle is
// such a container), so the decoder notes each element that refers to a
// container; on failure it first deletes those elements, and then ordinary
// releases free all the rest.
#include "var.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "docref.h"
#include "errors.h"
#include "hash.h"
#include "memory.h"
#include "values.h"

ts_rsrc_id basic_globals_id = 0;

// Process-wide: every thread's BG(incomplete_class) points at it.
static zend_class_entry *incomplete_class_entry = NULL;

// Deeper nesting of arrays and objects is refused as bad input.
#define MAX_NESTING_DEPTH PHP_UNSERIALIZE_MAX_DEPTH
// The shortest element: an integer key and a null ("i:0;N;").
#define MIN_ELEMENT_BYTES 6

// ===========================================================================
// The decoder's state
// ===========================================================================

// An entry made by r: names the value of an earlier entry and holds no
// reference of its own; values are at least 8-byte aligned, so the low bit
// marks it.
#define ENTRY_ALIAS ((uintptr_t)1)

static zval *entry_value(uintptr_t entry) { return (zval *)(entry & ~ENTRY_ALIAS); }

static void push_entry(php_unserialize_data *state, uintptr_t entry) {
  if (state->count == state->capacity) {
    size_t capacity = state->capacity ? state->capacity * 2 : 64;
    state->entries =
        (uintptr_t *)_erealloc(state->entries, capacity * sizeof(uintptr_t));
    state->capacity = capacity;
  }
  state->entries[state->count++] = entry;
}

// Records a value that the decoder made, with the state's reference on it.
static void push_value(php_unserialize_data *state, zval *value) {
  push_entry(state, (uintptr_t)value);
  Z_ADDREF_P(value);
}

// Gives back the state's reference. Its reference is bookkeeping, not a
// user of the value: while others hold the value, dropping it lists no
// possible root. A reference set left with one holder is an ordinary value
// again, as the engine's decoder leaves it (it holds the values that a
// repeated key replaced until the end, and lets them go the same way).
static void release_entry(uintptr_t entry) {
  if (entry & ENTRY_ALIAS) return;
  zval *value = entry_value(entry);
  if (Z_REFCOUNT_P(value) > 1) {
    if (Z_DELREF_P(value) == 1) Z_UNSET_ISREF_P(value);
  } else {
    _zval_ptr_dtor(&value);
  }
}

// Gives back the entries from index `from` on, newest first.
static void truncate_entries(php_unserialize_data *state, size_t from) {
  while (state->count > from) release_entry(state->entries[--state->count]);
}

ZEND_API void var_destroy(php_unserialize_data_t *var_hash) {
  php_unserialize_data *state = *var_hash;
  if (!state) return;
  // Oldest first: a container goes before the values it holds, which then
  // only count down until their own entries come.
  for (size_t i = 0; i < state->count; i++) release_entry(state->entries[i]);
  if (state->entries) _efree(state->entries);
  memset(state, 0, sizeof *state);
}

// ===========================================================================
// The decoder
// ===========================================================================

// An element that names a container through R: or r: (see the top of the
// file). The key is the table's own: text (request memory, owned by the
// note, with its zero counted in key_len) or, when text is NULL, integer h.
typedef struct {
  HashTable *ht;
  zval *target;
  char *text;
  zend_uint key_len;
  zend_ulong h;
} back_edge;

// A key as read: an integer h, or text of len bytes (zero-terminated in
// the decoder's key buffer).
typedef struct {
  bool is_int;
  zend_ulong h;
  const char *text;
  zend_uint len;
} element_key;

typedef struct {
  const unsigned char *p;  // the cursor
  const unsigned char *max;
  php_unserialize_data_t *var_hash;  // as the routines of custom classes get it
  php_unserialize_data *state;
  back_edge *edges;
  size_t edge_count, edge_capacity;
  char *key_buf;  // the current string key, request memory
  size_t key_capacity;
  const unsigned char *start;      // the first byte of the input
  php_unserialize_report *report;  // NULL when the caller wants none
  // Why and where the innermost failing record stopped, when it knows
  // better than the cursor does (see stop()).
  php_unserialize_status why;
  const unsigned char *stop_at;
  // Set when a string record's closing quote was the input's last byte: the
  // engine then steps past the end, which only the top value survives.
  bool overran;
  void ***tsrm_ls;
} decoder;

static int decode_value(decoder *d, zval **slot);

// ---- reading ----------------------------------------------------------------

// Notes why decoding fails at byte at, unless a record further in has
// noted it first; returns 0 for the caller to return. A failure that notes
// nothing is told by the cursor: truncated at the end, unexpected before it.
static int stop(decoder *d, php_unserialize_status why, const unsigned char *at) {
  if (d->why == PHP_UNSERIALIZE_DECODED) {
    d->why = why;
    d->stop_at = at;
  }
  return 0;
}

static size_t remaining(const decoder *d) { return (size_t)(d->max - d->p); }

static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

static bool take(decoder *d, char c) {
  if (d->p >= d->max || *d->p != (unsigned char)c) return false;
  d->p++;
  return true;
}

static bool take_text(decoder *d, const char *text) {
  size_t n = strlen(text);
  if (remaining(d) < n || memcmp(d->p, text, n) != 0) return false;
  d->p += n;
  return true;
}

// Decimal digits (at least one) as a number no greater than limit; a
// greater one stops the decoding for the reason over.
static bool read_count(decoder *d, uint64_t limit, uint64_t *out, php_unserialize_status over) {
  const unsigned char *start = d->p;
  // value * 10 + digit stays within limit while value is below limit / 10,
  // or equal to it with a digit no greater than limit % 10.
  const uint64_t tenth = limit / 10;
  const unsigned last_digit = (unsigned)(limit % 10);
  uint64_t value = 0;
  while (d->p < d->max && is_digit(*d->p)) {
    unsigned digit = *d->p - '0';
    if (value >= tenth && (value > tenth || digit > last_digit)) return stop(d, over, start);
    value = value * 10 + digit;
    d->p++;
  }
  if (d->p == start) return false;
  *out = value;
  return true;
}

// Skips digits; returns how many.
static size_t skip_digits(decoder *d) {
  const unsigned char *start = d->p;
  while (d->p < d->max && is_digit(*d->p)) d->p++;
  return (size_t)(d->p - start);
}

// The float that a decimal text of n bytes (checked already: sign, digits,
// point, exponent) denotes, correctly rounded. Out of range it is an
// infinity or zero of its sign, as the C library's reading gives.
static double text_to_double(const unsigned char *text, size_t n) {
  const char *first = (const char *)text;
  const char *last = first + n;
  if (*first == '+') first++;
  double value = 0;
  std::from_chars_result r = std::from_chars(first, last, value);
  if (r.ec == std::errc() && r.ptr == last) return value;
  char *copy = _estrndup(first, (zend_uint)(last - first));
  value = strtod(copy, NULL);
  _efree(copy);
  return value;
}

// The decoder's copy of a key's text, zero-terminated. It lives until the
// next key is read.
static const char *key_text(decoder *d, const unsigned char *text, size_t len) {
  if (len + 1 > d->key_capacity) {
    size_t capacity = d->key_capacity ? d->key_capacity : 64;
    while (capacity < len + 1) capacity *= 2;
    d->key_buf = (char *)_erealloc(d->key_buf, capacity);
    d->key_capacity = capacity;
  }
  memcpy(d->key_buf, text, len);
  d->key_buf[len] = '\0';
  return d->key_buf;
}

// ---- scalars ----------------------------------------------------------------

// "N;"
static int decode_null(decoder *d, zval *value) {
  (void)value;  // the record is null already
  return take(d, ';');
}

// "b:0;" or "b:1;"
static int decode_bool(decoder *d, zval *value) {
  if (!take(d, ':') || remaining(d) < 2) return 0;
  unsigned char c = d->p[0];
  if ((c != '0' && c != '1') || d->p[1] != ';') return 0;
  d->p += 2;
  ZVAL_BOOL(value, c == '1');
  return 1;
}

// "i:" [+-]? digits ";". A number out of the range of long (as a 64-bit
// engine writes them for the 32-bit one) becomes a float of the same value
// rather than a wrapped integer.
static int decode_long(decoder *d, zval *value) {
  if (!take(d, ':')) return 0;
  const unsigned char *start = d->p;
  bool negative = take(d, '-');
  if (!negative) take(d, '+');
  const unsigned char *digits = d->p;
  uint64_t magnitude = 0;
  bool big = false;
  while (d->p < d->max && is_digit(*d->p)) {
    if (!big) {
      uint64_t digit = (uint64_t)(*d->p - '0');
      big = magnitude > (UINT64_MAX - digit) / 10;
      if (!big) magnitude = magnitude * 10 + digit;
      big = big || magnitude > (uint64_t)LONG_MAX + 1;
    }
    d->p++;
  }
  const unsigned char *end = d->p;
  if (end == digits || !take(d, ';')) return 0;
  uint64_t limit = negative ? (uint64_t)LONG_MAX + 1 : (uint64_t)LONG_MAX;
  if (big || magnitude > limit) {
    ZVAL_DOUBLE(value, text_to_double(start, (size_t)(end - start)));
  } else {
    ZVAL_LONG(value, negative ? (long)(0 - (unsigned long)magnitude) : (long)magnitude);
  }
  return 1;
}

// A decimal number: [+-]? digits [. digits] [(e|E) [+-]? digits], with a
// digit on at least one side of the point.
static bool scan_decimal(decoder *d) {
  if (!take(d, '-')) take(d, '+');
  size_t digits = skip_digits(d);
  if (take(d, '.')) digits += skip_digits(d);
  if (digits == 0) return false;
  if (d->p < d->max && (*d->p == 'e' || *d->p == 'E')) {
    d->p++;
    // Up to two signs, as the engine's pattern has it; the number then ends
    // before the 'e' when it is read.
    for (int sign = 0; sign < 2; sign++) {
      if (!take(d, '-')) take(d, '+');
    }
    if (skip_digits(d) == 0) return false;
  }
  return true;
}

// "d:" (decimal | "NAN" | "INF" | "-INF") ";"
static int decode_double(decoder *d, zval *value) {
  if (!take(d, ':')) return 0;
  if (take_text(d, "NAN;")) {
    ZVAL_DOUBLE(value, NAN);
    return 1;
  }
  if (take_text(d, "INF;")) {
    ZVAL_DOUBLE(value, INFINITY);
    return 1;
  }
  if (take_text(d, "-INF;")) {
    ZVAL_DOUBLE(value, -INFINITY);
    return 1;
  }
  const unsigned char *start = d->p;
  if (!scan_decimal(d)) return 0;
  const unsigned char *end = d->p;
  if (!take(d, ';')) return 0;
  ZVAL_DOUBLE(value, text_to_double(start, (size_t)(end - start)));
  return 1;
}

// ":" LEN ":" '"' BYTES '"', the text part of s:, O: and C: records; on
// success *text points at the LEN bytes in the input.
static bool read_quoted(decoder *d, const unsigned char **text, size_t *len) {
  uint64_t n;
  if (!take(d, ':')) return false;
  const unsigned char *length = d->p;
  take(d, '+');  // the engine takes a '+' before a length
  if (!read_count(d, remaining(d), &n, PHP_UNSERIALIZE_PAST_END) || !take(d, ':') ||
      !take(d, '"')) {
    return false;
  }
  if (remaining(d) < n + 1) return stop(d, PHP_UNSERIALIZE_PAST_END, length);
  if (d->p[n] != '"') return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p + n);
  *text = d->p;
  *len = (size_t)n;
  d->p += n + 1;
  return true;
}

// "s:" LEN ":" '"' BYTES '"' ";"
// The byte after a string's closing quote, which the engine skips without
// looking at it (a ';' in any text it wrote). A container checks it when
// another element follows.
static void skip_string_end(decoder *d) {
  if (d->p < d->max) {
    d->p++;
  } else {
    d->overran = true;
  }
}

static int decode_string(decoder *d, zval *value) {
  const unsigned char *text;
  size_t len;
  if (!read_quoted(d, &text, &len) || len > (size_t)INT32_MAX) return 0;
  skip_string_end(d);
  char *copy = _estrndup((const char *)text, (zend_uint)len);
  ZVAL_STRINGL_OWNED(value, copy, (int)len);
  return 1;
}

static int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// LEN bytes of an S: record's text into out (request memory of LEN + 1
// bytes): each one a byte as it stands or a backslash and two hexadecimal
// digits. The cursor ends past them.
static bool read_escaped(decoder *d, size_t len, char *out) {
  for (size_t i = 0; i < len; i++) {
    if (d->p >= d->max) return stop(d, PHP_UNSERIALIZE_TRUNCATED, d->p);
    if (*d->p != '\\') {
      out[i] = (char)*d->p++;
      continue;
    }
    if (remaining(d) < 3) return stop(d, PHP_UNSERIALIZE_TRUNCATED, d->max);
    int high = hex_digit(d->p[1]), low = hex_digit(d->p[2]);
    if (high < 0 || low < 0) return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p + (high < 0 ? 1 : 2));
    out[i] = (char)(high * 16 + low);
    d->p += 3;
  }
  out[len] = '\0';
  return true;
}

// After "S": ":" LEN ":" '"' ESCAPED '"' ";", a string of LEN bytes written
// with \hh escapes where the writer chose. Returns the bytes as a new
// request-memory text of *len bytes (the caller frees it), or NULL.
static char *read_escaped_record(decoder *d, size_t *len) {
  uint64_t n;
  if (!take(d, ':')) return NULL;
  const unsigned char *length = d->p;
  take(d, '+');
  if (!read_count(d, remaining(d), &n, PHP_UNSERIALIZE_PAST_END) || !take(d, ':') ||
      !take(d, '"')) {
    return NULL;
  }
  if (remaining(d) < n || n > (uint64_t)INT32_MAX) {
    stop(d, PHP_UNSERIALIZE_PAST_END, length);
    return NULL;
  }
  char *text = (char *)_emalloc((size_t)n + 1);
  if (!read_escaped(d, (size_t)n, text) || !take(d, '"')) {
    _efree(text);
    return NULL;
  }
  skip_string_end(d);
  *len = (size_t)n;
  return text;
}

static int decode_escaped_string(decoder *d, zval *value) {
  size_t len;
  char *text = read_escaped_record(d, &len);
  if (!text) return 0;
  ZVAL_STRINGL_OWNED(value, text, (int)len);  // the value owns the text
  return 1;
}

// ---- references ---------------------------------------------------------------

// "R:" N ";" or "r:" N ";": the slot takes value N with one more reference;
// R: also sets its reference flag. An r: record takes a number of its own,
// which names the same value; R: takes none.
static int decode_reference(decoder *d, zval **slot, bool is_reference) {
  uint64_t number;
  if (!take(d, ':')) return 0;
  const unsigned char *digits = d->p;
  // A sign as the engine takes it: a '-' names no value.
  bool negative = take(d, '-');
  if (!negative) take(d, '+');
  if (negative) {
    if (skip_digits(d) == 0 || !take(d, ';')) return 0;
    return stop(d, PHP_UNSERIALIZE_BAD_REFERENCE, digits);
  }
  if (!read_count(d, d->state->count, &number, PHP_UNSERIALIZE_BAD_REFERENCE)) return 0;
  if (number == 0) return stop(d, PHP_UNSERIALIZE_BAD_REFERENCE, digits);
  if (!take(d, ';')) return 0;
  zval *target = entry_value(d->state->entries[number - 1]);
  if (target == *slot) return stop(d, PHP_UNSERIALIZE_BAD_REFERENCE, digits);
  zval *old = *slot;
  *slot = target;
  Z_ADDREF_P(target);
  // r: shares the value as a plain one: a reference set it joins is no
  // reference any more, as in the engine.
  if (is_reference) {
    Z_SET_ISREF_P(target);
  } else {
    Z_UNSET_ISREF_P(target);
  }
  if (is_reference) {
    _zval_ptr_dtor(&old);
  } else {
    // The number an r: record takes names the null record it replaced, as
    // the engine numbers it: the state keeps that record (the slot's
    // reference passes to it) until var_destroy.
    push_entry(d->state, (uintptr_t)old);
  }
  return 1;
}

// ---- containers ----------------------------------------------------------------

// A string key of an array that is an integer written the canonical way
// ("0", "-5", no leading zero, no "-0", within the engine's range) is that
// integer, as the engine's symbol tables treat it.
static bool numeric_key(const char *text, size_t len, long *out) {
  size_t i = 0;
  bool negative = len > 0 && text[0] == '-';
  if (negative) i = 1;
  if (i == len || len - i > MAX_LENGTH_OF_LONG - 2) return false;
  if (text[i] == '0' && len - i > 1) return false;
  const unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
  unsigned long magnitude = 0;
  for (; i < len; i++) {
    if (!is_digit((unsigned char)text[i])) return false;
    unsigned long digit = (unsigned long)(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative && magnitude == 0) return false;
  *out = negative ? (long)(0 - magnitude) : (long)magnitude;
  return true;
}

// Whether the digits from first to last, with their sign, leave the
// engine's integer range (checked only for the report, and only for keys of
// as many digits as LONG_MAX or more).
static bool key_out_of_range(const unsigned char *first, const unsigned char *last,
                             bool negative) {
  const unsigned long limit = negative ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
  unsigned long value = 0;
  for (const unsigned char *c = first; c < last; c++) {
    unsigned long digit = (unsigned long)(*c - '0');
    if (value > (limit - digit) / 10) return true;
    value = value * 10 + digit;
  }
  return false;
}

// An "i:" key: the engine reads it as its integer, wrapping modulo 2^N (N
// the bits of long).
static bool read_int_key(decoder *d, zend_ulong *h) {
  const unsigned char *start = d->p - 1;
  if (!take(d, ':')) return false;
  bool negative = take(d, '-');
  if (!negative) take(d, '+');
  const unsigned char *digits = d->p;
  zend_ulong value = 0;
  while (d->p < d->max && is_digit(*d->p)) value = value * 10 + (zend_ulong)(*d->p++ - '0');
  const unsigned char *end = d->p;
  if (end == digits || !take(d, ';')) return false;
  *h = negative ? (zend_ulong)0 - value : value;
  if (end - digits >= MAX_LENGTH_OF_LONG - 2 && d->report && d->report->on_wide_key &&
      key_out_of_range(digits, end, negative)) {
    d->report->on_wide_key(d->report->arg, (size_t)(start - d->start), (size_t)(d->p - d->start),
                           (long)*h);
  }
  return true;
}

// Writes the key of integer h as a property name (its decimal text).
static void int_key_as_name(decoder *d, element_key *key) {
  char digits[MAX_LENGTH_OF_LONG + 1];
  int n = snprintf(digits, sizeof digits, "%ld", (long)key->h);
  key->text = key_text(d, (const unsigned char *)digits, (size_t)n);
  key->len = (zend_uint)n;
  key->is_int = false;
}

// An element's key: "i:" N ";" or "s:" LEN ":" '"' BYTES '"' ";". Arrays
// read canonical integer strings as integers; objects name every property
// by a string.
static bool read_key(decoder *d, element_key *key, bool object_keys) {
  if (d->p >= d->max) return false;
  unsigned char type = *d->p++;
  if (type == '}') {
    php_error_docref0(NULL, d->tsrm_ls, E_NOTICE, "Unexpected end of serialized data");
    return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p - 1);
  }
  if (type == 'i') {
    if (!read_int_key(d, &key->h)) return false;
    key->is_int = true;
    if (object_keys) int_key_as_name(d, key);
    return true;
  }
  const unsigned char *text;
  size_t len;
  if (type == 'S') {
    // An escaped key: its bytes go to the key buffer like any other's.
    char *bytes = read_escaped_record(d, &len);
    if (!bytes) return false;
    key->text = key_text(d, (const unsigned char *)bytes, len);
    _efree(bytes);
  } else if (type != 's' || !read_quoted(d, &text, &len) || len >= UINT32_MAX) {
    return false;
  } else {
    skip_string_end(d);
    key->text = key_text(d, text, len);
  }
  if (d->overran) return false;
  key->len = (zend_uint)len;
  key->is_int = false;
  key->h = 0;
  long index;
  if (!object_keys && numeric_key(key->text, len, &index)) {
    key->is_int = true;
    key->h = (zend_ulong)index;
  }
  return true;
}

// Stores value under key (replacing what was there) and returns the
// address of the table's pointer to it.
static zval **store_element(HashTable *ht, const element_key *key, zval *value) {
  void *dest = NULL;
  if (key->is_int) {
    _zend_hash_index_update_or_next_insert(ht, key->h, &value, sizeof(zval *), &dest,
                                           HASH_UPDATE);
  } else {
    _zend_hash_add_or_update(ht, key->text, key->len + 1, &value, sizeof(zval *), &dest,
                             HASH_UPDATE);
  }
  return (zval **)dest;
}

static void note_back_edge(decoder *d, HashTable *ht, const element_key *key, zval *target) {
  if (d->edge_count == d->edge_capacity) {
    size_t capacity = d->edge_capacity ? d->edge_capacity * 2 : 16;
    d->edges = (back_edge *)_erealloc(d->edges, capacity * sizeof(back_edge));
    d->edge_capacity = capacity;
  }
  back_edge *e = &d->edges[d->edge_count++];
  e->ht = ht;
  e->target = target;
  e->text = key->is_int ? NULL : _estrndup(key->text, key->len);
  e->key_len = key->is_int ? 0 : key->len + 1;
  e->h = key->h;
}

// count elements, each a key and a value, into ht. Each value is in the
// table before its record is read, so that the table owns it whatever
// happens next.
static int decode_elements(decoder *d, HashTable *ht, uint64_t count, bool object_keys) {
  for (uint64_t i = 0; i < count; i++) {
    element_key key = {false, 0, NULL, 0};
    if (!read_key(d, &key, object_keys)) return 0;
    bool is_reference = d->p < d->max && (*d->p == 'R' || *d->p == 'r');
    zval **slot = store_element(ht, &key, zend_alloc_zval());
    if (!decode_value(d, slot)) return 0;
    if (d->overran) return stop(d, PHP_UNSERIALIZE_TRUNCATED, d->max);
    // Before another element the value must have ended in ';' or '}'.
    if (i + 1 < count && d->p[-1] != ';' && d->p[-1] != '}') {
      return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p - 1);
    }
    // A reference record reads no key, so key still holds this element's.
    if (is_reference && (Z_TYPE_P(*slot) == IS_ARRAY || Z_TYPE_P(*slot) == IS_OBJECT)) {
      note_back_edge(d, ht, &key, *slot);
    }
  }
  return 1;
}

// ":" N ":" "{", the count part of a: and O: records. The count must fit the
// input: every element takes at least MIN_ELEMENT_BYTES, and "}" follows.
// A count that the rest cannot hold is noted as the reason, and the elements
// are read all the same until the input runs out, so that the decoding
// stops where the engine's does.
static bool read_element_count(decoder *d, uint64_t *count) {
  if (!take(d, ':')) return false;
  const unsigned char *digits = d->p;
  take(d, '+');
  if (!read_count(d, (uint64_t)1 << 62, count, PHP_UNSERIALIZE_PAST_END) || !take(d, ':') ||
      !take(d, '{')) {
    return false;
  }
  if (remaining(d) == 0 || *count > (remaining(d) - 1) / MIN_ELEMENT_BYTES) {
    stop(d, PHP_UNSERIALIZE_PAST_END, digits);
  }
  return true;
}

// The table size to start with for count elements: no more than the rest of
// the input can hold.
static zend_uint initial_size(const decoder *d, uint64_t count) {
  uint64_t most = remaining(d) / MIN_ELEMENT_BYTES;
  return (zend_uint)(count < most ? count : most);
}

static bool enter_nesting(decoder *d) {
  if (d->state->depth >= MAX_NESTING_DEPTH) return stop(d, PHP_UNSERIALIZE_TOO_DEEP, d->p);
  d->state->depth++;
  return true;
}

static void leave_nesting(decoder *d) { d->state->depth--; }

// "a:" N ":" "{" elements "}"
static int decode_array(decoder *d, zval *value) {
  uint64_t count;
  if (!read_element_count(d, &count) || !enter_nesting(d)) return 0;
  _array_init(value, initial_size(d, count));
  int ok = decode_elements(d, Z_ARRVAL_P(value), count, false) && take(d, '}');
  leave_nesting(d);
  return ok;
}

// A class name: letters, digits, "_", "\" and bytes from 0x7f up.
static bool valid_class_name(const unsigned char *name, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
              c == '\\' || c >= 0x7f;
    if (!ok) return false;
  }
  return true;
}


// The class of an object record: found in EG(class_table), or the
// placeholder class (with *incomplete set) when it is not there.
static zend_class_entry *class_for(decoder *d, const unsigned char *name, size_t len,
                                   bool *incomplete) {
  zend_class_entry **found = NULL;
  *incomplete = false;
  void ***tsrm_ls = d->tsrm_ls;
  if (zend_lookup_class((const char *)name, (int)len, &found, tsrm_ls) == SUCCESS) {
    return *found;
  }
  *incomplete = true;
  return BG(incomplete_class);
}

// Data naming an interface or an abstract class is bad data, refused with a
// warning rather than the fatal error that instantiating one would be.
static bool instantiable(const zend_class_entry *ce) {
  if (!(ce->ce_flags & (ZEND_ACC_INTERFACE | ZEND_ACC_IMPLICIT_ABSTRACT_CLASS |
                        ZEND_ACC_EXPLICIT_ABSTRACT_CLASS))) {
    return true;
  }
  zend_error(E_WARNING, "Cannot unserialize an object of %s %s",
             (ce->ce_flags & ZEND_ACC_INTERFACE) ? "interface" : "abstract class", ce->name);
  return false;
}

// Reads ":" LEN ":" '"' CLASS '"' and makes value an object of that class.
static zend_class_entry *start_object(decoder *d, zval *value, bool *incomplete) {
  const unsigned char *name;
  size_t len;
  if (!read_quoted(d, &name, &len) || len > (size_t)INT32_MAX) return NULL;
  if (!valid_class_name(name, len)) {
    stop(d, PHP_UNSERIALIZE_UNEXPECTED, name);
    return NULL;
  }
  void ***tsrm_ls = d->tsrm_ls;
  zend_class_entry *ce = class_for(d, name, len, incomplete);
  if (!ce) return NULL;
  if (!*incomplete && ce->serialize) {
    // Its objects are written as C: records; an O: record of it is foreign.
    zend_error(E_WARNING, "Erroneous data format for unserializing '%s'", ce->name);
    stop(d, PHP_UNSERIALIZE_REFUSED, name);
    return NULL;
  }
  if (!instantiable(ce) || _object_init_ex(value, ce, tsrm_ls) == FAILURE) {
    stop(d, PHP_UNSERIALIZE_REFUSED, name);
    return NULL;
  }
  if (*incomplete) php_store_class_name(value, (const char *)name, (zend_uint)len);
  return ce;
}

// ":" N and two more bytes after a class name, as the engine reads them: a
// sign and digits (none at all count as 0), and the two bytes after them,
// ":{" in any text it wrote, skipped unread. *rest is what the input holds
// after those two bytes, less than 0 when they run past its end.
static bool read_loose_count(decoder *d, int64_t *count, int64_t *rest) {
  if (!take(d, ':')) return false;
  bool negative = take(d, '-');
  if (!negative) take(d, '+');
  int64_t n = 0;
  while (d->p < d->max && is_digit(*d->p)) {
    if (n < INT64_MAX / 10) n = n * 10 + (*d->p - '0');
    d->p++;
  }
  *count = negative ? -n : n;
  *rest = (int64_t)remaining(d) - 2;
  d->p += remaining(d) < 2 ? remaining(d) : 2;
  return true;
}

// "O:" LEN ":" '"' CLASS '"' ":" N ":" "{" properties "}"
static int decode_object(decoder *d, zval *value) {
  bool incomplete;
  int64_t signed_count, rest;
  if (!start_object(d, value, &incomplete) || !read_loose_count(d, &signed_count, &rest)) {
    return 0;
  }
  if (rest < 0) return stop(d, PHP_UNSERIALIZE_TRUNCATED, d->max);
  uint64_t count = signed_count < 0 ? 0 : (uint64_t)signed_count;
  if (rest == 0 || count > (uint64_t)(rest - 1) / MIN_ELEMENT_BYTES) {
    stop(d, PHP_UNSERIALIZE_PAST_END, d->p);  // noted; the elements run out where the engine's do
  }
  if (!enter_nesting(d)) return 0;
  // The properties go straight into the object's table, as its class's
  // handlers keep them.
  void ***tsrm_ls = d->tsrm_ls;
  const zend_object_handlers *handlers = Z_OBJ_HT_P(value);
  HashTable *properties = handlers->get_properties ? Z_OBJPROP_P(value) : NULL;
  int ok = properties && decode_elements(d, properties, count, true) && take(d, '}');
  leave_nesting(d);
  return ok;
}

// "o:" N ":" '"' properties "}": an old form of a plain object, read as the
// engine reads it: the properties start right after the quote.
static int decode_legacy_object(decoder *d, zval *value) {
  if (!take(d, ':')) return 0;
  bool negative = take(d, '-');
  if (!negative) take(d, '+');
  int64_t n = 0;
  if (d->p >= d->max || !is_digit(*d->p)) return 0;
  while (d->p < d->max && is_digit(*d->p)) {
    if (n < INT64_MAX / 10) n = n * 10 + (*d->p - '0');
    d->p++;
  }
  if (!take(d, ':') || !take(d, '"')) return 0;
  uint64_t count = negative ? 0 : (uint64_t)n;
  if (remaining(d) == 0 || count > (remaining(d) - 1) / MIN_ELEMENT_BYTES) {
    stop(d, PHP_UNSERIALIZE_PAST_END, d->p);
  }
  void ***tsrm_ls = d->tsrm_ls;
  if (_object_init_ex(value, zend_standard_class_def, tsrm_ls) == FAILURE) {
    return stop(d, PHP_UNSERIALIZE_REFUSED, d->p);
  }
  if (!enter_nesting(d)) return 0;
  int ok = decode_elements(d, Z_OBJPROP_P(value), count, true) && take(d, '}');
  leave_nesting(d);
  return ok;
}

// The data of a C: record: its class's unserialize routine reads it. A
// class without one gets a plain object and its data is skipped, with a
// warning; so does a class that is not there, as a placeholder object.
static int decode_custom_data(decoder *d, zval **slot, zend_class_entry *ce,
                              const unsigned char *data, size_t len) {
  void ***tsrm_ls = d->tsrm_ls;
  if (!instantiable(ce)) return 0;
  if (!ce->unserialize) {
    zend_error(E_WARNING, "Class %s has no unserializer", ce->name);
    return _object_init_ex(*slot, ce, tsrm_ls) == SUCCESS;
  }
  // A routine that throws stops the decoding, whatever it returns.
  return ce->unserialize(slot, ce, data, (zend_uint)len, (zend_unserialize_data *)d->var_hash,
                         tsrm_ls) == SUCCESS &&
         !EG(exception);
}

// "C:" LEN ":" '"' CLASS '"' ":" LEN ":" "{" DATA "}"
static int decode_custom(decoder *d, zval **slot) {
  const unsigned char *name;
  size_t name_len;
  uint64_t len;
  if (!read_quoted(d, &name, &name_len) || name_len > (size_t)INT32_MAX) return 0;
  if (!valid_class_name(name, name_len)) return stop(d, PHP_UNSERIALIZE_UNEXPECTED, name);
  const unsigned char *length = d->p + 1;
  int64_t signed_len, rest;
  if (!read_loose_count(d, &signed_len, &rest)) return 0;
  // The data and the '}' after it must fit what is left.
  if (signed_len < 0 || rest <= signed_len) {
    zend_error(E_WARNING, "Insufficient data for unserializing - %lld required, %lld present",
               (long long)signed_len, (long long)rest);
    return stop(d, PHP_UNSERIALIZE_PAST_END, length);
  }
  len = (uint64_t)signed_len;
  const unsigned char *data = d->p;
  bool incomplete;
  zend_class_entry *ce = class_for(d, name, name_len, &incomplete);
  if (!ce || !enter_nesting(d)) return 0;
  // The class reads its data first; the '}' after it is checked afterwards,
  // as the engine does.
  int ok = decode_custom_data(d, slot, ce, data, (size_t)len);
  leave_nesting(d);
  if (!ok) return stop(d, PHP_UNSERIALIZE_REFUSED, name);
  if (incomplete) php_store_class_name(*slot, (const char *)name, (zend_uint)name_len);
  if (data[len] != '}') return stop(d, PHP_UNSERIALIZE_UNEXPECTED, data + len);
  d->p = data + len + 1;
  return 1;
}

// ---- dispatch ------------------------------------------------------------------

// One record into *slot: R: and r: put the value they name in the slot;
// every other record is read into the slot's own (null) record, which is
// numbered first.
static int decode_record(decoder *d, zval **slot) {
  if (d->p >= d->max) return 0;
  unsigned char type = *d->p++;
  if (type == 'R' || type == 'r') return decode_reference(d, slot, type == 'R');
  int (*decode)(decoder *, zval *) = NULL;
  switch (type) {
    case 'N':
      decode = decode_null;
      break;
    case 'b':
      decode = decode_bool;
      break;
    case 'i':
      decode = decode_long;
      break;
    case 'd':
      decode = decode_double;
      break;
    case 's':
      decode = decode_string;
      break;
    case 'S':
      decode = decode_escaped_string;
      break;
    case 'a':
      decode = decode_array;
      break;
    case 'O':
      decode = decode_object;
      break;
    case 'o':
      decode = decode_legacy_object;
      break;
    case 'C':
      break;
    case '}':
      // A container that ends before its count of elements: the engine says
      // so before it gives up.
      php_error_docref0(NULL, d->tsrm_ls, E_NOTICE, "Unexpected end of serialized data");
      return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p - 1);
    default:
      return stop(d, PHP_UNSERIALIZE_UNEXPECTED, d->p - 1);
  }
  push_value(d->state, *slot);
  return decode ? decode(d, *slot) : decode_custom(d, slot);
}

// decode_record, and the caller's hook for each record that decoded.
static int decode_value(decoder *d, zval **slot) {
  if (!d->report || !d->report->on_record) return decode_record(d, slot);
  const unsigned char *start = d->p;
  if (!decode_record(d, slot)) return 0;
  d->report->on_record(d->report->arg, *start, (size_t)(start - d->start),
                       (size_t)(d->p - d->start), *slot);
  return 1;
}

// ---- failure ---------------------------------------------------------------------

// Deletes every noted element that still holds its target, so that what the
// call built is a tree and releases free it.
static void break_back_edges(decoder *d) {
  for (size_t i = 0; i < d->edge_count; i++) {
    back_edge *e = &d->edges[i];
    void *found = NULL;
    int hit = e->text ? zend_hash_find(e->ht, e->text, e->key_len, &found)
                      : zend_hash_index_find(e->ht, e->h, &found);
    if (hit == FAILURE || *(zval **)found != e->target) continue;  // replaced since
    zend_hash_del_key_or_index(e->ht, e->text, e->key_len, e->h,
                               e->text ? HASH_DEL_KEY : HASH_DEL_INDEX);
  }
}

static void free_decoder(decoder *d) {
  for (size_t i = 0; i < d->edge_count; i++) {
    if (d->edges[i].text) _efree(d->edges[i].text);
  }
  if (d->edges) _efree(d->edges);
  if (d->key_buf) _efree(d->key_buf);
}

// Frees everything the failed call built and leaves the caller's record as
// it came: null, with its own count and flag. (A cycle made by a custom
// class's routine through a container it was still filling is not noted
// and goes with the request's memory.)
static void undo_decoding(decoder *d, zval *top, size_t first_entry, size_t depth,
                          zend_uchar top_was_ref) {
  break_back_edges(d);
  zval contents = *top;
  ZVAL_NULL(top);
  zval_dtor(&contents);
  truncate_entries(d->state, first_entry);
  d->state->depth = depth;
  top->is_ref__gc = top_was_ref;
}

// ---- the engine's cursor on failure ------------------------------------------------

// The engine's decoder walked over a refused text: only its cursor is
// followed, and the count of the values it numbers (for R: and r:). Bytes
// from max on read as the zero byte that ends the engine's strings.
typedef struct {
  const unsigned char *p;
  const unsigned char *max;
  size_t numbered;
  size_t depth;
  const decoder *d;  // for the classes that records name
} engine_walk;

// Whether an O: record of the class is refused ("Erroneous data format"):
// the class writes its objects as C: records.
static bool walk_refuses_object(const engine_walk *w, const unsigned char *name, size_t len) {
  void ***tsrm_ls = w->d->tsrm_ls;
  zend_class_entry **found = NULL;
  return zend_lookup_class((const char *)name, (int)len, &found, tsrm_ls) == SUCCESS &&
         *found != BG(incomplete_class) && (*found)->serialize;
}

static unsigned char walk_at(const engine_walk *w, const unsigned char *at) {
  return at < w->max ? *at : 0;
}

// [+-]? digits from at (sign only when signed); the end, or NULL.
static const unsigned char *walk_digits(const engine_walk *w, const unsigned char *at,
                                        bool sign_minus, bool sign_plus) {
  if ((sign_minus && walk_at(w, at) == '-') || (sign_plus && walk_at(w, at) == '+')) at++;
  const unsigned char *first = at;
  while (is_digit(walk_at(w, at))) at++;
  return at > first ? at : NULL;
}

// The number at at, as the engine's parse_iv2 reads it (sign, digits),
// saturated; *end past it.
static int64_t walk_number(const engine_walk *w, const unsigned char *at,
                           const unsigned char **end) {
  bool negative = walk_at(w, at) == '-';
  if (negative || walk_at(w, at) == '+') at++;
  int64_t n = 0;
  while (is_digit(walk_at(w, at))) {
    if (n < INT64_MAX / 10) n = n * 10 + (walk_at(w, at) - '0');
    at++;
  }
  *end = at;
  return negative ? -n : n;
}

// L ":" [+]? digits ":" quote at start; the byte after the quote, or NULL.
static const unsigned char *walk_head(const engine_walk *w, const unsigned char *start,
                                      unsigned char quote, bool sign_minus) {
  if (walk_at(w, start + 1) != ':') return NULL;
  const unsigned char *at = walk_digits(w, start + 2, sign_minus, true);
  if (!at || walk_at(w, at) != ':' || walk_at(w, at + 1) != quote) return NULL;
  return at + 2;
}

static bool walk_value(engine_walk *w, bool numbered);

// "}" where the engine's cursor stands; it steps past the byte either way.
static bool walk_close(engine_walk *w) { return walk_at(w, w->p++) == '}'; }

static bool walk_elements(engine_walk *w, int64_t count) {
  while (count-- > 0) {
    const unsigned char *key = w->p;
    if (!walk_value(w, false)) return false;
    unsigned char type = walk_at(w, key);
    if (type != 'i' && type != 's' && type != 'S') return false;
    if (!walk_value(w, true)) return false;
    unsigned char last = walk_at(w, w->p - 1);
    if (count > 0 && last != ';' && last != '}') {
      w->p--;
      return false;
    }
  }
  return true;
}

// The count's elements one level deeper, and the closing brace.
static bool walk_nested(engine_walk *w, int64_t count) {
  if (w->depth >= MAX_NESTING_DEPTH) return false;
  w->depth++;
  bool ok = walk_elements(w, count) && walk_close(w);
  w->depth--;
  return ok;
}

static bool walk_reference(engine_walk *w, const unsigned char *start, bool numbered) {
  const unsigned char *end = walk_digits(w, start + 2, true, true);
  if (walk_at(w, start + 1) != ':' || !end || walk_at(w, end) != ';') return false;
  w->p = end + 1;
  if (!numbered) return false;
  const unsigned char *ignored;
  int64_t id = walk_number(w, start + 2, &ignored) - 1;
  // r: took a number of its own already, and may not name it.
  size_t usable = *start == 'r' ? w->numbered - 1 : w->numbered;
  return id >= 0 && (uint64_t)id < usable;
}

static bool walk_string(engine_walk *w, const unsigned char *start) {
  const unsigned char *text = walk_head(w, start, '"', false);
  if (!text) return false;
  const unsigned char *ignored;
  int64_t len = walk_number(w, start + 2, &ignored);
  if (w->max - text < len) {
    w->p = start + 2;
    return false;
  }
  const unsigned char *at = text;
  if (*start == 's') {
    at += len;
  } else {
    for (int64_t i = 0; i < len; i++) {
      if (at >= w->max) return false;
      if (*at == '\\') {
        if (hex_digit(walk_at(w, at + 1)) < 0 || hex_digit(walk_at(w, at + 2)) < 0) return false;
        at += 2;
      }
      at++;
    }
  }
  if (walk_at(w, at) != '"') {
    w->p = at;
    return false;
  }
  w->p = at + 2;  // the byte after the quote is not looked at
  return true;
}

static bool walk_object(engine_walk *w, const unsigned char *start, bool numbered) {
  const unsigned char *name = walk_head(w, start, '"', false);
  if (!name || !numbered) return false;
  const unsigned char *ignored;
  int64_t len = walk_number(w, start + 2, &ignored);
  if (w->max - name < len || len == 0) {
    w->p = start + 2;
    return false;
  }
  const unsigned char *quote = name + len;
  if (walk_at(w, quote) != '"') {
    w->p = quote;
    return false;
  }
  if (walk_at(w, quote + 1) != ':') {
    w->p = quote + 1;
    return false;
  }
  for (const unsigned char *c = name; c < quote; c++) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || is_digit(*c) || *c == '_' ||
              *c == '\\' || *c >= 0x7f;
    if (!ok) {
      w->p = c;
      return false;
    }
  }
  // The count (or the data's length) is read from past '":', and the two
  // bytes after it are skipped unread.
  int64_t count = walk_number(w, quote + 2, &w->p);
  w->p += 2;
  if (*start == 'C') {
    if (count < 0 || w->max - w->p <= count) return false;
    w->p += count;
    return walk_close(w);
  }
  if (walk_refuses_object(w, name, (size_t)len)) return false;
  return walk_nested(w, count);
}

// "o:" N ":" '"': the engine reads the count from past "o:", steps two bytes
// past its digits, and reads properties from there.
static bool walk_legacy_object(engine_walk *w, const unsigned char *start, bool numbered) {
  if (!walk_head(w, start, '"', true) || !numbered) return false;
  int64_t count = walk_number(w, start + 2, &w->p);
  w->p += 2;
  return walk_nested(w, count);
}

static bool walk_array(engine_walk *w, const unsigned char *start, bool numbered) {
  const unsigned char *body = walk_head(w, start, '{', false);
  if (!body) return false;
  w->p = body;
  if (!numbered) return false;
  const unsigned char *ignored;
  return walk_nested(w, walk_number(w, start + 2, &ignored));
}

// "d:" NAN | INF | -INF | a decimal number, ";".
static const unsigned char *walk_double(const engine_walk *w, const unsigned char *at) {
  static const char *const words[] = {"NAN;", "INF;", "-INF;"};
  for (const char *word : words) {
    size_t n = strlen(word);
    if ((size_t)(w->max - at) >= n && memcmp(at, word, n) == 0) return at + n;
  }
  if (walk_at(w, at) == '-' || walk_at(w, at) == '+') at++;
  const unsigned char *first = at;
  while (is_digit(walk_at(w, at))) at++;
  bool whole = at > first;
  if (walk_at(w, at) == '.') {
    const unsigned char *fraction = ++at;
    while (is_digit(walk_at(w, at))) at++;
    if (!whole && at == fraction) return NULL;
  } else if (!whole) {
    return NULL;
  }
  if (walk_at(w, at) == 'e' || walk_at(w, at) == 'E') {
    at++;
    if (walk_at(w, at) == '-' || walk_at(w, at) == '+') at++;
    at = walk_digits(w, at, true, true);
    if (!at) return NULL;
  }
  return walk_at(w, at) == ';' ? at + 1 : NULL;
}

static bool walk_value(engine_walk *w, bool numbered) {
  const unsigned char *start = w->p;
  if (start >= w->max) return false;
  if (numbered && *start != 'R') w->numbered++;
  const unsigned char *end = NULL;
  switch (*start) {
    case 'R':
    case 'r':
      return walk_reference(w, start, numbered);
    case 'N':
      end = walk_at(w, start + 1) == ';' ? start + 2 : NULL;
      break;
    case 'b':
      end = walk_at(w, start + 1) == ':' &&
                    (walk_at(w, start + 2) == '0' || walk_at(w, start + 2) == '1') &&
                    walk_at(w, start + 3) == ';'
                ? start + 4
                : NULL;
      break;
    case 'i':
      end = walk_at(w, start + 1) == ':' ? walk_digits(w, start + 2, true, true) : NULL;
      end = end && walk_at(w, end) == ';' ? end + 1 : NULL;
      break;
    case 'd':
      end = walk_at(w, start + 1) == ':' ? walk_double(w, start + 2) : NULL;
      break;
    case 's':
    case 'S':
      return walk_string(w, start);
    case 'a':
      return walk_array(w, start, numbered);
    case 'O':
    case 'C':
      return walk_object(w, start, numbered);
    case 'o':
      return walk_legacy_object(w, start, numbered);
    default:
      return false;
  }
  if (!end) return false;
  w->p = end;
  return true;
}

// Where the engine's decoder stops on a text this one refused.
static size_t engine_failure_offset(const decoder *d) {
  engine_walk w = {d->start, d->max, 0, 0, d};
  if (walk_value(&w, true)) return (size_t)(d->p - d->start);  // the engine takes it
  return (size_t)(w.p - d->start);
}

// Fills the report once the decoding is over.
static void report_outcome(const decoder *d, bool ok) {
  php_unserialize_report *report = d->report;
  if (!report) return;
  if (ok) {
    report->status = PHP_UNSERIALIZE_DECODED;
    report->offset = (size_t)(d->p - d->start);
  } else if (d->why != PHP_UNSERIALIZE_DECODED) {
    report->status = d->why;
    report->offset = (size_t)(d->stop_at - d->start);
  } else {
    report->status = d->p >= d->max ? PHP_UNSERIALIZE_TRUNCATED : PHP_UNSERIALIZE_UNEXPECTED;
    report->offset = (size_t)(d->p - d->start);
  }
  report->engine_offset = ok ? report->offset : engine_failure_offset(d);
}

ZEND_API int php_var_unserialize(zval **rval, const unsigned char **p, const unsigned char *max,
                                 php_unserialize_data_t *var_hash, void ***tsrm_ls) {
  return php_var_unserialize_ex(rval, p, max, var_hash, NULL, tsrm_ls);
}

ZEND_API int php_var_unserialize_ex(zval **rval, const unsigned char **p, const unsigned char *max,
                                    php_unserialize_data_t *var_hash,
                                    php_unserialize_report *report, void ***tsrm_ls) {
  php_unserialize_data own_state;
  memset(&own_state, 0, sizeof own_state);
  php_unserialize_data_t own = &own_state;
  if (!var_hash) var_hash = &own;
  assert(*var_hash && rval && *rval && p && *p);

  decoder d;
  memset(&d, 0, sizeof d);
  d.p = *p;
  d.max = max;
  d.var_hash = var_hash;
  d.state = *var_hash;
  d.start = *p;
  d.report = report;
  d.tsrm_ls = tsrm_ls;

  size_t first_entry = d.state->count;
  size_t depth = d.state->depth;
  zval *top = *rval;
  zend_uchar top_was_ref = top->is_ref__gc;
  int ok = *p <= max && decode_value(&d, rval);
  report_outcome(&d, ok);
  if (ok) {
    *p = d.p;
  } else {
    // A failed record never replaced the top: R: and r: cannot fail after it.
    assert(*rval == top);
    undo_decoding(&d, top, first_entry, depth, top_was_ref);
  }
  free_decoder(&d);
  if (var_hash == &own) var_destroy(&own);
  return ok;
}

// ===========================================================================
// The placeholder class
// ===========================================================================

ZEND_API char *php_lookup_class_name(zval *object, zend_uint *nlen) {
  TSRMLS_FETCH();
  if (Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_HT_P(object)->get_properties) return NULL;
  HashTable *properties = Z_OBJPROP_P(object);
  void *found = NULL;
  if (!properties || zend_hash_find(properties, PHP_INCOMPLETE_CLASS_MAGIC_MEMBER,
                                    sizeof(PHP_INCOMPLETE_CLASS_MAGIC_MEMBER), &found) == FAILURE) {
    return NULL;
  }
  zval *name = *(zval **)found;
  if (Z_TYPE_P(name) != IS_STRING) return NULL;
  if (nlen) *nlen = (zend_uint)Z_STRLEN_P(name);
  return _estrndup(Z_STRVAL_P(name), (zend_uint)Z_STRLEN_P(name));
}

ZEND_API void php_store_class_name(zval *object, const char *name, zend_uint len) {
  TSRMLS_FETCH();
  zval *value = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(value, _estrndup(name, len), (int)len);
  _zend_hash_add_or_update(Z_OBJPROP_P(object), PHP_INCOMPLETE_CLASS_MAGIC_MEMBER,
                           sizeof(PHP_INCOMPLETE_CLASS_MAGIC_MEMBER), &value, sizeof(zval *),
                           NULL, HASH_UPDATE);
}

// ===========================================================================
// The encoder
// ===========================================================================

// The values met so far that a later occurrence names: a reference set by
// its record's address, an object by its handle; each with its number.
struct php_serialize_data {
  HashTable seen;    // key -> long number
  long number;  // the number the last value written took
};

ZEND_API php_serialize_data_t php_var_serialize_init(void ***tsrm_ls) {
  (void)tsrm_ls;
  php_serialize_data *state = (php_serialize_data *)_emalloc(sizeof *state);
  _zend_hash_init(&state->seen, 16, NULL, NULL, 0);
  state->number = 0;
  return state;
}

ZEND_API void php_var_serialize_destroy(php_serialize_data_t var_hash, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!var_hash) return;
  zend_hash_destroy(&var_hash->seen);
  _efree(var_hash);
}

// ---- the text buffer ---------------------------------------------------------------

static void append(smart_str *buf, const char *text, size_t n) {
  if (buf->len + n + 1 > buf->a) {
    size_t a = buf->a ? buf->a : 128;
    while (a < buf->len + n + 1) a *= 2;
    buf->c = (char *)_erealloc(buf->c, a);
    buf->a = a;
  }
  memcpy(buf->c + buf->len, text, n);
  buf->len += n;
  buf->c[buf->len] = '\0';
}

static void append_text(smart_str *buf, const char *text) {
  append(buf, text, strlen(text));
}

// A record head with a number: "i:12;" "R:3;" "a:2:{" ... (prefix, number, suffix).
static void append_number(smart_str *buf, const char *prefix, long long number,
                          const char *suffix) {
  // By hand rather than with snprintf: a large array writes a few of these
  // for every element.
  char text[48];
  size_t n = strlen(prefix);
  memcpy(text, prefix, n);
  unsigned long long magnitude = number < 0 ? 0ull - (unsigned long long)number : (unsigned long long)number;
  if (number < 0) text[n++] = '-';
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (count) text[n++] = digits[--count];
  size_t tail = strlen(suffix);
  memcpy(text + n, suffix, tail);
  append(buf, text, n + tail);
}

// LEN:"BYTES" as s:, O: and C: records and string keys write it.
static void append_quoted(smart_str *buf, const char *text, size_t len) {
  append_number(buf, "", (long long)len, ":\"");
  append(buf, text, len);
  append(buf, "\"", 1);
}

// The engine's float text at 17 digits (its serialize_precision), enough to
// read back the same float: 0.1 is d:0.10000000000000001;, 1e25 d:1.0E+25;.
static void append_double(smart_str *buf, double d) {
  char text[96];
  append_text(buf, "d:");
  zend_format_double(d, 17, text, sizeof text);
  append_text(buf, text);
  append_text(buf, ";");
}

// ---- values --------------------------------------------------------------------------

static void serialize_value(smart_str *buf, zval *value, php_serialize_data *state,
                            void ***tsrm_ls);

typedef struct {
  char bytes[1 + sizeof(void *) + 1];
  zend_uint len;  // counting the terminating zero
} seen_key;

// A record by its address (tag R: a reference set, A: an array record,
// P: the plain-values answer of a table).
static seen_key address_key(char tag, const void *address) {
  seen_key key;
  key.bytes[0] = tag;
  memcpy(key.bytes + 1, &address, sizeof address);
  key.bytes[1 + sizeof address] = '\0';
  key.len = 2 + sizeof address;
  return key;
}

static seen_key object_key(const zval *value) {
  seen_key key;
  zend_object_handle handle = Z_OBJ_HANDLE_P(value);
  key.bytes[0] = 'O';
  memcpy(key.bytes + 1, &handle, sizeof handle);
  key.bytes[1 + sizeof handle] = '\0';
  key.len = 2 + sizeof handle;
  return key;
}

static bool find_seen(php_serialize_data *state, const seen_key *key, long *number) {
  void *found = NULL;
  if (zend_hash_find(&state->seen, key->bytes, key->len, &found) == FAILURE) return false;
  *number = *(long *)found;
  return true;
}

static void add_seen(php_serialize_data *state, const seen_key *key, long number) {
  _zend_hash_add_or_update(&state->seen, key->bytes, key->len, &number, sizeof number, NULL,
                           HASH_UPDATE);
}

// A reference is a record with the flag, as the engine's encoder tells
// them: one met again is written R:, also a "reference of one" (which the
// engine's own releases and the decoder's state turn back into a plain
// value when its other holders let it go).
static bool is_reference(const zval *value) { return Z_ISREF_P(value); }

// Writes R: or r: for a value met before and returns true; otherwise gives
// the value its number, remembers it when a later occurrence may name it,
// and returns false. The numbers follow the decoder's: every record takes
// one except R:.
static bool write_back_reference(smart_str *buf, zval *value, php_serialize_data *state) {
  long number;
  seen_key ref = address_key('R', value);
  bool reference = is_reference(value);
  if (reference && find_seen(state, &ref, &number)) {
    append_number(buf, "R:", number, ";");
    return true;
  }
  // Every value written takes a number, also an array or a scalar that is
  // written in full once more.
  long mine = ++state->number;
  if (reference) add_seen(state, &ref, mine);
  if (Z_TYPE_P(value) != IS_OBJECT) return false;
  seen_key obj = object_key(value);
  if (find_seen(state, &obj, &number)) {
    append_number(buf, "r:", number, ";");
    return true;
  }
  add_seen(state, &obj, mine);
  return false;
}

// An element's value. An array met again by value is written in full once
// more, as the engine writes it; one that holds itself is cut (N;) where it
// comes up a third time: each array is counted open while it is written as
// an element, the top one not.
static void serialize_element(smart_str *buf, zval *element, php_serialize_data *state,
                              void ***tsrm_ls) {
  if (Z_TYPE_P(element) != IS_ARRAY) {
    serialize_value(buf, element, state, tsrm_ls);
    return;
  }
  HashTable *ht = Z_ARRVAL_P(element);
  if (ht->nApplyCount > 1) {
    append(buf, "N;", 2);
    return;
  }
  ht->nApplyCount++;
  serialize_value(buf, element, state, tsrm_ls);
  ht->nApplyCount--;
}

// The elements of ht as KEY VALUE pairs; skip, when given, is a string key
// left out.
static void serialize_elements(smart_str *buf, HashTable *ht, const char *skip,
                               php_serialize_data *state, void ***tsrm_ls) {
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    if (p->nKeyLength == 0) {
      append_number(buf, "i:", (long)p->h, ";");
    } else {
      if (skip && strcmp(p->arKey, skip) == 0 && p->nKeyLength == strlen(skip) + 1) continue;
      append(buf, "s:", 2);
      append_quoted(buf, p->arKey, p->nKeyLength - 1);
      append(buf, ";", 1);
    }
    serialize_element(buf, *(zval **)p->pData, state, tsrm_ls);
  }
}


static void serialize_array(smart_str *buf, HashTable *ht, php_serialize_data *state,
                            void ***tsrm_ls) {
  append_number(buf, "a:", zend_hash_num_elements(ht), ":{");
  serialize_elements(buf, ht, NULL, state, tsrm_ls);
  append(buf, "}", 1);
}

// The object's class name as written. A placeholder is written under the
// name it records (or its own class name when it records none), and its name
// property is left out (*recorded set) and, as the engine does, not counted:
// the count is one less than its properties whether the name property is
// there or not. Request memory, the caller frees it.
static char *class_name_of(zval *object, zend_class_entry *ce, zend_uint *len, bool *recorded,
                           void ***tsrm_ls) {
  *recorded = false;
  if (ce && ce == BG(incomplete_class)) {
    *recorded = true;
    char *name = php_lookup_class_name(object, len);
    if (name) return name;
    *len = sizeof PHP_INCOMPLETE_CLASS_NAME - 1;
    return _estrndup(PHP_INCOMPLETE_CLASS_NAME, *len);
  }
  const char *name = NULL;
  if (Z_OBJ_HT_P(object)->get_class_name &&
      Z_OBJ_HT_P(object)->get_class_name(object, &name, len, 0, tsrm_ls) == SUCCESS) {
    return const_cast<char *>(name);
  }
  if (!ce) return NULL;
  *len = ce->name_length;
  return _estrndup(ce->name, ce->name_length);
}

// C:LEN:"CLASS":LEN:{DATA} through the class's serialize routine, or N; when
// the routine refuses.
static void serialize_custom(smart_str *buf, zval *object, zend_class_entry *ce,
                             const char *name, zend_uint name_len, php_serialize_data *state,
                             void ***tsrm_ls) {
  unsigned char *data = NULL;
  zend_uint len = 0;
  php_serialize_data_t state_ref = state;
  if (ce->serialize(object, &data, &len, (zend_serialize_data *)&state_ref, tsrm_ls) != SUCCESS) {
    if (data) _efree(data);
    append(buf, "N;", 2);
    return;
  }
  append(buf, "C:", 2);
  append_quoted(buf, name, name_len);
  append_number(buf, ":", len, ":{");
  if (data) append(buf, (const char *)data, len);
  append(buf, "}", 1);
  if (data) _efree(data);
}

static void serialize_properties(smart_str *buf, zval *object, const char *name,
                                 zend_uint name_len, bool recorded, php_serialize_data *state,
                                 void ***tsrm_ls) {
  HashTable *properties = Z_OBJ_HT_P(object)->get_properties ? Z_OBJPROP_P(object) : NULL;
  const char *skip = recorded ? PHP_INCOMPLETE_CLASS_MAGIC_MEMBER : NULL;
  int count = properties ? zend_hash_num_elements(properties) : 0;
  if (recorded && count > 0) count--;
  append(buf, "O:", 2);
  append_quoted(buf, name, name_len);
  append_number(buf, ":", count, ":{");
  // With a count of 0 nothing is written, also a placeholder's one property.
  if (properties && count > 0) serialize_elements(buf, properties, skip, state, tsrm_ls);
  append(buf, "}", 1);
}

static void serialize_object(smart_str *buf, zval *object, php_serialize_data *state,
                             void ***tsrm_ls) {
  zend_object_store_bucket *b = &EG(objects_store).object_buckets[Z_OBJ_HANDLE_P(object)];
  if (b->apply_count > 0) {  // contains itself and no state names it: cut here
    append(buf, "N;", 2);
    return;
  }
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  zend_uint name_len = 0;
  bool recorded = false;
  char *name = class_name_of(object, ce, &name_len, &recorded, tsrm_ls);
  if (!name) {
    append(buf, "N;", 2);
    return;
  }
  b->apply_count++;
  if (ce && ce->serialize) {
    serialize_custom(buf, object, ce, name, name_len, state, tsrm_ls);
  } else {
    serialize_properties(buf, object, name, name_len, recorded, state, tsrm_ls);
  }
  // The store may have grown meanwhile.
  EG(objects_store).object_buckets[Z_OBJ_HANDLE_P(object)].apply_count--;
  _efree(name);
}

static void serialize_value(smart_str *buf, zval *value, php_serialize_data *state,
                            void ***tsrm_ls) {
  // Once a class's routine has thrown, the text is of no use: the rest is
  // not written (and no further routine runs).
  if (EG(exception)) return;
  if (state && write_back_reference(buf, value, state)) return;
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      append(buf, "N;", 2);
      break;
    case IS_BOOL:
      append_text(buf, Z_LVAL_P(value) ? "b:1;" : "b:0;");
      break;
    case IS_LONG:
      append_number(buf, "i:", Z_LVAL_P(value), ";");
      break;
    case IS_DOUBLE:
      append_double(buf, Z_DVAL_P(value));
      break;
    case IS_STRING:
      append(buf, "s:", 2);
      append_quoted(buf, Z_STRVAL_P(value), (size_t)Z_STRLEN_P(value));
      append(buf, ";", 1);
      break;
    case IS_ARRAY:
      serialize_array(buf, Z_ARRVAL_P(value), state, tsrm_ls);
      break;
    case IS_OBJECT:
      serialize_object(buf, value, state, tsrm_ls);
      break;
    default:  // resources and the rest have no text of their own
      append(buf, "i:0;", 4);
      break;
  }
}

ZEND_API void php_var_serialize(smart_str *buf, zval **struc, php_serialize_data_t *var_hash,
                                void ***tsrm_ls) {
  serialize_value(buf, *struc, var_hash ? *var_hash : NULL, tsrm_ls);
}

ZEND_API char *php_var_serialize_to_string(zval *value, size_t *len, void ***tsrm_ls) {
  smart_str buf = {NULL, 0, 0};
  php_serialize_data_t state = php_var_serialize_init(tsrm_ls);
  php_var_serialize(&buf, &value, &state, tsrm_ls);
  php_var_serialize_destroy(state, tsrm_ls);
  if (len) *len = buf.len;
  return buf.c;
}

// ===========================================================================
// Process start and end
// ===========================================================================

static void basic_globals_ctor(void *record, void ***tsrm_ls) {
  (void)tsrm_ls;
  php_basic_globals *bg = (php_basic_globals *)record;
  bg->incomplete_class = incomplete_class_entry;
}

ZEND_API void var_startup(void) {
  assert(!incomplete_class_entry);
  TSRMLS_FETCH();
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, PHP_INCOMPLETE_CLASS_NAME, NULL);
  // In the class table, as in the engine: a record that names the class
  // finds it there (and keeps no name), unless a caller has put a table of
  // its own in place. The table frees it.
  incomplete_class_entry = zend_register_internal_class(&ce, tsrm_ls);
  ts_allocate_id(&basic_globals_id, sizeof(php_basic_globals), basic_globals_ctor, NULL);
}

ZEND_API void var_shutdown(void) {
  if (!incomplete_class_entry) return;
  ts_free_id(basic_globals_id);
  basic_globals_id = 0;
  incomplete_class_entry = NULL;  // the class table frees it
}

// ---- callers' states ---------------------------------------------------------------

php_unserialize_data_t php_var_unserialize_init(void ***tsrm_ls) {
  if (!BG(serialize_lock) && BG(unserialize).level) {
    ++BG(unserialize).level;
    return static_cast<php_unserialize_data_t>(BG(unserialize).var_hash);
  }
  php_unserialize_data_t state =
      static_cast<php_unserialize_data_t>(_ecalloc(1, sizeof(struct php_unserialize_data)));
  // Under a hook's lock the state is the caller's alone and is not shared.
  if (!BG(serialize_lock)) {
    BG(unserialize).var_hash = state;
    BG(unserialize).level = 1;
  }
  return state;
}

void php_var_unserialize_destroy(php_unserialize_data_t var_hash, void ***tsrm_ls) {
  bool owned = BG(serialize_lock) || BG(unserialize).var_hash != var_hash;
  if (!owned && --BG(unserialize).level > 0) return;
  if (!owned) BG(unserialize).var_hash = NULL;
  var_destroy(&var_hash);
  _efree(var_hash);
}
