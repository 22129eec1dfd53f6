#include "var.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hash.h"
#include "memory.h"
#include "values.h"

namespace {

using namespace std::string_literals;

// A fresh object store and a decoder state, set up and torn down the way
// the data loader does.
class VarTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    zend_objects_store_init(&EG(objects_store), 1024);
    state = static_cast<php_unserialize_data_t>(ecalloc(1, 32));
  }

  void TearDown() override {
    var_destroy(&state);
    efree(state);
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store));
    if (saved_table_) use_class_table(nullptr);
    EngineTest::TearDown();
  }

  struct Decoded {
    int ok;
    size_t consumed;
    zval *value;  // owned by the test
  };

  // Decodes text from a buffer of exactly its size (no terminating zero),
  // so that the sanitizer sees any read past the end.
  Decoded decode(const std::string &text) {
    unsigned char *buf = static_cast<unsigned char *>(malloc(text.size() + 1));
    memcpy(buf, text.data(), text.size());
    const unsigned char *p = buf;
    zval *value = zend_alloc_zval();
    int ok = php_var_unserialize(&value, &p, buf + text.size(), &state, tsrm_ls);
    size_t consumed = static_cast<size_t>(p - buf);
    free(buf);
    return {ok, consumed, value};
  }

  // Decodes, gives back the state, and returns the value's dump ("" on
  // failure); the value is released.
  std::string decode_dump(const std::string &text, int *ok = nullptr, size_t *consumed = nullptr) {
    Decoded d = decode(text);
    var_destroy(&state);
    std::string out = d.ok ? dump(d.value) : "";
    if (ok) *ok = d.ok;
    if (consumed) *consumed = d.consumed;
    zval_ptr_dtor(&d.value);
    return out;
  }

  std::string encode(zval *value) {
    size_t len = 0;
    char *text = php_var_serialize_to_string(value, &len, tsrm_ls);
    std::string out(text, len);
    efree(text);
    return out;
  }

  // A readable dump, independent of the encoder: null, true, int(5),
  // float(0.5), "text", [k=>v, ...], Class{k=>v, ...}; & marks a value with
  // the reference flag, *RECURSION* a container met inside itself.
  std::string dump(zval *v) {
    std::vector<const void *> open;
    return dump_value(v, open);
  }

  // Points EG(class_table) at table (nullptr: back at the one saved).
  void use_class_table(HashTable *table) {
    if (table) {
      if (!saved_table_) saved_table_ = EG(class_table);
      EG(class_table) = table;
    } else {
      EG(class_table) = saved_table_;
      saved_table_ = nullptr;
    }
  }

  php_unserialize_data_t state = nullptr;

 private:
  static std::string quote(const char *s, size_t n) {
    std::string out = "\"";
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 32 || c >= 127) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::string dump_table(HashTable *ht, std::vector<const void *> &open) {
    std::string out;
    for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
      if (p != ht->pListHead) out += ", ";
      out += p->nKeyLength ? quote(p->arKey, p->nKeyLength - 1) : std::to_string((long)p->h);
      out += "=>" + dump_value(*static_cast<zval **>(p->pData), open);
    }
    return out;
  }

  std::string dump_container(const void *id, HashTable *ht, std::vector<const void *> &open) {
    for (const void *o : open) {
      if (o == id) return "*RECURSION*";
    }
    open.push_back(id);
    std::string out = dump_table(ht, open);
    open.pop_back();
    return out;
  }

  std::string dump_value(zval *v, std::vector<const void *> &open) {
    // A record that kept its flag with one holder left behaves as a plain
    // value: only a reference that something else shares is marked.
    std::string ref = Z_ISREF_P(v) && Z_REFCOUNT_P(v) > 1 ? "&" : "";
    char num[64];
    switch (Z_TYPE_P(v)) {
      case IS_NULL:
        return ref + "null";
      case IS_BOOL:
        return ref + (Z_LVAL_P(v) ? "true" : "false");
      case IS_LONG:
        return ref + "int(" + std::to_string(Z_LVAL_P(v)) + ")";
      case IS_DOUBLE:
        snprintf(num, sizeof num, "%.17g", Z_DVAL_P(v));
        return ref + "float(" + num + ")";
      case IS_STRING:
        return ref + quote(Z_STRVAL_P(v), (size_t)Z_STRLEN_P(v));
      case IS_ARRAY: {
        std::string inner = dump_container(Z_ARRVAL_P(v), Z_ARRVAL_P(v), open);
        return ref + (inner == "*RECURSION*" ? inner : "[" + inner + "]");
      }
      case IS_OBJECT: {
        zend_class_entry *ce = zend_get_class_entry(v, tsrm_ls);
        std::string inner = dump_container(zend_object_store_get_object(v, tsrm_ls),
                                           Z_OBJPROP_P(v), open);
        return ref + (inner == "*RECURSION*" ? inner : std::string(ce->name) + "{" + inner + "}");
      }
      default:
        return ref + "?";
    }
  }

  HashTable *saved_table_ = nullptr;
};

std::string nested_arrays(int depth) {
  std::string text;
  for (int i = 0; i < depth; i++) text += "a:1:{i:0;";
  text += "N;";
  for (int i = 0; i < depth; i++) text += "}";
  return text;
}

// Decoding ---------------------------------------------------------------------

