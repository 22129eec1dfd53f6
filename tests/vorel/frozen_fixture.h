// What the FrozenArray and script-function tests share: the module started
// over a data folder of known items (and, when asked, the consumer module
// beside it), the cases of the key rule, and small helpers that act as a
// script and describe what it got.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "exceptions.h"
#include "hash.h"
#include "module_fixture.h"
#include "objects.h"
#include "output.h"
#include "script.h"
#include "temp_dir.h"
#include "values.h"
#include "var.h"

// ---- the key rule --------------------------------------------------------------

// A key as a script gives it, and the element it names: the integer key
// when the text is the canonical decimal form of an integer (a long), else the
// string key of exactly these bytes.
struct KeyCase {
  std::string key;
  bool integer;
  long index;  // when integer
  const char *reason;
};

inline std::vector<KeyCase> key_cases() {
  using namespace std::string_literals;
  return {
      {"0", true, 0, "zero itself"},
      {"1", true, 1, "one digit"},
      {"5", true, 5, "one digit"},
      {"123", true, 123, "plain digits"},
      {"-5", true, -5, "negative"},
      {"-1", true, -1, "negative"},
#if LONG_IS_32_BITS
      {"2147483647", true, 2147483647, "largest integer"},
      {"-2147483648", true, LONG_MIN, "smallest integer"},
#else
      {"2147483647", true, 2147483647, "largest 32-bit integer"},
      {"-2147483648", true, -2147483648L, "smallest 32-bit integer"},
      {"2147483648", true, 2147483648L, "above the largest 32-bit integer"},
      {"-2147483649", true, -2147483649L, "below the smallest 32-bit integer"},
      {"9223372036854775807", true, LONG_MAX, "largest integer"},
      {"-9223372036854775808", true, LONG_MIN, "smallest integer"},
#endif
      {"00", false, 0, "leading zero"},
      {"-0", false, 0, "leading zero after the sign"},
      {"01", false, 0, "leading zero"},
      {"007", false, 0, "leading zeros"},
      {"-01", false, 0, "leading zero after the sign"},
#if LONG_IS_32_BITS
      {"2147483648", false, 0, "above the largest integer"},
      {"2999999999", false, 0, "ten digits led by 2, out of range"},
      {"3000000000", false, 0, "ten digits led by a digit above 2"},
      {"4294967297", false, 0, "would wrap to 1 in 32 bits"},
      {"12345678901", false, 0, "eleven digits"},
      {"-2147483649", false, 0, "below the smallest integer"},
      {"-2999999999", false, 0, "negative ten digits out of range"},
#else
      {"9223372036854775808", false, 0, "above the largest integer"},
      {"9999999999999999999", false, 0, "nineteen digits led by 9, out of range"},
      {"18446744073709551617", false, 0, "would wrap to 1 in 64 bits"},
      {"12345678901234567890", false, 0, "twenty digits"},
      {"-9223372036854775809", false, 0, "below the smallest integer"},
      {"-9999999999999999999", false, 0, "negative nineteen digits out of range"},
#endif
      {"12a", false, 0, "a letter after digits"},
      {"1.0", false, 0, "a decimal point"},
      {"1.5", false, 0, "a decimal point"},
      {"1e3", false, 0, "an exponent"},
      {"+1", false, 0, "only '-' is a sign"},
      {" 1", false, 0, "leading space"},
      {"1 ", false, 0, "trailing space"},
      {"", false, 0, "the empty key"},
      {"-", false, 0, "a sign without digits"},
      {"--1", false, 0, "two signs"},
      {"12\0" "3"s, false, 0, "an inner zero byte"},
  };
}

// What the element of a case holds: a text that names the key it is stored
// under, so that a hit on the wrong element shows.
inline std::string key_tag(const KeyCase &c) {
  return c.integer ? "int " + std::to_string(c.index) : "string '" + c.key + "'";
}

inline std::string serialized_string(const std::string &text) {
  return "s:" + std::to_string(text.size()) + ":\"" + text + "\";";
}

