// The INI parser: a recursive-descent reader over the whole text, which it
// holds in memory (see ini_parser.h for the syntax).
//
// One scanner record serves one parse. It lives on the stack of the parse
// call, and the calling thread's record of scanner globals points at it while
// the parse runs, so that zend_ini_scanner_get_lineno can answer from inside
// a callback. Everything the scanner allocates is request memory reachable
// from the record, and it is released in one place (scanner_release) on
// every exit, a bailout included.
#include "ini_parser.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "errors.h"
#include "memory.h"
#include "threads.h"
#include "values.h"

// Parentheses and prefix operators nest at most this deep, so that no text
// can exhaust the stack.
#define INI_MAX_NESTING 64
// A text the parser builds must fit a zval's length.
#define INI_MAX_TEXT ((size_t)INT32_MAX - 1)

// A growing text in request memory, always zero-terminated once it has room.
typedef struct _ini_text {
  char *data;
  size_t len;
  size_t cap;
} ini_text;

typedef struct _ini_scanner ini_scanner;

struct _ini_scanner {
  const char *cur;  // next byte to read
  const char *end;
  int lineno;
  bool last_line_passed;  // the text ended without a line end and that line is counted
  int mode;
  const char *filename;  // for messages
  zend_ini_parser_cb_t callback;
  void *arg;
  zend_file_handle *fh;  // consumed when the parse ends; NULL for a string
  ini_text input;        // a file's whole text
  ini_text key;          // key or section name of the statement being read
  ini_text value;        // its value; also the stack of operand texts
  ini_text offset;       // its offset
  zval constant;         // a constant's value being turned into text
  bool constant_live;    // constant holds a value to destroy
  int result;
  ini_scanner *previous;  // the thread's scanner when this one started
  void ***tsrm_ls;
};

typedef struct _ini_scanner_globals {
  ini_scanner *active;  // the innermost parse of the thread, NULL for none
  zend_ini_scanner_globals shown;  // what INI_SCNG reads, filled on demand
} ini_scanner_globals;

static ts_rsrc_id ini_scanner_globals_id = 0;

static ini_scanner_globals *scanner_globals(void ***tsrm_ls) {
  assert(ini_scanner_globals_id != 0 && "ini_parser_startup has not run");
  return TSRMG_RECORD(ini_scanner_globals_id, ini_scanner_globals *);
}

// ---- texts ----

[[noreturn]] static void text_too_long(ini_scanner *s) {
  zend_error(E_ERROR, "INI text in %s is longer than %u bytes", s->filename,
             (unsigned)INI_MAX_TEXT);
  zend_bailout();
}

static void text_reserve(ini_scanner *s, ini_text *t, size_t extra) {
  if (extra > INI_MAX_TEXT - t->len) text_too_long(s);
  size_t need = t->len + extra + 1;
  if (need <= t->cap) return;
  size_t cap = t->cap ? t->cap : 64;
  while (cap < need) cap *= 2;
  t->data = (char *)_erealloc(t->data, cap);
  t->cap = cap;
}

static void text_append(ini_scanner *s, ini_text *t, const char *bytes, size_t n) {
  text_reserve(s, t, n);
  memcpy(t->data + t->len, bytes, n);
  t->len += n;
  t->data[t->len] = '\0';
}

static void text_putc(ini_scanner *s, ini_text *t, char c) { text_append(s, t, &c, 1); }

// Drops the text past len; the text has room (it was at least this long).
static void text_truncate(ini_scanner *s, ini_text *t, size_t len) {
  text_reserve(s, t, 0);
  t->len = len;
  t->data[len] = '\0';
}

static void text_free(ini_text *t) {
  if (t->data) _efree(t->data);
  t->data = NULL;
  t->len = t->cap = 0;
}

// ---- reading bytes ----

static int peek(const ini_scanner *s) { return s->cur < s->end ? (unsigned char)*s->cur : -1; }