TEST_F(VarTest, DecodesEveryKindOfValue) {
  struct Case {
    std::string input;
    std::string dump;
  } cases[] = {
      {"N;", "null"},
      {"b:0;", "false"},
      {"b:1;", "true"},
      {"i:0;", "int(0)"},
      {"i:-12;", "int(-12)"},
      {"i:+7;", "int(7)"},
      {"i:007;", "int(7)"},
      {"i:2147483647;", "int(2147483647)"},
      {"i:-2147483648;", "int(-2147483648)"},
#if LONG_IS_32_BITS
      // Out of the 32-bit range: the float of that value.
      {"i:2147483648;", "float(2147483648)"},
      {"i:-2147483649;", "float(-2147483649)"},
      {"i:9223372036854775807;", "float(9.2233720368547758e+18)"},
#else
      {"i:2147483648;", "int(2147483648)"},
      {"i:9223372036854775807;", "int(9223372036854775807)"},
      {"i:-9223372036854775808;", "int(-9223372036854775808)"},
      // Out of the 64-bit range: the float of that value.
      {"i:9223372036854775808;", "float(9.2233720368547758e+18)"},
      {"i:-9223372036854775809;", "float(-9.2233720368547758e+18)"},
      {"i:99999999999999999999;", "float(1e+20)"},
#endif
      {"i:123456789012345678901234567890;", "float(1.2345678901234568e+29)"},
      {"d:0.5;", "float(0.5)"},
      {"d:-1.5e3;", "float(-1500)"},
      {"d:1.5E+-3;", "float(1.5)"},  // two signs: the number ends before the 'E'
      {"d:1.0E+25;", "float(1.0000000000000001e+25)"},
      {"d:2.5E-5;", "float(2.5000000000000001e-05)"},
      {"d:.5;", "float(0.5)"},
      {"d:5.;", "float(5)"},
      {"d:+3;", "float(3)"},
      {"d:-0;", "float(-0)"},
      {"d:0.10000000000000001;", "float(0.10000000000000001)"},
      {"d:INF;", "float(inf)"},
      {"d:-INF;", "float(-inf)"},
      {"d:NAN;", "float(nan)"},
      {"d:1e400;", "float(inf)"},
      {"d:-1e400;", "float(-inf)"},
      {"d:1e-400;", "float(0)"},
      {"s:0:\"\";", "\"\""},
      {"s:3:\"abc\";", "\"abc\""},
      {"s:3:\"a\"b\";", "\"a\"b\""},  // the length decides, not the quote
      {"s:3:\"a\0b\";"s, "\"a\\x00b\""},
      // The byte after a string's closing quote is not looked at, and the
      // top value needs none.
      {"s:3:\"abc\"", "\"abc\""},
      {"s:3:\"abc\"x", "\"abc\""},
      {"a:1:{i:0;s:1:\"a\"x}", "[0=>\"a\"]"},
      {"a:1:{s:1:\"k\"xi:1;}", "[\"k\"=>int(1)]"},
      // Lengths, counts and references take a '+', as the engine reads them.
      {"s:+3:\"abc\";", "\"abc\""},
      {"a:+1:{i:0;N;}", "[0=>null]"},
      {"a:2:{i:0;i:5;i:1;R:+2;}", "[0=>&int(5), 1=>&int(5)]"},
      // The old form of a plain object: its properties start after the quote.
      {"o:1:\"s:1:\"a\";i:1;}", "stdClass{\"a\"=>int(1)}"},
      {"o:0:\"}", "stdClass{}"},
      {"s:2:\"\xc3\xa9\";", "\"\\xc3\\xa9\""},
      // S: strings, bytes as they stand or as \hh in either letter case.
      {"S:0:\"\";", "\"\""},
      {"S:3:\"\\61b\\5C\";", "\"ab\\\""},
      {"S:2:\"\\00\\22\";", "\"\\x00\"\""},
      {"a:1:{S:1:\"\\31\";N;}", "[1=>null]"},  // an S: key follows the key rules
      {"a:0:{}", "[]"},
      {"a:2:{i:0;s:1:\"x\";s:1:\"k\";b:1;}", "[0=>\"x\", \"k\"=>true]"},
      {"a:2:{i:-5;N;i:2147483647;N;}", "[-5=>null, 2147483647=>null]"},
      // Canonical integer strings are integer keys; others stay strings.
#if LONG_IS_32_BITS
      {"a:5:{s:1:\"5\";N;s:2:\"05\";N;s:2:\"-0\";N;s:2:\"-3\";N;s:10:\"2147483648\";N;}",
       "[5=>null, \"05\"=>null, \"-0\"=>null, -3=>null, \"2147483648\"=>null]"},
#else
      {"a:5:{s:1:\"5\";N;s:2:\"05\";N;s:2:\"-0\";N;s:2:\"-3\";N;s:19:\"9223372036854775808\";N;}",
       "[5=>null, \"05\"=>null, \"-0\"=>null, -3=>null, \"9223372036854775808\"=>null]"},
      {"a:2:{s:10:\"2147483648\";N;s:20:\"-9223372036854775808\";N;}",
       "[2147483648=>null, -9223372036854775808=>null]"},
#endif
      {"a:1:{s:0:\"\";i:1;}", "[\"\"=>int(1)]"},
      {"a:2:{i:0;i:1;i:0;i:2;}", "[0=>int(2)]"},  // a repeated key keeps the last value
      {"a:1:{i:0;a:1:{s:1:\"k\";a:0:{}}}", "[0=>[\"k\"=>[]]]"},
  };
  for (const Case &c : cases) {
    size_t before = zend_memory_usage(0, tsrm_ls);
    int ok = 0;
    size_t consumed = 0;
    std::string got = decode_dump(c.input, &ok, &consumed);
    EXPECT_TRUE(ok) << c.input;
    EXPECT_EQ(got, c.dump) << c.input;
    EXPECT_EQ(consumed, c.input.size()) << c.input;
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "leaked: " << c.input;
  }
}

TEST_F(VarTest, StopsAfterTheFirstValueAndIgnoresTheRest) {
  int ok = 0;
  size_t consumed = 0;
  EXPECT_EQ(decode_dump("i:5;garbage", &ok, &consumed), "int(5)");
  EXPECT_TRUE(ok);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(decode_dump("a:0:{}}}}", &ok, &consumed), "[]");
  EXPECT_EQ(consumed, 6u);
}

