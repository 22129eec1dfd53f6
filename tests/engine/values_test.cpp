/*
 * Exercises the engine's value operations: the text form of floats, conversion between types,
 * copying, release by reference count, and the buffer of possible garbage roots. Most tests build
 * a value on the stack or in request memory, apply one operation in place, then look at its type,
 * contents, counts or buffer size. Ownership runs through all of it: a conversion gives back what
 * the value held before, zval_dtor frees the contents of a stack value, and zval_ptr_dtor drops
 * one reference to an allocated one. Tests that convert a string or array to a plain scalar
 * therefore have no cleanup of their own.
 */
#include "values.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "hash.h"
#include "memory.h"

namespace {

// Helpers that build values and look into them. A stack value returned from here is copied as a
// plain struct, so its text or table still has a single owner: the test must end it once, by
// zval_dtor or by a conversion that drops the contents.
class ValuesTest : public EngineTest {
 protected:
  // A string value on the stack owning a request copy of len bytes of s.
  zval string_value(const char *s, int len) {
    // The length is passed along instead of being measured, so the text may contain zero bytes.
    zval z;
    INIT_PZVAL(&z);
    ZVAL_STRINGL_OWNED(&z, estrndup(s, len), len);
    return z;
  }
  // strlen stops at the first zero byte, so texts with an embedded zero need the form that takes a
  // length.
  zval string_value(const char *s) { return string_value(s, (int)strlen(s)); }

  // A request value holding an integer.
  zval *long_value(long l) {
    // The new value starts with one reference, which belongs to the caller: it is either handed to
    // append() or released with zval_ptr_dtor.
    zval *zv = zend_alloc_zval();
    ZVAL_LONG(zv, l);
    return zv;
  }

  // An array value on the stack holding n new integer values 0..n-1.
  zval array_value(int n) {
    zval z;
    INIT_PZVAL(&z);
    array_init(&z);
    // The only reference to each new integer goes into the table, so destroying the array also
    // frees its elements.
    for (int i = 0; i < n; i++) append(&z, long_value(i));
    return z;
  }

  // Moves the reference zv into arr's table.
  void append(zval *arr, zval *zv) {
    // The table copies the pointer, not the value, and the count is not raised. A caller that goes
    // on using zv as its own must call Z_ADDREF_P first.
    EXPECT_EQ(zend_hash_next_index_insert(Z_ARRVAL_P(arr), &zv, sizeof(zval *), NULL), SUCCESS);
  }

  // Returns a borrowed pointer, or null when the index is absent. The lookup yields the address of
  // the table's slot, which holds a zval pointer, hence the extra dereference. The count stays as
  // it was, so the result must not be released.
  zval *element(zval *arr, zend_ulong index) {
    void *data = nullptr;
    if (zend_hash_index_find(Z_ARRVAL_P(arr), index, &data) != 0) return nullptr;
    return *static_cast<zval **>(data);
  }