static int peek_at(const ini_scanner *s, size_t k) {
  return (size_t)(s->end - s->cur) > k ? (unsigned char)s->cur[k] : -1;
}

static bool is_blank(int c) { return c == ' ' || c == '\t'; }
static bool is_line_end(int c) { return c == '\n' || c == '\r'; }

static void skip_blanks(ini_scanner *s) {
  while (is_blank(peek(s))) s->cur++;
}

static void skip_comment(ini_scanner *s) {
  while (s->cur < s->end && !is_line_end(*s->cur)) s->cur++;
}

// Consumes one line end at cur: LF, CRLF or CR.
static void take_line_end(ini_scanner *s) {
  if (*s->cur++ == '\r' && peek(s) == '\n') s->cur++;
  s->lineno++;
}

// Copies one byte of quoted text to out; a line end inside it is copied as
// it stands and counted.
static void take_quoted_byte(ini_scanner *s, ini_text *out) {
  int c = peek(s);
  if (c == '\r' && peek_at(s, 1) == '\n') text_putc(s, out, *s->cur++);
  text_putc(s, out, *s->cur++);
  if (is_line_end(c)) s->lineno++;
}

// A value ends at a comment, a line end or the end of the text.
static bool at_value_end(const ini_scanner *s) {
  int c = peek(s);
  return c < 0 || is_line_end(c) || c == ';';
}

static bool at_env_start(const ini_scanner *s) { return peek(s) == '$' && peek_at(s, 1) == '{'; }

// Bytes of a key: everything but the syntax's own characters.
static bool is_key_byte(int c) {
  return c > 0 && !is_line_end(c) && strchr("=[;\"$&|^~!(){}", c) == NULL;
}

// Bytes of bare value text. A '$' counts unless it starts "${".
static bool at_bare_byte(const ini_scanner *s) {
  int c = peek(s);
  if (c <= 0 || is_blank(c) || is_line_end(c)) return false;
  if (c == '$') return peek_at(s, 1) != '{';
  return strchr(";\"'=&|^~!()", c) == NULL;
}

// ---- errors ----

// What stands at cur, for a syntax error.
static void describe_here(const ini_scanner *s, char *buf, size_t size) {
  int c = peek(s);
  if (c < 0) {
    snprintf(buf, size, "end of file");
  } else if (is_line_end(c)) {
    snprintf(buf, size, "end of line");
  } else if (c == 0) {
    snprintf(buf, size, "NUL byte");
  } else if (c > ' ' && c < 127) {
    snprintf(buf, size, "'%c'", c);
  } else {
    snprintf(buf, size, "byte 0x%02X", (unsigned)c);
  }
}

static bool report_syntax_error(ini_scanner *s, const char *what) {
  zend_error(E_WARNING, "syntax error, unexpected %s in %s on line %d", what, s->filename,
             s->lineno);
  return false;
}

// Reports what stands at cur as unexpected; returns false for the caller to
// pass on.
static bool syntax_error(ini_scanner *s) {
  char what[32];
  describe_here(s, what, sizeof what);
  return report_syntax_error(s, what);
}

// ---- quoted text and variables ----

// "${NAME}" at cur: appends the environment variable's value ("" when unset).
static bool parse_env(ini_scanner *s, ini_text *out) {
  s->cur += 2;
  const char *name = s->cur;
  while (peek(s) > 0 && peek(s) != '}' && peek(s) != '"' && !is_line_end(peek(s))) s->cur++;
  if (peek(s) != '}') return syntax_error(s);
  char *copy = _estrndup(name, (zend_uint)(s->cur - name));
  const char *value = getenv(copy);
  _efree(copy);
  s->cur++;
  if (value) text_append(s, out, value, strlen(value));
  return true;
}