TEST_F(VarTest, RefusesBadInputAndFreesWhatItBuilt) {
  struct Case {
    std::string input;
    const char *reason;
  } cases[] = {
      {"", "empty"},
      {"N", "null without semicolon"},
      {"X;", "unknown type"},
      {"n;", "lower-case null"},
      {"b:2;", "boolean other than 0 or 1"},
      {"b:1", "truncated boolean"},
      {"b:;", "boolean without digit"},
      {"i:;", "no digits"},
      {"i:-;", "sign only"},
      {"i:12", "integer without semicolon"},
      {"S:1:\"\\6g\";", "S: escape with a bad digit"},
      {"S:2:\"\\61\";", "S: text shorter than its length"},
      {"S:1:\"\\6", "S: escape cut off"},
      {"a:2:{i:0;N;}", "an array that ends before its count"},
      {"i:1x;", "junk in integer"},
      {"i:1.5;", "float in integer"},
      {"i 5;", "no colon"},
      {"d:;", "float without digits"},
      {"d:.;", "point only"},
      {"d:1e;", "exponent without digits"},
      {"d:e5;", "exponent without mantissa"},
      {"d:inf;", "lower-case infinity"},
      {"d:+INF;", "plus infinity"},
      {"d:1.5", "truncated float"},
      {"d:0x10;", "hexadecimal float"},
      {"s:5:\"abc\";", "short string"},
      {"a:2:{i:0;s:1:\"a\"xi:1;N;}", "a string ending in no ';' before another element"},
      {"a:1:{i:0;s:1:\"a\"", "a string's quote as the last byte inside an array"},
      {"s:3:\"abcd\";", "string longer than its length"},
      {"s:3:\"abc", "string without closing quote"},
      {"s:-1:\"\";", "negative length"},
      {"s:3:abc;", "unquoted string"},
      {"s:99999999999999999999:\"\";", "length overflows"},
      {"s:4294967296:\"\";", "length past the input"},
      {"a:1:{", "truncated"},
      {"a:1:{i:0;", "truncated element"},
      {"a:1:{i:0;i:1;", "no closing brace"},
      {"a:1:{i:0;i:1;]", "wrong closing brace"},
      {"a:-1:{}", "negative count"},
      {"a:1:{}", "fewer elements than the count"},
      {"a:2:{i:0;i:1;}", "one element short"},
      {"a:1:{i:0;i:1;i:1;i:2;}", "more elements than the count"},
      {"a:1:{d:0.5;i:1;}", "float key"},
      {"a:1:{N;i:1;}", "null key"},
      {"a:1:{b:1;i:1;}", "boolean key"},
      {"a:1:{a:0:{}i:1;}", "array key"},
      {"a:1:{i:;i:1;}", "key without digits"},
      {"a:1:{s:1:\"k\"i:1;}", "string key without semicolon"},
      {"a:1{}", "count without colon"},
      {"a:2000000000:{", "huge count"},
      {"a:2000000000:{i:0;N;}", "count larger than the input holds"},
      {"a:99999999999999999999:{}", "count overflows"},
      {"r:0;", "reference zero"},
      {"R:0;", "reference zero"},
      {"R:99;", "reference beyond the values"},
      {"r:1;", "top value naming itself"},
      {"R:1;", "reference with nothing decoded"},
      {"a:1:{i:0;R:2;}", "reference to its own slot"},
      {"a:1:{i:0;r:3;}", "reference ahead"},
      {"R:1", "reference without semicolon"},
      {"O:3:\"Foo\":1:{s:1:\"a\";i:1;", "truncated object"},
      {"O:3:\"Foo\":1:{i:0;}", "property without value"},
      {"O:3:\"F-o\":0:{}", "bad class name"},
      {"O:0:\"\":0:{}", "empty class name"},
      {"O:5:\"Foo\":0:{}", "class name length past the quote"},
      {"O:3:\"Foo\":0:", "object without brace"},
      {"O:3:\"Foo\":{}", "no count: the '}' is skipped as the count's ':' would be"},
      {"C:3:\"Foo\":5:{ab}", "custom data shorter than its length"},
      {"C:3:\"Foo\":2:{ab", "custom data without closing brace"},
      {"C:3:\"Foo\":2:ab}", "custom data without opening brace"},
      // Failures after references made cycles: all of it is freed.
      {"a:2:{i:0;R:1;i:1;X}", "cycle, then a bad value"},
      {"a:2:{i:0;r:1;i:1;", "shared cycle, then the end"},
      {"a:2:{i:0;a:1:{i:0;R:1;}i:1;", "nested cycle, then the end"},
      {"a:3:{i:0;a:1:{i:0;R:1;}i:1;R:2;i:2;", "cycle through a finished array"},
      {"a:2:{i:0;a:1:{i:0;R:1;}i:0;i:1;i:1;", "cycle replaced by a repeated key"},
      {"O:3:\"Foo\":2:{s:4:\"self\";R:1;s:1:\"x\";", "object cycle, then the end"},
      {"a:2:{i:0;O:3:\"Foo\":1:{s:1:\"o\";r:1;}i:1;", "array and object cycle"},
      {nested_arrays(5000), "nesting deeper than 4096"},
      {std::string(100000, 'a'), "junk"},
  };
  for (const Case &c : cases) {
    size_t before = zend_memory_usage(0, tsrm_ls);
    Decoded d = decode(c.input);
    EXPECT_FALSE(d.ok) << c.reason << ": " << c.input.substr(0, 60);
    EXPECT_EQ(d.consumed, 0u) << c.reason << ": the cursor stays";
    EXPECT_EQ(Z_TYPE_P(d.value), IS_NULL) << c.reason;
    EXPECT_EQ(Z_REFCOUNT_P(d.value), 1u) << c.reason;
    EXPECT_FALSE(Z_ISREF_P(d.value)) << c.reason;
    EXPECT_EQ(state->count, 0u) << c.reason << ": the state forgets the failed values";
    EXPECT_EQ(state->depth, 0u) << c.reason;
    zval_ptr_dtor(&d.value);
    var_destroy(&state);
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "leaked: " << c.reason;
    EXPECT_TRUE(gc_check_buffer(tsrm_ls)) << c.reason;
  }
  reports();  // the object cases warn or not; not what this test is about
}

TEST_F(VarTest, EveryTruncationFailsCleanly) {
  const std::string texts[] = {
      "a:4:{i:0;a:2:{s:1:\"k\";d:-1.5E-7;i:1;R:2;}s:4:\"self\";R:1;i:2;r:3;"
      "i:3;O:3:\"Foo\":2:{s:1:\"p\";s:5:\"a\0b\"c\";s:2:\"me\";r:5;}}"s,
      "O:3:\"Foo\":1:{s:1:\"a\";a:1:{i:0;C:3:\"Bar\":4:{data}}}",
  };
  for (const std::string &text : texts) {
    for (size_t n = 0; n < text.size(); n++) {
      size_t before = zend_memory_usage(0, tsrm_ls);
      Decoded d = decode(text.substr(0, n));
      EXPECT_FALSE(d.ok) << "prefix of " << n << " bytes";
      zval_ptr_dtor(&d.value);
      var_destroy(&state);
      EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "prefix of " << n << " bytes leaked";
    }
  }
  reports();
}

TEST_F(VarTest, ChangedBytesNeverCrashOrLeak) {
  // Reference-free, so that whatever decodes is a tree that a release frees.
  const std::string text =
      "a:3:{i:0;a:2:{s:1:\"k\";d:-1.5E-7;i:1;b:1;}s:3:\"str\";s:3:\"xyz\";"
      "i:2;O:3:\"Foo\":1:{s:1:\"p\";i:-42;}}";
  const char replacements[] = {'\0', '0', '9', ':', ';', '{', '}', '"', 'a', 'i', 's', 'N', '-'};
  for (size_t i = 0; i < text.size(); i++) {
    for (char c : replacements) {
      std::string changed = text;
      changed[i] = c;
      size_t before = zend_memory_usage(0, tsrm_ls);
      Decoded d = decode(changed);
      zval_ptr_dtor(&d.value);
      var_destroy(&state);
      EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "byte " << i << " as '" << c << "'";
    }
  }
  reports();
}

TEST_F(VarTest, NestingIsBoundedAt4096) {
  Decoded d = decode(nested_arrays(4096));
  ASSERT_TRUE(d.ok);
  int depth = 0;
  for (zval *v = d.value; Z_TYPE_P(v) == IS_ARRAY; depth++) {
    zval **inner;
    ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(v), 0, (void **)&inner), SUCCESS);
    v = *inner;
  }
  EXPECT_EQ(depth, 4096);
  zval_ptr_dtor(&d.value);
  var_destroy(&state);
  d = decode(nested_arrays(4097));
  EXPECT_FALSE(d.ok);
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, HugeCountFailsWithoutAllocatingForIt) {
  size_t peak_before = zend_memory_peak_usage(0, tsrm_ls);
  int ok = 1;
  decode_dump("a:2000000000:{i:0;N;}", &ok);
  EXPECT_FALSE(ok);
  decode_dump("O:3:\"Foo\":2000000000:{}", &ok);
  EXPECT_FALSE(ok);
  EXPECT_LT(zend_memory_peak_usage(0, tsrm_ls), peak_before + (1u << 20));
}

// The report ------------------------------------------------------------------------

