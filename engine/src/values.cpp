// Values: allocation, copying and release of zvals, their conversions, the
// float text form, and the cycle collector's buffer of possible roots.
#include "values.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "hash.h"
#include "memory.h"
#include "objects.h"
#include "threads.h"

// ---------------------------------------------------------------------------
// The collector's buffer
// ---------------------------------------------------------------------------

// One listed value. Listed entries form a ring through prev/next around the
// sentinel in the thread's record; entries given back are kept on a free list
// linked through next.
struct _gc_root_buffer {
  gc_root_buffer *prev;
  gc_root_buffer *next;
  zval *z;
};

// A thread's buffer. Invariant: a value is listed exactly when its collector
// word points at an entry on the ring, and that entry's z is the value;
// count is the length of the ring. Entries from buf[0] up to unused have been
// handed out at some time; those past it never have.
typedef struct _gc_globals {
  gc_root_buffer roots;       // sentinel of the ring of listed values
  gc_root_buffer *free_list;  // entries given back, linked through next
  gc_root_buffer *unused;     // first entry never handed out
  size_t count;
  gc_root_buffer buf[GC_ROOT_BUFFER_MAX_ENTRIES];
} gc_globals;

static ts_rsrc_id gc_globals_id = 0;

#define GCG(v) TSRMG(gc_globals_id, gc_globals *, v)

static void gc_reset(gc_globals *g) {
  g->roots.prev = &g->roots;
  g->roots.next = &g->roots;
  g->roots.z = NULL;
  g->free_list = NULL;
  g->unused = g->buf;
  g->count = 0;
}

static void gc_globals_ctor(void *record, void ***) { gc_reset(static_cast<gc_globals *>(record)); }

static gc_root_buffer *gc_take_entry(gc_globals *g) {
  gc_root_buffer *entry = g->free_list;
  if (entry) {
    g->free_list = entry->next;
    return entry;
  }
  if (g->unused == g->buf + GC_ROOT_BUFFER_MAX_ENTRIES) return NULL;
  return g->unused++;
}

ZEND_API void gc_zval_possible_root(zval *zv, void ***tsrm_ls) {
  assert(gc_globals_id != 0);
  if (GC_ZVAL_GET_BUFFERED(zv)) return;
  gc_globals *g = TSRMG_RECORD(gc_globals_id, gc_globals *);
  gc_root_buffer *entry = gc_take_entry(g);
  if (!entry) return;  // full: this collector never collects, so the value goes unlisted
  entry->z = zv;
  entry->prev = &g->roots;
  entry->next = g->roots.next;
  g->roots.next->prev = entry;
  g->roots.next = entry;
  g->count++;
  GC_ZVAL_GET_BUFFERED(zv) = entry;
}

ZEND_API void gc_remove_zval_from_buffer(zval *zv, void ***tsrm_ls) {
  assert(gc_globals_id != 0);
  gc_root_buffer *entry = GC_ZVAL_GET_BUFFERED(zv);
  if (!entry) return;
  gc_globals *g = TSRMG_RECORD(gc_globals_id, gc_globals *);
  assert(entry->z == zv);
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  entry->z = NULL;
  entry->next = g->free_list;
  g->free_list = entry;
  g->count--;
  GC_ZVAL_GET_BUFFERED(zv) = NULL;
}

ZEND_API size_t gc_buffer_count(void ***tsrm_ls) {
  assert(gc_globals_id != 0);
  return GCG(count);
}

ZEND_API int gc_check_buffer(void ***tsrm_ls) {
  gc_globals *g = TSRMG_RECORD(gc_globals_id, gc_globals *);
  size_t n = 0;
  for (gc_root_buffer *e = g->roots.next; e != &g->roots; e = e->next) {
    if (e < g->buf || e >= g->unused) return 0;
    if (e->next->prev != e || !e->z || GC_ZVAL_GET_BUFFERED(e->z) != e) return 0;
    if (++n > GC_ROOT_BUFFER_MAX_ENTRIES) return 0;
  }
  return n == g->count;
}