  // Builds from the stored length, so that comparisons also cover bytes after an embedded zero.
  std::string text_of(const zval &z) { return std::string(Z_STRVAL(z), Z_STRLEN(z)); }
};

// ---------------------------------------------------------------------------
// The float text form
// ---------------------------------------------------------------------------

TEST_F(ValuesTest, FormatDoubleWritesTheEnginesGForm) {
  // The precision counts significant digits. Exponent form is used when the decimal exponent,
  // taken after rounding, is below -4 or not below the precision: at 14 digits 1e13 stays plain
  // and 1e14 does not. At precision 1, 16.0 rounds to 2 with exponent 1, which gives "2.0E+1".
  struct Case {
    double d;
    int precision;
    const char *expected;
  } cases[] = {
      {1e100, 14, "1.0E+100"},              // one-digit mantissa keeps ".0"
      {1e-5, 14, "1.0E-5"},                 // first exponent form below 1
      {1e25, 14, "1.0E+25"},
      {1.5e-7, 14, "1.5E-7"},               // no leading zeros in the exponent
      {1.2345678901234e19, 14, "1.2345678901234E+19"},
      {-1e-10, 14, "-1.0E-10"},
      {NAN, 14, "NAN"},
      {-NAN, 14, "NAN"},                    // the sign of a NAN is not shown
      {INFINITY, 14, "INF"},
      {-INFINITY, 14, "-INF"},
      {0.0, 14, "0"},
      {-0.0, 14, "-0"},
      {0.1, 14, "0.1"},
      {0.30000000000000004, 14, "0.3"},     // rounded to 14 digits
      {-1.5, 14, "-1.5"},
      {100.0, 14, "100"},                   // trailing zeros of an integer stay
      {1234567.891, 14, "1234567.891"},
      {1e13, 14, "10000000000000"},         // exponent 13: still plain
      {1e14, 14, "1.0E+14"},                // exponent 14: exponent form
      {123456789012345.0, 14, "1.2345678901234E+14"},
      {99999999999999.9, 14, "1.0E+14"},    // rounding carries into the exponent
      // A whole number below 10^15 that is an exact tie at 14 digits and
      // rounds down to the even digit keeps its zeros; any other loses them.
      {100000000000005.0, 14, "1.0000000000000E+14"},
      {-123456789012305.0, 14, "-1.2345678901230E+14"},
      {100000000000015.0, 14, "1.0000000000002E+14"},   // a tie, up to even
      {100000000000095.0, 14, "1.000000000001E+14"},
      {788784876833104.0, 14, "7.887848768331E+14"},    // no tie: zeros go
      {100000000000005.0, 13, "1.0E+14"},               // 50 is no tie at 13 digits
      {1000000000005.0, 12, "1.00000000000E+12"},
      {0.0001, 14, "0.0001"},               // exponent -4: still plain
      {0.00012345, 14, "0.00012345"},
      {1.7976931348623157e308, 14, "1.7976931348623E+308"},
      {5e-324, 14, "4.9406564584125E-324"},
      {0.1, 17, "0.10000000000000001"},
      {2.6, 1, "3"},                        // precision 1 rounds to one digit
      {16.0, 1, "2.0E+1"},
      {0.5, 0, "0.5"},                      // precision below 1 counts as 1
  };
  for (const Case &c : cases) {
    // Larger than the longest expected text, so no case here is cut short.
    char buf[64];
    int len = zend_format_double(c.d, c.precision, buf, sizeof buf);
    EXPECT_STREQ(buf, c.expected) << "value " << c.d << " precision " << c.precision;
    EXPECT_EQ(len, (int)strlen(c.expected)) << c.expected;
  }
}

TEST_F(ValuesTest, FormatDoubleTruncatesToTheBufferAndReturnsTheFullLength) {
  // Room for three characters and the terminating zero: "1.0E+100" is stored as "1.0", while the
  // result is still its full length of 8.
  char buf[4];
  EXPECT_EQ(zend_format_double(1e100, 14, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "1.0");
  // With no buffer and size 0 the call only measures: "-12.5" has 5 characters.
  EXPECT_EQ(zend_format_double(-12.5, 14, nullptr, 0), 5);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

TEST_F(ValuesTest, StringToLongReadsLeadingDecimalDigitsClamped) {
  // The length is explicit because one text holds a zero byte. That literal is written in two
  // pieces since \034 in one piece would be read as a single octal escape. Strings beyond the
  // range of long stop at its limits, unlike floats, which wrap.
  struct Case {
    const char *text;
    int len;
    long expected;
  } cases[] = {
      {"42", 2, 42},
      {" 42", 3, 42},
      {"\t\n\v\f\r 7", 7, 7},
      {"-12", 3, -12},
      {"+7", 2, 7},
      {"12abc", 5, 12},
      {"abc", 3, 0},
      {"", 0, 0},
      {"- 5", 3, 0},         // the sign must touch the digits
      {"0x1A", 4, 0},        // no hexadecimal
      {"1e3", 3, 1},         // no exponent
      {"1.9", 3, 1},
      {"2147483647", 10, 2147483647},
#if LONG_IS_32_BITS
      {"2147483648", 10, 2147483647},
      {"99999999999", 11, 2147483647},
      {"-2147483648", 11, LONG_MIN},
      {"-2147483649", 11, LONG_MIN},
      {"-99999999999", 12, LONG_MIN},
#else
      {"2147483648", 10, 2147483648L},
      {"-2147483649", 11, -2147483649L},
      {"9223372036854775807", 19, LONG_MAX},
      {"9223372036854775808", 19, LONG_MAX},
      {"99999999999999999999", 20, LONG_MAX},
      {"-9223372036854775808", 20, LONG_MIN},
      {"-9223372036854775809", 20, LONG_MIN},
      {"-99999999999999999999", 21, LONG_MIN},
#endif
      {"000000000000000000000000012", 27, 12},
      {"12\0" "34", 5, 12},  // an embedded zero ends the number
  };
  for (const Case &c : cases) {
    zval z = string_value(c.text, c.len);
    // The conversion must free the text it replaces, as nothing else here does.
    convert_to_long(&z);
    EXPECT_EQ(Z_TYPE(z), IS_LONG) << '"' << c.text << '"';
    EXPECT_EQ(Z_LVAL(z), c.expected) << '"' << c.text << '"';
  }
}

// Out-of-range values wrap modulo 2^32 or 2^64, and the order of the two steps shows in the 32-bit
// cases: 2147483648.5 - 2^32 is -2147483647.5, truncated to -2147483647, whereas truncating first
// would give -2147483648. With 64 bits, 1e20 - 5 * 2^64 leaves 7766279631452241920, which is below
// 2^63 and so stays positive.
TEST_F(ValuesTest, DoubleToLongTruncatesAndWrapsModuloTheWidthOfLong) {
  struct Case {
    double d;
    long expected;
  } cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {-0.0, 0},
      {2147483647.0, 2147483647},
#if LONG_IS_32_BITS
      {-2147483648.0, LONG_MIN},
      {2147483648.0, LONG_MIN},
      {4294967297.0, 1},
      {-2147483649.0, 2147483647},
      {-4294967296.0, 0},
      {1e20, 1661992960},
      {2147483648.5, -2147483647},  // wrapped first, then truncated
      {-2147483649.5, 2147483646},
#else
      {2147483648.5, 2147483648L},  // within range: truncated only
      {-9223372036854775808.0, LONG_MIN},
      {9223372036854775808.0, LONG_MIN},  // 2^63 wraps to the most negative
      {18446744073709551616.0, 0},        // 2^64
      {-9223372036854777856.0, 9223372036854773760L},  // the next float below -2^63
      {1e20, 7766279631452241920L},
#endif
      {1e300, 0},  // a multiple of 2^64 (and so of 2^32)
      {INFINITY, 0},
      {-INFINITY, 0},
      {NAN, 0},
  };
  for (const Case &c : cases) {
    zval z;
    ZVAL_DOUBLE(&z, c.d);
    convert_to_long(&z);
    EXPECT_EQ(Z_TYPE(z), IS_LONG) << c.d;
    EXPECT_EQ(Z_LVAL(z), c.expected) << c.d;
  }
}

TEST_F(ValuesTest, ScalarsAndArraysToLong) {
  zval z;
  ZVAL_NULL(&z);
  convert_to_long(&z);
  EXPECT_EQ(Z_TYPE(z), IS_LONG);
  EXPECT_EQ(Z_LVAL(z), 0);

  // Null, boolean and integer values own no memory, so z can be overwritten without being
  // destroyed in between.
  ZVAL_BOOL(&z, 1);
  convert_to_long(&z);
  EXPECT_EQ(Z_TYPE(z), IS_LONG);
  EXPECT_EQ(Z_LVAL(z), 1);

  // An array converts to whether it has elements, not to how many: none gives 0, three give 1.
  zval empty = array_value(0);
  convert_to_long(&empty);
  EXPECT_EQ(Z_TYPE(empty), IS_LONG);
  EXPECT_EQ(Z_LVAL(empty), 0);

  zval full = array_value(3);  // the array and its elements go away: the leak check sees it
  convert_to_long(&full);
  EXPECT_EQ(Z_TYPE(full), IS_LONG);
  EXPECT_EQ(Z_LVAL(full), 1);
}

// Reads the longest leading part that forms a decimal number and gives 0 if there is none. A value
// too large for a double becomes infinity instead of stopping at the largest finite one.
TEST_F(ValuesTest, StringToDoubleReadsLeadingDecimalNumber) {
  struct Case {
    const char *text;
    double expected;
  } cases[] = {
      {"1.5e3x", 1500.0},
      {".5", 0.5},
      {"-.5e1", -5.0},
      {" 2.5", 2.5},
      {"-3", -3.0},
      {"+4.", 4.0},
      {"1e", 1.0},        // an exponent without digits is not read
      {"1e+", 1.0},
      {"abc", 0.0},
      {"", 0.0},
      {".", 0.0},
      {"-.e1", 0.0},
      {"0x1A", 0.0},      // no hexadecimal
      {"inf", 0.0},       // no words
      {"nan", 0.0},
      {"-infinity", 0.0},
      {"1e400", INFINITY},
      {"0.1", 0.1},
  };
  for (const Case &c : cases) {
    zval z = string_value(c.text);
    convert_to_double(&z);
    EXPECT_EQ(Z_TYPE(z), IS_DOUBLE) << '"' << c.text << '"';
    // The comparison is exact, so "0.1" must give the very double the compiler makes of 0.1. It
    // does not tell -0.0 from 0.0, so the sign of a zero result goes unchecked.
    EXPECT_EQ(Z_DVAL(z), c.expected) << '"' << c.text << '"';
  }
}

TEST_F(ValuesTest, ScalarsAndArraysToDouble) {
  struct Case {
    zval z;
    double expected;
  };
  // The braces zero the fields that the macros below do not set, because each value is copied
  // whole into the table of cases.
  zval l{}, b{}, n{};
  ZVAL_LONG(&l, LONG_MIN);
  ZVAL_BOOL(&b, 1);
  ZVAL_NULL(&n);
  // Both possible values of LONG_MIN are negative powers of two, which a double holds exactly, so
  // the result can be compared for equality.
  Case cases[] = {{l, by_long_width(-2147483648.0, -9223372036854775808.0)}, {b, 1.0}, {n, 0.0}, {array_value(0), 0.0}, {array_value(2), 1.0}};
  // Taken by reference, so that the conversion changes the value in the table, which is the owner
  // of the two arrays.
  for (Case &c : cases) {
    convert_to_double(&c.z);
    EXPECT_EQ(Z_TYPE(c.z), IS_DOUBLE);
    EXPECT_EQ(Z_DVAL(c.z), c.expected);
  }
}

// A string is false only if it is empty or exactly the one character "0". The test is on the text
// and not on its number, so "0.0" and "00" are true, and so is "0" followed by a zero byte, with
// length 2.
TEST_F(ValuesTest, ToBooleanFollowsTheEnginesTruth) {
  struct StringCase {
    const char *text;
    int len;
    bool expected;
  } strings[] = {
      {"", 0, false},   {"0", 1, false},  {"0.0", 3, true}, {" ", 1, true},
      {"00", 2, true},  {"a", 1, true},   {"0\0", 2, true},  // the zero byte counts
  };
  for (const StringCase &c : strings) {
    zval z = string_value(c.text, c.len);
    convert_to_boolean(&z);
    EXPECT_EQ(Z_TYPE(z), IS_BOOL) << '"' << c.text << '"';
    EXPECT_EQ(Z_LVAL(z), c.expected ? 1 : 0) << '"' << c.text << '"';
  }

  struct DoubleCase {
    double d;
    bool expected;
  } doubles[] = {{0.0, false}, {-0.0, false}, {0.1, true}, {NAN, true}, {-INFINITY, true}};
  // Only the two zeros are false. A NAN compares unequal to zero and therefore counts as true.
  for (const DoubleCase &c : doubles) {
    zval z;
    ZVAL_DOUBLE(&z, c.d);
    convert_to_boolean(&z);
    EXPECT_EQ(Z_TYPE(z), IS_BOOL) << c.d;
    EXPECT_EQ(Z_LVAL(z), c.expected ? 1 : 0) << c.d;
  }

  // The cases below point at these variables, so each is converted where it stands. The result is
  // reduced to 0 or 1: -5 becomes 1 and does not keep its old number.
  zval n, l, zero, empty = array_value(0), full = array_value(1);
  ZVAL_NULL(&n);
  ZVAL_LONG(&l, -5);
  ZVAL_LONG(&zero, 0);
  struct Case {
    zval *z;
    long expected;
  } others[] = {{&n, 0}, {&l, 1}, {&zero, 0}, {&empty, 0}, {&full, 1}};
  for (Case &c : others) {
    convert_to_boolean(c.z);
    EXPECT_EQ(Z_TYPE_P(c.z), IS_BOOL);
    EXPECT_EQ(Z_LVAL_P(c.z), c.expected);
  }
}

TEST_F(ValuesTest, ScalarsToString) {
  struct Case {
    zval z;
    const char *expected;
  };
  // Builds a value inside the table of cases. Only the member that fits the type is written,
  // because the integer and the double share storage and the second write would destroy the first.
  auto make = [](int type, long l, double d) {
    zval z{};
    Z_TYPE(z) = type;
    if (type == IS_DOUBLE)
      Z_DVAL(z) = d;
    else
      Z_LVAL(z) = l;
    return z;
  };
  Case cases[] = {
      {make(IS_LONG, 0, 0), "0"},
      {make(IS_LONG, 2147483647, 0), "2147483647"},
      {make(IS_LONG, LONG_MIN, 0), by_long_width("-2147483648", "-9223372036854775808")},
      {make(IS_DOUBLE, 0, 1.5), "1.5"},
      {make(IS_DOUBLE, 0, 1e100), "1.0E+100"},
      {make(IS_DOUBLE, 0, -0.0), "-0"},
      {make(IS_DOUBLE, 0, 0.1 + 0.2), "0.3"},
      {make(IS_DOUBLE, 0, NAN), "NAN"},
      {make(IS_BOOL, 1, 0), "1"},
      {make(IS_BOOL, 0, 0), ""},
      {make(IS_NULL, 0, 0), ""},
  };
  for (Case &c : cases) {
    convert_to_string(&c.z);
    ASSERT_EQ(Z_TYPE(c.z), IS_STRING) << c.expected;
    EXPECT_EQ(text_of(c.z), c.expected);
    // The terminating zero lies just past the stored length and must be there even for the empty
    // texts of false and null.
    EXPECT_EQ(Z_STRVAL(c.z)[Z_STRLEN(c.z)], '\0') << c.expected;
    // Each result owns its text, including the empty ones, so every case is destroyed before the
    // next.
    zval_dtor(&c.z);
  }
  // None of these conversions may raise a notice, in contrast to the array conversion tested next.
  EXPECT_TRUE(reports().empty());
}

TEST_F(ValuesTest, ArrayToStringGivesArrayWithANotice) {
  // The conversion drops the table and both elements, which leaves only the new text for the
  // zval_dtor at the end.
  zval z = array_value(2);
  convert_to_string(&z);
  ASSERT_EQ(Z_TYPE(z), IS_STRING);
  EXPECT_EQ(text_of(z), "Array");
  std::vector<Report> r = reports();
  // Stops the test here if nothing was reported, before r[0] would read from an empty vector.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, E_NOTICE);
  EXPECT_EQ(r[0].message, "Array to string conversion");
  zval_dtor(&z);
}

TEST_F(ValuesTest, StringToStringIsUnchanged) {
  zval z = string_value("keep");
  // Comparing addresses shows that the text was neither copied nor replaced, so one zval_dtor
  // still matches one allocation.
  char *text = Z_STRVAL(z);
  convert_to_string(&z);
  EXPECT_EQ(Z_STRVAL(z), text);
  zval_dtor(&z);
}

// Neither value is destroyed afterwards: the text, the table and its elements must all be given
// back by the conversion to null.
TEST_F(ValuesTest, ConvertToNullDestroysContents) {
  zval s = string_value("text"), a = array_value(2);
  convert_to_null(&s);
  convert_to_null(&a);
  EXPECT_EQ(Z_TYPE(s), IS_NULL);
  EXPECT_EQ(Z_TYPE(a), IS_NULL);
}

// ---------------------------------------------------------------------------
// Allocation, copying and release
// ---------------------------------------------------------------------------

TEST_F(ValuesTest, AllocZvalIsNullWithOneUnlistedReference) {
  zval *zv = zend_alloc_zval();
  EXPECT_EQ(Z_TYPE_P(zv), IS_NULL);
  EXPECT_EQ(Z_REFCOUNT_P(zv), 1u);
  EXPECT_FALSE(Z_ISREF_P(zv));
  // A null here marks a value that has no entry in the root buffer; the later tests use the same
  // field to tell listed from unlisted.
  EXPECT_EQ(GC_ZVAL_GET_BUFFERED(zv), nullptr);
  zval_ptr_dtor(&zv);
}

TEST_F(ValuesTest, CopyCtorGivesAnIndependentText) {
  zval original = string_value("a\0b", 3);
  // A constant's name is stored as text like a string's, so both types must be duplicated. The
  // original keeps the last type of the loop, and the final zval_dtor has to free its text under
  // that type.
  for (int type : {IS_STRING, IS_CONSTANT}) {
    Z_TYPE(original) = type;
    // The assignment copies only the struct, so both values point at the same text until
    // zval_copy_ctor gives the copy its own. Destroying both without that call would free the text
    // twice.
    zval copy = original;
    zval_copy_ctor(&copy);
    ASSERT_NE(Z_STRVAL(copy), Z_STRVAL(original));
    EXPECT_EQ(Z_TYPE(copy), type);
    EXPECT_EQ(text_of(copy), std::string("a\0b", 3));  // embedded zero kept
    EXPECT_EQ(Z_STRVAL(copy)[3], '\0');
    Z_STRVAL(copy)[0] = 'X';
    EXPECT_EQ(text_of(original), std::string("a\0b", 3));
    zval_dtor(&copy);
  }
  zval_dtor(&original);
}

// The copy gets its own table, but the elements are shared and each count rises from 1 to 2.
// Changes to either table must then leave the other alone.
TEST_F(ValuesTest, CopyCtorGivesAnIndependentTableSharingElements) {
  zval original = array_value(3);
  zval copy = original;
  zval_copy_ctor(&copy);
  ASSERT_NE(Z_ARRVAL(copy), Z_ARRVAL(original));
  EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL(copy)), 3);
  // The copied table needs the releasing destructor too, or the references it added to the
  // elements would never be dropped.
  EXPECT_EQ(Z_ARRVAL(copy)->pDestructor, ZVAL_PTR_DTOR);
  EXPECT_EQ(Z_ARRVAL(copy)->persistent, 0);
  for (zend_ulong i = 0; i < 3; i++) {
    zval *e = element(&original, i);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(element(&copy, i), e) << i;  // the same value, one more user
    EXPECT_EQ(Z_REFCOUNT_P(e), 2u) << i;
  }