TEST_F(VarTest, ReportSaysWhyAndWhereDecodingStopped) {
  struct Case {
    std::string input;
    php_unserialize_status status;
    size_t offset;
    const char *reason;
  } cases[] = {
      {"", PHP_UNSERIALIZE_TRUNCATED, 0, "empty"},
      {"a:1:{s:3:\"abc\";", PHP_UNSERIALIZE_TRUNCATED, 15, "the end where a value starts"},
      {"a:1:{i:0;", PHP_UNSERIALIZE_PAST_END, 2, "count that the cut text cannot hold"},
      {"i:12", PHP_UNSERIALIZE_TRUNCATED, 4, "no semicolon at the end"},
      {"s:10:\"abc\";", PHP_UNSERIALIZE_PAST_END, 2, "string length past the end"},
      {"a:2:{i:0;i:1;}", PHP_UNSERIALIZE_PAST_END, 2, "count the rest cannot hold"},
      {"a:1:{i:0;s:2000:\"x\";}", PHP_UNSERIALIZE_PAST_END, 11, "inner length"},
      {"C:3:\"Foo\":5:{ab}", PHP_UNSERIALIZE_PAST_END, 10, "custom data length"},
      {"X;", PHP_UNSERIALIZE_UNEXPECTED, 0, "unknown type letter"},
      {"a:1:{i:0;i:1;]", PHP_UNSERIALIZE_UNEXPECTED, 13, "wrong closing brace"},
      {"s:3:\"abcd\";", PHP_UNSERIALIZE_UNEXPECTED, 8, "no quote where the length ends"},
      {"a:1:{i:0;i:1x;}", PHP_UNSERIALIZE_UNEXPECTED, 12, "junk in an integer"},
      {"O:3:\"F-o\":0:{}", PHP_UNSERIALIZE_UNEXPECTED, 5, "bad class name"},
      {nested_arrays(4097), PHP_UNSERIALIZE_TOO_DEEP, 4096 * 9 + 5, "one level too deep"},
      {"R:99;", PHP_UNSERIALIZE_BAD_REFERENCE, 2, "reference beyond the values"},
      {"a:1:{i:0;R:2;}", PHP_UNSERIALIZE_BAD_REFERENCE, 11, "reference to its own slot"},
      {"r:0;", PHP_UNSERIALIZE_BAD_REFERENCE, 2, "reference zero"},
  };
  for (const Case &c : cases) {
    unsigned char *buf = static_cast<unsigned char *>(malloc(c.input.size() + 1));
    memcpy(buf, c.input.data(), c.input.size());
    const unsigned char *p = buf;
    zval *value = zend_alloc_zval();
    php_unserialize_report report = {};
    int ok = php_var_unserialize_ex(&value, &p, buf + c.input.size(), &state, &report, tsrm_ls);
    free(buf);
    EXPECT_FALSE(ok) << c.reason;
    EXPECT_EQ(report.status, c.status) << c.reason;
    EXPECT_EQ(report.offset, c.offset) << c.reason;
    zval_ptr_dtor(&value);
    var_destroy(&state);
  }
}

TEST_F(VarTest, ReportHookSeesIntegerKeysThatWrap) {
  std::vector<std::string> seen;
  php_unserialize_report report = {};
  report.arg = &seen;
  report.on_wide_key = [](void *arg, size_t start, size_t end, long key) {
    static_cast<std::vector<std::string> *>(arg)->push_back(
        std::to_string(start) + "-" + std::to_string(end) + " " + std::to_string(key));
  };
  // In range: the largest, the smallest, and as many digits with leading
  // zeros.
#if LONG_IS_32_BITS
  const std::string text =
      "a:5:{i:2147483647;N;i:-2147483648;N;i:0000000001;N;i:2147483648;N;i:-4294967297;N;}";
  const std::vector<std::string> wrapped = {"51-64 -2147483648", "66-80 -1"};
#else
  const std::string text =
      "a:5:{i:9223372036854775807;N;i:-9223372036854775808;N;i:0000000000000000001;N;"
      "i:9223372036854775808;N;i:-18446744073709551617;N;}";
  const std::vector<std::string> wrapped = {"78-100 -9223372036854775808", "102-126 -1"};
#endif
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  zval *value = zend_alloc_zval();
  ASSERT_TRUE(php_var_unserialize_ex(&value, &p, p + text.size(), &state, &report, tsrm_ls));
  EXPECT_EQ(seen, wrapped);
  zval_ptr_dtor(&value);
}

TEST_F(VarTest, ReportHookSeesEachRecordWithItsSpanInnerFirst) {
  struct Seen {
    std::vector<std::string> records;
  } seen;
  php_unserialize_report report = {};
  report.arg = &seen;
  report.on_record = [](void *arg, unsigned char type, size_t start, size_t end, zval *value) {
    static_cast<Seen *>(arg)->records.push_back(std::string(1, static_cast<char>(type)) + " " +
                                                std::to_string(start) + "-" +
                                                std::to_string(end) + " type " +
                                                std::to_string(Z_TYPE_P(value)));
  };
  // An integer too big for long (it becomes a float), at both widths.
  const std::string text = "a:2:{i:0;i:99999999999999999999;i:1;R:2;}tail";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  zval *value = zend_alloc_zval();
  ASSERT_TRUE(php_var_unserialize_ex(&value, &p, p + text.size(), &state, &report, tsrm_ls));
  EXPECT_EQ(report.status, PHP_UNSERIALIZE_DECODED);
  EXPECT_EQ(report.offset, text.size() - 4) << "the byte after the value";
  // The big integer became a float; R: names it.
  EXPECT_EQ(seen.records, (std::vector<std::string>{"i 9-32 type 2", "R 36-40 type 2",
                                                    "a 0-41 type 4"}));
  zval_ptr_dtor(&value);
}

// References ------------------------------------------------------------------------

TEST_F(VarTest, UpperRMakesAReferenceToTheNamedValue) {
  Decoded d = decode("a:2:{i:0;i:5;i:1;R:2;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  zval **first, **second;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 0, (void **)&first), SUCCESS);
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 1, (void **)&second), SUCCESS);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(Z_ISREF_P(*first));
  EXPECT_EQ(Z_REFCOUNT_P(*first), 2u);
  EXPECT_EQ(Z_REFCOUNT_P(d.value), 1u);
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, LowerRSharesTheNamedValueWithoutTheFlag) {
  Decoded d = decode("a:2:{i:0;s:1:\"x\";i:1;r:2;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  zval **first, **second;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 0, (void **)&first), SUCCESS);
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 1, (void **)&second), SUCCESS);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(Z_ISREF_P(*first));
  EXPECT_EQ(Z_REFCOUNT_P(*first), 2u);
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, NumbersCountLowerRButNotUpperR) {
  // 1 the array, 2 element 0, 3 element 1 (r:2, the same array); element 2
  // is R:3, and number 3 names the null record that r:2 replaced, as the
  // engine numbers it.
  EXPECT_EQ(decode_dump("a:3:{i:0;a:0:{}i:1;r:2;i:2;R:3;}"), "[0=>[], 1=>[], 2=>null]");
  // 1 the array, 2 element 0, element 1 is R:2 and takes no number, 3 is
  // element 2; element 3 names it.
  EXPECT_EQ(decode_dump("a:4:{i:0;i:1;i:1;R:2;i:2;i:7;i:3;R:3;}"),
            "[0=>&int(1), 1=>&int(1), 2=>&int(7), 3=>&int(7)]");
  // Keys take no number.
  EXPECT_EQ(decode_dump("a:2:{s:1:\"k\";s:1:\"v\";i:1;R:2;}"), "[\"k\"=>&\"v\", 1=>&\"v\"]");
}

