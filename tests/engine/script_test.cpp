// The script facade on plain values and standard objects: element access
// with the engine's key rules and notices, writes with copy-on-write,
// properties, casts, count, foreach, clone, var_dump and print_r,
// serialize and instanceof.
#include "script.h"

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using namespace std::string_literals;

// A plain class (standard objects) and one with a string form.
PHP_METHOD(Stringy, __toString) {
  (void)ht, (void)return_value_ptr, (void)this_ptr, (void)return_value_used, (void)tsrm_ls;
  // The text is duplicated into request memory because the result is released like other strings,
  // which frees its buffer; a literal could not be freed. 12 is the length without the terminating
  // zero byte.
  ZVAL_STRINGL_OWNED(return_value, _estrndup("I am stringy", 12), 12);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry stringy_methods[] = {
    PHP_ME(Stringy, __toString, arginfo_none, ZEND_ACC_PUBLIC) PHP_FE_END};

// Adds the classes these tests need to the host's table. The fixture's SetUp calls
// register_classes after it creates the host and before startup, so the classes are there before a
// request runs, and a test makes its objects by name with script_new.
class FacadeTest : public ScriptTest {
 protected:
  void register_classes(void ***tsrm_ls) override {
    register_bag_classes(tsrm_ls);
    zend_class_entry ce;
    // The one record ce is refilled for the three classes in turn, so after a registration it no
    // longer describes the earlier class. Code that needs a registered class must keep the
    // returned pointer, as is done for Secretive.
    INIT_CLASS_ENTRY(ce, "Point", nullptr);
    zend_register_internal_class(&ce, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "Stringy", stringy_methods);
    zend_register_internal_class(&ce, tsrm_ls);
    INIT_CLASS_ENTRY(ce, "Secretive", nullptr);
    zend_class_entry *secretive = zend_register_internal_class(&ce, tsrm_ls);
    // One property for each visibility, with name lengths that leave out the terminating zero byte
    // ("open" is 4). The order of declaration matters: the dumps, the array cast and foreach
    // expect open, guarded, hidden in this order.
    zend_declare_property_string(secretive, "open", 4, "o", ZEND_ACC_PUBLIC, tsrm_ls);
    zend_declare_property_long(secretive, "guarded", 7, 1, ZEND_ACC_PROTECTED, tsrm_ls);
    zend_declare_property_null(secretive, "hidden", 6, ZEND_ACC_PRIVATE, tsrm_ls);
  }
};

// [0 => "zero", 5 => "five", "a" => "A", "" => "empty", "01" => "str01", -3 => "minus"]
zval *sample_array(void ***tsrm_ls) {
  // Rows are written in the order listed, and the foreach test relies on that order. The keys keep
  // their types on purpose: "01" has to stay a string and -3 an integer for the key rule cases to
  // find them.
  zval *array = script_array(tsrm_ls);
  struct {
    zval *key;
    const char *value;
  } rows[] = {{script_long(0, tsrm_ls), "zero"},      {script_long(5, tsrm_ls), "five"},
              {script_string("a", tsrm_ls), "A"},     {script_string("", tsrm_ls), "empty"},
              {script_string("01", tsrm_ls), "str01"}, {script_long(-3, tsrm_ls), "minus"}};
  for (auto &row : rows) {
    zval *value = script_string(row.value, tsrm_ls);
    // The write takes the address of the array variable because it may put another record there.
    // The array keeps a hold of its own on what it stores, so the row's key and value are released
    // right after; otherwise the leak check of request() would count them.
    script_dim_write(&array, row.key, value, tsrm_ls);
    zval_ptr_dtor(&value);
    zval_ptr_dtor(&row.key);
  }
  return array;
}

// Walks a table of keys over sample_array. A key is made by a function, not stored as a value,
// because values live in request memory and the table is built before the request starts. Example:
// 5.9 is cut to 5 and finds "five", while "-0" is not a canonical integer, stays a string and
// misses.
TEST_F(FacadeTest, ArrayReadsFollowTheKeyRulesAndReportMisses) {
  struct Case {
    const char *what;
    zval *(*key)(void ***);
    const char *value;  // nullptr: null
    const char *report;
  } cases[] = {
      {"integer", [](void ***t) { return script_long(5, t); }, "five", ""},
      {"canonical integer string", [](void ***t) { return script_string("5", t); }, "five", ""},
      {"negative integer string", [](void ***t) { return script_string("-3", t); }, "minus", ""},
      {"leading zero stays a string", [](void ***t) { return script_string("01", t); }, "str01", ""},
      {"float truncates", [](void ***t) { return script_double(5.9, t); }, "five", ""},
      {"false is 0", [](void ***t) { return script_bool(false, t); }, "zero", ""},
      {"null is the empty string", [](void ***t) { return script_null(t); }, "empty", ""},
      {"string miss", [](void ***t) { return script_string("b", t); }, nullptr,
       "Notice: Undefined index: b\n"},
      {"-0 is a string", [](void ***t) { return script_string("-0", t); }, nullptr,
       "Notice: Undefined index: -0\n"},
      {"integer miss", [](void ***t) { return script_long(7, t); }, nullptr,
       "Notice: Undefined offset: 7\n"},
      {"true is 1", [](void ***t) { return script_bool(true, t); }, nullptr,
       "Notice: Undefined offset: 1\n"},
      {"array key", [](void ***t) { return script_array(t); }, nullptr,
       "Warning: Illegal offset type\n"},
  };
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *array = sample_array(tsrm_ls);
    for (const Case &c : cases) {
      zval *key = c.key(tsrm_ls);
      // A shallow copy of the key's record, taken to notice a conversion in place. A read with the
      // float 5.9 looks up 5, but the caller's key must still be a float with the same bits
      // afterwards; for a string the comparison covers the pointer and the length.
      zval before = *key;
      zval *got = script_dim_read(array, key, tsrm_ls);
      if (c.value) {
        EXPECT_EQ(take_string(got, tsrm_ls), c.value) << c.what;
      } else {
        EXPECT_EQ(take_type(got, tsrm_ls), IS_NULL) << c.what;
      }
      // Comparing with this row's report alone works because reading the log also empties it. Rows
      // with an empty report show that a hit is quiet.
      EXPECT_EQ(report_text(), c.report) << c.what;
      EXPECT_EQ(Z_TYPE_P(key), Z_TYPE(before)) << c.what << ": the key is unchanged";
      EXPECT_EQ(memcmp(&key->value, &before.value, sizeof before.value), 0) << c.what;
      zval_ptr_dtor(&key);
    }
    zval_ptr_dtor(&array);
  }));
}

