// foreach over FrozenArray instances: keys and values in the table's order,
// nested arrays as instances, nested loops, the table's own position left
// alone, empty tables, and the refusal of a loop by reference.
#include <string>
#include <vector>

#include "frozen_fixture.h"

namespace {

// "key => value" for every element that foreach yields.
std::vector<std::string> walk(zval *object, void ***tsrm_ls) {
  std::vector<std::string> seen;
  script_foreach(object, false, [&](zval *key, zval *value) {
    seen.push_back(describe(key, tsrm_ls) + " => " + describe(value, tsrm_ls));
    return seen.size() < 100;
  }, tsrm_ls);
  return seen;
}

TEST_F(FrozenTest, ForeachYieldsKeysAndValuesInTheTablesOrder) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = fetch("config", tsrm_ls);
    EXPECT_EQ(walk(config, tsrm_ls), (std::vector<std::string>{
                                         "string(4) \"host\" => string(9) \"localhost\"",
                                         "string(5) \"ports\" => object(FrozenArray)",
                                         "int(7) => string(5) \"seven\"",
                                     }));
    zval *list = fetch("list", tsrm_ls);
    EXPECT_EQ(walk(list, tsrm_ls), (std::vector<std::string>{
                                       "int(0) => string(4) \"zero\"",
                                       "int(1) => string(3) \"one\"",
                                       "int(2) => NULL",
                                       "int(3) => bool(false)",
                                       "int(4) => int(0)",
                                       "int(5) => string(0) \"\"",
                                       "int(6) => float(2.5)",
                                       "int(7) => object(FrozenArray)",
                                       "int(8) => bool(true)",
                                       "int(9) => int(-7)",
                                       "int(10) => string(3) \"ten\"",
                                       "int(11) => object(FrozenArray)",
                                   }));
    // Values that the body keeps stay what they were; the loop goes on with
    // records of its own.
    std::vector<zval *> kept;
    script_foreach(list, false, [&](zval *, zval *value) {
      Z_ADDREF_P(value);
      kept.push_back(value);
      return true;
    }, tsrm_ls);
    std::vector<std::string> kept_text;
    for (zval *value : kept) kept_text.push_back(describe(value, tsrm_ls));
    std::vector<std::string> walked = walk(list, tsrm_ls);
    ASSERT_EQ(kept_text.size(), walked.size());
    for (size_t i = 0; i < walked.size(); i++)
      EXPECT_EQ("int(" + std::to_string(i) + ") => " + kept_text[i], walked[i]);
    for (zval *value : kept) zval_ptr_dtor(&value);
    // The nested instances that the loop hands out read their own tables
    // and outlive the loop.
    zval *ports = nullptr;
    script_foreach(config, false, [&](zval *key, zval *value) {
      if (describe(key, tsrm_ls) == described_string("ports")) {
        ports = value;
        Z_ADDREF_P(ports);
      }
      return true;
    }, tsrm_ls);
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(walk(ports, tsrm_ls), (std::vector<std::string>{"int(0) => int(80)", "int(1) => int(443)"}));
    // Every key of the key rule's item comes as the table holds it; an inner
    // zero byte is part of its key, not the key's end.
    zval *keys = fetch("keys", tsrm_ls);
    std::vector<std::string> expected;
    for (const KeyCase &c : key_cases())
      expected.push_back((c.integer ? "int(" + std::to_string(c.index) + ")" : described_string(c.key)) +
                         " => " + described_string(key_tag(c)));
    EXPECT_EQ(walk(keys, tsrm_ls), expected);
    for (zval *z : {config, list, ports, keys}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, NestedLoopsOverOneInstanceRunIndependently) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = fetch("config", tsrm_ls);
    std::vector<std::string> pairs;
    script_foreach(config, false, [&](zval *outer, zval *) {
      std::string outer_key = describe(outer, tsrm_ls);
      script_foreach(config, false, [&](zval *inner, zval *) {
        pairs.push_back(outer_key + " " + describe(inner, tsrm_ls));
        return true;
      }, tsrm_ls);
      return true;
    }, tsrm_ls);
    const std::string keys[] = {"string(4) \"host\"", "string(5) \"ports\"", "int(7)"};
    std::vector<std::string> expected;
    for (const std::string &a : keys)
      for (const std::string &b : keys) expected.push_back(a + " " + b);
    EXPECT_EQ(pairs, expected);
    zval_ptr_dtor(&config);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, LoopsLeaveTheTablesOwnPositionAlone) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *array = script_value("a:3:{i:0;s:1:\"a\";s:1:\"k\";s:1:\"b\";i:9;s:1:\"c\";}", tsrm_ls);
    HashTable *table = Z_ARRVAL_P(array);
    zend_hash_internal_pointer_reset_ex(table, nullptr);
    zend_hash_move_forward_ex(table, nullptr);
    Bucket *position = table->pInternalPointer;
    ASSERT_NE(position, nullptr);

    zval *wrapped = wrap(array, tsrm_ls);
    EXPECT_EQ(walk(wrapped, tsrm_ls).size(), 3u);
    int steps = 0;
    script_foreach(wrapped, false, [&](zval *, zval *) { return ++steps < 2; }, tsrm_ls);  // break
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(table->pInternalPointer, position);

    // The loop's own reference keeps the instance, and with it the array,
    // alive when the script lets go of both in the middle of the loop.
    std::vector<std::string> seen;
    script_foreach(wrapped, false, [&](zval *key, zval *value) {
      if (array) {
        zval_ptr_dtor(&array);
        zval_ptr_dtor(&wrapped);
        array = wrapped = nullptr;
      }
      seen.push_back(describe(key, tsrm_ls) + " => " + describe(value, tsrm_ls));
      return true;
    }, tsrm_ls);
    EXPECT_EQ(seen, (std::vector<std::string>{"int(0) => string(1) \"a\"", "string(1) \"k\" => string(1) \"b\"",
                                              "int(9) => string(1) \"c\""}));
  });
  EXPECT_EQ(report_text(), "");
}