TEST_F(VarTest, ArrayReferringToItselfIsACycleThroughAReference) {
  Decoded d = decode("a:1:{i:0;R:1;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  zval **element;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 0, (void **)&element), SUCCESS);
  EXPECT_EQ(*element, d.value);
  EXPECT_TRUE(Z_ISREF_P(d.value));
  EXPECT_EQ(Z_REFCOUNT_P(d.value), 2u) << "the caller and the element";
  EXPECT_EQ(dump(d.value), "&[0=>&*RECURSION*]");
  zend_hash_index_del(Z_ARRVAL_P(d.value), 0);  // break the cycle to free it
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, ArraySharingItselfWithoutTheFlagDecodes) {
  Decoded d = decode("a:1:{i:0;r:1;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  zval **element;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 0, (void **)&element), SUCCESS);
  EXPECT_EQ(*element, d.value);
  EXPECT_FALSE(Z_ISREF_P(d.value));
  zend_hash_index_del(Z_ARRVAL_P(d.value), 0);
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, RepeatedKeyDoesNotFreeAValueThatALaterRecordNames) {
  // Element 0 (value 2) is replaced before R:2 names it: the state keeps it,
  // and element 1 is its one holder once the state lets go.
  EXPECT_EQ(decode_dump("a:3:{i:0;a:1:{i:0;i:9;}i:0;i:1;i:1;R:2;}"),
            "[0=>int(1), 1=>[0=>int(9)]]");
  // Its one holder has an ordinary value then, not a reference of one, as
  // the engine leaves it.
  Decoded d = decode("a:3:{i:0;a:1:{i:0;i:9;}i:0;i:1;i:1;R:2;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  void *element = nullptr;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(d.value), 1, &element), SUCCESS);
  EXPECT_EQ(Z_REFCOUNT_P(*static_cast<zval **>(element)), 1u);
  EXPECT_FALSE(Z_ISREF_P(*static_cast<zval **>(element)));
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, LaterValuesOnTheSameStateNameEarlierOnes) {
  Decoded first = decode("a:1:{i:0;s:2:\"hi\";}");
  ASSERT_TRUE(first.ok);
  Decoded second = decode("R:2;");
  ASSERT_TRUE(second.ok);
  zval **element;
  ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(first.value), 0, (void **)&element),
            SUCCESS);
  EXPECT_EQ(second.value, *element) << "the top record is replaced by the value it names";
  EXPECT_TRUE(Z_ISREF_P(second.value));
  var_destroy(&state);
  EXPECT_EQ(Z_REFCOUNT_P(second.value), 2u);
  zval_ptr_dtor(&second.value);
  zval_ptr_dtor(&first.value);
}

// Objects -----------------------------------------------------------------------------

TEST_F(VarTest, ObjectOfAnUnknownClassBecomesAPlaceholderThatKeepsTheName) {
  Decoded d = decode("O:3:\"Foo\":1:{s:1:\"a\";i:1;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  ASSERT_EQ(Z_TYPE_P(d.value), IS_OBJECT);
  zend_class_entry *ce = zend_get_class_entry(d.value, tsrm_ls);
  EXPECT_EQ(ce, BG(incomplete_class));
  EXPECT_STREQ(ce->name, "__PHP_Incomplete_Class");
  zend_class_entry **found;
  ASSERT_EQ(zend_lookup_class("__PHP_Incomplete_Class", 22, &found, tsrm_ls), SUCCESS)
      << "the placeholder is in the class table, as in the engine";
  EXPECT_EQ(*found, ce);
  zend_uint len = 0;
  char *name = php_lookup_class_name(d.value, &len);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name, len), "Foo");
  efree(name);
  EXPECT_EQ(dump(d.value), "__PHP_Incomplete_Class{\"__PHP_Incomplete_Class_Name\"=>\"Foo\", "
                           "\"a\"=>int(1)}");
  zval_ptr_dtor(&d.value);

  // A record that names the placeholder class finds it and keeps no name;
  // against a table that lacks it, it is a class like any missing one.
  EXPECT_EQ(decode_dump("O:22:\"__PHP_Incomplete_Class\":1:{s:1:\"a\";i:1;}"),
            "__PHP_Incomplete_Class{\"a\"=>int(1)}");
  HashTable empty;
  zend_hash_init(&empty, 8, nullptr, (dtor_func_t)destroy_zend_class, 1);
  use_class_table(&empty);
  EXPECT_EQ(decode_dump("O:22:\"__PHP_Incomplete_Class\":1:{s:1:\"a\";i:1;}"),
            "__PHP_Incomplete_Class{\"__PHP_Incomplete_Class_Name\"=>\"__PHP_Incomplete_Class\", "
            "\"a\"=>int(1)}");
  use_class_table(nullptr);
  zend_hash_destroy(&empty);

  // A value that is not a placeholder keeps no name.
  zval plain;
  INIT_PZVAL(&plain);
  ZVAL_LONG(&plain, 1);
  EXPECT_EQ(php_lookup_class_name(&plain, &len), nullptr);
}

TEST_F(VarTest, ObjectOfARegisteredClassIsAnInstanceOfIt) {
  HashTable table;
  zend_hash_init(&table, 10, nullptr, (dtor_func_t)destroy_zend_class, 1);
  use_class_table(&table);
  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "Foo", nullptr);
  zend_class_entry *foo = zend_register_internal_class(&prepared, tsrm_ls);

  EXPECT_EQ(decode_dump("O:3:\"Foo\":1:{s:1:\"a\";i:1;}"), "Foo{\"a\"=>int(1)}");
  EXPECT_EQ(decode_dump("O:3:\"fOO\":2:{i:0;N;i:7;b:1;}"), "Foo{\"0\"=>null, \"7\"=>true}")
      << "class names in any case; integer property names become strings";
  EXPECT_EQ(decode_dump("a:2:{i:0;O:3:\"Foo\":0:{}i:1;r:2;}"), "[0=>Foo{}, 1=>Foo{}]");
  // The count is read as the engine reads it: a negative one is none, and
  // the two bytes after it are not looked at.
  EXPECT_EQ(decode_dump("O:3:\"Foo\":-1:{}"), "Foo{}");
  EXPECT_EQ(decode_dump("O:3:\"Foo\":1x{s:1:\"a\";i:1;}"), "Foo{\"a\"=>int(1)}");

  Decoded d = decode("O:3:\"Foo\":0:{}");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(zend_get_class_entry(d.value, tsrm_ls), foo);
  zval_ptr_dtor(&d.value);

  use_class_table(nullptr);
  zend_hash_destroy(&table);  // frees Foo through destroy_zend_class
}

