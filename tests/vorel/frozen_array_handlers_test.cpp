// FrozenArray outside its methods: elements read as properties, refused
// property writes and references, casts, what the engine's generic walks
// (var_dump, print_r, the array cast) see, serialization, and clones.
#include <string>

#include "frozen_fixture.h"

namespace {

// read_property called as the engine calls it, with the member value
// given; the result described (the handler's value carries no reference
// for the caller).
std::string read_member(zval *object, zval *member, void ***tsrm_ls) {
  // The handler is called straight from the object's table because the member may be a zval of
  // another type than string, which script_prop_read, taking a C string, could not pass on
  // unchanged.
  zval *value = Z_OBJ_HT_P(object)->read_property(object, member, BP_VAR_R, nullptr, tsrm_ls);
  if (!value) return "no value";
  // The added reference is the one that taken gives up. Without it the release would eat a
  // reference that the handler's value still needs, for example the one held by the stored array.
  Z_ADDREF_P(value);
  return taken(value, tsrm_ls);
}

// ---- property reads ------------------------------------------------------------------

TEST_F(FrozenTest, MembersReadElementsByTheKeyRule) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *keys = fetch("keys", tsrm_ls);
    struct Case {
      zval *object;
      const char *member;
      std::string value;
    } cases[] = {
        {list, "1", described_string("one")},      // integer key 1
        {list, "9", "int(-7)"},
        {keys, "01", described_string("string '01'")},  // a string of two characters
        {keys, "-0", described_string("string '-0'")},
        {keys, "-5", described_string("int -5")},
        {keys, "", described_string("string ''")},
        // Missing members and stored nulls read as null, quietly.
        {list, "01", "NULL"},
        {list, "2", "NULL"},
        {list, "12", "NULL"},
        {list, "x", "NULL"},
    };
    // Only text in canonical decimal form becomes an integer key: "1", "9" and "-5" do, while "01"
    // and "-0" stay strings. So "01" finds the two-character key in keys but reads as null from
    // list, although list has an element at integer key 1.
    for (const Case &c : cases)
      EXPECT_EQ(taken(script_prop_read(c.object, c.member, tsrm_ls), tsrm_ls), c.value)
          << "'" << c.member << "'";

    // A member that is no string is read by its text; the caller's value
    // stays as it was.
    struct Member {
      // The array owns these values until the release loop further down, since the same zval is
      // described before the read, passed to the handler and described again after it.
      zval *member;
      std::string value;
    } members[] = {
        {script_long(5, tsrm_ls), described_string("int 5")},
        {script_double(1.5, tsrm_ls), described_string("string '1.5'")},
        {script_bool(true, tsrm_ls), described_string("int 1")},
        {script_null(tsrm_ls), described_string("string ''")},
    };
    // The text decides the key, unlike an ordinary array offset, where 1.5 would be cut to 1. Here
    // 1.5 becomes "1.5" and stays a string key, true becomes "1" and then integer key 1, and null
    // becomes the empty string key.
    for (const Member &m : members) {
      // Taken before the read so that a handler converting the member in place, say int(5) to the
      // string "5", is caught by the second comparison.
      std::string before = describe(m.member, tsrm_ls);
      EXPECT_EQ(read_member(keys, m.member, tsrm_ls), m.value) << before;
      EXPECT_EQ(describe(m.member, tsrm_ls), before);
    }
    for (const Member &m : members) {
      // zval_ptr_dtor needs the address of a pointer it may change, and the members are const in
      // this loop, so a local copy of the pointer is passed.
      zval *member = m.member;
      zval_ptr_dtor(&member);
    }
    zval_ptr_dtor(&list);
    zval_ptr_dtor(&keys);
  });
  EXPECT_EQ(report_text(), "");
}