ZEND_API void gc_request_end(void ***tsrm_ls) {
  assert(gc_globals_id != 0);
  gc_reset(TSRMG_RECORD(gc_globals_id, gc_globals *));
}

ZEND_API void values_startup(void) {
  assert(gc_globals_id == 0);
  ts_allocate_id(&gc_globals_id, sizeof(gc_globals), gc_globals_ctor, NULL);
}

ZEND_API void values_shutdown(void) {
  if (gc_globals_id == 0) return;
  ts_free_id(gc_globals_id);
  gc_globals_id = 0;
}

// ---------------------------------------------------------------------------
// Allocation, copying and release
// ---------------------------------------------------------------------------

ZEND_API zval *zend_alloc_zval() {
  zval_gc_info *info = static_cast<zval_gc_info *>(_emalloc(sizeof(zval_gc_info)));
  ZVAL_NULL(&info->z);
  INIT_PZVAL(&info->z);
  info->u.buffered = NULL;
  return &info->z;
}

ZEND_API void zval_add_ref(void *p) { Z_ADDREF_P(*static_cast<zval **>(p)); }

static void copy_array(zval *zvalue) {
  HashTable *original = Z_ARRVAL_P(zvalue);
  HashTable *copy = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  _zend_hash_init(copy, zend_hash_num_elements(original), NULL, ZVAL_PTR_DTOR, 0);
  zval *tmp;
  zend_hash_copy(copy, original, zval_add_ref, &tmp, sizeof(zval *));
  Z_ARRVAL_P(zvalue) = copy;
}

ZEND_API void _zval_copy_ctor_func(zval *zvalue) {
  TSRMLS_FETCH();
  switch (Z_TYPE_P(zvalue) & IS_CONSTANT_TYPE_MASK) {
    case IS_STRING:
    case IS_CONSTANT:
      // _estrndup copies len bytes (embedded zeros included) and adds the zero.
      if (Z_STRVAL_P(zvalue))
        Z_STRVAL_P(zvalue) = _estrndup(Z_STRVAL_P(zvalue), Z_STRLEN_P(zvalue));
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      copy_array(zvalue);
      break;
    case IS_OBJECT:
      // Objects are shared: the value is one more holder of the same object.
      Z_OBJ_HT_P(zvalue)->add_ref(zvalue, tsrm_ls);
      break;
    default:  // resources are shared by id; scalars own nothing
      break;
  }
}

static void destroy_array(HashTable *ht) {
  if (!ht) return;
  zend_hash_destroy(ht);
  _efree(ht);
}

ZEND_API void _zval_dtor_func(zval *zvalue) {
  TSRMLS_FETCH();
  switch (Z_TYPE_P(zvalue) & IS_CONSTANT_TYPE_MASK) {
    case IS_STRING:
    case IS_CONSTANT:
      if (Z_STRVAL_P(zvalue)) _efree(Z_STRVAL_P(zvalue));
      break;
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      destroy_array(Z_ARRVAL_P(zvalue));
      break;
    case IS_OBJECT:
      Z_OBJ_HT_P(zvalue)->del_ref(zvalue, tsrm_ls);
      break;
    default:
      break;
  }
}

ZEND_API void _zval_ptr_dtor(zval **zval_ptr) {
  TSRMLS_FETCH();
  zval *zv = *zval_ptr;
  assert(Z_REFCOUNT_P(zv) > 0);
  if (Z_DELREF_P(zv) == 0) {
    // Out of the buffer first: destroying the contents may release values
    // that are listed too, and the entry must not outlive the record.
    if (GC_ZVAL_GET_BUFFERED(zv)) gc_remove_zval_from_buffer(zv, tsrm_ls);
    zval_dtor(zv);
    _efree(zv);
    return;
  }
  // A reference set with one user left is an ordinary value again.
  if (Z_REFCOUNT_P(zv) == 1) Z_UNSET_ISREF_P(zv);
  // A container that lost a user but lives on may be part of a cycle.
  if (Z_TYPE_P(zv) == IS_ARRAY || Z_TYPE_P(zv) == IS_OBJECT) gc_zval_possible_root(zv, tsrm_ls);
}