TEST_F(VarTest, ObjectReferringToItselfDecodesAsACycle) {
  Decoded d = decode("O:3:\"Foo\":1:{s:4:\"self\";r:1;}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  EXPECT_EQ(dump(d.value), "__PHP_Incomplete_Class{\"__PHP_Incomplete_Class_Name\"=>\"Foo\", "
                           "\"self\"=>*RECURSION*}");
  zval **self;
  HashTable *props = Z_OBJPROP_P(d.value);
  ASSERT_EQ(zend_hash_find(props, "self", 5, (void **)&self), SUCCESS);
  EXPECT_EQ(*self, d.value);
  zend_hash_del(props, "self", 5);
  zval_ptr_dtor(&d.value);
}

TEST_F(VarTest, ValueOutlivingItsObjectStoreReleasesSafely) {
  // The data loader tears the store down while a refused value may still be
  // around; releasing that value afterwards must only drop stale handles.
  Decoded d = decode("a:2:{i:0;O:3:\"Foo\":1:{s:1:\"s\";s:3:\"abc\";}i:1;s:1:\"x\";}");
  ASSERT_TRUE(d.ok);
  var_destroy(&state);
  zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
  zend_objects_store_destroy(&EG(objects_store));
  size_t before = zend_memory_usage(0, tsrm_ls);
  zval_ptr_dtor(&d.value);
  EXPECT_LT(zend_memory_usage(0, tsrm_ls), before) << "the array itself is freed";
}

// A class that writes and reads its own data: it keeps the data text as its
// property "data".
int custom_unserialize(zval **object, zend_class_entry *ce, const unsigned char *buf,
                       zend_uint buf_len, zend_unserialize_data *, void ***tsrm_ls) {
  if (buf_len > 0 && buf[0] == '!') return FAILURE;
  object_init_ex(*object, ce);
  zval *data = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(data, estrndup(reinterpret_cast<const char *>(buf), buf_len), (int)buf_len);
  zend_hash_update(Z_OBJPROP_P(*object), "data", 5, &data, sizeof(zval *), nullptr);
  return SUCCESS;
}

int custom_serialize(zval *object, unsigned char **buffer, zend_uint *buf_len,
                     zend_serialize_data *, void ***tsrm_ls) {
  zval **data;
  if (zend_hash_find(Z_OBJPROP_P(object), "data", 5, (void **)&data) == FAILURE) {
    return FAILURE;
  }
  *buffer = reinterpret_cast<unsigned char *>(estrndup(Z_STRVAL_P(*data), Z_STRLEN_P(*data)));
  *buf_len = (zend_uint)Z_STRLEN_P(*data);
  return SUCCESS;
}

TEST_F(VarTest, CustomRecordsGoThroughTheClassRoutine) {
  HashTable table;
  zend_hash_init(&table, 10, nullptr, (dtor_func_t)destroy_zend_class, 1);
  use_class_table(&table);
  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "Packed", nullptr);
  prepared.serialize = custom_serialize;
  prepared.unserialize = custom_unserialize;
  zend_register_internal_class(&prepared, tsrm_ls);
  INIT_CLASS_ENTRY(prepared, "Plain", nullptr);
  zend_register_internal_class(&prepared, tsrm_ls);
  INIT_CLASS_ENTRY(prepared, "Shape", nullptr);
  prepared.ce_flags = ZEND_ACC_EXPLICIT_ABSTRACT_CLASS;
  zend_register_internal_class(&prepared, tsrm_ls);

  EXPECT_EQ(decode_dump("C:6:\"Packed\":5:{a}b:c}"), "Packed{\"data\"=>\"a}b:c\"}");
  EXPECT_TRUE(reports().empty());

  Decoded d = decode("C:6:\"Packed\":3:{xyz}");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(encode(d.value), "C:6:\"Packed\":3:{xyz}");
  zval_ptr_dtor(&d.value);
  var_destroy(&state);

  int ok = 1;
  decode_dump("C:6:\"Packed\":2:{!x}", &ok);
  EXPECT_FALSE(ok) << "the routine refused";

  EXPECT_EQ(decode_dump("C:5:\"Plain\":2:{xy}"), "Plain{}");
  EXPECT_EQ(reports().at(0).message, "Class Plain has no unserializer");

  EXPECT_EQ(decode_dump("C:7:\"Missing\":2:{xy}"),
            "__PHP_Incomplete_Class{\"__PHP_Incomplete_Class_Name\"=>\"Missing\"}");
  EXPECT_EQ(reports().at(0).message, "Class __PHP_Incomplete_Class has no unserializer");

  decode_dump("O:6:\"Packed\":0:{}", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reports().at(0).message, "Erroneous data format for unserializing 'Packed'");

  decode_dump("O:5:\"Shape\":0:{}", &ok);
  EXPECT_FALSE(ok) << "an abstract class is bad data, not a fatal error";
  EXPECT_EQ(reports().at(0).message, "Cannot unserialize an object of abstract class Shape");

  use_class_table(nullptr);
  zend_hash_destroy(&table);
}

TEST_F(VarTest, DecodingAgainstAnEmptyClassTableFindsNoClass) {
  // The data loader's set-up: an empty temporary table stands in for the
  // thread's own while the data is decoded.
  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "Known", nullptr);
  HashTable process_like;
  zend_hash_init(&process_like, 10, nullptr, (dtor_func_t)destroy_zend_class, 1);
  use_class_table(&process_like);
  zend_register_internal_class(&prepared, tsrm_ls);
  HashTable empty;
  zend_hash_init(&empty, 10, nullptr, (dtor_func_t)destroy_zend_class, 1);
  EG(class_table) = &empty;
  EXPECT_EQ(decode_dump("O:5:\"Known\":0:{}"),
            "__PHP_Incomplete_Class{\"__PHP_Incomplete_Class_Name\"=>\"Known\"}");
  EG(class_table) = &process_like;
  EXPECT_EQ(decode_dump("O:5:\"Known\":0:{}"), "Known{}");
  zend_hash_destroy(&empty);
  use_class_table(nullptr);
  zend_hash_destroy(&process_like);
}

// Encoding ------------------------------------------------------------------------------

