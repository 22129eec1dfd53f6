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

// ---- the key rule (zend_symtable_find, which the module reads elements by) ----

TEST_F(FrozenTest, SymtableFindFindsCanonicalIntegersAsIntegerKeysAndAllElseAsStrings) {
  start();
  request([&](void ***) {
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
      int result = zend_symtable_find(&table, c.key.c_str(), (zend_uint)c.key.size() + 1, &found);
      ASSERT_EQ(result, SUCCESS) << "'" << c.key << "' (" << c.reason << ")";
      EXPECT_EQ(**static_cast<const std::string **>(found), key_tag(c))
          << "'" << c.key << "' (" << c.reason << ")";
    }
    // A length that does not count the terminator is always a string key.
    void *found = nullptr;
    ASSERT_EQ(zend_symtable_find(&table, "123", 3, &found), SUCCESS);
    EXPECT_EQ(**static_cast<const std::string **>(found), short_tag);
    zend_hash_destroy(&table);

    // A canonical integer is never also tried as a string, nor a string as
    // an integer.
    HashTable other;
    zend_hash_init(&other, 8, nullptr, nullptr, 0);
    zend_hash_add(&other, "7", 2, &tag, sizeof tag, nullptr);
    zend_hash_index_update(&other, 8, &tag, sizeof tag, nullptr);
    for (const char *key : {"7", "008", "08", "+8", "8 "}) {
      found = nullptr;
      EXPECT_EQ(zend_symtable_find(&other, key, (zend_uint)strlen(key) + 1, &found), FAILURE)
          << key;
    }
    zend_hash_destroy(&other);
  });
}

// ---- element access ------------------------------------------------------------------