// Sets isset and empty side by side, since they are not opposites. A stored null is not set, while
// 0, "", "0" and an empty array are set and yet empty; of the stored elements, 1 alone is set and
// not empty.
TEST_F(FacadeTest, IssetAndEmptyOnArraysStringsAndScalars) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *array = script_array(tsrm_ls);
    struct {
      const char *key;
      zval *value;
    } elements[] = {{"null", script_null(tsrm_ls)},   {"zero", script_long(0, tsrm_ls)},
                    {"blank", script_string("", tsrm_ls)}, {"text0", script_string("0", tsrm_ls)},
                    {"one", script_long(1, tsrm_ls)},   {"none", script_array(tsrm_ls)}};
    for (auto &e : elements) {
      zval *key = script_string(e.key, tsrm_ls);
      // The array holds the element from here on, so the test's own holds on key and value end
      // with the row.
      script_dim_write(&array, key, e.value, tsrm_ls);
      zval_ptr_dtor(&key);
      zval_ptr_dtor(&e.value);
    }
    // Chosen so that offset 1 is the character '0', which is set but counts as empty. With length
    // 3 the offsets 0 to 2 exist: 3 lies just past the end and -1 before the start, and both are
    // unset. The string "2" works as offset 2, "x" does not work as an offset.
    zval *text = script_string("a0c", tsrm_ls);
    zval *nothing = script_null(tsrm_ls);
    struct {
      zval *container;
      zval *key;
      bool isset, empty;
    } cases[] = {
        {array, script_string("null", tsrm_ls), false, true},
        {array, script_string("zero", tsrm_ls), true, true},
        {array, script_string("blank", tsrm_ls), true, true},
        {array, script_string("text0", tsrm_ls), true, true},
        {array, script_string("one", tsrm_ls), true, false},
        {array, script_string("none", tsrm_ls), true, true},
        {array, script_string("missing", tsrm_ls), false, true},
        {text, script_long(0, tsrm_ls), true, false},
        {text, script_long(1, tsrm_ls), true, true},   // the character '0'
        {text, script_string("2", tsrm_ls), true, false},
        {text, script_long(3, tsrm_ls), false, true},
        {text, script_long(-1, tsrm_ls), false, true},
        {text, script_string("x", tsrm_ls), false, true},
        {nothing, script_long(0, tsrm_ls), false, true},
    };
    int row = 0;
    for (auto &c : cases) {
      EXPECT_EQ(script_isset_dim(c.container, c.key, tsrm_ls), c.isset) << "row " << row;
      EXPECT_EQ(script_empty_dim(c.container, c.key, tsrm_ls), c.empty) << "row " << row;
      // A key belongs to its row and goes with it. The containers are shared by several rows, so
      // they must last until the loop is over.
      zval_ptr_dtor(&c.key);
      row++;
    }
    EXPECT_EQ(report_text(), "") << "isset and empty are quiet";
    zval_ptr_dtor(&nothing);
    zval_ptr_dtor(&text);
    zval_ptr_dtor(&array);
  }));
}

// Follows holder counts through three kinds of write: to an array with two holders, to an element
// that is a reference, and to the next free key. The steps build on each other, so b's contents
// carry over from one to the next.
TEST_F(FacadeTest, WritingAnElementSeparatesASharedArrayAndAssignsThroughReferences) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *a = string_list({"x"}, tsrm_ls);
    zval *b = a;
    Z_ADDREF_P(b);  // $b = $a: one record, two holders
    zval *value = script_string("y", tsrm_ls);
    // A null key pointer means append. The record had two holders, so b moves to a copy and gets
    // the second element there, while a is left as sole holder of the one-element array.
    script_dim_write(&b, nullptr, value, tsrm_ls);  // $b[] = "y"
    EXPECT_NE(a, b) << "the writer got a copy of its own";
    EXPECT_EQ(Z_REFCOUNT_P(a), 1u);
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(a)), 1);
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(b)), 2);

    // An element that is a reference is assigned in place: its other
    // holder sees the change.
    zval *shared = script_string("old", tsrm_ls);
    // The update hands the table the hold that shared was created with, replacing "x" at key 0.
    // The extra hold added after it belongs to the test's own pointer, so the record stays
    // readable through shared, and it is the one released at the end.
    zval *zero = script_long(0, tsrm_ls);
    zend_hash_index_update(Z_ARRVAL_P(b), 0, &shared, sizeof(zval *), nullptr);
    Z_SET_ISREF_P(shared);
    Z_ADDREF_P(shared);
    // Copies the text "y" into the shared record instead of putting value's record in the slot.
    // That is why value's count stays at 2: one for the test and one for the element appended
    // earlier at key 1.
    script_dim_write(&b, zero, value, tsrm_ls);
    EXPECT_EQ(std::string(Z_STRVAL_P(shared)), "y");
    EXPECT_EQ(Z_REFCOUNT_P(value), 2u) << "assigned by value: only the append holds it";

    // The next free key follows the largest integer key.
    zval *nine = script_long(9, tsrm_ls);
    // Before this b has the keys 0 and 1. Writing key 9 moves the next free key to 10, so the
    // append that follows lands there and not at 2.
    script_dim_write(&b, nine, value, tsrm_ls);
    script_dim_write(&b, nullptr, value, tsrm_ls);
    zval *ten = script_long(10, tsrm_ls);
    EXPECT_EQ(take_string(script_dim_read(b, ten, tsrm_ls), tsrm_ls), "y");
    EXPECT_EQ(report_text(), "");
    for (zval *z : {ten, nine, zero, shared, value, b, a}) zval_ptr_dtor(&z);
  }));
}