ZEND_API void zval_ptr_dtor_wrapper(void *zval_ptr) {
  _zval_ptr_dtor(static_cast<zval **>(zval_ptr));
}

ZEND_API int _array_init(zval *arg, zend_uint size) {
  HashTable *ht = static_cast<HashTable *>(_emalloc(sizeof(HashTable)));
  _zend_hash_init(ht, size, NULL, ZVAL_PTR_DTOR, 0);
  Z_TYPE_P(arg) = IS_ARRAY;
  Z_ARRVAL_P(arg) = ht;
  return SUCCESS;
}

// ---------------------------------------------------------------------------
// Reading numbers from texts
// ---------------------------------------------------------------------------

static bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal integer of the text, as strtol reads it in base 10,
// saturating at the range of long. len bounds the read, so embedded zeros
// end the number.
static long string_to_long(const char *s, int len) {
  int i = 0;
  while (i < len && is_space(s[i])) i++;
  bool negative = false;
  if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const unsigned long limit = (unsigned long)LONG_MAX + 1;  // magnitude of LONG_MIN
  unsigned long magnitude = 0;
  for (; i < len && is_digit(s[i]); i++) {
    unsigned long digit = (unsigned long)(s[i] - '0');
    // Past the limit the exact value no longer matters: it saturates.
    magnitude = magnitude > (limit - digit) / 10 ? limit + 1 : magnitude * 10 + digit;
  }
  if (negative) return magnitude >= limit ? LONG_MIN : -(long)magnitude;
  return magnitude > (unsigned long)LONG_MAX ? LONG_MAX : (long)magnitude;
}

// The leading decimal number of the text: optional white space and sign,
// digits with an optional fraction, an optional exponent. Unlike strtod it
// reads no hexadecimal numbers and no "inf" or "nan". Once the text is known
// to start with a decimal mantissa, strtod reads exactly that number (with
// correct rounding); the one form it would read differently, "0x...", is a
// zero followed by other characters here.
static double string_to_double(const char *s, int len) {
  int i = 0;
  while (i < len && is_space(s[i])) i++;
  const int start = i;
  if (i < len && (s[i] == '+' || s[i] == '-')) i++;
  bool starts_with_digit = i < len && is_digit(s[i]);
  bool starts_with_fraction = i + 1 < len && s[i] == '.' && is_digit(s[i + 1]);
  if (!starts_with_digit && !starts_with_fraction) return 0.0;
  if (s[i] == '0' && i + 1 < len && (s[i + 1] == 'x' || s[i + 1] == 'X'))
    return s[start] == '-' ? -0.0 : 0.0;
  return strtod(s + start, NULL);
}

ZEND_API long zend_dval_to_lval(double d) {
  if (!std::isfinite(d)) return 0;
  // 2^bits of long, and its half, the first value out of range: both exact
  // in a double, unlike LONG_MAX on a 64-bit long.
  const double two_pow_bits = std::ldexp(1.0, (int)(sizeof(long) * CHAR_BIT));
  const double half = two_pow_bits / 2;
  if (d >= half || d < -half) {
    // Reduce into [0, 2^bits), then into the signed range; the cast
    // truncates what remains, which is always within range.
    double dmod = std::fmod(d, two_pow_bits);
    if (dmod < 0) dmod += two_pow_bits;
    if (dmod >= half) dmod -= two_pow_bits;
    return (long)dmod;
  }
  return (long)d;
}

// ---------------------------------------------------------------------------
// The float text form
// ---------------------------------------------------------------------------

#define FORMAT_MAX_PRECISION 40
#define FORMAT_BUFFER 80

