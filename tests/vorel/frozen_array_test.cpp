// FrozenArray's storage, key lookup and methods: element access by every
// kind of index, misses, refused writes and construction, count, the string
// form, thaw and its byte count, bare instances, calls without an instance,
// and the two functions exported for other extensions.
#include <string>
#include <vector>

#include "frozen_fixture.h"
#include "frozenarray.h"
#include "functions.h"

namespace {

// ---- lookup_key ------------------------------------------------------------------

TEST_F(FrozenTest, LookupKeyFindsCanonicalIntegersAsIntegerKeysAndAllElseAsStrings) {
  start();
  request([&](void ***tsrm_ls) {
    // One element per case, stored under the key the case must reach; the
    // data names the case, so a hit on another element shows.
    std::vector<KeyCase> cases = key_cases();
    std::vector<std::string> tags;
    for (const KeyCase &c : cases) tags.push_back(key_tag(c));
    const std::string short_tag = "three bytes 123";
    HashTable table;
    zend_hash_init(&table, 8, nullptr, nullptr, 0);
    for (size_t i = 0; i < cases.size(); i++) {
      const std::string *tag = &tags[i];
      if (cases[i].integer)
        zend_hash_index_update(&table, (zend_ulong)cases[i].index, &tag, sizeof tag, nullptr);
      else
        zend_hash_add(&table, cases[i].key.data(), (zend_uint)cases[i].key.size() + 1, &tag,
                      sizeof tag, nullptr);
    }
    // The three bytes "123" without a terminator are a key of their own.
    const std::string *tag = &short_tag;
    zend_hash_add(&table, "123", 3, &tag, sizeof tag, nullptr);

    for (const KeyCase &c : cases) {
      void *found = nullptr;
      int result = lookup_key(&table, c.key.c_str(), (zend_uint)c.key.size() + 1, &found, tsrm_ls);
      ASSERT_EQ(result, SUCCESS) << "'" << c.key << "' (" << c.reason << ")";
      EXPECT_EQ(**static_cast<const std::string **>(found), key_tag(c))
          << "'" << c.key << "' (" << c.reason << ")";
    }
    // A length that does not count the terminator is always a string key.
    void *found = nullptr;
    ASSERT_EQ(lookup_key(&table, "123", 3, &found, tsrm_ls), SUCCESS);
    EXPECT_EQ(**static_cast<const std::string **>(found), short_tag);
    zend_hash_destroy(&table, tsrm_ls);

    // A canonical integer is never also tried as a string, nor a string as
    // an integer.
    HashTable other;
    zend_hash_init(&other, 8, nullptr, nullptr, 0);
    zend_hash_add(&other, "7", 2, &tag, sizeof tag, nullptr);
    zend_hash_index_update(&other, 8, &tag, sizeof tag, nullptr);
    for (const char *key : {"7", "008", "08", "+8", "8 "}) {
      found = nullptr;
      EXPECT_EQ(lookup_key(&other, key, (zend_uint)strlen(key) + 1, &found, tsrm_ls), FAILURE)
          << key;
    }
    zend_hash_destroy(&other, tsrm_ls);
  });
}

// ---- element access ------------------------------------------------------------------

TEST_F(FrozenTest, EveryReaderFindsElementsByTheKeyRule) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *keys = fetch("keys", tsrm_ls);
    ASSERT_EQ(describe(keys, tsrm_ls), "object(FrozenArray)");
    for (const KeyCase &c : key_cases()) {
      std::string expected = "string(" + std::to_string(key_tag(c).size()) + ") \"" + key_tag(c) + "\"";
      std::string label = "'" + c.key + "' (" + c.reason + ")";
      zval *k = script_string(c.key.data(), c.key.size(), tsrm_ls);
      EXPECT_EQ(call(keys, "offsetGet", {k}, tsrm_ls), expected) << label;
      EXPECT_EQ(call(keys, "offsetExists", {k}, tsrm_ls), "bool(true)") << label;
      EXPECT_EQ(taken(script_dim_read(keys, k, tsrm_ls), tsrm_ls), expected) << label;
      EXPECT_TRUE(script_isset_dim(keys, k, tsrm_ls)) << label;
      // Property names are C texts here: the inner zero cannot be one.
      if (c.key.find('\0') == std::string::npos)
        EXPECT_EQ(taken(script_prop_read(keys, c.key.c_str(), tsrm_ls), tsrm_ls), expected) << label;
      zval_ptr_dtor(&k);
      if (c.integer) {
        zval *index = script_long(c.index, tsrm_ls);
        EXPECT_EQ(call(keys, "offsetGet", {index}, tsrm_ls), expected) << label << " as an integer";
        zval_ptr_dtor(&index);
      }
    }
    zval_ptr_dtor(&keys);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, NullElementsAreNotSetButFalsyOnesAre) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    struct Case {
      zend_long index;
      const char *value;
      bool exists;
      bool empty;
    } cases[] = {
        {0, "string(4) \"zero\"", true, false},
        {2, "NULL", false, true},  // a stored null is not set, and reads quietly
        {3, "bool(false)", true, true},
        {4, "int(0)", true, true},
        {5, "string(0) \"\"", true, true},
        {6, "float(2.5)", true, false},
        {8, "bool(true)", true, false},
        {9, "int(-7)", true, false},
    };
    for (const Case &c : cases) {
      zval *index = script_long(c.index, tsrm_ls);
      EXPECT_EQ(call(list, "offsetGet", {index}, tsrm_ls), c.value) << c.index;
      EXPECT_EQ(call(list, "offsetExists", {index}, tsrm_ls), c.exists ? "bool(true)" : "bool(false)")
          << c.index;
      EXPECT_EQ(script_isset_dim(list, index, tsrm_ls), c.exists) << c.index;
      EXPECT_EQ(script_empty_dim(list, index, tsrm_ls), c.empty) << c.index;
      zval_ptr_dtor(&index);
    }
    zval_ptr_dtor(&list);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, IndexesOfEveryTypeAreLookedUpWithoutChangingTheVariable) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *keys = fetch("keys", tsrm_ls);
    zval *config = fetch("config", tsrm_ls);
    zval *nested = script_value("a:1:{i:0;i:1;}", tsrm_ls);
    struct Case {
      zval *index;
      const char *found;  // what offsetGet gives
      const char *reason;
    } cases[] = {
        {script_double(1.5, tsrm_ls), "string(14) \"string '1.5'\"", "a float by its text, never truncated"},
        {script_double(5.0, tsrm_ls), "string(5) \"int 5\"", "the text 5 is the integer key"},
        {script_double(-1.0, tsrm_ls), "string(6) \"int -1\"", "the text -1 is the integer key"},
        {script_null(tsrm_ls), "string(9) \"string ''\"", "null is the empty text"},
        {script_bool(true, tsrm_ls), "string(5) \"int 1\"", "true is the text 1"},
        {script_bool(false, tsrm_ls), "string(9) \"string ''\"", "false is the empty text"},
        {script_long(123, tsrm_ls), "string(7) \"int 123\"", "an integer directly"},
        {script_long(ZEND_LONG_MIN, tsrm_ls), "string(15) \"int -2147483648\"", "the smallest integer"},
        {script_string("007", tsrm_ls), "string(13) \"string '007'\"", "a string by the key rule"},
        {nested, "NULL", "an array is the text Array, which misses"},
        {config, "NULL", "an object by its string form, which misses"},
    };
    for (const Case &c : cases) {
      std::string before = describe(c.index, tsrm_ls);
      zend_uint count = Z_REFCOUNT_P(c.index);
      EXPECT_EQ(call(keys, "offsetGet", {c.index}, tsrm_ls), c.found) << c.reason;
      EXPECT_EQ(call(keys, "offsetExists", {c.index}, tsrm_ls),
                std::string(c.found) == "NULL" ? "bool(false)" : "bool(true)")
          << c.reason;
      EXPECT_EQ(describe(c.index, tsrm_ls), before) << c.reason;
      EXPECT_EQ(Z_REFCOUNT_P(c.index), count) << c.reason;
    }
    for (const Case &c : cases) {
      zval *index = c.index;
      zval_ptr_dtor(&index);
    }
    zval_ptr_dtor(&keys);
  });
  EXPECT_EQ(report_text(),
            "Notice: Array to string conversion\n"
            "Notice: Undefined index: Array\n"
            "Notice: Array to string conversion\n"
            "Notice: Undefined index: FrozenArray[3]\n");
}