// Null, false and "" turn into an array that takes the element; 5, true and 1.5 keep their type
// and give a warning. The two outcomes are told apart by the container's type after the write.
TEST_F(FacadeTest, WritingMakesAnArrayOfNullFalseAndEmptyButNotOfOtherScalars) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    struct {
      zval *container;
      bool becomes_array;
    } cases[] = {{script_null(tsrm_ls), true},
                 {script_bool(false, tsrm_ls), true},
                 {script_string("", tsrm_ls), true},
                 {script_long(5, tsrm_ls), false},
                 {script_bool(true, tsrm_ls), false},
                 {script_double(1.5, tsrm_ls), false}};
    zval *key = script_string("k", tsrm_ls);
    zval *value = script_long(1, tsrm_ls);
    int row = 0;
    for (auto &c : cases) {
      // Read before the write, because the call gets the address of the container and may change
      // or replace what is there.
      int type = Z_TYPE_P(c.container);
      script_dim_write(&c.container, key, value, tsrm_ls);
      if (c.becomes_array) {
        // An assertion, not an expectation, because the read below makes sense on an array only.
        // When it fails it returns from the lambda, not from the test, and the values still held
        // then show up in the leak check as well.
        ASSERT_EQ(Z_TYPE_P(c.container), IS_ARRAY) << "row " << row;
        EXPECT_EQ(take_long(script_dim_read(c.container, key, tsrm_ls), tsrm_ls), 1);
        EXPECT_EQ(report_text(), "") << "row " << row;
      } else {
        EXPECT_EQ(Z_TYPE_P(c.container), type) << "row " << row;
        EXPECT_EQ(report_text(), "Warning: Cannot use a scalar value as an array\n") << "row " << row;
      }
      zval_ptr_dtor(&c.container);
      row++;
    }
    zval_ptr_dtor(&value);
    zval_ptr_dtor(&key);
  }));
}

// Covers reads inside and outside a string, a write past its end, and the unset that ends a
// request. Reading offset 5 of "abc" gives "" with a notice; the key "x" is taken as offset 0
// after a warning and so gives "a".
TEST_F(FacadeTest, StringOffsetsReadWriteAndRefuseUnset) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *s = script_string("abc", tsrm_ls);
    zval *one = script_long(1, tsrm_ls), *five = script_long(5, tsrm_ls);
    zval *x = script_string("x", tsrm_ls), *xy = script_string("xy", tsrm_ls);
    EXPECT_EQ(take_string(script_dim_read(s, one, tsrm_ls), tsrm_ls), "b");
    EXPECT_EQ(take_string(script_dim_read(s, five, tsrm_ls), tsrm_ls), "");
    EXPECT_EQ(report_text(), "Notice: Uninitialized string offset: 5\n");
    EXPECT_EQ(take_string(script_dim_read(s, x, tsrm_ls), tsrm_ls), "a");
    EXPECT_EQ(report_text(), "Warning: Illegal string offset 'x'\n");
    zval *copy = s;
    Z_ADDREF_P(copy);
    // Offset 5 lies beyond the length 3, so offsets 3 and 4 are filled with spaces and 'x', the
    // first character of "xy", goes to 5: the result has 6 characters. The string has two holders
    // at this point, so the write must make a copy first.
    script_dim_write(&copy, five, xy, tsrm_ls);  // pads with spaces, takes the first character
    EXPECT_EQ(std::string(Z_STRVAL_P(copy), Z_STRLEN_P(copy)), "abc  x");
    EXPECT_EQ(std::string(Z_STRVAL_P(s)), "abc") << "the shared string was separated";
    for (zval *z : {copy, xy, x, five, one, s}) zval_ptr_dtor(&z);
  }));
  EXPECT_FALSE(fatal_request([](void ***tsrm_ls) {
    zval *s = script_string("abc", tsrm_ls);
    zval *zero = script_long(0, tsrm_ls);
    // The fatal error jumps out of this call, so nothing placed after it in the body would run.
    // The report is therefore checked once the request is over.
    script_dim_unset(&s, zero, tsrm_ls);
  }));
  EXPECT_EQ(report_text(), "Fatal error: Cannot unset string offsets\n");
}

TEST_F(FacadeTest, UnsetRemovesElementsQuietlyAndSeparatesASharedArray) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *a = string_list({"x", "y"}, tsrm_ls);
    zval *b = a;
    Z_ADDREF_P(b);
    zval *one = script_string("1", tsrm_ls), *seven = script_long(7, tsrm_ls);
    // The string "1" follows the key rules and removes the integer key 1. This first unset also
    // separates b from a, so a keeps its two elements. Key 7 does not exist, and removing it is no
    // error and reports nothing.
    script_dim_unset(&b, one, tsrm_ls);
    script_dim_unset(&b, seven, tsrm_ls);
    EXPECT_EQ(report_text(), "");
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(b)), 1);
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(a)), 2);
    for (zval *z : {seven, one, b, a}) zval_ptr_dtor(&z);
  }));
}