// Whether the engine's digit generator keeps the trailing zeros of the
// rounded digits of |d|. Up to 14 digits it first tries a quick estimate,
// which strips them; only an exact tie defeats the estimate, and a whole
// number below 10^15 then goes a way that writes its digits one by one and
// keeps them as written when the tie rounds down to the even digit
// (100000000000005 at 14 digits is 1.0000000000000E+14; 100000000000015
// rounds up to 1.0000000000002E+14, 100000000000004 down to 1.0E+14).
static bool keeps_trailing_zeros(double d, int precision, const char *rounded) {
  double a = std::fabs(d);
  if (precision > 14 || a >= 1e15 || a != std::floor(a)) return false;
  char whole[32];
  int len = snprintf(whole, sizeof whole, "%.0f", a);
  if (len <= precision || strncmp(whole, rounded, (size_t)precision) != 0) return false;
  if (whole[precision] != '5') return false;
  for (int i = precision + 1; i < len; i++) {
    if (whole[i] != '0') return false;
  }
  return true;
}

// The significant digits of |d| rounded to precision digits, trailing zeros
// removed (at least one digit kept) unless the engine keeps them, and the
// decimal exponent of the first. printf's %e does the correctly rounded
// work, the exponent included when rounding carries into a new digit
// (9.99...95 to 1.0E+1).
static int significant_digits(double d, int precision, char *digits) {
  char sci[FORMAT_BUFFER];
  snprintf(sci, sizeof sci, "%.*e", precision - 1, std::fabs(d));
  int n = 0;
  const char *p = sci;
  for (; *p != 'e'; p++) {
    if (*p != '.') digits[n++] = *p;
  }
  digits[n] = '\0';
  if (!keeps_trailing_zeros(d, precision, digits)) {
    while (n > 1 && digits[n - 1] == '0') n--;
    digits[n] = '\0';
  }
  return atoi(p + 1);
}

// d.ddddE+X, with ".0" kept for a single digit and no leading zeros in X.
static char *write_exponent_form(char *o, const char *digits, int exponent) {
  *o++ = digits[0];
  *o++ = '.';
  if (digits[1] == '\0') *o++ = '0';
  for (const char *p = digits + 1; *p; p++) *o++ = *p;
  return o + sprintf(o, "E%c%d", exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Plain notation for an exponent from -4 up to precision - 1.
static char *write_plain_form(char *o, const char *digits, int exponent) {
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exponent; i--) *o++ = '0';
    for (const char *p = digits; *p; p++) *o++ = *p;
    return o;
  }
  const char *p = digits;
  for (int i = 0; i <= exponent; i++) *o++ = *p ? *p++ : '0';
  if (*p) {
    *o++ = '.';
    while (*p) *o++ = *p++;
  }
  return o;
}

static void format_finite(double d, int precision, char *out) {
  char digits[FORMAT_MAX_PRECISION + 2];
  int exponent = significant_digits(d, precision, digits);
  char *o = out;
  if (std::signbit(d)) *o++ = '-';
  if (exponent < -4 || exponent >= precision)
    o = write_exponent_form(o, digits, exponent);
  else
    o = write_plain_form(o, digits, exponent);
  *o = '\0';
}