  // Both changes touch only the copy. Index 3 is new there and must stay absent from the original;
  // deleting index 0 drops one reference, so the element goes from 2 users back to 1 and lives on.
  append(&copy, long_value(99));
  zend_hash_index_del(Z_ARRVAL(copy), 0);
  EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL(original)), 3);
  EXPECT_EQ(Z_REFCOUNT_P(element(&original, 0)), 1u);
  EXPECT_EQ(element(&original, 3), nullptr);

  zval_dtor(&copy);
  EXPECT_EQ(Z_REFCOUNT_P(element(&original, 1)), 1u);
  EXPECT_EQ(Z_LVAL_P(element(&original, 2)), 2);
  zval_dtor(&original);
}

TEST_F(ValuesTest, CopyCtorOfAConstantArrayKeepsItsType) {
  zval original = array_value(1);
  // Only the type changes and the table stays as built, so this checks that copying and destroying
  // treat both array types alike.
  Z_TYPE(original) = IS_CONSTANT_ARRAY;
  zval copy = original;
  zval_copy_ctor(&copy);
  EXPECT_EQ(Z_TYPE(copy), IS_CONSTANT_ARRAY);
  EXPECT_NE(Z_ARRVAL(copy), Z_ARRVAL(original));
  EXPECT_EQ(Z_REFCOUNT_P(element(&original, 0)), 2u);
  zval_dtor(&copy);
  zval_dtor(&original);
}