// Takes one property through write, read, reference and unset, then repeats read and write on a
// value that is no object. Expected reports are read right after the step that causes them, so a
// later quiet step can be checked against an empty log.
TEST_F(FacadeTest, PropertiesReadWriteReferenceIssetAndUnset) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *point = script_new("Point", {}, tsrm_ls);
    zval *three = script_long(3, tsrm_ls);
    script_prop_write(point, "x", three, tsrm_ls);
    EXPECT_EQ(take_long(script_prop_read(point, "x", tsrm_ls), tsrm_ls), 3);
    EXPECT_TRUE(script_isset_prop(point, "x", tsrm_ls));
    EXPECT_EQ(take_type(script_prop_read(point, "y", tsrm_ls), tsrm_ls), IS_NULL);
    EXPECT_EQ(report_text(), "Notice: Undefined property: Point::$y\n");
    EXPECT_FALSE(script_isset_prop(point, "y", tsrm_ls));

    // $r = &$point->x: both now name one record.
    zval *ref = script_prop_ref(point, "x", tsrm_ls);
    EXPECT_TRUE(Z_ISREF_P(ref));
    // Writes straight into the shared record without releasing its old content, which works
    // because that content is an integer and owns no memory. A string there would need zval_dtor
    // first, as in the foreach test by reference.
    ZVAL_LONG(ref, 4);
    EXPECT_EQ(take_long(script_prop_read(point, "x", tsrm_ls), tsrm_ls), 4);
    EXPECT_EQ(Z_LVAL_P(three), 3) << "the assigned value was copied, not bound";
    // A reference to a missing property makes it, quietly.
    zval *fresh = script_prop_ref(point, "z", tsrm_ls);
    EXPECT_EQ(report_text(), "");
    EXPECT_FALSE(script_isset_prop(point, "z", tsrm_ls)) << "it holds null";
    // Unset drops the object's hold on the record. The reference returned earlier has a hold of
    // its own, so ref can still be read and must be released by the test.
    script_prop_unset(point, "x", tsrm_ls);
    EXPECT_FALSE(script_isset_prop(point, "x", tsrm_ls));
    EXPECT_EQ(Z_LVAL_P(ref), 4) << "the reference outlives the property";

    zval *number = script_long(1, tsrm_ls);
    EXPECT_EQ(take_type(script_prop_read(number, "x", tsrm_ls), tsrm_ls), IS_NULL);
    script_prop_write(number, "x", three, tsrm_ls);
    EXPECT_EQ(report_text(),
              "Notice: Trying to get property of non-object\n"
              "Warning: Attempt to assign property of non-object\n");
    for (zval *z : {number, fresh, ref, three, point}) zval_ptr_dtor(&z);
  }));
}

// Checks both the results of casts and that the source survives them. A cast gives back a new hold
// that the caller releases, here mostly through the take_ helpers and dump_of.
TEST_F(FacadeTest, CastsOfScalarsAndOfObjects) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *text = script_string("12abc", tsrm_ls);
    EXPECT_EQ(take_long(script_cast_long(text, tsrm_ls), tsrm_ls), 12);
    EXPECT_EQ(std::string(Z_STRVAL_P(text)), "12abc") << "a cast works on a copy";
    zval *half = script_double(0.5, tsrm_ls);
    EXPECT_EQ(take_string(script_cast_string(half, tsrm_ls), tsrm_ls), "0.5");
    // The cast to boolean tests for a value other than zero and does not go through an integer:
    // 0.5 would be cut to 0 there, yet it gives true here.
    EXPECT_EQ(take_long(script_cast_bool(half, tsrm_ls), tsrm_ls), 1);
    zval *list = script_cast_array(half, tsrm_ls);
    // dump_of also releases its argument, so list is missing from the releases at the end of the
    // body; another release there would be one too many.
    EXPECT_EQ(dump_of(list, tsrm_ls), "array(1) {\n  [0]=>\n  float(0.5)\n}\n");
    zval *nothing = script_null(tsrm_ls);
    EXPECT_EQ(dump_of(script_cast_array(nothing, tsrm_ls), tsrm_ls), "array(0) {\n}\n");

    zval *point = script_new("Point", {}, tsrm_ls);
    zval *stringy = script_new("Stringy", {}, tsrm_ls);
    EXPECT_EQ(take_string(script_cast_string(stringy, tsrm_ls), tsrm_ls), "I am stringy");
    // An object is true without a report, while the integer and float casts below give 1 with a
    // notice each. That is why the expected text has two lines for three casts.
    EXPECT_EQ(take_long(script_cast_bool(point, tsrm_ls), tsrm_ls), 1);
    EXPECT_EQ(take_long(script_cast_long(point, tsrm_ls), tsrm_ls), 1);
    zval *d = script_cast_double(point, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(d), IS_DOUBLE);
    EXPECT_EQ(Z_DVAL_P(d), 1.0);
    zval_ptr_dtor(&d);
    EXPECT_EQ(report_text(),
              "Notice: Object of class Point could not be converted to int\n"
              "Notice: Object of class Point could not be converted to double\n");
    // Looks at the count in the object store, which is separate from the count of the zval that
    // names the object. A cast that kept a handle would leave it above 1.
    EXPECT_EQ(zend_objects_store_get_refcount(point, tsrm_ls), 1u) << "casts let go of the object";

    // (array) of an object copies its properties table, keys as stored.
    zval *secretive = script_new("Secretive", {}, tsrm_ls);
    // The stored keys of protected and private properties carry a prefix between zero bytes, "*"
    // or the class name, and the cast keeps it. The expected text needs the s suffix: as a plain C
    // string it would end at the first of those zero bytes.
    EXPECT_EQ(dump_of(script_cast_array(secretive, tsrm_ls), tsrm_ls),
              "array(3) {\n  [\"open\"]=>\n  string(1) \"o\"\n  [\"\0*\0guarded\"]=>\n  int(1)\n"
              "  [\"\0Secretive\0hidden\"]=>\n  NULL\n}\n"s);
    for (zval *z : {secretive, stringy, point, nothing, half, text}) zval_ptr_dtor(&z);
  }));
  EXPECT_FALSE(fatal_request([](void ***tsrm_ls) {
    zval *point = script_new("Point", {}, tsrm_ls);
    // Point has no string form, and the recoverable error that follows has no handler here, so it
    // ends the request like a fatal one. The reports are then fetched as records, since the error
    // type is checked along with the message.
    zval *s = script_cast_string(point, tsrm_ls);
    zval_ptr_dtor(&s);
  }));
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, E_RECOVERABLE_ERROR);
  EXPECT_EQ(r[0].message, "Object of class Point could not be converted to string");
}