// The data file of an array holding one element per case.
inline std::string keys_item() {
  std::vector<KeyCase> cases = key_cases();
  std::string out = "a:" + std::to_string(cases.size()) + ":{";
  for (const KeyCase &c : cases) {
    out += c.integer ? "i:" + std::to_string(c.index) + ";" : serialized_string(c.key);
    out += serialized_string(key_tag(c));
  }
  return out + "}";
}

// ---- the data folder -------------------------------------------------------------

// A list of 12 that holds every kind of element, the falsy ones included.
inline const char LIST_ITEM[] =
    "a:12:{i:0;s:4:\"zero\";i:1;s:3:\"one\";i:2;N;i:3;b:0;i:4;i:0;i:5;s:0:\"\";"
    "i:6;d:2.5;i:7;a:2:{i:0;s:1:\"x\";i:1;s:1:\"y\";}i:8;b:1;i:9;i:-7;"
    "i:10;s:3:\"ten\";i:11;a:0:{}}";
inline const char CONFIG_ITEM[] =
    "a:3:{s:4:\"host\";s:9:\"localhost\";s:5:\"ports\";a:2:{i:0;i:80;i:1;i:443;}"
    "i:7;s:5:\"seven\";}";

class FrozenTest : public ModuleTest {
 protected:
  // The module (with vorel.enable_cli on) over a folder holding list,
  // config, keys, empty and a few scalars; with the consumer module loaded
  // after it, or before it.
  enum Consumer { NO_CONSUMER, CONSUMER_AFTER, CONSUMER_BEFORE };
  void start_items(Consumer consumer = NO_CONSUMER,
                   std::vector<std::pair<std::string, std::string>> settings = {}) {
    data_.write("list.data", LIST_ITEM);
    data_.write("config.data", CONFIG_ITEM);
    data_.write("keys.data", keys_item());
    data_.write("empty.data", "a:0:{}");
    data_.write("text.data", std::string("s:5:\"a\0b c\";", 12));
    data_.write("number.data", "i:-42;");
    data_.write("ratio.data", "d:0.5;");
    data_.write("yes.data", "b:1;");
    data_.write("no.data", "b:0;");
    data_.write("nothing.data", "N;");
    settings.insert(settings.begin(), {"vorel.enable_cli", "1"});
    settings.insert(settings.begin(), {"vorel.data_path", data_.path()});
    make_host(settings);
    std::string error;
    if (consumer == CONSUMER_BEFORE) {
      ASSERT_TRUE(host_->load_module(fixture_module_path("frozen_consumer"), &error)) << error;
    }
    ASSERT_TRUE(host_->load_module(module_path(), &error)) << error;
    if (consumer == CONSUMER_AFTER) {
      ASSERT_TRUE(host_->load_module(fixture_module_path("frozen_consumer"), &error)) << error;
    }
    ASSERT_TRUE(host_->startup());
    ASSERT_EQ(report_text(), "");
  }

  // A request that a fatal error is to end: its jump leaves the body's own
  // values to the request's end, so there is no leak check. True when the
  // request was ended by a fatal error.
  template <typename Fn>
  bool ends_fatally(Fn &&fn) {
    return !host_->request(std::forward<Fn>(fn));
  }

  TempDir data_;
};

// ---- acting as a script ------------------------------------------------------------

inline zval *fetch(const char *name, void ***tsrm_ls) {
  zval *key = script_string(name, tsrm_ls);
  zval *result = script_call("vorel_fetch", {key}, tsrm_ls);
  zval_ptr_dtor(&key);
  return result;
}

inline zval *fetch_thawed(const char *name, void ***tsrm_ls) {
  zval *key = script_string(name, tsrm_ls);
  zval *thaw = script_bool(true, tsrm_ls);
  zval *result = script_call("vorel_fetch", {key, thaw}, tsrm_ls);
  zval_ptr_dtor(&key);
  zval_ptr_dtor(&thaw);
  return result;
}

inline zval *wrap(zval *value, void ***tsrm_ls) { return script_call("vorel_wrap", {value}, tsrm_ls); }

// A script array decoded from serialized text (a request value the caller
// releases).
inline zval *script_value(const std::string &text, void ***tsrm_ls) {
  zval *source = script_string(text.data(), text.size(), tsrm_ls);
  zval *value = script_unserialize(source, tsrm_ls);
  zval_ptr_dtor(&source);
  return value;
}