TEST_F(ValuesTest, PtrDtorCountsDownAndClearsTheReferenceFlagAtOne) {
  // Measured before the value exists, so the final comparison covers the record as well as its
  // text.
  size_t before = zend_memory_usage(0, tsrm_ls);
  zval *zv = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(zv, estrndup("shared", 6), 6);
  // Sets the count as if three users held the value, so exactly three releases are due.
  Z_SET_REFCOUNT_P(zv, 3);
  Z_SET_ISREF_P(zv);

  zval_ptr_dtor(&zv);
  EXPECT_EQ(Z_REFCOUNT_P(zv), 2u);
  EXPECT_TRUE(Z_ISREF_P(zv));  // still a reference set of two
  zval_ptr_dtor(&zv);
  EXPECT_EQ(Z_REFCOUNT_P(zv), 1u);
  // A single remaining user has nobody to share with, so the value stops being a reference.
  EXPECT_FALSE(Z_ISREF_P(zv));
  EXPECT_EQ(text_of(*zv), "shared");
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);  // a string is never a possible root

  zval_ptr_dtor(&zv);  // the record and its text are given back
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before);
}

TEST_F(ValuesTest, SurvivingArrayIsListedOnceAndLeavesTheBufferWhenFreed) {
  zval *arr = zend_alloc_zval();
  array_init(arr);
  // Three releases follow: 3 to 2 lists the array, 2 to 1 finds it listed already, and 1 to 0
  // frees it together with its entry.
  Z_SET_REFCOUNT_P(arr, 3);

  zval_ptr_dtor(&arr);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 1u);
  // zval_ptr_dtor leaves the caller's pointer alone, so arr can be inspected and released again as
  // long as references remain.
  EXPECT_NE(GC_ZVAL_GET_BUFFERED(arr), nullptr);
  zval_ptr_dtor(&arr);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 1u);  // listed once
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));

  zval_ptr_dtor(&arr);  // freed: its entry goes with it
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));
}