// An array gives its number of elements and an object with Countable is asked through its method.
// Other values give 1, even an object without Countable or an empty string, and null gives 0.
TEST_F(FacadeTest, CountCountsArraysAsksCountableObjectsAndGivesOneOrZeroOtherwise) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *items = string_list({"a", "b", "c"}, tsrm_ls);
    zval *bag = script_new("Bag", {items}, tsrm_ls);
    zval *point = script_new("Point", {}, tsrm_ls);
    zval *nothing = script_null(tsrm_ls), *zero = script_long(0, tsrm_ls);
    zval *empty = script_string("", tsrm_ls);
    // Throws away the "__construct" entry logged when the bag was made. The comparison after the
    // loop then shows that count was called exactly once, for the bag row, and that counting the
    // array did not go through a method.
    take_bag_calls();
    struct {
      zval *value;
      long count;
    } cases[] = {{items, 3}, {bag, 3}, {point, 1}, {nothing, 0}, {zero, 1}, {empty, 1}};
    for (auto &c : cases) EXPECT_EQ(take_long(script_count(c.value, tsrm_ls), tsrm_ls), c.count);
    EXPECT_EQ(take_bag_calls(), std::vector<std::string>{"count"});
    for (zval *z : {empty, zero, nothing, point, bag, items}) zval_ptr_dtor(&z);
  }));
}

// Collected keys and values of a loop, as "key=value" texts.
std::string pair_text(zval *key, zval *value) {
  // Expects an integer or a string as key, because what is not an integer is read as a string. The
  // explicit lengths keep zero bytes in the text. An empty key gives a text that starts with "=",
  // such as "=empty".
  std::string k = Z_TYPE_P(key) == IS_LONG ? std::to_string(Z_LVAL_P(key))
                                           : std::string(Z_STRVAL_P(key), Z_STRLEN_P(key));
  std::string v = Z_TYPE_P(value) == IS_STRING ? std::string(Z_STRVAL_P(value), Z_STRLEN_P(value))
                  : Z_TYPE_P(value) == IS_LONG ? std::to_string(Z_LVAL_P(value))
                                               : "type " + std::to_string(Z_TYPE_P(value));
  return k + "=" + v;
}

// Checks a loop by value in four ways: order, nesting, the array's internal position, and writes
// made by the body. The body returns true to go on and false to leave the loop.
TEST_F(FacadeTest, ForeachByValueWalksInOrderNestsAndLeavesTheInternalPositionAlone) {
  std::vector<std::string> seen;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *array = sample_array(tsrm_ls);
    HashTable *ht = Z_ARRVAL_P(array);
    // The second element, key 5, is neither the start nor the end. A loop that rewound, advanced
    // or used up the internal position would leave it somewhere else, so the comparison after both
    // loops would notice.
    Bucket *position = ht->pListHead->pListNext;
    ht->pInternalPointer = position;
    script_foreach(array, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      return true;
    }, tsrm_ls);
    EXPECT_EQ(seen, (std::vector<std::string>{"0=zero", "5=five", "a=A", "=empty", "01=str01",
                                              "-3=minus"}));
    // Two loops over one array, one inside the other, each walk it all.
    int pairs = 0;
    script_foreach(array, false, [&](zval *, zval *) {
      script_foreach(array, false, [&](zval *, zval *) {
        pairs++;
        return true;
      }, tsrm_ls);
      return true;
    }, tsrm_ls);
    EXPECT_EQ(pairs, 36);
    EXPECT_EQ(ht->pInternalPointer, position);
    // A break leaves at once; writes to the variable in the body separate
    // from what the loop walks.
    int steps = 0;
    zval *extra = script_string("new", tsrm_ls);
    // The first append separates the variable from the array being walked, so the walk does not
    // meet the new elements. The body returns true, true, false and ends after three steps: 6
    // elements plus 3 appended make 9. From here on ht and position no longer describe what the
    // variable holds, so they are not used again.
    script_foreach(array, false, [&](zval *, zval *) {
      script_dim_write(&array, nullptr, extra, tsrm_ls);
      return ++steps < 3;
    }, tsrm_ls);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(array)), 9);
    zval *number = script_long(1, tsrm_ls);
    script_foreach(number, false, [&](zval *, zval *) { return true; }, tsrm_ls);
    EXPECT_EQ(report_text(), "Warning: Invalid argument supplied for foreach()\n");
    for (zval *z : {number, extra, array}) zval_ptr_dtor(&z);
  }));
}

