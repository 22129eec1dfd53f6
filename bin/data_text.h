// pack's fast path: the handler of read_json (json_reader.h) that writes a
// data file's text straight from the JSON's events, with no engine value in
// between, byte for byte what the engine's encoder writes for the value that
// pack's engine path (pack.cpp) builds of the same JSON:
//   null N;  booleans b:0; b:1;  integers i:N; (beyond the engine's integer,
//   long, d:, as the decoder would make them floats)  floats d: with 17 significant
//   digits (d:INF; d:-INF; d:NAN; for the tagged texts)  strings s:LEN:"BYTES";
//   arrays a:COUNT:{KEY VALUE...}, a member name that is a canonical decimal
//   integer in the engine's integer as the integer key, as the engine's
//   arrays keep it.
// An object whose member name comes again (the same key of the engine's
// array, "5" after "5" or after 5) stops the writing: the engine's array
// keeps the first element's place with the last value, and the engine path
// does that. The tests hold the two paths against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "progress.h"

// Warnings about numbers that change on the way, shared by both paths; ""
// when the number stays as written. where is the value's place ([a][0]).
std::string wide_integer_warning(const std::string &text, const std::string &where);
// Whether the float that the reader gave for text is not what text says;
// float_warning then says how.
bool float_changes(double value, const std::string &text);
std::string float_warning(double value, const std::string &text, const std::string &where);

// Whether key is a canonical decimal integer in the engine's integer (an
// optional '-', no leading zero, 0 but not -0), which the engine's arrays
// keep as that integer key.
bool canonical_integer_key(const std::string &key, long *number);

// The text of a float as the engine's encoder writes it, after "d:".
std::string float_record(double value);

class DataTextWriter {
 public:
  // out receives the text; progress hears of the reading now and then.
  DataTextWriter(const char *start, uint64_t size, Progress *progress, std::string *out);

  const char **position() { return &position_; }

  bool null();
  bool boolean(bool value);
  bool number_integer(int64_t value);
  bool number_unsigned(uint64_t value);
  bool number_float(double value, const std::string &text);
  bool string(std::string &text);
  bool key(std::string &text);
  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Puts each array's record head ("a:COUNT:{") in its place, once the
  // reading has completed: until then the text holds the elements only.
  void finish();

  // Set when a member name came again: the text is of no use.
  bool repeated_key() const { return repeated_key_; }
  const std::string &error() const { return error_; }
  const std::vector<std::string> &warnings() const { return warnings_; }
  // About the request memory that startup's decoder takes for the value
  // (its records, tables and texts; not the file's bytes).
  uint64_t decoded_memory() const { return decoded_memory_; }

 private:
  // A container being written: where its elements start in the text, how
  // many it has, and for an object the keys so far (their place in the
  // text, to find one that comes again; a set once there are many).
  struct Open {
    bool object;
    size_t count;
    size_t content;
    size_t key;  // where the current member's key starts
    size_t head;  // its entry in heads_
    std::vector<std::pair<size_t, size_t>> keys;
    std::unique_ptr<std::unordered_set<std::string>> many_keys;
  };

  bool begin_value();  // the list element's key, and the count
  bool open(bool object);
  bool close();
  void put_string_record(const char *type, const std::string &bytes);
  void put_integer(int64_t value);
  void put_double(double value);
  bool key_seen(Open *open, size_t start, size_t length);
  bool fail(const std::string &reason);
  std::string where() const;

  const char *start_;
  const char *position_;
  uint64_t size_;
  Progress *progress_;
  std::string *out_;
  // An array's head: where its elements start in the text, and their count
  // (known when it closes). finish puts them in, every byte moved once.
  struct Head {
    size_t at;
    size_t count;
  };

  std::vector<Open> open_;  // outermost first; entries past depth_ are kept for reuse
  std::vector<Head> heads_;  // in the order the arrays opened
  size_t depth_ = 0;
  bool repeated_key_ = false;
  std::string error_;
  std::vector<std::string> warnings_;
  std::string bytes_;
  uint64_t values_ = 0;
  uint64_t decoded_memory_ = 0;
};
