// The INI parser: reads the engine's INI syntax and hands each thing it finds
// to a callback, in the order of the text. It follows the engine's own
// scanner and grammar, token for token, quirks included.
//
// Statements, one a line (lines end in LF, CRLF or CR):
//   ; comment                   to the end of the line ("#" too, with a
//                               deprecation report); at the very end of the
//                               text without a line end it ends the text
//   [section]                   ZEND_INI_PARSER_SECTION with the name as
//                               written; an indented '[' starts "key[...]"
//                               of an empty key instead
//   key = value                 ZEND_INI_PARSER_ENTRY
//   key =                       an entry whose value is ""
//   key                         an entry with no value (arg2 NULL)
//   key[offset] = value         ZEND_INI_PARSER_POP_ENTRY; the offset is ""
//                               for "key[]"
// Keys are trimmed and may hold spaces, but none of = ; " $ & | ^ ~ ! ( ) {
// } [ or a tab; a key that is a boolean word (true, on, yes, false, off, no,
// none, null in any letter case) is a syntax error. Values (normal mode) are
// parts side by side, joined as they stand:
//   - bare text; a word naming a defined constant gives its value as text;
//   - blanks between parts are kept, except around double-quoted parts;
//   - "double quoted": \" \\ and \$ stand for the byte after the backslash,
//     other backslashes stay, ${NAME} is the environment variable NAME;
//   - 'single quoted' (not empty): as written;
//   - ${NAME} outside quotes too;
//   - a value that starts with a boolean word is that word alone: "1" or "";
//     another part after it is a syntax error;
//   - the operators | & ^ (binary, one precedence, from the left), ~ and !
//     (prefix) and parentheses work on the leading integers of their
//     operands as the C library's atoi reads them, and give decimal text;
//   - '=' ends the value, and is then a syntax error.
// In raw mode a value is the rest of its line, cut at its first ';' (blanks
// before it kept), or, when the whole rest is double-quoted, what is between
// the quotes; single quotes and the rest stand as written.
//
// The text is read as the engine reads it: as if a zero byte followed it; a
// rule that would read on into that byte (a key, a single-quoted part or a
// comment that runs to the end, say) ends the text there.
//
// A syntax error is reported as the warning "syntax error, unexpected WHAT
// in FILE on line N\n" (with unbuffered errors, as "PHP:  " and that text on
// standard error instead), with ", expecting A or B" after WHAT where the
// grammar could take four things or fewer there (WHAT and the things are the
// engine's token names: '=', TC_LABEL, END_OF_LINE, "end of file" ...; FILE
// "Unknown" for a string), and ends the parse. N is the scanner's line: that
// of the last token read, which may be the line after the one at fault when
// that token was a line end. Statements before the error, also one on the
// same line that was complete, have been delivered. During a callback
// zend_ini_scanner_get_lineno likewise counts the lines read so far: after
// a section header, after a value that is an expression or nothing, and after
// a key without a value, the line end that follows has been read (the text's
// end reads as none); after a boolean value it has not.
//
// Memory: the parser works in request memory and frees all of it before it
// returns, also when a callback or an allocation bails out (the bailout then
// goes on to the caller's guard, after the handle has been released).
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <cstdio>
}

#include "types.h"

#define ZEND_INI_PARSER_ENTRY 1
#define ZEND_INI_PARSER_SECTION 2
#define ZEND_INI_PARSER_POP_ENTRY 3

#define ZEND_INI_SCANNER_NORMAL 0
#define ZEND_INI_SCANNER_RAW 1

// Kinds of file handle.
#define ZEND_HANDLE_FILENAME 0  // only filename is set; the parser opens it
#define ZEND_HANDLE_FP 2        // an open stream in handle.fp

typedef struct _zend_file_handle {
  int type;              // ZEND_HANDLE_*
  const char *filename;  // for messages; request memory owned by the handle if free_filename
  char *opened_path;     // request memory owned by the handle, or NULL
  union {
    FILE *fp;
  } handle;
  zend_bool free_filename;
} zend_file_handle;

// The callback gets zvals that the parser owns: strings in request memory,
// valid until the callback returns. It copies what it keeps and changes or
// frees none of them. arg1 is the key or section name; arg2 the value (NULL
// for a section and for a key without "="); arg3 the offset of a pop entry
// ("" for "key[]"; NULL for the other kinds).
typedef void (*zend_ini_parser_cb_t)(zval *arg1, zval *arg2, zval *arg3, int callback_type,
                                     void *arg, void ***tsrm_ls);

BEGIN_EXTERN_C()

// Parses the file of fh. The parser consumes the handle on every path: it
// closes the stream and releases what the handle owns
// (zend_file_handle_dtor). SUCCESS when the whole text parsed; FAILURE after a
// syntax error or when the file cannot be opened or read (no report then: the
// caller knows what the file was for). With unbuffered_errors set, syntax
// errors are written to standard error ("PHP:  MESSAGE") rather than
// reported through zend_error, as the engine does for configuration files.
ZEND_API int zend_parse_ini_file(zend_file_handle *fh, zend_bool unbuffered_errors,
                                 int scanner_mode, zend_ini_parser_cb_t ini_parser_cb, void *arg,
                                 void ***tsrm_ls);
// Parses a zero-terminated text (borrowed); syntax errors name the file
// "Unknown".
ZEND_API int zend_parse_ini_string(char *str, zend_bool unbuffered_errors, int scanner_mode,
                                   zend_ini_parser_cb_t ini_parser_cb, void *arg,
                                   void ***tsrm_ls);

// Closes the handle's stream and frees what it owns.
ZEND_API void zend_file_handle_dtor(zend_file_handle *fh, void ***tsrm_ls);

// The calling thread's current scanner line and file name while a parse runs
// (0 and NULL otherwise). A callback may start a parse of its own: that parse
// has a scanner of its own, these report it while it runs, and the outer
// parse's line is back when it returns.
ZEND_API int zend_ini_scanner_get_lineno(void ***tsrm_ls);

// The scanner's position as the engine's scanner globals show it
// (INI_SCNG(lineno)): a per-thread record that zend_ini_scanner_globals_of
// fills from the running parse (0 and NULL outside one) and returns.
typedef struct _zend_ini_scanner_globals {
  int lineno;
  const char *filename;
} zend_ini_scanner_globals;
ZEND_API zend_ini_scanner_globals *zend_ini_scanner_globals_of(void ***tsrm_ls);
ZEND_API const char *zend_ini_scanner_get_filename(void ***tsrm_ls);

// Called once by engine startup, after per-thread storage, and by engine
// shutdown.
ZEND_API void ini_parser_startup(void ***tsrm_ls);
ZEND_API void ini_parser_shutdown(void ***tsrm_ls);

END_EXTERN_C()

#define INI_SCNG(v) (zend_ini_scanner_globals_of(TSRMLS_C)->v)
