// The INI parser, over the whole text, which it holds in memory (see
// ini_parser.h for the syntax). A scanner cuts the text into the engine's
// tokens by the engine's rules: in each state (a statement, a value, a
// section name, quoted text ...) every rule is tried, the longest match
// wins and the rule tried first on a tie. A recursive-descent parser reads
// the tokens by the engine's grammar, scanning each token only when the
// engine's parser would look at it, so that line numbers and the timing of
// callbacks come out as the engine's; its syntax errors name what the
// engine's parser expects at that point.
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

// The scanner remembers this many states to return to; only the newest are
// ever returned to.
#define INI_STATE_STACK 8

struct _ini_scanner {
  const char *start;  // the text
  const char *cur;    // next byte to read
  const char *end;
  int lineno;
  int mode;
  bool unbuffered;  // parse errors go to standard error, not to zend_error
  int state;                   // a scan_state
  int stack[INI_STATE_STACK];  // the states to return to, newest last
  int depth;
  const char *filename;  // for messages
  zend_ini_parser_cb_t callback;
  void *arg;
  zend_file_handle *fh;  // consumed when the parse ends; NULL for a string
  ini_text input;        // a file's whole text
  ini_text key;          // key or section name of the statement being read
  ini_text value;        // its value; also the operands being combined
  ini_text offset;       // its offset
  ini_text token_text;   // the text of a double-quoted part, its escapes resolved
  struct {
    int kind;
    char c;
    const char *text;
    size_t len;
  } token;               // the token the parser looks at, when has_lookahead
  bool has_lookahead;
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

// ---- scanner states and tokens ----

// Where the scanner is: it reads each kind of text by rules of its own.
enum scan_state {
  IN_STATEMENT,       // at a key, a section start or a comment
  IN_VALUE,           // after "=" (normal mode)
  IN_RAW_VALUE,       // after "=" (raw mode)
  IN_SECTION,         // inside "[...]" (normal mode)
  IN_RAW_SECTION,     // inside "[...]" (raw mode)
  IN_OFFSET,          // inside "key[...]"
  IN_DOUBLE_QUOTES,   // inside "..."
  IN_VARIABLE         // inside "${...}"
};

// The tokens. Their names, and the order of the expected ones in a message,
// are the engine's.
enum token_kind {
  T_END = 0,
  T_SECTION,
  T_RAW,
  T_CONSTANT,
  T_NUMBER,
  T_STRING,
  T_WHITESPACE,
  T_LABEL,
  T_OFFSET,
  T_DOLLAR_CURLY,
  T_VARNAME,
  T_QUOTED_STRING,
  T_BOOL_TRUE,
  T_BOOL_FALSE,
  T_END_OF_LINE,
  T_CHAR  // a character of the syntax itself, in token.c
};

// A token: its kind, the character of a T_CHAR, and its text (into the
// input, or the scanner's token_text). The scanner keeps one of these.
typedef struct _ini_token {
  int kind;  // a token_kind
  char c;
  const char *text;
  size_t len;
} ini_token;

static bool is_blank(int c) { return c == ' ' || c == '\t'; }
static bool is_line_end(int c) { return c == '\n' || c == '\r'; }
static bool is_digit(int c) { return c >= '0' && c <= '9'; }
static bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The byte at i, or -1 at and past the end. The engine's text is followed by
// a zero byte there, and a rule that would go on reading into it ends the
// scan as if the text had ended (see runs_to_end).
static int byte_at(const ini_scanner *s, const char *p) {
  return p < s->end ? (unsigned char)*p : -1;
}

// ---- character classes of the rules ----

// Keys, variable names: anything but = line ends tab ; & | ^ $ ~ ( ) { } ! " [
static bool label_byte(int c) {
  return c == 0 || (c > 0 && !is_line_end(c) && strchr("=\t;&|^$~(){}!\"[", c) == NULL);
}
// Plain value text: anything but $ = blank line end ; & | ^ ~ ( ) ! " ' NUL
static bool value_byte(int c) {
  return c > 0 && !is_blank(c) && !is_line_end(c) && strchr("$=;&|^~()!\"'", c) == NULL;
}
// Section and offset text: anything but $ line end ; " ' ] backslash
static bool section_byte(int c) {
  return c == 0 || (c > 0 && !is_line_end(c) && strchr("$;\"']\\", c) == NULL);
}
// The characters that stand for themselves in a statement.
static bool token_char(int c) { return c > 0 && strchr(":,-./[]\"'()&|^+*=%$!~<>?@{}", c); }

// A match of one rule: its length, and whether it would read on into the
// zero byte after the text. The engine's scanner then stops and reports the
// end of the text, whatever else matched.
typedef struct _ini_match {
  size_t len;
  bool runs_to_end;
} ini_match;

static size_t blanks_at(const ini_scanner *s, const char *p) {
  size_t n = 0;
  while (is_blank(byte_at(s, p + n))) n++;
  return n;
}

// A line end at p: 2 for CRLF, 1 for LF or CR, else 0.
static size_t line_end_at(const ini_scanner *s, const char *p) {
  int c = byte_at(s, p);
  if (c == '\r') return byte_at(s, p + 1) == '\n' ? 2 : 1;
  return c == '\n' ? 1 : 0;
}

static ini_match label_run(const ini_scanner *s, const char *p) {
  ini_match m = {0, false};
  while (label_byte(byte_at(s, p + m.len))) m.len++;
  m.runs_to_end = m.len > 0 && p + m.len >= s->end;
  return m;
}

// The longest run of pieces from p: bytes that plain takes, a backslash
// and any byte after it (with_escapes), and dollars that start no variable:
// '$' and a byte other than '{' (two bytes), or '$', a backslash and any
// byte (three). Pieces overlap, so every way through is followed, as the
// engine's scanner does, and the longest wins. runs_to_end when one of them
// would read on into the zero byte after the text.
static ini_match piece_run(const ini_scanner *s, const char *p, bool (*plain)(int),
                           bool with_escapes) {
  ini_match m = {0, false};
  bool reach[4] = {true, false, false, false};  // where the run may stand, i to i + 3
  for (size_t i = 0;; i++) {
    bool here = reach[i % 4];
    reach[i % 4] = false;
    if (here) {
      if (i > m.len) m.len = i;
      const char *at = p + i;
      int c = byte_at(s, at);
      if (c < 0) {
        if (plain(0)) m.runs_to_end = true;
      } else {
        if (plain(c)) reach[(i + 1) % 4] = true;
        if (with_escapes && c == '\\') {
          if (at + 1 >= s->end) {
            m.runs_to_end = true;
          } else {
            reach[(i + 2) % 4] = true;
          }
        }
        if (c == '$') {
          int next = byte_at(s, at + 1);
          if (next > 0 && next != '{') reach[(i + 2) % 4] = true;
          if (next == '\\') {
            if (at + 2 >= s->end) {
              m.runs_to_end = true;
            } else {
              reach[(i + 3) % 4] = true;
            }
          }
        }
      }
    }
    if (!reach[(i + 1) % 4] && !reach[(i + 2) % 4] && !reach[(i + 3) % 4]) break;
  }
  return m;
}

static ini_match value_run(const ini_scanner *s, const char *p) {
  return piece_run(s, p, value_byte, false);
}

static ini_match section_run(const ini_scanner *s, const char *p) {
  return piece_run(s, p, section_byte, true);
}

// 'text' with at least one byte between the quotes.
static ini_match single_quoted_at(const ini_scanner *s, const char *p) {
  ini_match m = {0, false};
  if (byte_at(s, p) != '\'') return m;
  const char *q = p + 1;
  while (q < s->end && *q != '\'') q++;
  if (q >= s->end) {
    m.runs_to_end = true;
  } else if (q > p + 1) {
    m.len = (size_t)(q + 1 - p);
  }
  return m;
}

// Blanks, ';', the rest of the line and its end: a comment.
static ini_match comment_at(const ini_scanner *s, const char *p, char mark) {
  ini_match m = {0, false};
  size_t n = blanks_at(s, p);
  if (byte_at(s, p + n) != mark) return m;
  n++;
  while (p + n < s->end && !is_line_end((unsigned char)p[n])) n++;
  if (p + n >= s->end) {
    m.runs_to_end = true;
    return m;
  }
  m.len = n + line_end_at(s, p + n);
  return m;
}

// Blanks and a line end.
static size_t blank_line_end_at(const ini_scanner *s, const char *p) {
  size_t n = blanks_at(s, p);
  size_t e = line_end_at(s, p + n);
  return e ? n + e : 0;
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

// A boolean word (any letter case) and the blanks after it: 1 for the true
// words, -1 for the false ones, 0 for none; *len its length.
static int bool_word_at(const ini_scanner *s, const char *p, size_t *len) {
  static const char *const true_words[] = {"true", "on", "yes"};
  static const char *const false_words[] = {"false", "off", "none", "null", "no"};
  size_t n = 0;
  while (n < 5 && is_alpha(byte_at(s, p + n))) n++;
  // The longest word that the letters start with.
  for (size_t k = n; k >= 2; k--) {
    for (const char *w : true_words)
      if (word_is(p, k, w)) return *len = k + blanks_at(s, p + k), 1;
    for (const char *w : false_words)
      if (word_is(p, k, w)) return *len = k + blanks_at(s, p + k), -1;
  }
  return 0;
}

static size_t constant_at(const ini_scanner *s, const char *p) {
  if (!is_alpha(byte_at(s, p))) return 0;
  size_t n = 1;
  while (is_alpha(byte_at(s, p + n)) || is_digit(byte_at(s, p + n))) n++;
  return n;
}

// -digits, digits, or a decimal number without a sign.
static size_t number_at(const ini_scanner *s, const char *p) {
  size_t best = 0;
  size_t n = byte_at(s, p) == '-' ? 1 : 0;
  size_t d = 0;
  while (is_digit(byte_at(s, p + n + d))) d++;
  if (d) best = n + d;
  size_t i = 0;
  while (is_digit(byte_at(s, p + i))) i++;
  if (byte_at(s, p + i) == '.') {
    size_t f = 0;
    while (is_digit(byte_at(s, p + i + 1 + f))) f++;
    if (i + f > 0 && i + 1 + f > best) best = i + 1 + f;
  }
  return best;
}

// ---- the scanner ----

static void push_state(ini_scanner *s, scan_state next) {
  if (s->depth == INI_STATE_STACK) {
    // Only the newest states are ever returned to.
    memmove(s->stack, s->stack + 1, sizeof s->stack - sizeof s->stack[0]);
    s->depth--;
  }
  s->stack[s->depth++] = s->state;
  s->state = next;
}

static void pop_state(ini_scanner *s) {
  s->state = s->depth ? (scan_state)s->stack[--s->depth] : IN_STATEMENT;
}

// The candidate of a state with the longest match wins; on a tie, the one
// tried first.
typedef struct _ini_rule {
  int id;
  ini_match m;
} ini_rule;

static void consider(ini_rule *best, bool *to_end, int id, ini_match m) {
  if (m.runs_to_end) *to_end = true;
  if (m.len > best->m.len) {
    best->id = id;
    best->m = m;
  }
}

static ini_match length(size_t n) {
  ini_match m = {n, false};
  return m;
}

static void set_token(ini_token *t, int kind, const char *text, size_t len) {
  t->kind = kind;
  t->c = 0;
  t->text = text;
  t->len = len;
}

static void set_char(ini_token *t, char c) {
  set_token(t, T_CHAR, NULL, 0);
  t->c = c;
}

// Drops blanks from the start of a token, and blanks, line ends and the
// byte also (none when -1) from its end. A zero byte is text like any other.
static void trim_token(ini_token *t, int also) {
  while (t->len && (t->text[0] == ' ' || t->text[0] == '\t')) t->text++, t->len--;
  while (t->len) {
    char c = t->text[t->len - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != also) break;
    t->len--;
  }
}

static void take_line(ini_scanner *s) { s->lineno++; }

static void report_hash_comment(ini_scanner *s) {
  void ***tsrm_ls = s->tsrm_ls;
  (void)tsrm_ls;
  zend_error(E_DEPRECATED, "Comments starting with '#' are deprecated in %s on line %d",
             s->filename, s->lineno);
}

enum { R_NONE, R_SECTION, R_OFFSET, R_TRUE, R_FALSE, R_LABEL, R_EQUALS, R_CHAR, R_BLANKS,
       R_LINE_END, R_COMMENT, R_HASH, R_QUOTED, R_DOLLAR, R_CONSTANT, R_NUMBER, R_OPERATOR,
       R_EQUALS_IN_VALUE, R_TEXT, R_DOUBLE_QUOTE, R_WHITESPACE, R_CLOSE, R_RAW, R_RAW_SECTION,
       R_ANY };

static void scan_statement(ini_scanner *s, ini_rule *r, bool *to_end) {
  const char *p = s->cur;
  if (*p == '[') consider(r, to_end, R_SECTION, length(1));
  ini_match label = label_run(s, p);
  if (label.len && byte_at(s, p + label.len) == '[')
    consider(r, to_end, R_OFFSET, length(label.len + 1 + blanks_at(s, p + label.len + 1)));
  size_t n = 0;
  int word = bool_word_at(s, p, &n);
  if (word) consider(r, to_end, word > 0 ? R_TRUE : R_FALSE, length(n));
  consider(r, to_end, R_LABEL, label);
  n = blanks_at(s, p);
  if (byte_at(s, p + n) == '=') consider(r, to_end, R_EQUALS, length(n + 1 + blanks_at(s, p + n + 1)));
  if (token_char(*p)) consider(r, to_end, R_CHAR, length(1));
  consider(r, to_end, R_BLANKS, length(blanks_at(s, p)));
  consider(r, to_end, R_LINE_END, length(blank_line_end_at(s, p)));
  consider(r, to_end, R_COMMENT, comment_at(s, p, ';'));
  consider(r, to_end, R_HASH, comment_at(s, p, '#'));
}

// The rules of values, sections and offsets that they share, in the order
// the engine tries them.
static void scan_value_parts(ini_scanner *s, ini_rule *r, bool *to_end, bool is_value) {
  const char *p = s->cur;
  consider(r, to_end, R_QUOTED, single_quoted_at(s, p));
  if (s->state == IN_SECTION && *p == ']') {
    size_t n = 1 + blanks_at(s, p + 1);
    consider(r, to_end, R_CLOSE, length(n + line_end_at(s, p + n)));
  }
  if (s->state == IN_OFFSET) {
    size_t n = blanks_at(s, p);
    if (byte_at(s, p + n) == ']') consider(r, to_end, R_CLOSE, length(n + 1));
  }
  if (*p == '$' && byte_at(s, p + 1) == '{') consider(r, to_end, R_DOLLAR, length(2));
  if (is_value) {
    size_t n = 0;
    int word = bool_word_at(s, p, &n);
    if (word) consider(r, to_end, word > 0 ? R_TRUE : R_FALSE, length(n));
    consider(r, to_end, R_LINE_END, length(blank_line_end_at(s, p)));
  }
  consider(r, to_end, R_CONSTANT, length(constant_at(s, p)));
  consider(r, to_end, R_NUMBER, length(number_at(s, p)));
  if (is_value) {
    if (*p && strchr("&|^~()!", *p)) consider(r, to_end, R_OPERATOR, length(1 + blanks_at(s, p + 1)));
    if (*p == '=') consider(r, to_end, R_EQUALS_IN_VALUE, length(1));
    consider(r, to_end, R_TEXT, value_run(s, p));
  } else {
    consider(r, to_end, R_TEXT, section_run(s, p));
  }
  size_t n = blanks_at(s, p);
  if (byte_at(s, p + n) == '"') consider(r, to_end, R_DOUBLE_QUOTE, length(n + 1));
  consider(r, to_end, R_WHITESPACE, length(blanks_at(s, p)));
  if (is_value) {
    consider(r, to_end, R_COMMENT, comment_at(s, p, ';'));
    consider(r, to_end, R_ANY, length(1));
  }
}

// The text of a double-quoted part up to the closing quote or a variable,
// with its escapes: \" \\ and \$ stand for the byte after the backslash;
// any other backslash stays. The first byte is taken as it is.
static void scan_quoted_text(ini_scanner *s, ini_token *t) {
  const char *p = s->cur + 1;
  while (p < s->end) {
    char c = *p++;
    if (c == '"') {
      if (p < s->end && p[-2] == '\\' && *p != '\r' && *p != '\n') continue;
      p--;
      break;
    }
    if (c == '$') {
      if (p < s->end && *p == '{') {
        p--;
        break;
      }
      continue;
    }
    if (c == '\\' && p < s->end && *p != '"') p++;
  }
  const char *from = s->cur;
  s->cur = p;
  ini_text *out = &s->token_text;
  text_truncate(s, out, 0);
  for (const char *q = from; q < p; q++) {
    if (*q == '\\' && q + 1 < p && (q[1] == '"' || q[1] == '\\' || q[1] == '$')) q++;
    text_putc(s, out, *q);
    if (*q == '\n' || (*q == '\r' && (q + 1 >= p || q[1] != '\n'))) s->lineno++;
  }
  set_token(t, T_QUOTED_STRING, out->data, out->len);
}

// A raw value: the rest of the line, cut at its first ';' (but kept whole
// when it is quoted from end to end, the quotes dropped).
static void scan_raw_text(ini_scanner *s, ini_token *t) {
  const char *from = s->cur;
  const char *p = from + 1;
  const char *semicolon = NULL;
  while (p < s->end && !is_line_end((unsigned char)*p)) {
    if (*p == ';' && !semicolon) semicolon = p;
    p++;
  }
  size_t len = (size_t)(p - from);
  while (from[len - 1] == ';') len--;
  if (len > 1 && from[0] == '"' && from[len - 1] == '"') {
    set_token(t, T_RAW, from + 1, len - 2);
  } else {
    if (semicolon) p = semicolon;
    set_token(t, T_RAW, from, semicolon ? (size_t)(semicolon - from) : len);
  }
  s->cur = p;
}

static void finish_rule(ini_scanner *s, int rule, size_t len, ini_token *t) {
  const char *p = s->cur;
  s->cur += len;
  switch (rule) {
    case R_SECTION:
      push_state(s, s->mode == ZEND_INI_SCANNER_RAW ? IN_RAW_SECTION : IN_SECTION);
      set_token(t, T_SECTION, p, 1);
      return;
    case R_OFFSET:
      set_token(t, T_OFFSET, p, len);
      trim_token(t, '[');
      push_state(s, IN_OFFSET);
      return;
    case R_TRUE:
      set_token(t, T_BOOL_TRUE, "1", 1);
      return;
    case R_FALSE:
      set_token(t, T_BOOL_FALSE, "", 0);
      return;
    case R_LABEL:
      set_token(t, s->state == IN_VARIABLE ? T_VARNAME : T_LABEL, p, len);
      trim_token(t, -1);
      return;
    case R_EQUALS:
      push_state(s, s->mode == ZEND_INI_SCANNER_RAW ? IN_RAW_VALUE : IN_VALUE);
      set_char(t, '=');
      return;
    case R_CHAR:
    case R_OPERATOR:
      set_char(t, *p);
      return;
    case R_LINE_END:
    case R_COMMENT:
    case R_HASH:
      if (rule == R_HASH) report_hash_comment(s);
      s->state = IN_STATEMENT;
      take_line(s);
      set_token(t, T_END_OF_LINE, p, len);
      return;
    case R_QUOTED:
      set_token(t, T_RAW, p + 1, len - 2);
      return;
    case R_DOLLAR:
      push_state(s, IN_VARIABLE);
      set_token(t, T_DOLLAR_CURLY, p, 2);
      return;
    case R_CONSTANT:
      set_token(t, T_CONSTANT, p, len);
      return;
    case R_NUMBER:
      set_token(t, T_NUMBER, p, len);
      return;
    case R_TEXT:
      set_token(t, T_STRING, p, len);
      return;
    case R_EQUALS_IN_VALUE:
      // The '=' is read again as a statement's, where it is an error.
      s->cur = p;
      s->state = IN_STATEMENT;
      set_token(t, T_END_OF_LINE, p, 0);
      return;
    case R_DOUBLE_QUOTE:
      push_state(s, IN_DOUBLE_QUOTES);
      set_char(t, '"');
      return;
    case R_WHITESPACE:
      set_token(t, T_WHITESPACE, p, len);
      return;
    case R_CLOSE:
      if (s->state != IN_OFFSET) take_line(s);
      s->state = IN_STATEMENT;
      set_char(t, ']');
      return;
    default:  // R_ANY: a byte that ends the value
      s->state = IN_STATEMENT;
      set_token(t, T_END_OF_LINE, p, len);
      return;
  }
}

// Scans the next token into *t.
static void scan(ini_scanner *s, ini_token *t) {
  for (;;) {
    if (s->cur >= s->end) {
      if (s->state == IN_VALUE || s->state == IN_RAW_VALUE) {
        s->state = IN_STATEMENT;
        set_token(t, T_END_OF_LINE, s->cur, 0);
      } else {
        set_token(t, T_END, s->cur, 0);
      }
      return;
    }
    // A byte-order mark at the start of the text is skipped.
    if (s->cur == s->start && s->end - s->cur > 3 && memcmp(s->cur, "\xef\xbb\xbf", 3) == 0) {
      s->cur += 3;
      continue;
    }
    ini_rule r = {R_NONE, {0, false}};
    bool to_end = false;
    const char *p = s->cur;
    switch (s->state) {
      case IN_STATEMENT:
        scan_statement(s, &r, &to_end);
        break;
      case IN_VALUE:
        scan_value_parts(s, &r, &to_end, true);
        break;
      case IN_SECTION:
      case IN_OFFSET:
        scan_value_parts(s, &r, &to_end, false);
        break;
      case IN_DOUBLE_QUOTES:
        if (*p == '"') {
          s->cur += 1 + blanks_at(s, p + 1);
          pop_state(s);
          set_char(t, '"');
          return;
        }
        if (*p == '$' && byte_at(s, p + 1) == '{') {
          consider(&r, &to_end, R_DOLLAR, length(2));
          break;
        }
        scan_quoted_text(s, t);
        return;
      case IN_VARIABLE:
        if (*p == '}') {
          s->cur++;
          pop_state(s);
          set_char(t, '}');
          return;
        }
        consider(&r, &to_end, R_LABEL, label_run(s, p));
        break;
      case IN_RAW_VALUE:
        if (*p != ';' && !is_line_end(*p) && *p != 0) consider(&r, &to_end, R_RAW, length(1));
        consider(&r, &to_end, R_LINE_END, length(blank_line_end_at(s, p)));
        consider(&r, &to_end, R_COMMENT, comment_at(s, p, ';'));
        consider(&r, &to_end, R_BLANKS, length(blanks_at(s, p)));
        consider(&r, &to_end, R_ANY, length(1));
        break;
      case IN_RAW_SECTION: {
        if (*p == ']') {
          size_t n = 1 + blanks_at(s, p + 1);
          consider(&r, &to_end, R_CLOSE, length(n + line_end_at(s, p + n)));
        }
        ini_match m = {0, false};
        while (p + m.len < s->end && p[m.len] != ']' && !is_line_end((unsigned char)p[m.len]))
          m.len++;
        m.runs_to_end = m.len > 0 && p + m.len >= s->end;
        if (m.len) consider(&r, &to_end, R_RAW_SECTION, m);
        break;
      }
    }
    if (to_end || r.id == R_NONE) {
      // The engine's scanner reads no further than the zero byte after the
      // text, and a byte that no rule takes ends the text as well.
      set_token(t, T_END, s->cur, 0);
      return;
    }
    if (r.id == R_BLANKS) {
      s->cur += r.m.len;
      continue;
    }
    if (r.id == R_RAW) {
      scan_raw_text(s, t);
      return;
    }
    if (r.id == R_RAW_SECTION) {
      s->cur += r.m.len;
      set_token(t, T_RAW, p, r.m.len);
      return;
    }
    finish_rule(s, r.id, r.m.len, t);
    return;
  }
}

// ---- the grammar ----

// The token the parser looks at, scanned when it is first needed: the
// scanner's line counts only what has been scanned, so reports and
// callbacks see the line of the last token read.
static ini_token *lookahead(ini_scanner *s) {
  static_assert(sizeof(ini_token) == sizeof s->token, "the scanner keeps one token");
  ini_token *t = reinterpret_cast<ini_token *>(&s->token);
  if (!s->has_lookahead) {
    scan(s, t);
    s->has_lookahead = true;
  }
  return t;
}

static void take_token(ini_scanner *s) {
  assert(s->has_lookahead);
  s->has_lookahead = false;
}

static bool at_char(ini_scanner *s, char c) {
  ini_token *t = lookahead(s);
  return t->kind == T_CHAR && t->c == c;
}

static const char *token_name(const ini_token *t, char *buf, size_t size) {
  static const char *const names[] = {
      "end of file", "TC_SECTION", "TC_RAW", "TC_CONSTANT", "TC_NUMBER", "TC_STRING",
      "TC_WHITESPACE", "TC_LABEL", "TC_OFFSET", "TC_DOLLAR_CURLY", "TC_VARNAME",
      "TC_QUOTED_STRING", "BOOL_TRUE", "BOOL_FALSE", "END_OF_LINE"};
  if (t->kind != T_CHAR) return names[t->kind];
  if (t->c == '\'') return "'\\''";
  snprintf(buf, size, "'%c'", t->c);
  return buf;
}

// A parse error's message, "WHAT in FILE on line N" and a line end, as the
// engine reports it: a warning, or with unbuffered errors (a configuration
// file read while the engine starts) the line "PHP:  MESSAGE" on standard
// error instead. The message is cut at the length zend_error keeps.
static void report_parse_error(ini_scanner *s, const char *what) {
  char message[4096];
  snprintf(message, sizeof message, "%s in %s on line %d\n", what, s->filename, s->lineno);
  if (s->unbuffered) {
    fprintf(stderr, "PHP:  %s", message);
    fflush(stderr);
    return;
  }
  void ***tsrm_ls = s->tsrm_ls;
  (void)tsrm_ls;
  zend_error(E_WARNING, "%s", message);
}

// "syntax error, unexpected WHAT[, expecting ...]" for the token at hand;
// expecting lists what the grammar could take there when that is four
// things or fewer.
static bool syntax_error(ini_scanner *s, const char *expecting) {
  char buf[8];
  const char *what = token_name(lookahead(s), buf, sizeof buf);
  char message[256];
  snprintf(message, sizeof message, "syntax error, unexpected %s%s%s", what,
           expecting ? ", expecting " : "", expecting ? expecting : "");
  report_parse_error(s, message);
  return false;
}

#define EXPECT_VARIABLE_NAME "TC_VARNAME"
#define EXPECT_VARIABLE_END "'}'"
#define EXPECT_QUOTED "TC_DOLLAR_CURLY or TC_QUOTED_STRING or '\"'"
#define EXPECT_CLOSE_BRACKET "']'"
#define EXPECT_EQUALS "'='"
#define EXPECT_CLOSE_PARENTHESIS "'^' or '|' or '&' or ')'"

// "${NAME}": the environment variable's value ("" when unset).
static bool parse_variable(ini_scanner *s, ini_text *out) {
  take_token(s);
  ini_token *t = lookahead(s);
  if (t->kind != T_VARNAME) return syntax_error(s, EXPECT_VARIABLE_NAME);
  char *name = _estrndup(t->text, (zend_uint)t->len);
  take_token(s);
  bool closed = at_char(s, '}');
  const char *value = closed ? getenv(name) : NULL;
  _efree(name);
  if (!closed) return syntax_error(s, EXPECT_VARIABLE_END);
  take_token(s);
  if (value) text_append(s, out, value, strlen(value));
  return true;
}

// After an opening '"': quoted text and variables up to the closing '"'.
static bool parse_quoted(ini_scanner *s, ini_text *out) {
  take_token(s);
  for (;;) {
    ini_token *t = lookahead(s);
    if (t->kind == T_DOLLAR_CURLY) {
      if (!parse_variable(s, out)) return false;
    } else if (t->kind == T_QUOTED_STRING) {
      text_append(s, out, t->text, t->len);
      take_token(s);
    } else if (t->kind == T_CHAR && t->c == '"') {
      take_token(s);
      return true;
    } else {
      return syntax_error(s, EXPECT_QUOTED);
    }
  }
}

// Appends the text of the constant named by the token, or the name itself
// when no such constant is defined. The value is held in the scanner until
// it is destroyed, so that a bailout in between loses nothing.
static void append_constant(ini_scanner *s, const ini_token *t, ini_text *out) {
  void ***tsrm_ls = s->tsrm_ls;
  if (!zend_get_constant(t->text, (zend_uint)t->len, &s->constant, tsrm_ls)) {
    text_append(s, out, t->text, t->len);
    return;
  }
  s->constant_live = true;
  if (Z_TYPE(s->constant) != IS_STRING) convert_to_string(&s->constant);
  text_append(s, out, Z_STRVAL(s->constant), (size_t)Z_STRLEN(s->constant));
  zval_dtor(&s->constant);
  s->constant_live = false;
}

static bool starts_text_part(const ini_token *t) {
  return t->kind == T_DOLLAR_CURLY || t->kind == T_CONSTANT || t->kind == T_RAW ||
         t->kind == T_NUMBER || t->kind == T_STRING || t->kind == T_WHITESPACE ||
         (t->kind == T_CHAR && t->c == '"');
}

// Text parts side by side, joined as they stand. Constants give their
// values, except in section names.
static bool parse_text(ini_scanner *s, ini_text *out, bool constants) {
  for (;;) {
    ini_token *t = lookahead(s);
    if (!starts_text_part(t)) return true;
    bool ok = true;
    if (t->kind == T_DOLLAR_CURLY) {
      ok = parse_variable(s, out);
    } else if (t->kind == T_CHAR) {
      ok = parse_quoted(s, out);
    } else {
      if (t->kind == T_CONSTANT && constants) {
        append_constant(s, t, out);
      } else {
        text_append(s, out, t->text, t->len);
      }
      take_token(s);
    }
    if (!ok) return false;
  }
}

// The operators work on the leading integers of their operands' texts, as
// the C library's atoi reads them, and give decimal text.
static int text_number(const char *text) { return (int)strtol(text, NULL, 10); }

static void put_number(ini_scanner *s, size_t mark, int n) {
  char digits[16];
  int len = snprintf(digits, sizeof digits, "%d", n);
  text_truncate(s, &s->value, mark);
  text_append(s, &s->value, digits, (size_t)len);
}

static bool parse_expr(ini_scanner *s, int depth);

// The engine's parser gives up far deeper; this one keeps to its stack.
static bool too_deep(ini_scanner *s, int depth) {
  if (depth < INI_MAX_NESTING) return false;
  char buf[8];
  char message[128];
  snprintf(message, sizeof message, "syntax error, unexpected %s nested deeper than %d levels",
           token_name(lookahead(s), buf, sizeof buf), INI_MAX_NESTING);
  report_parse_error(s, message);
  return true;
}

// An operand into s->value from its current end on: text, a prefix
// operator and its operand, or an expression in parentheses.
static bool parse_operand(ini_scanner *s, int depth) {
  if (too_deep(s, depth)) return false;
  size_t mark = s->value.len;
  ini_token *t = lookahead(s);
  if (t->kind == T_CHAR && (t->c == '~' || t->c == '!')) {
    char op = t->c;
    take_token(s);
    if (!parse_operand(s, depth + 1)) return false;
    int n = text_number(s->value.data + mark);
    put_number(s, mark, op == '~' ? ~n : !n);
    return true;
  }
  if (t->kind == T_CHAR && t->c == '(') {
    take_token(s);
    if (!parse_expr(s, depth + 1)) return false;
    if (!at_char(s, ')')) return syntax_error(s, EXPECT_CLOSE_PARENTHESIS);
    take_token(s);
    return true;
  }
  if (!starts_text_part(t)) return syntax_error(s, NULL);
  return parse_text(s, &s->value, true);
}

// operand { ('|' | '&' | '^') operand }, from the left.
static bool parse_expr(ini_scanner *s, int depth) {
  size_t mark = s->value.len;
  if (!parse_operand(s, depth)) return false;
  for (;;) {
    ini_token *t = lookahead(s);
    if (t->kind != T_CHAR || !(t->c == '|' || t->c == '&' || t->c == '^')) return true;
    char op = t->c;
    take_token(s);
    int left = text_number(s->value.data + mark);
    text_truncate(s, &s->value, mark);
    if (!parse_operand(s, depth + 1)) return false;
    int right = text_number(s->value.data + mark);
    put_number(s, mark, op == '|' ? (left | right) : op == '&' ? (left & right) : (left ^ right));
  }
}

// The value after '=' into s->value: a boolean word, nothing (the line
// ends), or an expression.
static bool parse_value(ini_scanner *s) {
  text_truncate(s, &s->value, 0);
  ini_token *t = lookahead(s);
  if (t->kind == T_BOOL_TRUE || t->kind == T_BOOL_FALSE || t->kind == T_END_OF_LINE) {
    text_append(s, &s->value, t->text, t->kind == T_END_OF_LINE ? 0 : t->len);
    take_token(s);
    return true;
  }
  return parse_expr(s, 0);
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

static void set_key(ini_scanner *s, const ini_token *t) {
  text_truncate(s, &s->key, 0);
  text_append(s, &s->key, t->text, t->len);
}

// "[" name "]": delivered as soon as the ']' is read.
static bool parse_section(ini_scanner *s) {
  take_token(s);
  text_truncate(s, &s->key, 0);
  if (!parse_text(s, &s->key, false)) return false;
  if (!at_char(s, ']')) return syntax_error(s, EXPECT_CLOSE_BRACKET);
  take_token(s);
  deliver(s, ZEND_INI_PARSER_SECTION, NULL, NULL);
  return true;
}

// key "[" offset "]" "=" value.
static bool parse_pop_entry(ini_scanner *s) {
  set_key(s, lookahead(s));
  take_token(s);
  text_truncate(s, &s->offset, 0);
  if (!parse_text(s, &s->offset, true)) return false;
  if (!at_char(s, ']')) return syntax_error(s, EXPECT_CLOSE_BRACKET);
  take_token(s);
  if (!at_char(s, '=')) return syntax_error(s, EXPECT_EQUALS);
  take_token(s);
  if (!parse_value(s)) return false;
  text_reserve(s, &s->offset, 0);
  deliver(s, ZEND_INI_PARSER_POP_ENTRY, &s->value, &s->offset);
  return true;
}

// key, or key "=" value.
static bool parse_entry(ini_scanner *s) {
  set_key(s, lookahead(s));
  take_token(s);
  if (!at_char(s, '=')) {
    deliver(s, ZEND_INI_PARSER_ENTRY, NULL, NULL);
    return true;
  }
  take_token(s);
  if (!parse_value(s)) return false;
  deliver(s, ZEND_INI_PARSER_ENTRY, &s->value, NULL);
  return true;
}

static bool parse_statements(ini_scanner *s) {
  for (;;) {
    ini_token *t = lookahead(s);
    bool ok = true;
    switch (t->kind) {
      case T_END:
        return true;
      case T_END_OF_LINE:
        take_token(s);
        break;
      case T_SECTION:
        ok = parse_section(s);
        break;
      case T_LABEL:
        ok = parse_entry(s);
        break;
      case T_OFFSET:
        ok = parse_pop_entry(s);
        break;
      default:
        return syntax_error(s, NULL);
    }
    if (!ok) return false;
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
  s->start = s->cur = s->input.data;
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
  s->state = IN_STATEMENT;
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
  text_free(&s->token_text);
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
  assert(fh && ini_parser_cb);
  if (!mode_is_known(scanner_mode)) {
    zend_file_handle_dtor(fh, tsrm_ls);
    return FAILURE;
  }
  ini_scanner s;
  scanner_init(&s, scanner_mode, ini_parser_cb, arg, tsrm_ls);
  s.fh = fh;
  s.unbuffered = unbuffered_errors != 0;
  if (fh->filename) s.filename = fh->filename;
  return run_guarded(&s);
}

ZEND_API int zend_parse_ini_string(char *str, zend_bool unbuffered_errors, int scanner_mode,
                                   zend_ini_parser_cb_t ini_parser_cb, void *arg,
                                   void ***tsrm_ls) {
  assert(ini_parser_cb);
  if (!mode_is_known(scanner_mode)) return FAILURE;
  ini_scanner s;
  scanner_init(&s, scanner_mode, ini_parser_cb, arg, tsrm_ls);
  s.unbuffered = unbuffered_errors != 0;
  if (str) {
    s.start = s.cur = str;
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
  g->shown.lineno = zend_ini_scanner_get_lineno(tsrm_ls);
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