// Checks a loop by reference while the body deletes elements, with one element shared outside the
// array and the internal position set beforehand. Keys 0 to 4 hold "a" to "e"; keys 1 and 2 go
// during the second step.
TEST_F(FacadeTest, ForeachByReferenceChangesElementsAndSurvivesDeletions) {
  std::vector<std::string> seen;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *array = string_list({"a", "b", "c", "d", "e"}, tsrm_ls);
    // pData points to the slot, and the slot holds the pointer to the value. The extra hold gives
    // element 0 two holders, so the loop must separate it before making it a reference; otherwise
    // the body's write of 0 would change first as well.
    zval *first = *static_cast<zval **>(Z_ARRVAL_P(array)->pListHead->pData);
    Z_ADDREF_P(first);  // an element shared with another holder
    Bucket *last = Z_ARRVAL_P(array)->pListTail;
    // The bucket of key 4 is chosen because the body does not delete it, so the pointer is still
    // valid when it is compared after the loop.
    Z_ARRVAL_P(array)->pInternalPointer = last;
    zval *one = script_long(1, tsrm_ls), *two = script_long(2, tsrm_ls);
    script_foreach(array, true, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      EXPECT_TRUE(Z_ISREF_P(value));
      if (Z_LVAL_P(key) == 1) {
        // Deleting the current element and the next one: the loop goes on
        // with the one after them.
        script_dim_unset(&array, one, tsrm_ls);
        script_dim_unset(&array, two, tsrm_ls);
      }
      // Frees the old string before the integer is written over it, since ZVAL_LONG sets value and
      // type and frees nothing. For key 1 this happens after the element was unset, so it depends
      // on the loop still holding the value; the 10 written there does not reach the array.
      zval_dtor(value);
      ZVAL_LONG(value, Z_LVAL_P(key) * 10);
      return true;
    }, tsrm_ls);
    EXPECT_EQ(seen, (std::vector<std::string>{"0=a", "1=b", "3=d", "4=e"}));
    EXPECT_EQ(Z_ARRVAL_P(array)->pInternalPointer, last) << "the internal position is back";
    // Must come after the check of the internal position, because dump_of releases the array. The
    // elements are shown without the & of a reference: the loop has let go of them, and the array
    // is their one holder again.
    EXPECT_EQ(dump_of(array, tsrm_ls),
              "array(3) {\n  [0]=>\n  int(0)\n  [3]=>\n  int(30)\n  [4]=>\n  int(40)\n}\n");
    EXPECT_EQ(std::string(Z_STRVAL_P(first)), "a") << "a shared element was separated first";
    for (zval *z : {two, one, first}) zval_ptr_dtor(&z);
  }));
}

// The loop runs outside the class, so the protected and the private property are left out and an
// undeclared one added at run time comes last. The texts in seen are copies in ordinary strings,
// so they can be compared after the request has ended.
TEST_F(FacadeTest, ForeachOverAnObjectWalksTheVisibleProperties) {
  std::vector<std::string> seen;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *object = script_new("Secretive", {}, tsrm_ls);
    zval *seven = script_long(7, tsrm_ls);
    script_prop_write(object, "extra", seven, tsrm_ls);
    script_foreach(object, false, [&](zval *key, zval *value) {
      seen.push_back(pair_text(key, value));
      return true;
    }, tsrm_ls);
    zval_ptr_dtor(&seven);
    zval_ptr_dtor(&object);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"open=o", "extra=7"}));
}

// A clone is a new object in the store, with another handle but the same handler table. Writing x
// to the copy must leave the value in the source alone. The second half does the same for a class
// that keeps data outside its properties.
TEST_F(FacadeTest, CloneCopiesPropertiesThroughTheStoreRoutineOfTheObject) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *point = script_new("Point", {}, tsrm_ls);
    zval *one = script_long(1, tsrm_ls), *two = script_long(2, tsrm_ls);
    script_prop_write(point, "x", one, tsrm_ls);
    zval *copy = script_clone(point, tsrm_ls);
    EXPECT_NE(Z_OBJ_HANDLE_P(copy), Z_OBJ_HANDLE_P(point));
    EXPECT_EQ(Z_OBJ_HT_P(copy), Z_OBJ_HT_P(point));
    script_prop_write(copy, "x", two, tsrm_ls);
    EXPECT_EQ(take_long(script_prop_read(point, "x", tsrm_ls), tsrm_ls), 1);
    EXPECT_EQ(take_long(script_prop_read(copy, "x", tsrm_ls), tsrm_ls), 2);

    // A Bag's own record is copied by its own routine: the clone has the
    // items and is a Bag.
    zval *items = string_list({"a", "b"}, tsrm_ls);
    // BigBag registers no create routine itself and gets bag_new through its parent, and with it
    // bag_clone. That routine takes the class from the source object, so the clone is a BigBag
    // too, and it duplicates the items array.
    zval *bag = script_new("BigBag", {items}, tsrm_ls);
    zval *bag_copy = script_clone(bag, tsrm_ls);
    EXPECT_TRUE(script_instanceof(bag_copy, "BigBag", tsrm_ls));
    EXPECT_EQ(take_long(script_count(bag_copy, tsrm_ls), tsrm_ls), 2);
    // Runs bag_free on the first object, which releases that object's items. The clone still
    // counts 2 because its array is a separate one. bag is gone from here on and so is left out of
    // the releases below.
    zval_ptr_dtor(&bag);  // either may go first
    EXPECT_EQ(take_long(script_count(bag_copy, tsrm_ls), tsrm_ls), 2);
    for (zval *z : {bag_copy, items, copy, two, one, point}) zval_ptr_dtor(&z);
  }));
}