// A double-quoted part at cur: \" and \\ are escapes, ${NAME} expands, every
// other byte (a backslash before anything else too) stands as written.
static bool parse_double_quoted(ini_scanner *s, ini_text *out) {
  s->cur++;
  for (;;) {
    int c = peek(s);
    if (c <= 0) return syntax_error(s);
    if (c == '"') break;
    if (c == '\\' && (peek_at(s, 1) == '"' || peek_at(s, 1) == '\\')) {
      text_putc(s, out, s->cur[1]);
      s->cur += 2;
    } else if (at_env_start(s)) {
      if (!parse_env(s, out)) return false;
    } else {
      take_quoted_byte(s, out);
    }
  }
  s->cur++;
  return true;
}

// A part quoted with c (a single quote, or either quote in raw mode), taken
// as it stands.
static bool parse_literal_quoted(ini_scanner *s, ini_text *out, int quote) {
  s->cur++;
  while (peek(s) != quote) {
    if (peek(s) <= 0) return syntax_error(s);
    take_quoted_byte(s, out);
  }
  s->cur++;
  return true;
}

// The text of a section name or an offset, up to the ']' (which is left for
// the caller): bare bytes, quoted parts and ${NAME}. Blanks around it are
// dropped. *quoted tells whether it had a quoted part, so that [""] differs
// from [].
static bool parse_bracket_text(ini_scanner *s, ini_text *out, bool *quoted) {
  text_truncate(s, out, 0);
  *quoted = false;
  skip_blanks(s);
  size_t keep = 0;  // out's length up to its last byte that is not a blank
  for (;;) {
    int c = peek(s);
    bool ok = true;
    if (c == '"' || c == '\'') {
      ok = c == '"' ? parse_double_quoted(s, out) : parse_literal_quoted(s, out, c);
      *quoted = true;
    } else if (at_env_start(s)) {
      ok = parse_env(s, out);
    } else if (c <= 0 || c == ']' || c == ';' || is_line_end(c)) {
      break;
    } else {
      text_putc(s, out, (char)c);
      s->cur++;
      if (is_blank(c)) continue;
    }
    if (!ok) return false;
    keep = out->len;
  }
  text_truncate(s, out, keep);
  return true;
}

// ---- values ----

// An operand: a number, or a text kept in s->value from the operand's mark
// on.
typedef struct _ini_operand {
  int num;
  bool is_text;
} ini_operand;

// A text's leading decimal integer, as the C library's atoi reads it on the
// target, clamped to 32 bits; 0 when there is none.
static int text_to_int(const char *p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    if (n > (int64_t)INT_MAX + 1) n = (int64_t)INT_MAX + 1;
  }
  if (negative) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return (int)n;
}

// The operand as a number; a text operand leaves s->value at its mark.
static int operand_number(ini_scanner *s, size_t mark, const ini_operand *op) {
  if (!op->is_text) return op->num;
  int n = text_to_int(s->value.data + mark);
  text_truncate(s, &s->value, mark);
  return n;
}