// A value as the tests compare it: its type and contents, arrays in their
// serialized form, objects by class. Borrows the value.
inline std::string describe(zval *value, void ***tsrm_ls) {
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      return "NULL";
    case IS_LONG:
      return "int(" + std::to_string(Z_LVAL_P(value)) + ")";
    case IS_DOUBLE: {
      char text[64];
      snprintf(text, sizeof text, "float(%.17g)", Z_DVAL_P(value));
      return text;
    }
    case IS_BOOL:
      return Z_LVAL_P(value) ? "bool(true)" : "bool(false)";
    case IS_STRING:
      return "string(" + std::to_string(Z_STRLEN_P(value)) + ") \"" +
             std::string(Z_STRVAL_P(value), (size_t)Z_STRLEN_P(value)) + "\"";
    case IS_ARRAY: {
      size_t length = 0;
      char *text = php_var_serialize_to_string(value, &length, tsrm_ls);
      std::string out = "array " + std::string(text, length);
      _efree(text);
      return out;
    }
    case IS_OBJECT: {
      zend_class_entry *ce = zend_get_class_entry(value, tsrm_ls);
      return std::string("object(") + (ce ? ce->name : "?") + ")";
    }
    default:
      return "type " + std::to_string(Z_TYPE_P(value));
  }
}

// How describe shows a string.
inline std::string described_string(const std::string &text) {
  return "string(" + std::to_string(text.size()) + ") \"" + text + "\"";
}

// Describes a value and releases it.
inline std::string taken(zval *value, void ***tsrm_ls) {
  std::string text = describe(value, tsrm_ls);
  zval_ptr_dtor(&value);
  return text;
}

// $object->method(args), the result described.
inline std::string call(zval *object, const char *method, std::initializer_list<zval *> args,
                        void ***tsrm_ls) {
  return taken(script_method(object, method, args, tsrm_ls), tsrm_ls);
}

// $fa[$key] through offsetGet, for a key given as text (so the key rule
// applies), described.
inline std::string get(zval *object, const std::string &key, void ***tsrm_ls) {
  zval *k = script_string(key.data(), key.size(), tsrm_ls);
  std::string text = call(object, "offsetGet", {k}, tsrm_ls);
  zval_ptr_dtor(&k);
  return text;
}

// What a try block threw: the exception's class, message and code.
struct Thrown {
  bool thrown = false;
  std::string class_name;
  std::string message;
  long code = -1;
};

template <typename Fn>
Thrown thrown_by(Fn &&fn, void ***tsrm_ls) {
  Thrown out;
  zval *caught = nullptr;
  out.thrown = script_try(std::forward<Fn>(fn), &caught, tsrm_ls);
  if (caught) {
    out.class_name = script_exception_class(caught, tsrm_ls);
    out.message = script_exception_message(caught, tsrm_ls);
    out.code = script_exception_code(caught, tsrm_ls);
    zval_ptr_dtor(&caught);
  }
  return out;
}

// A method of the object's class called as the engine calls it, with the
// given this_ptr (NULL for a call without an instance) and no visibility
// check; the result described.
inline std::string call_direct(zval *object, const char *method, zval *this_ptr,
                               std::initializer_list<zval *> args, void ***tsrm_ls) {
  zend_function *fn = zend_find_method(zend_get_class_entry(object, tsrm_ls), method,
                                       (int)strlen(method), tsrm_ls);
  if (!fn) return "no method";
  zval *result = zend_alloc_zval();
  zend_call_internal_method(&fn->internal_function, this_ptr, (int)args.size(),
                            const_cast<zval **>(args.begin()), result, tsrm_ls);
  return taken(result, tsrm_ls);
}

// What var_dump or print_r writes on the calling thread.
inline thread_local std::string *output_sink = nullptr;

inline void capture_output(const char *text, size_t length) {
  if (output_sink) output_sink->append(text, length);
}

template <typename Fn>
std::string output_of(Fn &&fn) {
  std::string out;
  output_sink = &out;
  zend_set_output(capture_output);
  fn();
  zend_set_output(nullptr);
  output_sink = nullptr;
  return out;
}