// The loop puts an element into the record of the previous one when the
// body let go of that, which it can tell only while the previous value is
// not listed with the cycle collector: always so for a scalar, and for an
// instance once the collector's buffer is full. A nested array of a wrapped
// script array so placed must still hold on to the script's array.
TEST_F(FrozenTest, NestedInstancesOfAWrappedArrayOutliveItAlsoInAReusedRecord) {
  start_items();
  request([&](void ***tsrm_ls) {
    std::vector<zval *> listed;
    while (gc_buffer_count(tsrm_ls) < GC_ROOT_BUFFER_MAX_ENTRIES) {
      listed.push_back(script_array(tsrm_ls));
      gc_zval_possible_root(listed.back(), tsrm_ls);
    }
    // Kept: the array after an array, and the one after a string.
    zval *array = script_value(
        "a:4:{i:0;a:1:{i:0;s:1:\"a\";}i:1;a:1:{i:0;s:1:\"b\";}i:2;s:1:\"c\";"
        "i:3;a:1:{i:0;s:1:\"d\";}}",
        tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    std::vector<zval *> kept;
    script_foreach(wrapped, false, [&](zval *key, zval *value) {
      if (Z_LVAL_P(key) % 2) {
        Z_ADDREF_P(value);
        kept.push_back(value);
      }
      return true;
    }, tsrm_ls);
    zval_ptr_dtor(&wrapped);
    zval_ptr_dtor(&array);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(walk(kept[0], tsrm_ls), std::vector<std::string>{"int(0) => string(1) \"b\""});
    EXPECT_EQ(walk(kept[1], tsrm_ls), std::vector<std::string>{"int(0) => string(1) \"d\""});
    for (zval *value : kept) zval_ptr_dtor(&value);
    for (zval *value : listed) zval_ptr_dtor(&value);
    EXPECT_TRUE(gc_check_buffer(tsrm_ls));
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, EmptyTablesIterateNothing) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *eleven = script_long(11, tsrm_ls);
    zval *array = script_array(tsrm_ls);
    for (zval *object : {fetch("empty", tsrm_ls), script_method(list, "offsetGet", {eleven}, tsrm_ls),
                         wrap(array, tsrm_ls)}) {
      EXPECT_EQ(walk(object, tsrm_ls), std::vector<std::string>{});
      zval_ptr_dtor(&object);
    }
    for (zval *z : {list, eleven, array}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, ForeachByReferenceEndsTheRequest) {
  start_items();
  EXPECT_TRUE(ends_fatally([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    script_foreach(list, true, [&](zval *, zval *) {
      ADD_FAILURE() << "the loop ran";
      return false;
    }, tsrm_ls);
    ADD_FAILURE() << "the request went on";
  }));
  EXPECT_EQ(report_text(), "Fatal error: An iterator cannot be used with foreach by reference\n");
  // The next request runs as usual.
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    EXPECT_EQ(walk(list, tsrm_ls).size(), 12u);
    zval_ptr_dtor(&list);
  });
}

}  // namespace