TEST_F(ValuesTest, ListedElementFreedWithItsContainerLeavesNoEntry) {
  zval *inner = zend_alloc_zval();
  array_init(inner);
  append(inner, long_value(1));
  zval *outer = zend_alloc_zval();
  array_init(outer);
  // append() takes over one reference, so the count goes to 2 first: one for the outer table and
  // one for the variable released below.
  Z_ADDREF_P(inner);
  append(outer, inner);

  zval_ptr_dtor(&inner);  // the outer array holds the last reference
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 1u);
  // Freeing the outer array releases its element, which takes inner from 1 to 0. Its entry must go
  // at that moment, or the buffer would keep a pointer to freed memory.
  zval_ptr_dtor(&outer);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));
}

TEST_F(ValuesTest, RemovedEntriesAreReused) {
  zval *v[4];
  for (zval *&zv : v) {
    zv = zend_alloc_zval();
    array_init(zv);
  }
  // The fourth value is held back, to be listed once an entry has been given up.
  for (int i = 0; i < 3; i++) gc_zval_possible_root(v[i], tsrm_ls);
  // Read before the removal, which clears the field; the address is needed later to recognise the
  // reused entry.
  gc_root_buffer *freed = GC_ZVAL_GET_BUFFERED(v[1]);
  gc_remove_zval_from_buffer(v[1], tsrm_ls);
  EXPECT_EQ(GC_ZVAL_GET_BUFFERED(v[1]), nullptr);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 2u);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));

  gc_zval_possible_root(v[3], tsrm_ls);
  EXPECT_EQ(GC_ZVAL_GET_BUFFERED(v[3]), freed);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 3u);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));

  gc_remove_zval_from_buffer(v[1], tsrm_ls);  // not listed: nothing happens
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 3u);
  // The value at index 1 is unlisted by now and the other three are listed; releasing all four
  // must work for both and leave the buffer empty.
  for (zval *zv : v) zval_ptr_dtor(&zv);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);
}