// Compares the exact bytes of the dump, one request per row. The rows hold functions that make the
// values, because a value can be made only inside a request. Dumps with zero bytes use the s
// suffix to keep their full length.
TEST_F(FacadeTest, VarDumpWritesTheEnginesLayout) {
  struct Case {
    const char *what;
    zval *(*make)(void ***);
    std::string dump;
  } cases[] = {
      {"null", [](void ***t) { return script_null(t); }, "NULL\n"},
      {"boolean", [](void ***t) { return script_bool(true, t); }, "bool(true)\n"},
      {"integer", [](void ***t) { return script_long(-7, t); }, "int(-7)\n"},
      {"float", [](void ***t) { return script_double(0.1, t); }, "float(0.1)\n"},
      {"float exponent", [](void ***t) { return script_double(1e100, t); }, "float(1.0E+100)\n"},
      {"negative zero", [](void ***t) { return script_double(-0.0, t); }, "float(-0)\n"},
      {"string with a zero byte", [](void ***t) { return script_string("a\0b", 3, t); },
       "string(3) \"a\0b\"\n"s},
      {"nested array",
       [](void ***tsrm_ls) {
         zval *outer = string_list({"x"}, tsrm_ls);
         zval *inner = string_list({"y"}, tsrm_ls);
         zval *key = script_string("in", tsrm_ls);
         script_dim_write(&outer, key, inner, tsrm_ls);
         zval_ptr_dtor(&key);
         zval_ptr_dtor(&inner);
         return outer;
       },
       "array(2) {\n  [0]=>\n  string(1) \"x\"\n  [\"in\"]=>\n  array(1) {\n    [0]=>\n"
       "    string(1) \"y\"\n  }\n}\n"},
      {"reference and recursion",
       [](void ***tsrm_ls) {
         zval *array = script_array(tsrm_ls);
         // Makes the array an element of itself. The added hold belongs to that element, so the
         // count is 2: the caller's and the array's own. The dump shows the array once more below
         // itself, marked with &, and then stops with *RECURSION*.
         Z_SET_ISREF_P(array);
         Z_ADDREF_P(array);
         zend_hash_next_index_insert(Z_ARRVAL_P(array), &array, sizeof(zval *), nullptr);
         return array;
       },
       "array(1) {\n  [0]=>\n  &array(1) {\n    [0]=>\n    *RECURSION*\n  }\n}\n"},
      {"object with visibilities", [](void ***t) { return script_new("Secretive", {}, t); },
       "object(Secretive)#1 (3) {\n  [\"open\"]=>\n  string(1) \"o\"\n  [\"guarded\":protected]=>\n"
       "  int(1)\n  [\"hidden\":\"Secretive\":private]=>\n  NULL\n}\n"},
  };
  for (const Case &c : cases) {
    // Starting a new request for the row also gives the object row an empty object store, which
    // the #1 in its expected text depends on.
    EXPECT_TRUE(request([&](void ***tsrm_ls) {
      zval *value = c.make(tsrm_ls);
      script_var_dump(value, tsrm_ls);
      // A self-containing array is taken apart before it goes.
      if (Z_TYPE_P(value) == IS_ARRAY && Z_ISREF_P(value)) zend_hash_clean(Z_ARRVAL_P(value));
      zval_ptr_dtor(&value);
    })) << c.what;
    EXPECT_EQ(output(), c.dump) << c.what;
  }
}

TEST_F(FacadeTest, PrintRWritesTheEnginesLayout) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *outer = string_list({"x"}, tsrm_ls);
    zval *inner = string_list({"y"}, tsrm_ls);
    zval *key = script_string("in", tsrm_ls);
    script_dim_write(&outer, key, inner, tsrm_ls);
    zval *object = script_new("Secretive", {}, tsrm_ls);
    // The append gets key 1, because 0 is the largest integer key and "in" does not count. The
    // object therefore comes last in the output, under [1].
    script_dim_write(&outer, nullptr, object, tsrm_ls);
    zval *half = script_double(1.5, tsrm_ls);
    // print_r ends a scalar without a line break, so the expected text runs straight from "1.5"
    // into "Array". In the object, null is printed as nothing, which leaves a blank after the
    // arrow of hidden.
    script_print_r(half, tsrm_ls);
    script_print_r(outer, tsrm_ls);
    for (zval *z : {half, object, key, inner, outer}) zval_ptr_dtor(&z);
  }));
  EXPECT_EQ(output(),
            "1.5"
            "Array\n(\n    [0] => x\n    [in] => Array\n        (\n            [0] => y\n"
            "        )\n\n    [1] => Secretive Object\n        (\n            [open] => o\n"
            "            [guarded:protected] => 1\n            [hidden:Secretive:private] => \n"
            "        )\n\n)\n");
}