// Only the decoder's r: makes an array that several places hold by value
// and that holds a reference or itself. The encoder writes such an array in
// full where it comes up again, as the engine does: a table that holds
// itself is cut (N;) where it would come up a third time, and the copies
// no longer share what the references join.
TEST_F(VarTest, ArraysThatRSharesAreWrittenInFullAsTheEngineWritesThem) {
  const struct {
    const char *text;
    const char *written;
  } cases[] = {
      {"a:1:{i:0;r:1;}", "a:1:{i:0;a:1:{i:0;a:1:{i:0;N;}}}"},
      // Record 2 holds itself, and the reference R:3 names holds record 2.
      {"a:2:{i:0;a:1:{i:0;a:1:{i:0;r:2;}}i:1;R:3;}",
       "a:2:{i:0;a:1:{i:0;a:1:{i:0;a:1:{i:0;R:3;}}}i:1;R:3;}"},
      // Record 3 holds a reference to record 2, which holds record 3.
      {"a:2:{i:0;a:1:{i:0;a:1:{i:0;R:2;}}i:1;r:3;}",
       "a:2:{i:0;a:1:{i:0;a:1:{i:0;R:2;}}i:1;a:1:{i:0;R:2;}}"},
      // Record 2, held twice, holds a reference that the root holds too.
      {"a:3:{i:0;a:1:{i:0;i:7;}i:1;r:2;i:2;R:3;}",
       "a:3:{i:0;a:1:{i:0;i:7;}i:1;a:1:{i:0;R:3;}i:2;R:3;}"},
  };
  for (const auto &c : cases) {
    const char *text = c.text;
    Decoded d = decode(text);
    ASSERT_TRUE(d.ok) << text;
    var_destroy(&state);
    std::string written = encode(d.value);
    EXPECT_EQ(written, c.written) << text;
    Decoded again = decode(written);
    ASSERT_TRUE(again.ok) << written;
    var_destroy(&state);
    // The cycles go when every table the values reach is emptied, each
    // record held once more meanwhile.
    std::vector<zval *> records;
    std::function<void(zval *)> reach = [&](zval *v) {
      if (std::find(records.begin(), records.end(), v) != records.end()) return;
      records.push_back(v);
      Z_ADDREF_P(v);
      if (Z_TYPE_P(v) != IS_ARRAY) return;
      for (Bucket *p = Z_ARRVAL_P(v)->pListHead; p; p = p->pListNext)
        reach(*static_cast<zval **>(p->pData));
    };
    reach(d.value);
    reach(again.value);
    for (zval *v : records)
      if (Z_TYPE_P(v) == IS_ARRAY) zend_hash_clean(Z_ARRVAL_P(v));
    for (zval *v : records) zval_ptr_dtor(&v);
    zval_ptr_dtor(&d.value);
    zval_ptr_dtor(&again.value);
  }
}

// What the encoder writes decodes to the same value; mostly it is the very
// text that was decoded. The class Known is there, Foo is not.
TEST_F(VarTest, DecodedTextsEncodeBackTheSame) {
  HashTable table;
  zend_hash_init(&table, 10, nullptr, (dtor_func_t)destroy_zend_class, 1);
  use_class_table(&table);
  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "Known", nullptr);
  zend_register_internal_class(&prepared, tsrm_ls);
  const struct Case {
    std::string text;
    std::string written = "";  // "": the text itself
  } cases[] = {
      {"N;"},
      {"b:1;"},
      {"b:0;"},
      {"i:-12;"},
      {"i:-2147483648;"},
      {"d:0.5;"},
      {"d:INF;"},
      {"d:-INF;"},
      {"d:NAN;"},
      {"d:-0;"},
      {"d:0.10000000000000001;"},
      {"d:1.0000000000000001E+25;"},
      {"d:1.0E+100;"},                 // one digit keeps ".0"
      {"d:1.4999999999999999E-7;"},    // no leading zero in the exponent
      {"d:2147483648;"},
      {"s:0:\"\";"},
      {"s:3:\"a\0b\";"s},
      {"a:0:{}"},
      {"a:3:{i:0;s:1:\"x\";s:1:\"k\";a:0:{}i:-1;b:0;}"},
      {"a:1:{i:0;R:1;}"},
      {"a:2:{i:0;i:5;i:1;R:2;}"},
      {"a:3:{i:0;a:0:{}i:1;R:2;i:2;R:2;}"},
      // The inner empty array keeps its flag when its second holder is
      // overwritten: a reference of one, met twice through the array that
      // r: shares. It is a plain value both times, not an R: that would
      // join the two copies.
      {"a:4:{i:0;a:1:{i:0;a:0:{}}i:1;R:3;i:1;N;i:2;r:2;}",
       "a:3:{i:0;a:1:{i:0;a:0:{}}i:1;N;i:2;a:1:{i:0;a:0:{}}}"},
      {"O:3:\"Foo\":1:{s:1:\"a\";i:1;}"},
      {"O:3:\"Foo\":1:{s:4:\"self\";r:1;}"},
      {"a:2:{i:0;O:3:\"Foo\":0:{}i:1;r:2;}"},
      {"O:5:\"Known\":1:{s:1:\"a\";i:1;}"},
      // A valid name of a missing class is the recorded name, written as usual.
      {"O:1:\"A\":1:{s:27:\"__PHP_Incomplete_Class_Name\";s:1:\"B\";}", "O:1:\"B\":0:{}"},
      {"O:22:\"__PHP_Incomplete_Class\":0:{}"},
  };
  for (const Case &c : cases) {
    Decoded d = decode(c.text);
    ASSERT_TRUE(d.ok) << c.text;
    // The value as its holder gets it: the decoder's state lets go of the
    // values it kept for R: and r: before anything else sees it.
    var_destroy(&state);
    std::string written = encode(d.value);
    EXPECT_EQ(written, c.written.empty() ? c.text : c.written);
    Decoded again = decode(written);
    EXPECT_TRUE(again.ok) << written;
    if (again.ok) {
      EXPECT_EQ(dump(again.value), dump(d.value)) << c.text;
    }
    var_destroy(&state);
    // Break the cycles that some cases make before releasing.
    for (zval *v : {d.value, again.value}) {
      if (Z_TYPE_P(v) == IS_ARRAY) zend_hash_clean(Z_ARRVAL_P(v));
      if (Z_TYPE_P(v) == IS_OBJECT) zend_hash_clean(Z_OBJPROP_P(v));
      zval_ptr_dtor(&v);
    }
  }
  use_class_table(nullptr);
  zend_hash_destroy(&table);
}

// Where the engine's own decoder stops on a text it refuses: the offset that
// unserialize() names in its notice.
TEST_F(VarTest, RefusalNamesWhereTheEnginesCursorStops) {
  const struct {
    std::string text;
    size_t offset;
  } cases[] = {
      {"i:12x;", 0},                   // no record matches: the record's start
      {"a:1:{i:0;i:1", 9},             // the element that does not match
      {"a:1:{i:0;i:1;", 14},           // past the missing '}', past the end
      {"s:5:\"abc\";", 10},            // where the closing quote should be
      {"R:1;", 4},                     // past a reference that names nothing
      {"a:2:{i:0;s:1:\"a\"xi:1;N;}", 16},  // the byte that is no ';'
      {"a:1:{i:0;s:1:\"a\"", 18},      // two past the end
      {"a:9:{i:0;N;", 11},             // a count that the text cannot hold
      {"C:3:\"A_B\":3:{a", 13},         // data shorter than its length
      {"o:1:\"X\":0:{}", 5},            // the old object form reads properties after the quote
      {"a:2:{i:0;i:5;i:1;R:-2;}", 22},  // past a reference that names nothing
  };
  for (const auto &c : cases) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c.text.data());
    zval *value = zend_alloc_zval();
    php_unserialize_report report;
    memset(&report, 0, sizeof report);
    EXPECT_FALSE(php_var_unserialize_ex(&value, &p, p + c.text.size(), nullptr, &report, tsrm_ls))
        << c.text;
    EXPECT_EQ(report.engine_offset, c.offset) << c.text;
    zval_ptr_dtor(&value);
  }
  reports();  // the C: record's warning
}

