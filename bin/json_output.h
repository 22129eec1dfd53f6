// JSON in and out: the one place where the host program turns bytes and
// engine values into JSON and back (nlohmann-json, in its order-keeping
// form, so that object members stay in the order of the array they show).
//
// Strings. The engine's strings are bytes; JSON strings are Unicode text. A
// string whose bytes are valid UTF-8 and do not begin with a zero byte is
// written as the JSON string of that text. Any other string is written as a
// tagged text:
//     "\u0000base64:" followed by the base64 (RFC 4648, padded) of all its bytes.
// Floats that a JSON number cannot hold are tagged texts too:
//     "\u0000float:INF", "\u0000float:-INF", "\u0000float:NAN".
// Nothing else begins with a zero character, so reading JSON back undoes the
// rule exactly: no string and no float is lost or confused with another.
// Array keys follow the same rule (an integer key is its decimal text).
//
// Arrays. An array whose keys are 0, 1, ... n-1 in this order is a JSON
// array; any other array is a JSON object, its members in the array's order.
// An array met again inside itself, and an array held as a reference (as
// R: records make them), are written as the string "**RECURSION**", as the
// store holds them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "types.h"

using Json = nlohmann::ordered_json;

// The JSON form of the bytes (see above).
Json json_text(const std::string &bytes);
// The bytes a JSON string stands for; false, with the reason in *error,
// for a text that begins with a zero character but is no tagged text of
// bytes.
bool bytes_of_json_text(const std::string &text, std::string *bytes, std::string *error);
// The float a tagged text stands for ("\u0000float:INF" and the like);
// false when text is none.
bool float_of_json_text(const std::string &text, double *value);

// A value that json_value can write: a FrozenArray's full copy (thaw), or
// the value itself with one more reference. Returns a new reference. It
// makes script calls, so it comes before any JSON is built: a fatal error
// must not jump over the JSON's destructors.
zval *json_ready_value(zval *value, void ***tsrm_ls);
// The JSON form of an engine value (borrowed) that holds no object: false,
// with the object's class in *error, when it does. Makes no script calls and
// reports nothing.
bool json_value(const zval *value, Json *out, std::string *error, void ***tsrm_ls);

// The document on standard output, indented by two spaces, and a line end.
// A document that is an object carries, as its "error" member, what
// set_document_error gave (fatal errors of a startup that went on), so that
// a pipeline sees them beside what was served.
void write_json(const Json &document);
void set_document_error(const Json &error);
// The JSON form of an engine value (borrowed), written straight to standard
// output as write_json would write it, without a document in memory: for
// values of any size (fetch, unpack). A value that holds an object writes
// nothing: false, with the object's class in *error.
bool write_json_value(const zval *value, std::string *error, void ***tsrm_ls);