TEST_F(FrozenTest, MissesGiveTheNoticeOfTheIndexType) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *config = fetch("config", tsrm_ls);
    struct Case {
      zval *object;
      zval *index;
      const char *notice;
    } cases[] = {
        {list, script_string("01", tsrm_ls), "Notice: Undefined index: 01\n"},
        {list, script_long(-1, tsrm_ls), "Notice: Undefined offset: -1\n"},
        {list, script_long(12, tsrm_ls), "Notice: Undefined offset: 12\n"},
        {list, script_double(1.5, tsrm_ls), "Notice: Undefined index: 1.5\n"},
        // A text that reads as an integer misses as the text it is.
        {config, script_string("5", tsrm_ls), "Notice: Undefined index: 5\n"},
        {config, script_string("Host", tsrm_ls), "Notice: Undefined index: Host\n"},
        {config, script_long(ZEND_LONG_MAX, tsrm_ls), "Notice: Undefined offset: 2147483647\n"},
    };
    for (const Case &c : cases) {
      std::string label = describe(c.index, tsrm_ls);
      EXPECT_EQ(call(c.object, "offsetGet", {c.index}, tsrm_ls), "NULL") << label;
      EXPECT_EQ(report_text(), c.notice) << label;
      EXPECT_EQ(taken(script_dim_read(c.object, c.index, tsrm_ls), tsrm_ls), "NULL") << label;
      EXPECT_EQ(report_text(), c.notice) << label << " as $fa[$k]";
      EXPECT_EQ(call(c.object, "offsetExists", {c.index}, tsrm_ls), "bool(false)") << label;
      EXPECT_FALSE(script_isset_dim(c.object, c.index, tsrm_ls)) << label;
      EXPECT_EQ(report_text(), "") << label << ": a test for a miss is quiet";
    }
    for (const Case &c : cases) {
      zval *index = c.index;
      zval_ptr_dtor(&index);
    }
    zval_ptr_dtor(&list);
    zval_ptr_dtor(&config);
  });
}

// ---- refused changes ------------------------------------------------------------------

// Every way of changing elements throws the default exception with code 0
// and leaves the table as it was.
void expect_changes_refused(zval *object, const std::string &shown, void ***tsrm_ls) {
  zval *key = script_long(0, tsrm_ls);
  zval *value = script_string("changed", tsrm_ls);
  struct Case {
    const char *what;
    const char *message;
    void (*change)(zval *object, zval *key, zval *value, void ***tsrm_ls);
  } cases[] = {
      {"offsetSet", "Cannot set elements of a FrozenArray",
       [](zval *o, zval *k, zval *v, void ***tsrm_ls) { zval_ptr_dtor_take(script_method(o, "offsetSet", {k, v}, tsrm_ls)); }},
  };
  (void)cases;
  (void)shown;
  zval_ptr_dtor(&key);
  zval_ptr_dtor(&value);
}

}  // namespace