// A placeholder is written under the name it records, whatever that is,
// without its name property, and with a count one short of its properties
// even when it records no name: texts that do not always read back, as the
// engine writes them.
TEST_F(VarTest, PlaceholderIsWrittenAsTheEngineWritesIt) {
  const struct {
    const char *text;
    const char *written;
  } cases[] = {
      {"O:1:\"A\":1:{s:27:\"__PHP_Incomplete_Class_Name\";s:0:\"\";}", "O:0:\"\":0:{}"},
      {"O:1:\"A\":1:{s:27:\"__PHP_Incomplete_Class_Name\";s:3:\"a b\";}", "O:3:\"a b\":0:{}"},
      {"O:1:\"A\":2:{s:27:\"__PHP_Incomplete_Class_Name\";s:2:\"B\"\";s:1:\"x\";i:1;}",
       "O:2:\"B\"\":1:{s:1:\"x\";i:1;}"},
      // Counted 0, and so none written.
      {"O:22:\"__PHP_Incomplete_Class\":1:{s:1:\"x\";i:1;}", "O:22:\"__PHP_Incomplete_Class\":0:{}"},
      {"O:22:\"__PHP_Incomplete_Class\":2:{s:1:\"x\";i:1;s:1:\"y\";N;}",
       "O:22:\"__PHP_Incomplete_Class\":1:{s:1:\"x\";i:1;s:1:\"y\";N;}"},
  };
  for (const auto &c : cases) {
    Decoded d = decode(c.text);
    ASSERT_TRUE(d.ok) << c.text;
    EXPECT_EQ(encode(d.value), c.written) << c.text;
    zval_ptr_dtor(&d.value);
  }
}

// What several places share by value and holds plain values only is
// written out in full each time, as the format usually has it.
TEST_F(VarTest, SharedPlainValuesAreWrittenInFull) {
  const struct {
    const char *text;
    const char *written;
  } cases[] = {
      {"a:2:{i:0;s:1:\"x\";i:1;r:2;}", "a:2:{i:0;s:1:\"x\";i:1;s:1:\"x\";}"},
      {"a:2:{i:0;a:1:{i:0;a:1:{i:0;i:1;}}i:1;r:2;}",
       "a:2:{i:0;a:1:{i:0;a:1:{i:0;i:1;}}i:1;a:1:{i:0;a:1:{i:0;i:1;}}}"},
      {"a:3:{i:0;a:1:{i:0;i:1;}i:1;r:3;i:2;r:2;}",
       "a:3:{i:0;a:1:{i:0;i:1;}i:1;i:1;i:2;a:1:{i:0;i:1;}}"},
  };
  for (const auto &c : cases) {
    Decoded d = decode(c.text);
    ASSERT_TRUE(d.ok) << c.text;
    EXPECT_EQ(encode(d.value), c.written);
    zval_ptr_dtor(&d.value);
    var_destroy(&state);
  }
}

TEST_F(VarTest, FloatsReadBackExactly) {
  const double values[] = {0.1, 1.0 / 3, -2.5e-300, 5e-324, 1.7976931348623157e308,
                           123456789.125, -0.0, 1e22, 4.35, 2.2250738585072014e-308};
  for (double v : values) {
    zval z;
    INIT_PZVAL(&z);
    ZVAL_DOUBLE(&z, v);
    std::string text = encode(&z);
    Decoded d = decode(text);
    ASSERT_TRUE(d.ok) << text;
    ASSERT_EQ(Z_TYPE_P(d.value), IS_DOUBLE) << text;
    EXPECT_EQ(memcmp(&Z_DVAL_P(d.value), &v, sizeof v), 0) << text;
    zval_ptr_dtor(&d.value);
    var_destroy(&state);
  }
}

TEST_F(VarTest, BuiltValuesEncodeWithReferencesAndWithoutAState) {
  // [0 => &"s", 1 => &"s", 2 => [7]] built by hand.
  zval *arr = zend_alloc_zval();
  array_init(arr);
  zval *shared = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(shared, estrndup("s", 1), 1);
  Z_SET_ISREF_P(shared);
  Z_ADDREF_P(shared);
  zend_hash_next_index_insert(Z_ARRVAL_P(arr), &shared, sizeof(zval *), nullptr);
  zend_hash_next_index_insert(Z_ARRVAL_P(arr), &shared, sizeof(zval *), nullptr);
  zval *inner = zend_alloc_zval();
  array_init(inner);
  zval *seven = zend_alloc_zval();
  ZVAL_LONG(seven, 7);
  zend_hash_next_index_insert(Z_ARRVAL_P(inner), &seven, sizeof(zval *), nullptr);
  zend_hash_next_index_insert(Z_ARRVAL_P(arr), &inner, sizeof(zval *), nullptr);

  EXPECT_EQ(encode(arr), "a:3:{i:0;s:1:\"s\";i:1;R:2;i:2;a:1:{i:0;i:7;}}");

  smart_str buf = {nullptr, 0, 0};
  php_var_serialize(&buf, &arr, nullptr, tsrm_ls);
  EXPECT_EQ(std::string(buf.c, buf.len), "a:3:{i:0;s:1:\"s\";i:1;s:1:\"s\";i:2;a:1:{i:0;i:7;}}");
  efree(buf.c);
  zval_ptr_dtor(&arr);
}

// An array held twice by value is written in full twice; a value in it that
// has the reference flag with one holder is written R: the second time, as
// the engine's encoder tells references by the flag alone.
TEST_F(VarTest, ReferenceOfOneMetAgainIsWrittenAsAReference) {
  zval *inner = zend_alloc_zval();
  array_init(inner);
  zval *seven = zend_alloc_zval();
  ZVAL_LONG(seven, 7);
  Z_SET_ISREF_P(seven);
  zend_hash_next_index_insert(Z_ARRVAL_P(inner), &seven, sizeof(zval *), nullptr);
  zval *arr = zend_alloc_zval();
  array_init(arr);
  Z_ADDREF_P(inner);
  zend_hash_next_index_insert(Z_ARRVAL_P(arr), &inner, sizeof(zval *), nullptr);
  zend_hash_next_index_insert(Z_ARRVAL_P(arr), &inner, sizeof(zval *), nullptr);
  EXPECT_EQ(encode(arr), "a:2:{i:0;a:1:{i:0;i:7;}i:1;a:1:{i:0;R:3;}}");
  zval_ptr_dtor(&arr);
}

}  // namespace
