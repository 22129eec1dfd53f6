// vorel_fetch and vorel_wrap: stored items as views and as copies, names
// matched byte for byte, the command-line gate, script arrays kept alive by
// their instances, refused objects, results received by reference, and
// requests on many threads reading one stored item.
#include <atomic>
#include <string>
#include <vector>

#include "frozen_fixture.h"
#include "functions.h"

namespace {

// ---- vorel_fetch ----------------------------------------------------------------------

TEST_F(FrozenTest, StoredArraysComeAsViewsOrAsPlainCopiesOfTheScriptsOwn) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    ASSERT_EQ(describe(list, tsrm_ls), "object(FrozenArray)");
    EXPECT_EQ(call(list, "thaw", {}, tsrm_ls), std::string("array ") + LIST_ITEM);
    zval *other = fetch("list", tsrm_ls);
    EXPECT_NE(Z_OBJ_HANDLE_P(other), Z_OBJ_HANDLE_P(list)) << "each fetch makes a new instance";

    zval *copy = fetch_thawed("list", tsrm_ls);
    ASSERT_EQ(Z_TYPE_P(copy), IS_ARRAY);
    EXPECT_EQ(describe(copy, tsrm_ls), std::string("array ") + LIST_ITEM);
    // The copy is the script's: changing it, nested arrays included,
    // changes nothing that a later fetch sees.
    zval *zero = script_long(0, tsrm_ls);
    zval *seven = script_long(7, tsrm_ls);
    zval *value = script_string("changed", tsrm_ls);
    script_dim_write(&copy, zero, value, tsrm_ls);
    script_dim_unset(&copy, seven, tsrm_ls);
    void *found = nullptr;
    zval *eleven = script_long(11, tsrm_ls);
    ASSERT_EQ(zend_hash_index_find(Z_ARRVAL_P(copy), 11, &found), SUCCESS);
    script_dim_write(static_cast<zval **>(found), nullptr, value, tsrm_ls);
    EXPECT_EQ(describe(copy, tsrm_ls).find("zero"), std::string::npos);