static bool is_identifier(const char *p, size_t len) {
  if (len == 0 || !(p[0] == '_' || (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return false;
  for (size_t i = 1; i < len; i++) {
    char c = p[i];
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

// Appends the text of the constant named by name; false when none is
// defined. The value is held in the scanner until it is destroyed, so that a
// bailout in between loses nothing.
static bool append_constant(ini_scanner *s, const char *name, size_t len) {
  void ***tsrm_ls = s->tsrm_ls;
  if (!zend_get_constant(name, (zend_uint)len, &s->constant, tsrm_ls)) return false;
  s->constant_live = true;
  if (Z_TYPE(s->constant) != IS_STRING) convert_to_string(&s->constant);
  text_append(s, &s->value, Z_STRVAL(s->constant), (size_t)Z_STRLEN(s->constant));
  zval_dtor(&s->constant);
  s->constant_live = false;
  return true;
}

static void parse_bare(ini_scanner *s) {
  const char *start = s->cur;
  while (at_bare_byte(s)) s->cur++;
  size_t len = (size_t)(s->cur - start);
  if (is_identifier(start, len) && append_constant(s, start, len)) return;
  text_append(s, &s->value, start, len);
}

static bool at_part_start(const ini_scanner *s) {
  return peek(s) == '"' || peek(s) == '\'' || at_env_start(s) || at_bare_byte(s);
}

static bool parse_part(ini_scanner *s) {
  int c = peek(s);
  if (c == '"') return parse_double_quoted(s, &s->value);
  if (c == '\'') return parse_literal_quoted(s, &s->value, c);
  if (at_env_start(s)) return parse_env(s, &s->value);
  parse_bare(s);
  return true;
}

// Parts side by side, joined with the blanks between them; blanks after the
// last part are dropped.
static bool parse_concat(ini_scanner *s) {
  for (;;) {
    if (!parse_part(s)) return false;
    const char *blanks = s->cur;
    skip_blanks(s);
    if (!at_part_start(s)) return true;
    text_append(s, &s->value, blanks, (size_t)(s->cur - blanks));
  }
}

static bool parse_expr(ini_scanner *s, int depth, size_t mark, ini_operand *r);
static bool parse_operand(ini_scanner *s, int depth, size_t mark, ini_operand *r);

// A prefix operator or a parenthesised expression at cur.
static bool parse_nested(ini_scanner *s, int depth, size_t mark, ini_operand *r) {
  if (depth >= INI_MAX_NESTING) {
    char what[64];
    snprintf(what, sizeof what, "'%c' nested deeper than %d levels", *s->cur, INI_MAX_NESTING);
    return report_syntax_error(s, what);
  }
  int c = *s->cur++;
  if (c == '(') {
    if (!parse_expr(s, depth + 1, mark, r)) return false;
    skip_blanks(s);
    if (peek(s) != ')') return syntax_error(s);
    s->cur++;
    return true;
  }
  ini_operand inner;
  if (!parse_operand(s, depth + 1, mark, &inner)) return false;
  int n = operand_number(s, mark, &inner);
  r->num = c == '~' ? ~n : !n;
  r->is_text = false;
  return true;
}

static bool parse_operand(ini_scanner *s, int depth, size_t mark, ini_operand *r) {
  skip_blanks(s);
  int c = peek(s);
  if (c == '~' || c == '!' || c == '(') return parse_nested(s, depth, mark, r);
  if (!at_part_start(s)) return syntax_error(s);
  r->is_text = true;
  return parse_concat(s);
}

// operand { ('|' | '&' | '^') operand }, from the left.
static bool parse_expr(ini_scanner *s, int depth, size_t mark, ini_operand *r) {
  if (!parse_operand(s, depth, mark, r)) return false;
  for (;;) {
    skip_blanks(s);
    int op = peek(s);
    if (op != '|' && op != '&' && op != '^') return true;
    s->cur++;
    int left = operand_number(s, mark, r);
    ini_operand right;
    if (!parse_operand(s, depth, mark, &right)) return false;
    int n = operand_number(s, mark, &right);
    r->num = op == '|' ? (left | n) : op == '&' ? (left & n) : (left ^ n);
    r->is_text = false;
  }
}

static bool word_is(const char *p, size_t len, const char *word) {
  if (len != strlen(word)) return false;
  for (size_t i = 0; i < len; i++) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// A value that is one bare word of the boolean kind: sets s->value to "1" or
// "" and returns true; otherwise reads nothing and returns false.
static bool take_bool_word(ini_scanner *s) {
  const char *start = s->cur;
  while (at_bare_byte(s)) s->cur++;
  size_t len = (size_t)(s->cur - start);
  const char *word_end = s->cur;
  skip_blanks(s);
  bool whole = at_value_end(s);
  s->cur = word_end;
  if (whole) {
    if (word_is(start, len, "true") || word_is(start, len, "on") || word_is(start, len, "yes")) {
      text_append(s, &s->value, "1", 1);
      return true;
    }
    static const char *const false_words[] = {"false", "off", "no", "none", "null"};
    for (const char *w : false_words) {
      if (word_is(start, len, w)) return true;
    }
  }
  s->cur = start;
  return false;
}

static bool parse_normal_value(ini_scanner *s) {
  if (take_bool_word(s)) return true;
  ini_operand r;
  if (!parse_expr(s, 0, 0, &r)) return false;
  if (!r.is_text) {
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%d", (int)r.num);
    text_append(s, &s->value, digits, (size_t)n);
  }
  return true;
}

// Raw mode: quoted text as it stands, or the rest of the line up to a
// comment, trimmed.
static bool parse_raw_value(ini_scanner *s) {
  int c = peek(s);
  if (c == '"' || c == '\'') return parse_literal_quoted(s, &s->value, c);
  size_t keep = 0;
  while (!at_value_end(s)) {
    c = peek(s);
    if (c == 0) return syntax_error(s);
    text_putc(s, &s->value, (char)c);
    s->cur++;
    if (!is_blank(c)) keep = s->value.len;
  }
  text_truncate(s, &s->value, keep);
  return true;
}

// The value after '=' into s->value; "" when the line holds none.
static bool parse_value(ini_scanner *s) {
  text_truncate(s, &s->value, 0);
  skip_blanks(s);
  if (at_value_end(s)) return true;
  return s->mode == ZEND_INI_SCANNER_RAW ? parse_raw_value(s) : parse_normal_value(s);
}

// ---- statements ----

// Reads the rest of a statement's line: blanks, a comment and the line end.
// At the end of the text the last line counts as passed all the same.
static bool finish_line(ini_scanner *s) {
  skip_blanks(s);
  if (peek(s) == ';') skip_comment(s);
  int c = peek(s);
  if (c < 0) {
    if (!s->last_line_passed) s->lineno++;
    s->last_line_passed = true;
    return true;
  }
  if (!is_line_end(c)) return syntax_error(s);
  take_line_end(s);
  return true;
}

static void string_zval(zval *z, ini_text *t) {
  INIT_PZVAL(z);
  ZVAL_STRINGL_OWNED(z, t->data, (int)t->len);
}

static void deliver(ini_scanner *s, int type, ini_text *value, ini_text *offset) {
  zval name_zv, value_zv, offset_zv;
  text_reserve(s, &s->key, 0);
  string_zval(&name_zv, &s->key);
  if (value) string_zval(&value_zv, value);
  if (offset) string_zval(&offset_zv, offset);
  s->callback(&name_zv, value ? &value_zv : NULL, offset ? &offset_zv : NULL, type, s->arg,
              s->tsrm_ls);
}

static bool parse_section(ini_scanner *s) {
  s->cur++;
  bool quoted;
  if (!parse_bracket_text(s, &s->key, &quoted)) return false;
  if (peek(s) != ']') return syntax_error(s);
  s->cur++;
  // Another statement may follow on the same line.
  skip_blanks(s);
  if (at_value_end(s)) finish_line(s);
  deliver(s, ZEND_INI_PARSER_SECTION, NULL, NULL);
  return true;
}

// "key[offset] = value" after the key: '[' at cur.
static bool parse_pop_entry(ini_scanner *s) {
  s->cur++;
  bool quoted;
  if (!parse_bracket_text(s, &s->offset, &quoted)) return false;
  if (peek(s) != ']') return syntax_error(s);
  s->cur++;
  skip_blanks(s);
  if (peek(s) != '=') return syntax_error(s);
  s->cur++;
  if (!parse_value(s) || !finish_line(s)) return false;
  bool has_offset = quoted || s->offset.len > 0;
  deliver(s, ZEND_INI_PARSER_POP_ENTRY, &s->value, has_offset ? &s->offset : NULL);
  return true;
}

static bool parse_entry(ini_scanner *s) {
  const char *start = s->cur;
  while (is_key_byte(peek(s))) s->cur++;
  const char *key_end = s->cur;
  while (key_end > start && is_blank(key_end[-1])) key_end--;
  if (key_end == start) return syntax_error(s);
  text_truncate(s, &s->key, 0);
  text_append(s, &s->key, start, (size_t)(key_end - start));

  int c = peek(s);
  if (c == '[') return parse_pop_entry(s);
  if (c == '=') {
    s->cur++;
    if (!parse_value(s) || !finish_line(s)) return false;
    deliver(s, ZEND_INI_PARSER_ENTRY, &s->value, NULL);
    return true;
  }
  if (!at_value_end(s)) return syntax_error(s);
  if (!finish_line(s)) return false;
  deliver(s, ZEND_INI_PARSER_ENTRY, NULL, NULL);
  return true;
}

static bool parse_statements(ini_scanner *s) {
  for (;;) {
    skip_blanks(s);
    int c = peek(s);
    if (c < 0) return true;
    if (is_line_end(c)) {
      take_line_end(s);
    } else if (c == ';') {
      skip_comment(s);
    } else if (!(c == '[' ? parse_section(s) : parse_entry(s))) {
      return false;
    }
  }
}

// ---- the parse ----

// Reads the whole stream into s->input and closes it.
static bool read_stream(ini_scanner *s, FILE *fp) {
  for (;;) {
    text_reserve(s, &s->input, 1 << 16);
    size_t room = s->input.cap - s->input.len - 1;
    size_t n = fread(s->input.data + s->input.len, 1, room, fp);
    s->input.len += n;
    s->input.data[s->input.len] = '\0';
    if (n == 0) break;
  }
  bool ok = !ferror(fp);
  fclose(fp);
  s->fh->handle.fp = NULL;
  return ok;
}

// Turns the handle's file into the scanner's text.
static bool load_handle(ini_scanner *s) {
  zend_file_handle *fh = s->fh;
  if (fh->type == ZEND_HANDLE_FILENAME) {
    if (!fh->filename) return false;
    // Kept in the handle at once, so that whatever happens next closes it.
    fh->handle.fp = fopen(fh->filename, "rb");
    fh->type = ZEND_HANDLE_FP;
  }
  assert(fh->type == ZEND_HANDLE_FP && "unknown kind of file handle");
  if (fh->type != ZEND_HANDLE_FP || !fh->handle.fp) return false;
  if (!read_stream(s, fh->handle.fp)) return false;
  s->cur = s->input.data;
  s->end = s->input.data + s->input.len;
  return true;
}

static void run_parse(void *arg) {
  ini_scanner *s = (ini_scanner *)arg;
  if (s->fh && !load_handle(s)) {
    s->result = FAILURE;
    return;
  }
  s->result = parse_statements(s) ? SUCCESS : FAILURE;
}

static void scanner_init(ini_scanner *s, int mode, zend_ini_parser_cb_t callback, void *arg,
                         void ***tsrm_ls) {
  memset(s, 0, sizeof *s);
  s->lineno = 1;
  s->mode = mode;
  s->filename = "Unknown";
  s->callback = callback;
  s->arg = arg;
  s->result = FAILURE;
  s->tsrm_ls = tsrm_ls;
}

// Frees what the scanner holds and consumes the handle.
static void scanner_release(ini_scanner *s) {
  void ***tsrm_ls = s->tsrm_ls;
  if (s->constant_live) zval_dtor(&s->constant);
  s->constant_live = false;
  text_free(&s->input);
  text_free(&s->key);
  text_free(&s->value);
  text_free(&s->offset);
  if (s->fh) zend_file_handle_dtor(s->fh, tsrm_ls);
}

// Runs the parse under a guard of its own, so that a bailout from a callback
// or the allocator first releases everything and then goes on to the
// caller's guard.
static int run_guarded(ini_scanner *s) {
  void ***tsrm_ls = s->tsrm_ls;
  ini_scanner_globals *g = scanner_globals(tsrm_ls);
  s->previous = g->active;
  g->active = s;
  int completed = zend_guarded_call(run_parse, s, tsrm_ls);
  g->active = s->previous;
  scanner_release(s);
  if (!completed) zend_bailout();
  return s->result;
}

static bool mode_is_known(int mode) {
  assert((mode == ZEND_INI_SCANNER_NORMAL || mode == ZEND_INI_SCANNER_RAW) &&
         "unknown INI scanner mode");
  return mode == ZEND_INI_SCANNER_NORMAL || mode == ZEND_INI_SCANNER_RAW;
}

ZEND_API int zend_parse_ini_file(zend_file_handle *fh, zend_bool unbuffered_errors,
                                 int scanner_mode, zend_ini_parser_cb_t ini_parser_cb, void *arg,
                                 void ***tsrm_ls) {
  (void)unbuffered_errors;
  assert(fh && ini_parser_cb);
  if (!mode_is_known(scanner_mode)) {
    zend_file_handle_dtor(fh, tsrm_ls);
    return FAILURE;
  }
  ini_scanner s;
  scanner_init(&s, scanner_mode, ini_parser_cb, arg, tsrm_ls);
  s.fh = fh;
  if (fh->filename) s.filename = fh->filename;
  return run_guarded(&s);
}

ZEND_API int zend_parse_ini_string(char *str, zend_bool unbuffered_errors, int scanner_mode,
                                   zend_ini_parser_cb_t ini_parser_cb, void *arg,
                                   void ***tsrm_ls) {
  (void)unbuffered_errors;
  assert(ini_parser_cb);
  if (!mode_is_known(scanner_mode)) return FAILURE;
  ini_scanner s;
  scanner_init(&s, scanner_mode, ini_parser_cb, arg, tsrm_ls);
  if (str) {
    s.cur = str;
    s.end = str + strlen(str);
  }
  return run_guarded(&s);
}

ZEND_API void zend_file_handle_dtor(zend_file_handle *fh, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (fh->type == ZEND_HANDLE_FP && fh->handle.fp) fclose(fh->handle.fp);
  fh->handle.fp = NULL;
  if (fh->opened_path) _efree(fh->opened_path);
  fh->opened_path = NULL;
  if (fh->free_filename && fh->filename) _efree((void *)fh->filename);
  fh->filename = NULL;
  fh->free_filename = 0;
}

// ---- scanner state and lifecycle ----

ZEND_API int zend_ini_scanner_get_lineno(void ***tsrm_ls) {
  ini_scanner *s = scanner_globals(tsrm_ls)->active;
  return s ? s->lineno : 0;
}

ZEND_API zend_ini_scanner_globals *zend_ini_scanner_globals_of(void ***tsrm_ls) {
  ini_scanner_globals *g = scanner_globals(tsrm_ls);
  g->shown.lineno = g->active ? g->active->lineno : 0;
  g->shown.filename = g->active ? g->active->filename : NULL;
  return &g->shown;
}

ZEND_API const char *zend_ini_scanner_get_filename(void ***tsrm_ls) {
  ini_scanner *s = scanner_globals(tsrm_ls)->active;
  return s ? s->filename : NULL;
}

ZEND_API void ini_parser_startup(void ***tsrm_ls) {
  (void)tsrm_ls;
  if (ini_scanner_globals_id) return;
  ts_allocate_id(&ini_scanner_globals_id, sizeof(ini_scanner_globals), NULL, NULL);
}

ZEND_API void ini_parser_shutdown(void ***tsrm_ls) {
  (void)tsrm_ls;
  if (ini_scanner_globals_id) ts_free_id(ini_scanner_globals_id);
  ini_scanner_globals_id = 0;
}