TEST_F(ValuesTest, FullBufferLeavesFurtherValuesUnlisted) {
  // One value more than the buffer can hold, so the last call finds no free entry.
  std::vector<zval *> values(GC_ROOT_BUFFER_MAX_ENTRIES + 1);
  for (zval *&zv : values) {
    zv = zend_alloc_zval();
    // Called directly, this lists even null values, which a plain release would not treat as
    // possible roots. That fills the buffer without building thousands of arrays.
    gc_zval_possible_root(zv, tsrm_ls);
  }
  EXPECT_EQ(gc_buffer_count(tsrm_ls), (size_t)GC_ROOT_BUFFER_MAX_ENTRIES);
  // A full buffer is no error: the value is just not listed and can be offered again later.
  EXPECT_EQ(GC_ZVAL_GET_BUFFERED(values.back()), nullptr);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));

  zval_ptr_dtor(&values[0]);  // one entry given back makes room again
  gc_zval_possible_root(values.back(), tsrm_ls);
  EXPECT_NE(GC_ZVAL_GET_BUFFERED(values.back()), nullptr);
  // Starts at 1 because the first value was already freed to make room.
  for (size_t i = 1; i < values.size(); i++) zval_ptr_dtor(&values[i]);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);
}

TEST_F(ValuesTest, RequestEndForgetsEveryEntry) {
  zval *a = zend_alloc_zval(), *b = zend_alloc_zval();
  gc_zval_possible_root(a, tsrm_ls);
  gc_zval_possible_root(b, tsrm_ls);
  // Empties the buffer without releasing the values, whose own fields may still refer to the old
  // entries.
  gc_request_end(tsrm_ls);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 0u);
  // The values die with the request's memory; here they go by hand, without
  // a release that would look at the forgotten entries.
  efree(a);
  efree(b);

  zval *c = zend_alloc_zval();  // the buffer serves the next request
  gc_zval_possible_root(c, tsrm_ls);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 1u);
  EXPECT_TRUE(gc_check_buffer(tsrm_ls));
  zval_ptr_dtor(&c);
}