// Handles show that each read makes a new object, but they cannot show whether the elements are
// shared. The second half settles that by changing the table underneath two live instances.
TEST_F(FrozenTest, NestedArraysAreNewInstancesOverTheSameTable) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    zval *seven = script_long(7, tsrm_ls);
    zval *first = script_prop_read(list, "7", tsrm_ls);
    zval *second = script_prop_read(list, "7", tsrm_ls);
    zval *third = script_method(list, "offsetGet", {seven}, tsrm_ls);
    for (zval *nested : {first, second, third}) {
      ASSERT_EQ(describe(nested, tsrm_ls), "object(FrozenArray)");
      EXPECT_EQ(get(nested, "1", tsrm_ls), described_string("y"));
    }
    EXPECT_NE(Z_OBJ_HANDLE_P(first), Z_OBJ_HANDLE_P(second));
    EXPECT_NE(Z_OBJ_HANDLE_P(second), Z_OBJ_HANDLE_P(third));
    for (zval *z : {list, seven, first, second, third}) zval_ptr_dtor(&z);

    // Over a script's array: an element added to the nested table shows
    // through every instance, so none of them is a copy.
    zval *array = script_value("a:1:{s:1:\"n\";a:1:{i:0;s:1:\"a\";}}", tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    zval *n1 = script_prop_read(wrapped, "n", tsrm_ls);
    zval *n2 = script_prop_read(wrapped, "n", tsrm_ls);
    EXPECT_NE(Z_OBJ_HANDLE_P(n1), Z_OBJ_HANDLE_P(n2));
    void *found = nullptr;
    // The key length 2 counts the terminating zero of "n", as string keys of the engine's hash
    // tables do here. A length of 1 would not find the element.
    ASSERT_EQ(zend_hash_find(Z_ARRVAL_P(array), "n", 2, &found), SUCCESS);
    zval *added = script_string("b", tsrm_ls);
    // The insert goes directly into the hash table and so skips copy-on-write separation; a write
    // at script level could split off a new table and leave the instances on the old one. The next
    // free index after 0 is 1, so the count goes from 1 to 2 and "b" is read at "1". The table
    // takes over the reference to the new string, which is why it is missing from the cleanup
    // below.
    zend_hash_next_index_insert(Z_ARRVAL_P(*static_cast<zval **>(found)), &added, sizeof(zval *), nullptr);
    for (zval *nested : {n1, n2}) {
      EXPECT_EQ(call(nested, "count", {}, tsrm_ls), "int(2)");
      EXPECT_EQ(get(nested, "1", tsrm_ls), described_string("b"));
    }
    for (zval *z : {array, wrapped, n1, n2}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- refused property writes and references -----------------------------------------------

TEST_F(FrozenTest, PropertyWritesAndReferencesThrowNamingTheClass) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    // Passing true to frozen_consumer_new gives a FrozenLedger; without an argument it gives a
    // plain FrozenArray. Both need the consumer that this test asks for when it starts.
    zval *subclass = script_bool(true, tsrm_ls);
    zval *config = fetch("config", tsrm_ls);
    zval *ledger = script_call("frozen_consumer_new", {subclass}, tsrm_ls);
    zval *value = script_string("v", tsrm_ls);
    // Snapshot from before the refused writes, compared with a second thaw at the end to show that
    // no element changed.
    const std::string thawed = call(config, "thaw", {}, tsrm_ls);
    struct Case {
      zval *object;
      const char *class_name;
    } cases[] = {{config, "FrozenArray"}, {ledger, "FrozenLedger"}};
    for (const Case &c : cases) {
      // "host" is an element of config and "x" is not, so the refusal is checked both for a member
      // that exists and for one that does not.
      for (const char *member : {"x", "host"}) {
        // The message must carry the class of the object at hand: a write to the subclass instance
        // is reported as 'FrozenLedger::x', not under the name of the base class.
        std::string name = std::string(c.class_name) + "::" + member;
        Thrown write = thrown_by([&](void ***tsrm_ls) { script_prop_write(c.object, member, value, tsrm_ls); }, tsrm_ls);
        EXPECT_TRUE(write.thrown) << name;
        EXPECT_EQ(write.class_name, "Exception");
        EXPECT_EQ(write.message, "Assigning to '" + name + "' is not allowed");
        EXPECT_EQ(write.code, 0);
        // A value comes back even though the call throws, and the caller has to release it. It
        // starts as nullptr so that the assertion below can tell that it was really set.
        zval *reference = nullptr;
        Thrown ref = thrown_by([&](void ***tsrm_ls) { reference = script_prop_ref(c.object, member, tsrm_ls); }, tsrm_ls);
        EXPECT_EQ(ref.class_name, "Exception");
        EXPECT_EQ(ref.message, "Referencing member variable '" + name + "' is not allowed");
        EXPECT_EQ(ref.code, 0);
        ASSERT_NE(reference, nullptr);
        EXPECT_EQ(taken(reference, tsrm_ls), "NULL") << "no reference is made";
      }
    }
    // A member that is no string is named by its text, and stays as it was.
    zval *three = script_long(3, tsrm_ls);
    // The handler is called directly to hand it an integer member. The text "3" may appear in the
    // message only; the member itself must still be int(3) afterwards.
    Thrown write = thrown_by([&](void ***tsrm_ls) {
      Z_OBJ_HT_P(config)->write_property(config, three, value, nullptr, tsrm_ls);
    }, tsrm_ls);
    EXPECT_EQ(write.message, "Assigning to 'FrozenArray::3' is not allowed");
    EXPECT_EQ(describe(three, tsrm_ls), "int(3)");

    // Nothing was stored.
    EXPECT_EQ(taken(script_prop_read(config, "x", tsrm_ls), tsrm_ls), "NULL");
    EXPECT_EQ(taken(script_prop_read(config, "host", tsrm_ls), tsrm_ls), described_string("localhost"));
    EXPECT_EQ(call(config, "thaw", {}, tsrm_ls), thawed);
    EXPECT_EQ(describe(value, tsrm_ls), described_string("v"));
    for (zval *z : {subclass, config, ledger, value, three}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- casts ------------------------------------------------------------------------------

TEST_F(FrozenTest, BooleanCastTellsWhetherThereAreElements) {
  start_items(CONSUMER_AFTER);
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    // Key 11 of list holds an empty nested array, which gives an empty instance reached through
    // another one.
    zval *eleven = script_long(11, tsrm_ls);
    zval *empty_array = script_array(tsrm_ls);
    struct Case {
      const char *what;
      zval *object;
      bool truth;
    } cases[] = {
        {"list", fetch("list", tsrm_ls), true},
        {"empty", fetch("empty", tsrm_ls), false},
        {"nested empty", script_method(list, "offsetGet", {eleven}, tsrm_ls), false},
        {"wrapped empty", wrap(empty_array, tsrm_ls), false},
        {"bare", script_call("frozen_consumer_new", {}, tsrm_ls), false},
    };
    for (const Case &c : cases) {
      // The cast is checked along two paths, first through the fixture's script-level cast and
      // then by calling the handler itself. The bare instance has a count of -1, not 0, and must
      // still be false.
      EXPECT_EQ(taken(script_cast_bool(c.object, tsrm_ls), tsrm_ls), c.truth ? "bool(true)" : "bool(false)")
          << c.what;
      zval result;
      INIT_PZVAL(&result);
      // A handler that reported success without writing its result would leave int(99) here and
      // fail the comparison.
      ZVAL_LONG(&result, 99);
      EXPECT_EQ(Z_OBJ_HT_P(c.object)->cast_object(c.object, &result, IS_BOOL, tsrm_ls), SUCCESS);
      EXPECT_EQ(describe(&result, tsrm_ls), c.truth ? "bool(true)" : "bool(false)") << c.what;
      EXPECT_EQ(Z_REFCOUNT_P(&result), 1u);
    }
    for (const Case &c : cases) {
      zval *object = c.object;
      zval_ptr_dtor(&object);
    }
    for (zval *z : {list, eleven, empty_array}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, CastHandlerRefusesTypesOtherThanScalars) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *list = fetch("list", tsrm_ls);
    for (int type : {IS_ARRAY, IS_NULL, IS_OBJECT, IS_RESOURCE, IS_CONSTANT, IS_CONSTANT_ARRAY, 10, -1}) {
      zval result;
      INIT_PZVAL(&result);
      ZVAL_LONG(&result, 99);
      EXPECT_EQ(Z_OBJ_HT_P(list)->cast_object(list, &result, type, tsrm_ls), FAILURE) << type;
      // A refused cast still overwrites the result: the 99 put in beforehand must have become
      // null, so a caller that ignores FAILURE does not go on with a stale value.
      EXPECT_EQ(describe(&result, tsrm_ls), "NULL") << type;
    }
    // A string goes to the engine's own cast, which asks __toString.
    zval result;
    INIT_PZVAL(&result);
    ZVAL_NULL(&result);
    EXPECT_EQ(Z_OBJ_HT_P(list)->cast_object(list, &result, IS_STRING, tsrm_ls), SUCCESS);
    EXPECT_EQ(describe(&result, tsrm_ls), described_string("FrozenArray[12]"));
    // The result lives on the stack but its string is on the heap, so only the contents are
    // destroyed, not the zval. The casts above left null, which has nothing to free.
    zval_dtor(&result);
    zval_ptr_dtor(&list);
  });
  EXPECT_EQ(report_text(), "");
}

// ---- generic walks ------------------------------------------------------------------------

// Output lines after the first one.
std::string body_of(const std::string &text) { return text.substr(text.find('\n') + 1); }

TEST_F(FrozenTest, GenericWalksSeeTheInstancesOwnFullCopy) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = fetch("config", tsrm_ls);
    // Comes from a fetch of its own, so describing or dumping it cannot create the full copy
    // inside config that the end of this test looks for.
    zval *copy = fetch_thawed("config", tsrm_ls);
    std::string dumped = output_of([&] { script_var_dump(config, tsrm_ls); });
    std::string printed = output_of([&] { script_print_r(config, tsrm_ls); });
    // The first line names the class, the handle and the three top-level elements, so it differs
    // from that of a plain array. It is checked alone, and only the lines after it are compared
    // with the dump of the copy.
    EXPECT_EQ(dumped.substr(0, dumped.find('\n')),
              "object(FrozenArray)#" + std::to_string(Z_OBJ_HANDLE_P(config)) + " (3) {");
    EXPECT_EQ(body_of(dumped), body_of(output_of([&] { script_var_dump(copy, tsrm_ls); })));
    EXPECT_EQ(printed.substr(0, printed.find('\n')), "FrozenArray Object");
    EXPECT_EQ(body_of(printed), body_of(output_of([&] { script_print_r(copy, tsrm_ls); })));
    EXPECT_EQ(taken(script_cast_array(config, tsrm_ls), tsrm_ls), describe(copy, tsrm_ls));

    // The walks made the instance's copy: a later thaw copies nothing.
    zval *allocated = script_long(-1, tsrm_ls);
    // This must come after the walks. thaw reports through its argument what it allocated, and the
    // starting value -1 proves that the 0 was written by the call and not left over.
    EXPECT_EQ(call(config, "thaw", {allocated}, tsrm_ls), describe(copy, tsrm_ls));
    EXPECT_EQ(describe(allocated, tsrm_ls), "int(0)");
    for (zval *z : {config, copy, allocated}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

TEST_F(FrozenTest, SerializationIsRefused) {
  start_items();
  request([&](void ***tsrm_ls) {
    zval *config = fetch("config", tsrm_ls);
    zval *text = nullptr;
    Thrown t = thrown_by([&](void ***tsrm_ls) { text = script_serialize(config, tsrm_ls); }, tsrm_ls);
    EXPECT_EQ(t.class_name, "Exception");
    EXPECT_EQ(t.message, "Serialization of 'FrozenArray' is not allowed");
    ASSERT_NE(text, nullptr);
    // Serializing hands back a value along with the exception, and it has to be released like any
    // other result.
    zval_ptr_dtor(&text);

    // The "C" form is the one for classes with an unserialize handler of their own: 11 is the
    // length of the class name and the 0 says that the payload between the braces is empty.
    zval *record = script_string("C:11:\"FrozenArray\":0:{}", tsrm_ls);
    zval *value = nullptr;
    t = thrown_by([&](void ***tsrm_ls) { value = script_unserialize(record, tsrm_ls); }, tsrm_ls);
    EXPECT_EQ(t.class_name, "Exception");
    EXPECT_EQ(t.message, "Unserialization of 'FrozenArray' is not allowed");
    ASSERT_NE(value, nullptr);
    // What comes back after the exception is left open, except that it must not be a usable
    // FrozenArray.
    EXPECT_NE(describe(value, tsrm_ls), "object(FrozenArray)");
    for (zval *z : {config, record, value}) zval_ptr_dtor(&z);
  });
}

// ---- clones ----------------------------------------------------------------------------

TEST_F(FrozenTest, CloneHasASourceOfItsOwnAndEitherCanBeFreedFirst) {
  start_items(CONSUMER_AFTER);
  for (bool original_first : {true, false}) {
    request([&](void ***tsrm_ls) {
      zval *original = fetch("config", tsrm_ls);
      zval *allocated = script_long(-1, tsrm_ls);
      const std::string thawed = call(original, "thaw", {allocated}, tsrm_ls);
      const std::string bytes = describe(allocated, tsrm_ls);
      // The original must really have allocated its full copy before it is cloned. Otherwise the
      // equal figure expected from the clone below would prove nothing.
      ASSERT_NE(bytes, "int(0)");
      zval *copy = script_clone(original, tsrm_ls);
      ASSERT_EQ(describe(copy, tsrm_ls), "object(FrozenArray)");
      EXPECT_NE(Z_OBJ_HANDLE_P(copy), Z_OBJ_HANDLE_P(original));
      // The clone makes its own full copy when asked.
      EXPECT_EQ(call(copy, "thaw", {allocated}, tsrm_ls), thawed);
      // A clone that shared the finished copy of the original would report int(0) here, as a
      // repeated thaw does; the same figure as before means that it did the whole work again.
      EXPECT_EQ(describe(allocated, tsrm_ls), bytes);

      // One pass frees the original first and the other the clone, and the survivor must still
      // answer element reads, count and thaw. Anything shared without being counted would show up
      // in one of the two orders.
      zval *gone = original_first ? original : copy;
      zval *kept = original_first ? copy : original;
      zval_ptr_dtor(&gone);
      EXPECT_EQ(get(kept, "host", tsrm_ls), described_string("localhost"));
      EXPECT_EQ(call(kept, "count", {}, tsrm_ls), "int(3)");
      EXPECT_EQ(call(kept, "thaw", {}, tsrm_ls), thawed);
      zval_ptr_dtor(&kept);
      zval_ptr_dtor(&allocated);
    });
  }

  // A clone of an instance over a script's array keeps that array alive too;
  // clones of a bare instance and of a subclass instance keep their kind.
  request([&](void ***tsrm_ls) {
    zval *array = script_value("a:2:{i:0;s:1:\"a\";i:1;a:1:{i:0;s:1:\"b\";}}", tsrm_ls);
    zval *wrapped = wrap(array, tsrm_ls);
    zval *copy = script_clone(wrapped, tsrm_ls);
    zval_ptr_dtor(&array);
    // From here on only the clone keeps the script's array alive. The nested instance read from it
    // then has to do the same once the clone is gone too.
    zval_ptr_dtor(&wrapped);
    EXPECT_EQ(get(copy, "0", tsrm_ls), described_string("a"));
    zval *nested = script_prop_read(copy, "1", tsrm_ls);
    zval_ptr_dtor(&copy);
    EXPECT_EQ(get(nested, "0", tsrm_ls), described_string("b"));
    zval_ptr_dtor(&nested);

    zval *subclass = script_bool(true, tsrm_ls);
    zval *bare = script_call("frozen_consumer_new", {}, tsrm_ls);
    zval *ledger = script_call("frozen_consumer_new", {subclass}, tsrm_ls);
    zval *bare_copy = script_clone(bare, tsrm_ls);
    zval *ledger_copy = script_clone(ledger, tsrm_ls);
    zval_ptr_dtor(&bare);
    EXPECT_EQ(describe(bare_copy, tsrm_ls), "object(FrozenArray)");
    // The count of -1 sets a bare instance apart from an empty array, which counts 0, so the clone
    // must not turn the one into the other. The original is already freed at this point.
    EXPECT_EQ(call(bare_copy, "count", {}, tsrm_ls), "int(-1)");
    EXPECT_EQ(describe(ledger_copy, tsrm_ls), "object(FrozenLedger)");
    EXPECT_EQ(call(ledger_copy, "thaw", {}, tsrm_ls), "array a:0:{}");
    for (zval *z : {subclass, ledger, bare_copy, ledger_copy}) zval_ptr_dtor(&z);
  });
  EXPECT_EQ(report_text(), "");
}

}  // namespace