    EXPECT_EQ(taken(fetch_thawed("list", tsrm_ls), tsrm_ls), std::string("array ") + LIST_ITEM);
    EXPECT_EQ(get(list, "0", tsrm_ls), described_string("zero"));
    zval *nested = script_method(list, "offsetGet", {eleven}, tsrm_ls);
    EXPECT_EQ(call(nested, "count", {}, tsrm_ls), "int(0)");
    for (zval *z : {list, other, copy, zero, seven, value, eleven, nested}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// Regression: the elements of a thawed reference set kept the reference
// flag with a count of 1, so after $b = $t a write to $b[0] went through
// that "reference of one" into $t as well.
TEST_F(FrozenTest, ThawedReferenceSetIsNoReferenceThatCopiesShare) {
  data_.write("refs.data", "a:2:{i:0;s:1:\"x\";i:1;R:2;}");
  start_items();
  request([&](void ***tsrm_ls) {
    const std::string stored = "array a:2:{i:0;s:1:\"x\";i:1;s:1:\"x\";}";
    zval *view = fetch("refs", tsrm_ls);
    struct Case {
      const char *how;
      zval *thawed;
    } cases[] = {
        {"vorel_fetch('refs', true)", fetch_thawed("refs", tsrm_ls)},
        {"vorel_fetch('refs')->thaw()", script_method(view, "thaw", {}, tsrm_ls)},
    };
    zval *zero = script_long(0, tsrm_ls);
    zval *y = script_string("y", tsrm_ls);
    for (Case &c : cases) {
      ASSERT_EQ(describe(c.thawed, tsrm_ls), stored) << c.how;
      // $b = $t; $b[0] = 'y';
      zval *b = c.thawed;
      Z_ADDREF_P(b);
      script_dim_write(&b, zero, y, tsrm_ls);
      EXPECT_EQ(describe(c.thawed, tsrm_ls), stored) << c.how << ": $t is unchanged";
      EXPECT_EQ(describe(b, tsrm_ls), "array a:2:{i:0;s:1:\"y\";i:1;s:1:\"x\";}") << c.how;
      zval_ptr_dtor(&b);
      zval_ptr_dtor(&c.thawed);
    }
    EXPECT_EQ(taken(fetch_thawed("refs", tsrm_ls), tsrm_ls), stored) << "the stored item too";
    for (zval *z : {view, zero, y}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, StoredScalarsAreEqualWithAndWithoutThaw) {
  start_items();
  request([&](void ***tsrm_ls) {
    struct Case {
      const char *name;
      std::string value;
    } cases[] = {
        {"text", std::string("string(5) \"a\0b c\"", 17)},  // the inner zero kept
        {"number", "int(-42)"},
        {"ratio", "float(0.5)"},
        {"yes", "bool(true)"},
        {"no", "bool(false)"},
        {"nothing", "NULL"},
    };
    for (const Case &c : cases) {
      zval *plain = fetch(c.name, tsrm_ls);
      zval *thawed = fetch_thawed(c.name, tsrm_ls);
      EXPECT_EQ(describe(plain, tsrm_ls), c.value) << c.name;
      EXPECT_EQ(describe(thawed, tsrm_ls), c.value) << c.name << " with thaw";
      EXPECT_EQ(Z_REFCOUNT_P(plain), 1u) << c.name;
      EXPECT_FALSE(Z_ISREF_P(plain)) << c.name;
      zval_ptr_dtor(&plain);
      zval_ptr_dtor(&thawed);
    }
    // A string that the script received is its own: a later fetch is unchanged.
    zval *text = fetch("text", tsrm_ls);
    Z_STRVAL_P(text)[0] = 'X';
    EXPECT_EQ(taken(fetch("text", tsrm_ls), tsrm_ls), cases[0].value);
    zval_ptr_dtor(&text);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, NamesAreMatchedByteForByte) {
  start_items();
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(taken(fetch("config", tsrm_ls), tsrm_ls), "object(FrozenArray)");
    for (const std::string &name : {std::string("Config"), std::string("CONFIG"), std::string("config "),
                                    std::string("confi"), std::string("config.data"),
                                    std::string("config\0x", 8), std::string("")}) {
      zval *key = script_string(name.data(), name.size(), tsrm_ls);
      for (bool thaw : {false, true}) {
        zval *flag = script_bool(thaw, tsrm_ls);
        EXPECT_EQ(taken(script_call("vorel_fetch", {key, flag}, tsrm_ls), tsrm_ls), "NULL")
            << "'" << name << "' thaw " << thaw;
        zval_ptr_dtor(&flag);
      }
      zval_ptr_dtor(&key);
    }
  });
  EXPECT_EQ(report_text(), "") << "a miss is quiet";
}

TEST_F(FrozenTest, CommandLineGateRefusesStoredItemsToo) {
  start_items(NO_CONSUMER, {{"vorel.enable_cli", "0"}});
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(taken(fetch("config", tsrm_ls), tsrm_ls), "NULL");
    EXPECT_EQ(taken(fetch_thawed("number", tsrm_ls), tsrm_ls), "NULL");
    EXPECT_EQ(taken(fetch("absent", tsrm_ls), tsrm_ls), "NULL");
  });
  EXPECT_EQ(report_text(),
            "Warning: vorel_fetch('config') is disabled on the cli\n"
            "Warning: vorel_fetch('number') is disabled on the cli\n"
            "Warning: vorel_fetch('absent') is disabled on the cli\n");
}

// ---- vorel_wrap ----------------------------------------------------------------------

const char SCRIPT_ARRAY[] =
    "a:3:{s:1:\"a\";i:1;s:1:\"n\";a:2:{i:0;s:1:\"p\";i:1;a:1:{i:0;s:1:\"q\";}}i:5;s:4:\"five\";}";

TEST_F(FrozenTest, WrappedArrayLivesAsLongAsAnInstanceReachesIt) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *array = script_value(SCRIPT_ARRAY, tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    ASSERT_EQ(describe(wrapped, tsrm_ls), "object(FrozenArray)");
    EXPECT_EQ(call(wrapped, "thaw", {}, tsrm_ls), std::string("array ") + SCRIPT_ARRAY);
    // The script lets go of its array; the instance still reads it.
    zval_ptr_dtor(&array);
    EXPECT_EQ(get(wrapped, "a", tsrm_ls), "int(1)");
    EXPECT_EQ(get(wrapped, "5", tsrm_ls), described_string("five"));
    // A nested instance outlives the outer one, and so does one nested in it.
    zval *nested = script_prop_read(wrapped, "n", tsrm_ls);
    zval_ptr_dtor(&wrapped);
    zval *deeper = script_prop_read(nested, "1", tsrm_ls);
    zval_ptr_dtor(&nested);
    EXPECT_EQ(get(deeper, "0", tsrm_ls), described_string("q"));
    EXPECT_EQ(call(deeper, "thaw", {}, tsrm_ls), "array a:1:{i:0;s:1:\"q\";}");
    std::vector<std::string> seen;
    script_foreach(deeper, false, [&](zval *, zval *value) {
      seen.push_back(describe(value, tsrm_ls));
      return true;
    }, tsrm_ls);
    EXPECT_EQ(seen, std::vector<std::string>{described_string("q")});
    zval_ptr_dtor(&deeper);
  });

  // Each instance holds one reference on the array, and gives it back.
  request([&](void ***tsrm_ls) {
    zval *array = script_value(SCRIPT_ARRAY, tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    const zend_uint with_outer = Z_REFCOUNT_P(array);
    EXPECT_GT(with_outer, 1u);
    zval *nested = script_prop_read(wrapped, "n", tsrm_ls);
    zval *clone = script_clone(wrapped, tsrm_ls);
    for (zval *z : {nested, clone, wrapped}) zval_ptr_dtor(&z);
    EXPECT_EQ(Z_REFCOUNT_P(array), 1u);
    EXPECT_EQ(describe(array, tsrm_ls), std::string("array ") + SCRIPT_ARRAY);
    zval_ptr_dtor(&array);
  });
  EXPECT_EQ(report_text(), "");
}

// Regression: a nested instance over a reference element pointed straight at
// the reference's table, so reassigning the reference, or changing it in
// place while a loop walked the instance, left the instance reading freed
// memory.
TEST_F(FrozenTest, NestedInstanceOverAReferenceIsUntouchedByChangesToTheReference) {
  start_items();
  // $inner = [1, 2]; $o = ['n' => &$inner]; $f = vorel_wrap($o); $n = $f->n;
  // then what the scenario does to $inner through the reference.
  struct Scenario {
    const char *what;
    void (*change)(zval *inner, zval *n, std::vector<std::string> *seen, void ***tsrm_ls);
  } scenarios[] = {
      {"$inner = 5; count($n)",
       [](zval *inner, zval *n, std::vector<std::string> *seen, void ***tsrm_ls) {
         // An assignment to a reference replaces the value in place.
         zval garbage = *inner;
         ZVAL_LONG(inner, 5);
         _zval_dtor_func(&garbage);
         seen->push_back(taken(script_count(n, tsrm_ls), tsrm_ls));
       }},
      {"foreach ($n as $v) { unset($inner[0]); }",
       [](zval *inner, zval *n, std::vector<std::string> *seen, void ***tsrm_ls) {
         zval *zero = script_long(0, tsrm_ls);
         script_foreach(n, false, [&](zval *, zval *v) {
           script_dim_unset(&inner, zero, tsrm_ls);
           seen->push_back(describe(v, tsrm_ls));
           return true;
         }, tsrm_ls);
         zval_ptr_dtor(&zero);
       }},
  };
  const std::vector<std::string> expected[] = {{"int(2)"}, {"int(1)", "int(2)"}};
  for (size_t i = 0; i < 2; i++) {
    const Scenario &s = scenarios[i];
    request([&](void ***tsrm_ls) {
      zval *inner = script_value("a:2:{i:0;i:1;i:1;i:2;}", tsrm_ls);
      Z_SET_ISREF_P(inner);
      Z_ADDREF_P(inner);  // $inner and $o['n']
      zval *o = script_array(tsrm_ls);
      zend_hash_update(Z_ARRVAL_P(o), "n", 2, &inner, sizeof(zval *), nullptr);
      zval *f = wrap(o, tsrm_ls);
      zval *n = script_prop_read(f, "n", tsrm_ls);
      ASSERT_EQ(describe(n, tsrm_ls), "object(FrozenArray)") << s.what;
      std::vector<std::string> seen;
      s.change(inner, n, &seen, tsrm_ls);
      EXPECT_EQ(seen, expected[i]) << s.what;
      // The instance holds what it read when it was made, also after the
      // outer instance and the script's array are gone; being a view of a
      // reference, its full copy is the recursion marker.
      for (zval *z : {f, o}) zval_ptr_dtor(&z);
      EXPECT_EQ(taken(script_count(n, tsrm_ls), tsrm_ls), expected[i].back()) << s.what;
      EXPECT_EQ(call(n, "thaw", {}, tsrm_ls), "string(13) \"**RECURSION**\"") << s.what;
      for (zval *z : {n, inner}) zval_ptr_dtor(&z);
    });
  }
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, WrappedEmptyArrayShowsNoElements) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *array = script_array(tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    ASSERT_EQ(describe(wrapped, tsrm_ls), "object(FrozenArray)");
    EXPECT_EQ(call(wrapped, "count", {}, tsrm_ls), "int(0)");
    EXPECT_EQ(call(wrapped, "__toString", {}, tsrm_ls), described_string("FrozenArray[0]"));
    EXPECT_EQ(call(wrapped, "thaw", {}, tsrm_ls), "array a:0:{}");
    EXPECT_EQ(taken(script_cast_bool(wrapped, tsrm_ls), tsrm_ls), "bool(false)");
    for (zval *z : {array, wrapped}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, WrapOfAnObjectEndsTheRequest) {
  start_items();
  const char *objects[] = {"a FrozenArray of vorel_fetch", "a FrozenArray of vorel_wrap", "an exception"};
  for (const char *what : objects) {
    EXPECT_TRUE(ends_fatally([&](void ***tsrm_ls) {
      zval *object;
      if (what == objects[0]) {
        object = fetch("config", tsrm_ls);
      } else if (what == objects[1]) {
        zval *array = script_array(tsrm_ls);
        object = wrap(array, tsrm_ls);
      } else {
        object = script_new("Exception", {}, tsrm_ls);
      }
      ASSERT_EQ(Z_TYPE_P(object), IS_OBJECT);
      zval *result = wrap(object, tsrm_ls);
      ADD_FAILURE() << what << ": the request went on with " << describe(result, tsrm_ls);
    })) << what;
    EXPECT_EQ(report_text(), "Fatal error: Object is not a valid frozen array data type\n") << what;
  }
}

TEST_F(FrozenTest, WrapOfAScalarGivesNull) {
  start_items();
  request([&](void ***tsrm_ls) {
    for (zval *value : {script_string("text", tsrm_ls), script_string("", tsrm_ls), script_long(3, tsrm_ls),
                        script_null(tsrm_ls), script_double(1.5, tsrm_ls), script_bool(true, tsrm_ls)}) {
      std::string before = describe(value, tsrm_ls);
      EXPECT_EQ(taken(wrap(value, tsrm_ls), tsrm_ls), "NULL") << before;
      EXPECT_EQ(describe(value, tsrm_ls), before);
      zval_ptr_dtor(&value);
    }
  });
  EXPECT_EQ(report_text(), "");
}

// ---- results -------------------------------------------------------------------------

// Calls a function with a return value that the caller holds by reference
// (flag set, two holders); only its payload and type may change.
std::string by_reference(const char *function, std::initializer_list<zval *> args, void ***tsrm_ls) {
  zval *result = zend_alloc_zval();
  Z_SET_ISREF_P(result);
  Z_SET_REFCOUNT_P(result, 2);
  zend_call_internal(zend_find_function(function, tsrm_ls), (int)args.size(),
                     const_cast<zval **>(args.begin()), result, tsrm_ls);
  std::string out = describe(result, tsrm_ls) + (Z_ISREF_P(result) ? " ref " : " value ") +
                    std::to_string(Z_REFCOUNT_P(result));
  Z_DELREF_P(result);
  zval_ptr_dtor(&result);
  return out;
}

TEST_F(FrozenTest, ResultReceivedByReferenceKeepsItsFlagAndCount) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = script_string("config", tsrm_ls);
    zval *number = script_string("number", tsrm_ls);
    zval *yes = script_bool(true, tsrm_ls);
    zval *array = script_value("a:1:{i:0;i:1;}", tsrm_ls);
    EXPECT_EQ(by_reference("vorel_fetch", {config}, tsrm_ls), "object(FrozenArray) ref 2");
    EXPECT_EQ(by_reference("vorel_fetch", {config, yes}, tsrm_ls),
              "array " + std::string(CONFIG_ITEM) + " ref 2");
    EXPECT_EQ(by_reference("vorel_fetch", {number}, tsrm_ls), "int(-42) ref 2");
    EXPECT_EQ(by_reference("vorel_wrap", {array}, tsrm_ls), "object(FrozenArray) ref 2");
    EXPECT_EQ(Z_REFCOUNT_P(array), 1u);
    for (zval *z : {config, number, yes, array}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- many threads -------------------------------------------------------------------

TEST_F(FrozenTest, RequestsOnManyThreadsReadOneStoredItemAtOnce) {
  start_items();
  std::atomic<int> wrong{0};
  auto expect = [&](const std::string &got, const std::string &want) {
    if (got != want) wrong++;
  };
  int failed = host_->request_on_threads(8, 25, [&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *config = fetch("config", tsrm_ls);
    expect(get(list, "0", tsrm_ls), described_string("zero"));
    expect(taken(script_prop_read(list, "10", tsrm_ls), tsrm_ls), described_string("ten"));
    expect(call(list, "count", {}, tsrm_ls), "int(12)");
    int loops = 0;
    script_foreach(list, false, [&](zval *, zval *) { return ++loops < 100; }, tsrm_ls);
    expect(std::to_string(loops), "12");
    zval *ports = script_prop_read(config, "ports", tsrm_ls);
    expect(get(ports, "1", tsrm_ls), "int(443)");
    expect(call(list, "thaw", {}, tsrm_ls), std::string("array ") + LIST_ITEM);
    expect(taken(fetch_thawed("config", tsrm_ls), tsrm_ls), std::string("array ") + CONFIG_ITEM);
    for (zval *z : {list, config, ports}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(report_text(), "");
  // The stored items are as they were.
  request([&](void ***tsrm_ls) {
    EXPECT_EQ(taken(fetch_thawed("list", tsrm_ls), tsrm_ls), std::string("array ") + LIST_ITEM);
  });
}

}  // namespace