TEST_F(ValuesTest, EachThreadHasItsOwnBuffer) {
  zval *mine = zend_alloc_zval();
  gc_zval_possible_root(mine, tsrm_ls);
  // Starts at a number the worker cannot produce, so a worker that never stored its count would
  // fail the test.
  size_t other_count = 99;
  std::thread worker([&other_count] {
    // Declares a tsrm_ls for this thread. Using the main thread's context instead would list the
    // value in the wrong buffer.
    TSRMLS_FETCH();
    // The thread needs its own request memory before it allocates. The end mirrors this: release
    // the value, close the request, and free the thread's storage last, since the earlier steps
    // still use it.
    memory_request_start(tsrm_ls);
    zval *theirs = zend_alloc_zval();
    gc_zval_possible_root(theirs, tsrm_ls);
    // Offering the same value twice must still count as one entry.
    gc_zval_possible_root(theirs, tsrm_ls);
    other_count = gc_buffer_count(tsrm_ls);
    zval_ptr_dtor(&theirs);
    memory_request_end(tsrm_ls);
    ts_free_thread();
  });
  // Joining makes the worker's write to other_count visible here, so no lock is needed.
  worker.join();
  EXPECT_EQ(other_count, 1u);
  EXPECT_EQ(gc_buffer_count(tsrm_ls), 1u);
  zval_ptr_dtor(&mine);
}

TEST_F(ValuesTest, ArrayInitMakesAnEmptyRequestArrayOfValues) {
  zval z;
  EXPECT_EQ(_array_init(&z, 100), SUCCESS);
  ASSERT_EQ(Z_TYPE(z), IS_ARRAY);
  HashTable *ht = Z_ARRVAL(z);
  EXPECT_EQ(zend_hash_num_elements(ht), 0);
  // The size passed in is a lower bound: the table may reserve more room, but not less.
  EXPECT_GE(ht->nTableSize, 100u);
  EXPECT_EQ(ht->pDestructor, ZVAL_PTR_DTOR);
  EXPECT_EQ(ht->persistent, 0);
  EXPECT_TRUE(zend_hash_check_invariants(ht));

  zval *shared = long_value(5);
  // With the count at 2, the table can take one reference while the test keeps the other.
  // Destroying the array must drop only the table's, which leaves 1 and a value that can still be
  // read.
  Z_ADDREF_P(shared);
  append(&z, shared);
  zval_dtor(&z);  // the table releases its element
  EXPECT_EQ(Z_REFCOUNT_P(shared), 1u);
  zval_ptr_dtor(&shared);
}

}  // namespace