ZEND_API int zend_format_double(double d, int precision, char *buf, size_t size) {
  char out[FORMAT_BUFFER];
  if (precision < 1) precision = 1;
  if (precision > FORMAT_MAX_PRECISION) precision = FORMAT_MAX_PRECISION;
  if (std::isnan(d))
    snprintf(out, sizeof out, "NAN");
  else if (std::isinf(d))
    snprintf(out, sizeof out, "%s", d < 0 ? "-INF" : "INF");
  else
    format_finite(d, precision, out);
  return snprintf(buf, size, "%s", out);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

// Whether the array has elements; the array is destroyed.
static bool take_array_truth(zval *op) {
  bool has_elements = zend_hash_num_elements(Z_ARRVAL_P(op)) > 0;
  destroy_array(Z_ARRVAL_P(op));
  return has_elements;
}

// The string's text goes away with the conversion: it belongs to the value.
static void release_text(zval *op) {
  if (Z_STRVAL_P(op)) _efree(Z_STRVAL_P(op));
}

ZEND_API void convert_to_long(zval *op) {
  TSRMLS_FETCH();
  long l;
  switch (Z_TYPE_P(op)) {
    case IS_LONG:
      return;
    case IS_NULL:
      l = 0;
      break;
    case IS_BOOL:
    case IS_RESOURCE:  // a resource's integer is its id
      l = Z_LVAL_P(op);
      break;
    case IS_DOUBLE:
      l = zend_dval_to_lval(Z_DVAL_P(op));
      break;
    case IS_STRING:
      l = string_to_long(Z_STRVAL_P(op), Z_STRLEN_P(op));
      release_text(op);
      break;
    case IS_ARRAY:
      l = take_array_truth(op) ? 1 : 0;
      break;
    case IS_OBJECT:
      zend_convert_object_to_type(op, IS_LONG, tsrm_ls);
      return;
    default:  // constants are never converted
      return;
  }
  ZVAL_LONG(op, l);
}

ZEND_API void convert_to_double(zval *op) {
  TSRMLS_FETCH();
  double d;
  switch (Z_TYPE_P(op)) {
    case IS_DOUBLE:
      return;
    case IS_NULL:
      d = 0.0;
      break;
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      d = (double)Z_LVAL_P(op);
      break;
    case IS_STRING:
      d = string_to_double(Z_STRVAL_P(op), Z_STRLEN_P(op));
      release_text(op);
      break;
    case IS_ARRAY:
      d = take_array_truth(op) ? 1.0 : 0.0;
      break;
    case IS_OBJECT:
      zend_convert_object_to_type(op, IS_DOUBLE, tsrm_ls);
      return;
    default:  // constants are never converted
      return;
  }
  ZVAL_DOUBLE(op, d);
}

static bool string_truth(const zval *op) {
  int len = Z_STRLEN_P(op);
  return !(len == 0 || (len == 1 && Z_STRVAL_P(op)[0] == '0'));
}

ZEND_API void convert_to_boolean(zval *op) {
  TSRMLS_FETCH();
  bool b;
  switch (Z_TYPE_P(op)) {
    case IS_BOOL:
      return;
    case IS_NULL:
      b = false;
      break;
    case IS_LONG:
    case IS_RESOURCE:
      b = Z_LVAL_P(op) != 0;
      break;
    case IS_DOUBLE:
      b = Z_DVAL_P(op) != 0.0;  // -0.0 is false, NAN true
      break;
    case IS_STRING:
      b = string_truth(op);
      release_text(op);
      break;
    case IS_ARRAY:
      b = take_array_truth(op);
      break;
    case IS_OBJECT:
      zend_convert_object_to_type(op, IS_BOOL, tsrm_ls);
      return;
    default:  // constants are never converted
      return;
  }
  ZVAL_BOOL(op, b);
}

// The text of a scalar, into buf; returns its length.
static int scalar_text(const zval *op, char *buf, size_t size) {
  switch (Z_TYPE_P(op)) {
    case IS_LONG:
      return snprintf(buf, size, "%ld", Z_LVAL_P(op));
    case IS_DOUBLE:
      return zend_format_double(Z_DVAL_P(op), 14, buf, size);
    case IS_BOOL:
      return snprintf(buf, size, "%s", Z_LVAL_P(op) ? "1" : "");
    case IS_RESOURCE:
      return snprintf(buf, size, "Resource id #%ld", Z_LVAL_P(op));
    default:  // null
      buf[0] = '\0';
      return 0;
  }
}

ZEND_API void _convert_to_string(zval *op) {
  TSRMLS_FETCH();
  char buf[FORMAT_BUFFER];
  int len;
  switch (Z_TYPE_P(op)) {
    case IS_STRING:
      return;
    case IS_NULL:
    case IS_LONG:
    case IS_DOUBLE:
    case IS_BOOL:
    case IS_RESOURCE:
      len = scalar_text(op, buf, sizeof buf);
      break;
    case IS_ARRAY:
      zend_error(E_NOTICE, "Array to string conversion");
      len = snprintf(buf, sizeof buf, "Array");
      break;
    case IS_OBJECT:
      zend_convert_object_to_type(op, IS_STRING, tsrm_ls);
      return;
    default:  // constants are never converted
      return;
  }
  // The new text first: if the allocator bails out, the value is unchanged.
  char *text = _estrndup(buf, len);
  zval_dtor(op);
  ZVAL_STRINGL_OWNED(op, text, len);
}

ZEND_API void convert_to_null(zval *op) {
  zval_dtor(op);
  ZVAL_NULL(op);
}

// ---------------------------------------------------------------------------
// Array elements

namespace {

zval *new_element_value() {
  zval *value = zend_alloc_zval();
  return value;
}

int add_under_key(zval *arg, const char *key, zend_uint key_len, zval *value) {
  return zend_hash_update(Z_ARRVAL_P(arg), key, key_len, &value, sizeof(zval *), NULL);
}

}  // namespace

ZEND_API int add_assoc_long_ex(zval *arg, const char *key, zend_uint key_len, long n) {
  zval *value = new_element_value();
  ZVAL_LONG(value, n);
  return add_under_key(arg, key, key_len, value);
}

ZEND_API int add_assoc_double_ex(zval *arg, const char *key, zend_uint key_len, double d) {
  zval *value = new_element_value();
  ZVAL_DOUBLE(value, d);
  return add_under_key(arg, key, key_len, value);
}

ZEND_API int add_assoc_bool_ex(zval *arg, const char *key, zend_uint key_len, int b) {
  zval *value = new_element_value();
  ZVAL_BOOL(value, b);
  return add_under_key(arg, key, key_len, value);
}

ZEND_API int add_assoc_null_ex(zval *arg, const char *key, zend_uint key_len) {
  return add_under_key(arg, key, key_len, new_element_value());
}

ZEND_API int add_assoc_stringl_ex(zval *arg, const char *key, zend_uint key_len, char *str,
                                  zend_uint length, int duplicate) {
  zval *value = new_element_value();
  ZVAL_STRINGL(value, str, length, duplicate);
  return add_under_key(arg, key, key_len, value);
}

ZEND_API int add_assoc_string_ex(zval *arg, const char *key, zend_uint key_len, char *str,
                                 int duplicate) {
  return add_assoc_stringl_ex(arg, key, key_len, str, (zend_uint)strlen(str), duplicate);
}

ZEND_API int add_assoc_zval_ex(zval *arg, const char *key, zend_uint key_len, zval *value) {
  return add_under_key(arg, key, key_len, value);
}

ZEND_API int add_index_zval(zval *arg, zend_ulong index, zval *value) {
  return zend_hash_index_update(Z_ARRVAL_P(arg), index, &value, sizeof(zval *), NULL);
}

ZEND_API int add_index_long(zval *arg, zend_ulong index, long n) {
  zval *value = new_element_value();
  ZVAL_LONG(value, n);
  return add_index_zval(arg, index, value);
}

ZEND_API int add_next_index_zval(zval *arg, zval *value) {
  return zend_hash_next_index_insert(Z_ARRVAL_P(arg), &value, sizeof(zval *), NULL);
}

ZEND_API int add_next_index_long(zval *arg, long n) {
  zval *value = new_element_value();
  ZVAL_LONG(value, n);
  return add_next_index_zval(arg, value);
}

ZEND_API int add_next_index_string(zval *arg, const char *str, int duplicate) {
  zval *value = new_element_value();
  ZVAL_STRING(value, str, duplicate);
  return add_next_index_zval(arg, value);
}