TEST_F(FrozenTest, EveryReaderFindsElementsByTheKeyRule) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *keys = fetch("keys", tsrm_ls);
    ASSERT_EQ(describe(keys, tsrm_ls), "object(FrozenArray)");
    for (const KeyCase &c : key_cases()) {
      std::string expected = described_string(key_tag(c));
      std::string label = "'" + c.key + "' (" + c.reason + ")";
      zval *k = script_string(c.key.data(), c.key.size(), tsrm_ls);
      EXPECT_EQ(call(keys, "offsetGet", {k}, tsrm_ls), expected) << label;
      EXPECT_EQ(call(keys, "offsetExists", {k}, tsrm_ls), "bool(true)") << label;
      EXPECT_EQ(taken(script_dim_read(keys, k, tsrm_ls), tsrm_ls), expected) << label;
      EXPECT_TRUE(script_isset_dim(keys, k, tsrm_ls)) << label;
      // Property names are C texts here: the inner zero cannot be one.
      if (c.key.find('\0') == std::string::npos) {
        EXPECT_EQ(taken(script_prop_read(keys, c.key.c_str(), tsrm_ls), tsrm_ls), expected) << label;
      }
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
      long index;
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
      std::string found;  // what offsetGet gives
      const char *reason;
    } cases[] = {
        {script_double(1.5, tsrm_ls), "string '1.5'", "a float by its text, never truncated"},
        {script_double(5.0, tsrm_ls), "int 5", "the text 5 is the integer key"},
        {script_double(-1.0, tsrm_ls), "int -1", "the text -1 is the integer key"},
        {script_null(tsrm_ls), "string ''", "null is the empty text"},
        {script_bool(true, tsrm_ls), "int 1", "true is the text 1"},
        {script_bool(false, tsrm_ls), "string ''", "false is the empty text"},
        {script_long(123, tsrm_ls), "int 123", "an integer directly"},
        {script_long(LONG_MIN, tsrm_ls),
         by_long_width("int -2147483648", "int -9223372036854775808"), "the smallest integer"},
        {script_string("007", tsrm_ls), "string '007'", "a string by the key rule"},
        {nested, "", "an array is the text Array, which misses"},
        {config, "", "an object by its string form, which misses"},
    };
    for (const Case &c : cases) {
      std::string before = describe(c.index, tsrm_ls);
      zend_uint count = Z_REFCOUNT_P(c.index);
      std::string found = c.found.empty() ? "NULL" : described_string(c.found);
      EXPECT_EQ(call(keys, "offsetGet", {c.index}, tsrm_ls), found) << c.reason;
      EXPECT_EQ(taken(script_dim_read(keys, c.index, tsrm_ls), tsrm_ls), found)
          << c.reason << " as $fa[$i]";
      EXPECT_EQ(call(keys, "offsetExists", {c.index}, tsrm_ls),
                c.found.empty() ? "bool(false)" : "bool(true)")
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
            "Notice: Undefined index: Array\n"
            "Notice: Array to string conversion\n"
            "Notice: Undefined index: FrozenArray[3]\n"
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
        {config, script_long(LONG_MAX, tsrm_ls),
         by_long_width("Notice: Undefined offset: 2147483647\n",
                       "Notice: Undefined offset: 9223372036854775807\n")},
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

// $fa[$k] reads through the class's own offsetGet directly; an instance of a
// class with another offsetGet reads through that method.
TEST_F(FrozenTest, ElementReadsGoThroughTheClasssOwnOffsetGet) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *yes = script_bool(true, tsrm_ls);
    zval *no = script_bool(false, tsrm_ls);
    zval *ledger = script_call("frozen_consumer_new", {yes}, tsrm_ls);
    zval *lookalike = script_call("frozen_consumer_new", {no, yes}, tsrm_ls);
    ASSERT_EQ(describe(lookalike, tsrm_ls), "object(FrozenLookalike)");
    zval *key = script_string("host", tsrm_ls);
    EXPECT_EQ(taken(script_dim_read(lookalike, key, tsrm_ls), tsrm_ls),
              described_string("lookalike host"));
    // The subclass inherits offsetGet; a bare instance shows no elements.
    EXPECT_EQ(taken(script_dim_read(ledger, key, tsrm_ls), tsrm_ls), "NULL");
    for (zval *z : {yes, no, ledger, lookalike, key}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- refused changes ------------------------------------------------------------------

// Every way a script changes elements, each of which must throw.
struct Change {
  const char *what;
  const char *message;
  void (*run)(zval *object, zval *key, zval *value, void ***tsrm_ls);
};

void release(zval *value) { zval_ptr_dtor(&value); }

const Change CHANGES[] = {
    {"offsetSet($k, $v)", "Cannot set elements of a FrozenArray",
     [](zval *o, zval *k, zval *v, void ***tsrm_ls) { release(script_method(o, "offsetSet", {k, v}, tsrm_ls)); }},
    {"offsetSet()", "Cannot set elements of a FrozenArray",
     [](zval *o, zval *, zval *, void ***tsrm_ls) { release(script_method(o, "offsetSet", {}, tsrm_ls)); }},
    {"$fa[$k] = $v", "Cannot set elements of a FrozenArray",
     [](zval *o, zval *k, zval *v, void ***tsrm_ls) { script_dim_write(&o, k, v, tsrm_ls); }},
    {"$fa[] = $v", "Cannot set elements of a FrozenArray",
     [](zval *o, zval *, zval *v, void ***tsrm_ls) { script_dim_write(&o, nullptr, v, tsrm_ls); }},
    {"offsetUnset($k)", "Cannot unset elements of a FrozenArray",
     [](zval *o, zval *k, zval *, void ***tsrm_ls) { release(script_method(o, "offsetUnset", {k}, tsrm_ls)); }},
    {"offsetUnset()", "Cannot unset elements of a FrozenArray",
     [](zval *o, zval *, zval *, void ***tsrm_ls) { release(script_method(o, "offsetUnset", {}, tsrm_ls)); }},
    {"unset($fa[$k])", "Cannot unset elements of a FrozenArray",
     [](zval *o, zval *k, zval *, void ***tsrm_ls) { script_dim_unset(&o, k, tsrm_ls); }},
};

// Runs every change on object; each throws the default exception with code 0
// and leaves what shown() describes as it was.
template <typename Shown>
void expect_changes_refused(zval *object, Shown &&shown, void ***tsrm_ls) {
  std::string before = shown();
  zval *key = script_long(0, tsrm_ls);
  zval *value = script_string("changed", tsrm_ls);
  for (const Change &c : CHANGES) {
    Thrown t = thrown_by([&](void ***tsrm_ls) { c.run(object, key, value, tsrm_ls); }, tsrm_ls);
    EXPECT_TRUE(t.thrown) << c.what;
    EXPECT_EQ(t.class_name, "Exception") << c.what;
    EXPECT_EQ(t.message, c.message) << c.what;
    EXPECT_EQ(t.code, 0) << c.what;
    EXPECT_EQ(shown(), before) << c.what;
  }
  EXPECT_EQ(describe(key, tsrm_ls), "int(0)");
  EXPECT_EQ(describe(value, tsrm_ls), "string(7) \"changed\"");
  zval_ptr_dtor(&key);
  zval_ptr_dtor(&value);
}

TEST_F(FrozenTest, ChangingElementsThrowsAndChangesNothing) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    expect_changes_refused(list, [&] {
      return call(list, "count", {}, tsrm_ls) + get(list, "0", tsrm_ls) +
             taken(fetch_thawed("list", tsrm_ls), tsrm_ls);
    }, tsrm_ls);
    EXPECT_EQ(taken(fetch_thawed("list", tsrm_ls), tsrm_ls), std::string("array ") + LIST_ITEM);

    zval *array = script_value("a:2:{i:0;s:1:\"a\";i:1;s:1:\"b\";}", tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    expect_changes_refused(wrapped, [&] {
      return describe(array, tsrm_ls) + call(wrapped, "count", {}, tsrm_ls) + get(wrapped, "0", tsrm_ls);
    }, tsrm_ls);

    // The instance stays usable, and a subclass refuses the same way.
    EXPECT_EQ(get(list, "1", tsrm_ls), "string(3) \"one\"");
    zval *subclass = script_bool(true, tsrm_ls);
    zval *ledger = script_call("frozen_consumer_new", {subclass}, tsrm_ls);
    ASSERT_EQ(describe(ledger, tsrm_ls), "object(FrozenLedger)");
    expect_changes_refused(ledger, [&] { return call(ledger, "count", {}, tsrm_ls); }, tsrm_ls);
    for (zval *z : {list, array, wrapped, subclass, ledger}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, ConstructionIsRefused) {
  start_items();
  EXPECT_TRUE(ends_fatally([&](void ***tsrm_ls) {
    zval *made = script_new("FrozenArray", {}, tsrm_ls);
    zval_ptr_dtor(&made);
    ADD_FAILURE() << "new FrozenArray() went on";
  }));
  EXPECT_EQ(report_text(), "Fatal error: Call to private FrozenArray::__construct() from invalid context\n");

  // Reached without the visibility check, the constructor throws.
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    Thrown t = thrown_by([&](void ***tsrm_ls) {
      EXPECT_EQ(call_direct(list, "__construct", list, {}, tsrm_ls), "NULL");
    }, tsrm_ls);
    EXPECT_EQ(t.class_name, "Exception");
    EXPECT_EQ(t.message, "Cannot construct object of type FrozenArray");
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(call(list, "count", {}, tsrm_ls), "int(12)");
    zval_ptr_dtor(&list);
  });
}

// ---- count and the string form ----------------------------------------------------------

TEST_F(FrozenTest, CountAndStringFormGiveTheTopLevelElementCount) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *seven = script_long(7, tsrm_ls);
    zval *eleven = script_long(11, tsrm_ls);
    struct Case {
      const char *what;
      zval *object;
      long count;
      const char *text;
    } cases[] = {
        {"empty", fetch("empty", tsrm_ls), 0, "FrozenArray[0]"},
        {"list of 12", fetch("list", tsrm_ls), 12, "FrozenArray[12]"},
        {"config, nested arrays count once", fetch("config", tsrm_ls), 3, "FrozenArray[3]"},
        {"nested list", script_method(list, "offsetGet", {seven}, tsrm_ls), 2, "FrozenArray[2]"},
        {"nested empty", script_method(list, "offsetGet", {eleven}, tsrm_ls), 0, "FrozenArray[0]"},
        // No table: count -1, and the string form shows no elements.
        {"bare", script_call("frozen_consumer_new", {}, tsrm_ls), -1, "FrozenArray[0]"},
    };
    for (const Case &c : cases) {
      std::string count = "int(" + std::to_string(c.count) + ")";
      std::string text = described_string(c.text);
      EXPECT_EQ(call(c.object, "count", {}, tsrm_ls), count) << c.what;
      EXPECT_EQ(taken(script_count(c.object, tsrm_ls), tsrm_ls), count) << c.what << ": count()";
      EXPECT_EQ(call(c.object, "__toString", {}, tsrm_ls), text) << c.what;
      EXPECT_EQ(taken(script_cast_string(c.object, tsrm_ls), tsrm_ls), text) << c.what << ": (string)";
    }
    for (const Case &c : cases) {
      zval *object = c.object;
      zval_ptr_dtor(&object);
    }
    for (zval *z : {list, seven, eleven}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- thaw ------------------------------------------------------------------------------

TEST_F(FrozenTest, ThawCopiesOnceAndCountsTheBytesOfTheFirstCopy) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = fetch("config", tsrm_ls);
    zval *reference = fetch_thawed("config", tsrm_ls);
    const std::string expected = describe(reference, tsrm_ls);
    zval_ptr_dtor(&reference);
    // The copy of config, counted by hand: the top table, its 8 slots 64,
    // three elements, "localhost" 10 and "seven" 6; ports: table, 8 slots
    // 64, two elements. Integers and key texts count nothing. (A table and
    // an element are 64 bytes where long is 32 bits, 72 on Linux.)
    const uint64_t bytes = 2 * sizeof(HashTable) + 128 + 5 * sizeof(Bucket) + 16;

    zval *allocated = script_long(-1, tsrm_ls);
    zval *first = script_method(config, "thaw", {allocated}, tsrm_ls);
    EXPECT_EQ(describe(allocated, tsrm_ls), "int(" + std::to_string(bytes) + ")");
    EXPECT_EQ(describe(first, tsrm_ls), expected);
    zval *second = script_method(config, "thaw", {allocated}, tsrm_ls);
    EXPECT_EQ(describe(allocated, tsrm_ls), "int(0)") << "the second thaw copies nothing";
    EXPECT_EQ(describe(second, tsrm_ls), expected);

    // Each result is the script's own: changing one changes neither the
    // other, nor later thaws, nor the instance.
    zval *key = script_string("host", tsrm_ls);
    zval *other = script_string("elsewhere", tsrm_ls);
    script_dim_write(&first, key, other, tsrm_ls);
    zval *seven = script_long(7, tsrm_ls);
    script_dim_unset(&second, seven, tsrm_ls);
    EXPECT_NE(describe(first, tsrm_ls), expected);
    EXPECT_NE(describe(second, tsrm_ls), expected);
    EXPECT_NE(describe(first, tsrm_ls), describe(second, tsrm_ls));
    EXPECT_EQ(taken(script_method(config, "thaw", {}, tsrm_ls), tsrm_ls), expected)
        << "without an argument";
    EXPECT_EQ(get(config, "host", tsrm_ls), "string(9) \"localhost\"");
    EXPECT_EQ(get(config, "7", tsrm_ls), "string(5) \"seven\"");
    EXPECT_EQ(taken(fetch_thawed("config", tsrm_ls), tsrm_ls), expected);

    // A variable that holds no integer is made one.
    zval *fresh = fetch("config", tsrm_ls);
    zval *text = script_string("not a number", tsrm_ls);
    EXPECT_EQ(taken(script_method(fresh, "thaw", {text}, tsrm_ls), tsrm_ls), expected);
    EXPECT_EQ(describe(text, tsrm_ls), "int(" + std::to_string(bytes) + ")");

    // A value that other holders share and that is no reference, as a direct
    // internal call may pass it: the count goes into a copy of its own in
    // the call's slot, which the caller then owns; the others keep theirs.
    zval *thawing = fetch("config", tsrm_ls);
    zval *shared = script_long(-1, tsrm_ls);
    Z_ADDREF_P(shared);
    zval *slots[] = {shared};
    zend_function *thaw = zend_find_method(zend_get_class_entry(thawing, tsrm_ls), "thaw", 4, tsrm_ls);
    zval *result = zend_alloc_zval();
    zend_call_internal_method(&thaw->internal_function, thawing, 1, slots, result, tsrm_ls);
    EXPECT_EQ(taken(result, tsrm_ls), expected);
    EXPECT_EQ(describe(shared, tsrm_ls), "int(-1)");
    EXPECT_EQ(Z_REFCOUNT_P(shared), 1u);
    ASSERT_NE(slots[0], shared);
    EXPECT_EQ(taken(slots[0], tsrm_ls), "int(" + std::to_string(bytes) + ")");
    for (zval *z : {config, allocated, first, second, key, other, seven, fresh, text, thawing, shared})
      zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// A nested instance over a reference element shows a separated copy of it,
// as a by-value argument would be, so its thaw is that array and counts
// what it copies.
TEST_F(FrozenTest, ThawOfAnElementThatIsAReferenceIsTheRecursionMarker) {
  start_items();
  request([&](void ***tsrm_ls) {
    // $inner = [1, 2]; $outer = [&$inner]; the element is a reference.
    zval *inner = script_value("a:2:{i:0;i:1;i:1;i:2;}", tsrm_ls);
    Z_SET_ISREF_P(inner);
    Z_ADDREF_P(inner);
    zval *outer = script_array(tsrm_ls);
    zend_hash_next_index_insert(Z_ARRVAL_P(outer), &inner, sizeof(zval *), nullptr);
    zval *wrapped = wrap(outer, tsrm_ls);
    zval *zero = script_long(0, tsrm_ls);
    zval *element = script_method(wrapped, "offsetGet", {zero}, tsrm_ls);
    ASSERT_EQ(describe(element, tsrm_ls), "object(FrozenArray)");
    EXPECT_EQ(call(element, "count", {}, tsrm_ls), "int(2)");
    // The view shows the element as it is, a reference: the copier makes the
    // recursion marker of it, as of every array held by reference; reads
    // still see the array.
    zval *allocated = script_long(-1, tsrm_ls);
    EXPECT_EQ(call(element, "thaw", {allocated}, tsrm_ls), "string(13) \"**RECURSION**\"");
    EXPECT_EQ(describe(allocated, tsrm_ls), "int(0)") << "the marker counts nothing";
    EXPECT_EQ(taken(script_cast_array(element, tsrm_ls), tsrm_ls), "array a:0:{}");
    EXPECT_TRUE(Z_ISREF_P(inner)) << "the script's reference stays one";
    for (zval *z : {inner, outer, wrapped, zero, element, allocated}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- instances without a table, and calls without an instance ---------------------------

TEST_F(FrozenTest, BareInstanceShowsNoElements) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *bare = script_call("frozen_consumer_new", {}, tsrm_ls);
    ASSERT_EQ(describe(bare, tsrm_ls), "object(FrozenArray)");
    zval *zero = script_long(0, tsrm_ls);
    zval *name = script_string("host", tsrm_ls);
    for (zval *index : {zero, name}) {
      EXPECT_EQ(call(bare, "offsetGet", {index}, tsrm_ls), "NULL");
      EXPECT_EQ(call(bare, "offsetExists", {index}, tsrm_ls), "bool(false)");
    }
    EXPECT_EQ(report_text(), "") << "no notice without a table";
    // The index is still prepared, with what its conversion reports.
    zval *array = script_array(tsrm_ls);
    EXPECT_EQ(call(bare, "offsetGet", {array}, tsrm_ls), "NULL");
    EXPECT_EQ(report_text(), "Notice: Array to string conversion\n");

    EXPECT_EQ(call(bare, "count", {}, tsrm_ls), "int(-1)");
    EXPECT_EQ(taken(script_cast_bool(bare, tsrm_ls), tsrm_ls), "bool(false)");
    EXPECT_EQ(taken(script_prop_read(bare, "host", tsrm_ls), tsrm_ls), "NULL");
    zval *allocated = script_long(-1, tsrm_ls);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(call(bare, "thaw", {allocated}, tsrm_ls), "array a:0:{}") << "thaw " << i;
      EXPECT_EQ(describe(allocated, tsrm_ls), "int(0)") << "thaw " << i;
    }
    // The walks see the same empty array, and the thaws' arrays are the script's own.
    zval *thawed = script_method(bare, "thaw", {}, tsrm_ls);
    zval *value = script_string("x", tsrm_ls);
    script_dim_write(&thawed, nullptr, value, tsrm_ls);
    EXPECT_EQ(taken(script_cast_array(bare, tsrm_ls), tsrm_ls), "array a:0:{}");
    EXPECT_EQ(call(bare, "thaw", {}, tsrm_ls), "array a:0:{}");
    int loops = 0;
    script_foreach(bare, false, [&](zval *, zval *) { return ++loops < 100; }, tsrm_ls);
    EXPECT_EQ(loops, 0);
    for (zval *z : {bare, zero, name, array, allocated, thawed, value}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, MethodsCalledWithoutAnInstanceGiveNull) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *zero = script_long(0, tsrm_ls);
    zval *allocated = script_long(-1, tsrm_ls);
    EXPECT_EQ(call_direct(list, "count", nullptr, {}, tsrm_ls), "NULL");
    EXPECT_EQ(call_direct(list, "__toString", nullptr, {}, tsrm_ls), "NULL");
    EXPECT_EQ(call_direct(list, "offsetGet", nullptr, {zero}, tsrm_ls), "NULL");
    EXPECT_EQ(call_direct(list, "offsetExists", nullptr, {zero}, tsrm_ls), "NULL");
    EXPECT_EQ(call_direct(list, "thaw", nullptr, {allocated}, tsrm_ls), "NULL");
    EXPECT_EQ(describe(allocated, tsrm_ls), "int(-1)");
    // The same calls with the instance work.
    EXPECT_EQ(call_direct(list, "count", list, {}, tsrm_ls), "int(12)");
    EXPECT_EQ(call_direct(list, "offsetGet", list, {zero}, tsrm_ls), "string(4) \"zero\"");
    for (zval *z : {list, zero, allocated}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- the exported functions ---------------------------------------------------------

TEST_F(FrozenTest, GetCeGivesNothingBeforeRegistrationAndTheRegisteredClassAfter) {
  // The test program calls the module itself, the library the engine
  // loads: the class exists from module startup to module shutdown.
  EXPECT_EQ(frozen_array_get_ce(), nullptr) << "no module is started";

  // Loaded first, the consumer starts before vorel has registered it.
  start_items(CONSUMER_BEFORE);
  request([&](void ***tsrm_ls) {
    zval *at_startup = script_bool(true, tsrm_ls);
    EXPECT_EQ(taken(script_call("frozen_consumer_class", {at_startup}, tsrm_ls), tsrm_ls), "NULL");
    EXPECT_EQ(taken(script_call("frozen_consumer_class", {}, tsrm_ls), tsrm_ls),
              "string(11) \"FrozenArray\"");
    zval_ptr_dtor(&at_startup);
  });
  host_.reset();

  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *at_startup = script_bool(true, tsrm_ls);
    EXPECT_EQ(taken(script_call("frozen_consumer_class", {at_startup}, tsrm_ls), tsrm_ls),
              "string(11) \"FrozenArray\"");
    zval_ptr_dtor(&at_startup);
    ASSERT_NE(frozen_array_get_ce(), nullptr) << "the one class, registered";
    EXPECT_STREQ(frozen_array_get_ce()->name, "FrozenArray");
  });
  host_.reset();
  EXPECT_EQ(frozen_array_get_ce(), nullptr) << "module shutdown forgets the class";
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, FrozenArrayNewMakesABareInstanceOfTheGivenClass) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *subclass = script_bool(true, tsrm_ls);
    zval *plain = script_call("frozen_consumer_new", {}, tsrm_ls);
    zval *ledger = script_call("frozen_consumer_new", {subclass}, tsrm_ls);
    EXPECT_EQ(describe(plain, tsrm_ls), "object(FrozenArray)");
    EXPECT_EQ(describe(ledger, tsrm_ls), "object(FrozenLedger)");
    for (zval *object : {plain, ledger}) {
      std::string label = describe(object, tsrm_ls);
      for (const char *name : {"FrozenArray", "ArrayAccess", "Countable"})
        EXPECT_TRUE(script_instanceof(object, name, tsrm_ls)) << label << " " << name;
      EXPECT_EQ(call(object, "count", {}, tsrm_ls), "int(-1)") << label;
      EXPECT_EQ(call(object, "thaw", {}, tsrm_ls), "array a:0:{}") << label;
    }
    EXPECT_FALSE(script_instanceof(plain, "FrozenLedger", tsrm_ls));
    EXPECT_NE(Z_OBJ_HANDLE_P(plain), Z_OBJ_HANDLE_P(ledger));
    for (zval *z : {subclass, plain, ledger}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

}  // namespace
