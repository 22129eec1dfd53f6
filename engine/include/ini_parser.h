// The INI parser: reads the engine's INI syntax and hands each thing it finds
// to a callback, in the order of the text.
//
// Syntax, one statement per line (lines end in LF, CRLF or CR):
//   ; comment                   to the end of the line, also after a value
//   [section]                   ZEND_INI_PARSER_SECTION with the name
//   key = value                 ZEND_INI_PARSER_ENTRY
//   key =                       an entry whose value is ""
//   key                         an entry with no value (arg2 NULL)
//   key[] = value               ZEND_INI_PARSER_POP_ENTRY, offset NULL
//   key[offset] = value         ZEND_INI_PARSER_POP_ENTRY with the offset
// Keys are trimmed and may hold spaces, but none of = [ ; " $ & | ^ ~ ! ( )
// { }. Values (normal mode):
//   - bare text, trimmed, holding none of = ; " ' & | ^ ~ ! ( ) (those need
//     quotes); parts side by side are joined with the white space between
//     them kept;
//   - "double quoted": \" and \\ are escapes, ${NAME} is the environment
//     variable NAME ("" when unset), anything else stands as written;
//   - 'single quoted': as written;
//   - ${NAME} outside quotes too;
//   - a value that is one bare word true, on or yes gives "1"; false, off,
//     no, none or null gives "" (any letter case);
//   - a bare word naming a defined constant gives the constant's value as
//     text;
//   - the operators | & ^ (binary, one precedence, from the left), ~ and !
//     (prefix) and parentheses work on 32-bit integers (a text counts by its
//     leading decimal digits) and give decimal text.
// Quoted text may span lines. In raw mode a value is the rest of its line up
// to a comment, trimmed, or the text between a pair of quotes, taken as it
// stands: no escapes, words, constants or operators.
//
// A syntax error is reported as a warning "syntax error, unexpected WHAT in
// FILE on line N" (WHAT: a character in quotes such as '=', "end of line",
// "end of file", "NUL byte"; FILE "Unknown" for a string; N the line where
// WHAT stands) and ends the parse; the
// statements before it have been delivered. A statement is delivered only
// once its line has been read to its end (comment included), so during the
// callback zend_ini_scanner_get_lineno is the line after the statement's
// last line, also when the text ends without a line end.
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
// (NULL for "key[]" and for the other kinds).
typedef void (*zend_ini_parser_cb_t)(zval *arg1, zval *arg2, zval *arg3, int callback_type,
                                     void *arg, void ***tsrm_ls);

BEGIN_EXTERN_C()

// Parses the file of fh. The parser consumes the handle on every path: it
// closes the stream and releases what the handle owns
// (zend_file_handle_dtor). SUCCESS when the whole text parsed; FAILURE after a
// syntax error or when the file cannot be opened or read (no report then: the
// caller knows what the file was for). unbuffered_errors is accepted for the
// callers' sake; syntax errors always go through zend_error.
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