// Covers a round trip, input that cannot be read and empty input. The last two both give false,
// but bad input gives a notice and empty input none.
TEST_F(FacadeTest, SerializeRoundTripsAndUnserializeReportsBadInput) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *array = sample_array(tsrm_ls);
    zval *text = script_serialize(array, tsrm_ls);
    zval *back = script_unserialize(text, tsrm_ls);
    // Compares the two arrays by their dumps, which show keys, key types and order. dump_of puts
    // the captured output back as it was, so it does not matter which call runs first. It also
    // releases both arrays, which is why neither is in the list at the end.
    EXPECT_EQ(dump_of(back, tsrm_ls), dump_of(array, tsrm_ls));
    zval *bad = script_string("a:1", tsrm_ls);
    // The 0 stands for false: take_long reads booleans as well as integers and gives -999 for
    // other types.
    EXPECT_EQ(take_long(script_unserialize(bad, tsrm_ls), tsrm_ls), 0);
    EXPECT_EQ(report_text(), "Notice: unserialize(): Error at offset 0 of 3 bytes\n");
    zval *blank = script_string("", tsrm_ls);
    zval *result = script_unserialize(blank, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(result), IS_BOOL);
    EXPECT_EQ(report_text(), "") << "empty input is false without a notice";
    for (zval *z : {result, blank, bad, text}) zval_ptr_dtor(&z);
  }));
}

// The decoder's own reports come first, named as unserialize()'s where the
// engine names them so; stdClass is there, and a property name that is a
// lone zero byte gets the engine's notice when it is shown.
TEST_F(FacadeTest, UnserializeReportsAsTheEngineDoes) {
  // Offsets count from 0. In "a:1:{}" offset 5 is the '}' found where the first key should be. In
  // the second text offset 11 is the first byte after '{', with "ab}" left: the 3 bytes present
  // against 5 required.
  const struct {
    const char *text;
    const char *reports;
  } cases[] = {
      {"a:1:{}",
       "Notice: unserialize(): Unexpected end of serialized data\n"
       "Notice: unserialize(): Error at offset 5 of 6 bytes\n"},
      {"C:1:\"X\":5:{ab}",
       "Warning: Insufficient data for unserializing - 5 required, 3 present\n"
       "Notice: unserialize(): Error at offset 11 of 14 bytes\n"},
      // The class gets its data before the '}' after it is looked at.
      {"C:1:\"X\":1:{ab}",
       "Warning: Class __PHP_Incomplete_Class has no unserializer\n"
       "Notice: unserialize(): Error at offset 13 of 14 bytes\n"},
  };
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    for (const auto &c : cases) {
      zval *text = script_string(c.text, tsrm_ls);
      zval *result = script_unserialize(text, tsrm_ls);
      EXPECT_EQ(Z_TYPE_P(result), IS_BOOL) << c.text;
      EXPECT_EQ(report_text(), c.reports) << c.text;
      for (zval *z : {result, text}) zval_ptr_dtor(&z);
    }
    // The length is given because the text has a zero byte inside: 18 bytes up to and including
    // '{', 7 for the name with its prefix and quotes, and 4 for the rest, 29 in total. Without a
    // length the string would end at that byte.
    zval *text = script_string("O:8:\"stdClass\":1:{s:1:\"\0\";N;}", 29, tsrm_ls);
    zval *object = script_unserialize(text, tsrm_ls);
    EXPECT_TRUE(script_instanceof(object, "stdClass", tsrm_ls));
    script_var_dump(object, tsrm_ls);
    EXPECT_EQ(report_text(), "Notice: Illegal member variable name\n");
    for (zval *z : {object, text}) zval_ptr_dtor(&z);
  }));
  EXPECT_EQ(output(), "object(stdClass)#1 (1) {\n  [\"\0\"]=>\n  NULL\n}\n"s);
}

// BigBag declares no interface itself, so ArrayAccess and Countable are found through its parent.
// "bag" matches because class names ignore case. An unknown class name gives false without ending
// the request, unlike script_new, and a number is an instance of nothing.
TEST_F(FacadeTest, InstanceofFollowsParentsAndInterfaces) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *big = script_new("BigBag", {}, tsrm_ls);
    zval *number = script_long(1, tsrm_ls);
    struct {
      zval *value;
      const char *class_name;
      bool expected;
    } cases[] = {{big, "BigBag", true},       {big, "bag", true},
                 {big, "ArrayAccess", true},  {big, "Countable", true},
                 {big, "Traversable", false}, {big, "Point", false},
                 {big, "NoSuchClass", false}, {number, "Bag", false}};
    for (auto &c : cases)
      EXPECT_EQ(script_instanceof(c.value, c.class_name, tsrm_ls), c.expected) << c.class_name;
    zval_ptr_dtor(&number);
    zval_ptr_dtor(&big);
  }));
}

// Each row's body must end its request by a fatal error, so fatal_request returns false. The last
// two bodies make a value first and do not release it, which is why the check for leaks is not
// used on them.
TEST_F(FacadeTest, UnknownClassesAndMethodsAreFatal) {
  struct Case {
    void (*body)(void ***);
    const char *report;
  } cases[] = {
      {[](void ***tsrm_ls) { script_new("Nope", {}, tsrm_ls); }, "Fatal error: Class 'Nope' not found\n"},
      {[](void ***tsrm_ls) { script_new("Countable", {}, tsrm_ls); },
       "Fatal error: Cannot instantiate interface Countable\n"},
      {[](void ***tsrm_ls) {
         zval *point = script_new("Point", {}, tsrm_ls);
         script_method(point, "missing", {}, tsrm_ls);
       },
       "Fatal error: Call to undefined method Point::missing()\n"},
      {[](void ***tsrm_ls) {
         zval *number = script_long(1, tsrm_ls);
         script_method(number, "go", {}, tsrm_ls);
       },
       "Fatal error: Call to a member function go() on a non-object\n"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(fatal_request(c.body)) << c.report;
    EXPECT_EQ(report_text(), c.report);
  }
  // Goes through request(), not fatal_request(), so after four aborted requests on the same host
  // an empty one must both complete and leave no request memory behind.
  EXPECT_TRUE(request([](void ***) {})) << "the engine serves the next request cleanly";
}

}  // namespace
