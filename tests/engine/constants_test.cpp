// Constants: registration and refusal, exact and case-blind names, lookups
// as request copies, persistent constants across threads, request constants
// dropped at request end, and the table walk of an information page.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "constants.h"
#include "engine_fixture.h"
#include "memory.h"
#include "values.h"

namespace {

// Registers hand-built constants with the engine and checks what lookups, the report log and the
// memory count then show. The make helpers build a zend_constant, define() hands it to the engine,
// and lookup() turns the copy that comes back into a short string to compare. CONST_PERSISTENT
// decides which of two tables a constant lands in, yet a name taken in one is refused for the
// other. Request constants last until zend_constants_request_end, which TearDown calls so that no
// test leaves one behind.
class ConstantsTest : public EngineTest {
 protected:
  // A constant the way a module hands one over: the name from zend_strndup,
  // a string value in process memory when persistent, request memory if not.
  zend_constant make_long(const char *name, long value, int flags, int module = 7) {
    zend_constant c = make(name, flags, module);
    ZVAL_LONG(&c.value, value);
    return c;
  }

  zend_constant make_string(const char *name, const char *value, int flags, int module = 7) {
    zend_constant c = make(name, flags, module);
    zend_uint len = (zend_uint)strlen(value);
    // The allocator has to follow the flag, because it settles how the text is released: plain
    // free() for a persistent value, the request allocator for the other.
    char *text = (flags & CONST_PERSISTENT) ? zend_strndup(value, len) : estrndup(value, len);
    ZVAL_STRINGL_OWNED(&c.value, text, (int)len);
    return c;
  }

  // Takes the constant by value, so what the engine changes in it, such as clearing the name, is
  // lost to the caller. A test that needs the struct afterwards calls zend_register_constant
  // itself.
  int define(zend_constant c) { return zend_register_constant(&c, tsrm_ls); }

  // The constant's value as var_dump would name it, or "undefined".
  std::string lookup(const char *name) {
    // The zval lives on the stack, so zval_dtor below releases only its contents. A found value
    // that is neither long nor string gives an empty string, which differs from "undefined".
    zval v;
    if (!zend_get_constant(name, (zend_uint)strlen(name), &v, tsrm_ls)) return "undefined";
    EXPECT_EQ(Z_REFCOUNT_P(&v), 1u);
    EXPECT_FALSE(Z_ISREF_P(&v));
    std::string out;
    if (Z_TYPE(v) == IS_LONG) out = "int(" + std::to_string(Z_LVAL(v)) + ")";
    if (Z_TYPE(v) == IS_STRING) out = "string(\"" + std::string(Z_STRVAL(v), Z_STRLEN(v)) + "\")";
    zval_dtor(&v);
    return out;
  }

  // String values of request constants are request memory, so the constants are dropped before the
  // base class tears down.
  void TearDown() override {
    zend_constants_request_end(tsrm_ls);
    EngineTest::TearDown();
  }

 private:
  zend_constant make(const char *name, int flags, int module) {
    zend_constant c;
    memset(&c, 0, sizeof c);
    c.flags = flags;
    c.name = zend_strndup(name, (zend_uint)strlen(name));
    // The stored length counts the closing NUL, so "PORT" has name_len 5, while zend_get_constant
    // is given 4 for the same name.
    c.name_len = (zend_uint)strlen(name) + 1;
    c.module_number = module;
    return c;
  }
};

const int kPersistent = CONST_CS | CONST_PERSISTENT | CONST_CT_SUBST;

}  // namespace

TEST_F(ConstantsTest, NamesAreExactAndADefinedNameIsRefused) {
  EXPECT_EQ(define(make_long("PORT", 80, kPersistent)), SUCCESS);
  EXPECT_EQ(define(make_long("port", 81, kPersistent)), SUCCESS) << "letter case makes another name";
  EXPECT_EQ(define(make_string("Port", "x", CONST_CS, PHP_USER_CONSTANT)), SUCCESS);
  EXPECT_EQ(define(make_long("PORT", 1, kPersistent)), FAILURE);
  // Kept in a variable, unlike the other refusals here, because the test has to look at the name
  // and free the text after the call.
  zend_constant again = make_string("PORT", "again", kPersistent);
  EXPECT_EQ(zend_register_constant(&again, tsrm_ls), FAILURE);
  EXPECT_EQ(again.name, nullptr) << "the engine frees a refused constant's name";
  free(Z_STRVAL(again.value));  // a refused persistent value stays the caller's
  EXPECT_EQ(define(make_string("PORT", "request", CONST_CS, PHP_USER_CONSTANT)), FAILURE)
      << "a request constant cannot take a persistent name";
  EXPECT_EQ(define(make_long("Port", 2, kPersistent)), FAILURE)
      << "nor a persistent constant a request constant's";
  EXPECT_EQ(lookup("PORT"), "int(80)");
  EXPECT_EQ(lookup("port"), "int(81)");
  EXPECT_EQ(lookup("Port"), "string(\"x\")");
  EXPECT_EQ(lookup("PORt"), "undefined");
  EXPECT_EQ(lookup(""), "undefined");
  std::vector<Report> refusals = reports();
  // Three refusals are for PORT (a persistent long, a persistent string, a request string) and one
  // is for Port. The failed lookups add no report.
  ASSERT_EQ(refusals.size(), 4u) << "each refusal is reported";
  for (const Report &r : refusals) {
    EXPECT_EQ(r.type, E_NOTICE);
    EXPECT_TRUE(r.message == "Constant PORT already defined" ||
                r.message == "Constant Port already defined")
        << r.message;
  }
}

TEST_F(ConstantsTest, RefusedRequestConstantCostsNothing) {
  ASSERT_EQ(define(make_string("NAME", "first", CONST_CS, PHP_USER_CONSTANT)), SUCCESS);
  // Measured before the value is built, so the final comparison covers the 1000 characters as well
  // as anything registration allocates. The name comes from zend_strndup and is not part of this
  // count.
  size_t before = zend_memory_usage(0, tsrm_ls);
  // The value's text is the only request memory of the refused constant.
  zend_constant c = make_string("NAME", std::string(1000, 'z').c_str(), CONST_CS, PHP_USER_CONSTANT);
  EXPECT_GT(zend_memory_usage(0, tsrm_ls), before);
  EXPECT_EQ(zend_register_constant(&c, tsrm_ls), FAILURE);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "the engine released the refused value";
  EXPECT_EQ(lookup("NAME"), "string(\"first\")");
}

TEST_F(ConstantsTest, LookupGivesAnIndependentRequestCopy) {
  ASSERT_EQ(define(make_string("GREETING", "hello", kPersistent)), SUCCESS);
  zval a, b;
  // Only the first 8 characters, GREETING, are the name; the text after them must not be read as
  // part of it.
  ASSERT_EQ(zend_get_constant("GREETING_AND_MORE", 8, &a, tsrm_ls), 1) << "the length bounds the name";
  ASSERT_EQ(zend_get_constant("GREETING", 8, &b, tsrm_ls), 1);
  ASSERT_EQ(Z_TYPE(a), IS_STRING);
  EXPECT_NE(Z_STRVAL(a), Z_STRVAL(b)) << "each lookup has its own text";
  // If the copy shared its text with the constant, the lookup after the two destructors would give
  // "Jello" or freed memory.
  Z_STRVAL(a)[0] = 'J';
  zval_dtor(&a);
  zval_dtor(&b);
  EXPECT_EQ(lookup("GREETING"), "string(\"hello\")");
  // Seven characters make GREETIN, so a mere prefix of a defined name does not match. Nothing was
  // found, so there is no value to destroy.
  EXPECT_EQ(zend_get_constant("GREETING", 7, &a, tsrm_ls), 0);
}

TEST_F(ConstantsTest, ConstantWithoutCaseFlagIsFoundByAnyCase) {
  ASSERT_EQ(define(make_long("Mixed_Case", 5, CONST_PERSISTENT)), SUCCESS);
  ASSERT_EQ(define(make_long("exact", 6, kPersistent)), SUCCESS);
  EXPECT_EQ(lookup("Mixed_Case"), "int(5)");
  EXPECT_EQ(lookup("MIXED_CASE"), "int(5)");
  EXPECT_EQ(lookup("mixed_case"), "int(5)");
  // Lower-casing EXACT gives the name of a defined constant, so the case flag of the entry has to
  // be checked as well as the name.
  EXPECT_EQ(lookup("EXACT"), "undefined") << "a case-sensitive constant is not found so";
  // Every capital is lowered, A and Z too; the characters beside them stay.
  ASSERT_EQ(define(make_long("Zone@A[", 7, CONST_PERSISTENT)), SUCCESS);
  // '@' is 64 and '[' is 91, just outside A to Z (65 to 90). A range one too wide would add 32 to
  // them and give '`' (96) and '{' (123), and the last two spellings would then be found.
  const struct {
    const char *name, *found;
  } spellings[] = {{"zONE@a[", "int(7)"},
                   {"ZONE@A[", "int(7)"},
                   {"zone`a[", "undefined"},
                   {"zone@a{", "undefined"}};
  for (const auto &c : spellings) EXPECT_EQ(lookup(c.name), c.found) << c.name;
  // MIXED_CASE lowers to mixed_case, the name that Mixed_Case already holds.
  EXPECT_EQ(define(make_long("MIXED_CASE", 1, CONST_PERSISTENT)), FAILURE)
      << "another case-blind constant of the same lower-cased name is refused";
}

TEST_F(ConstantsTest, RequestConstantsAreDroppedAtRequestEnd) {
  ASSERT_EQ(define(make_string("KEEP", "persistent", kPersistent)), SUCCESS);
  // Taken after KEEP is defined, so only the two request constants can change the count.
  size_t before = zend_memory_usage(0, tsrm_ls);
  ASSERT_EQ(define(make_string("DROP", "request", CONST_CS, PHP_USER_CONSTANT)), SUCCESS);
  ASSERT_EQ(define(make_long("DROP_TOO", 3, CONST_CS, PHP_USER_CONSTANT)), SUCCESS);
  EXPECT_EQ(zend_hash_num_elements(zend_request_constants_table(tsrm_ls)), 2);
  EXPECT_EQ(lookup("DROP"), "string(\"request\")");

  // TearDown makes this call again, so ending the request constants twice within one test has to
  // work. The second call drops the DROP defined below.
  zend_constants_request_end(tsrm_ls);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before) << "the values went with the constants";
  EXPECT_EQ(zend_hash_num_elements(zend_request_constants_table(tsrm_ls)), 0);
  EXPECT_EQ(lookup("DROP"), "undefined");
  EXPECT_EQ(lookup("KEEP"), "string(\"persistent\")");
  EXPECT_EQ(define(make_long("DROP", 4, CONST_CS, PHP_USER_CONSTANT)), SUCCESS)
      << "the name is free again";
  EXPECT_EQ(lookup("DROP"), "int(4)");
}

TEST_F(ConstantsTest, PersistentConstantsAreSeenFromAnotherThreadRequestConstantsAreNot) {
  ASSERT_EQ(define(make_string("SHARED", "everywhere", kPersistent)), SUCCESS);
  ASSERT_EQ(define(make_long("MINE", 1, CONST_CS, PHP_USER_CONSTANT)), SUCCESS);
  std::string shared, mine, theirs_registered;
  // The worker spells out the steps of lookup() and define() because those pass the fixture's
  // context, and it needs its own. It only fills strings, which the main thread compares after
  // join().
  std::thread other([&] {
    void ***ctx = static_cast<void ***>(ts_resource_ex(0, nullptr));
    // The lookup copies the string into request memory, so this thread's request memory must be
    // started first.
    memory_request_start(ctx);
    zval v;
    if (zend_get_constant("SHARED", 6, &v, ctx)) {
      shared.assign(Z_STRVAL(v), Z_STRLEN(v));
      _zval_dtor_func(&v);
    }
    mine = zend_get_constant("MINE", 4, &v, ctx) ? "found" : "undefined";
    zend_constant c;
    memset(&c, 0, sizeof c);
    ZVAL_LONG(&c.value, 2);
    c.flags = CONST_CS;
    c.name = zend_strndup("MINE", 4);
    // Four characters of MINE and the closing NUL.
    c.name_len = 5;
    c.module_number = PHP_USER_CONSTANT;
    theirs_registered = zend_register_constant(&c, ctx) == SUCCESS ? "registered" : "refused";
    // The order matters: constants go first, while the request memory they may use is up, then
    // that memory, then the thread's resources.
    zend_constants_request_end(ctx);
    memory_request_end(ctx);
    ts_free_thread();
  });
  other.join();
  EXPECT_EQ(shared, "everywhere");
  EXPECT_EQ(mine, "undefined") << "another thread's request constant is not seen";
  EXPECT_EQ(theirs_registered, "registered") << "each thread has its own request names";
  // The worker registered MINE as 2 and dropped it again; this thread's value of 1 must survive
  // both.
  EXPECT_EQ(lookup("MINE"), "int(1)");
}

TEST_F(ConstantsTest, TableWalkWithAPositionOfItsOwnSeesPersistentConstantsInOrder) {
  HashTable *table = zend_constants_table(tsrm_ls);
  // Counted before the test adds anything, so the later count does not depend on how many
  // constants the engine defines itself.
  const int core = zend_hash_num_elements(table);  // the engine's own
  ASSERT_EQ(define(make_long("FIRST", 1, kPersistent, 7)), SUCCESS);
  ASSERT_EQ(define(make_string("OTHER_MODULE", "o", kPersistent, 8)), SUCCESS);
  ASSERT_EQ(define(make_string("SECOND", "two", kPersistent, 7)), SUCCESS);
  ASSERT_EQ(define(make_long("REQUEST", 3, CONST_CS, PHP_USER_CONSTANT)), SUCCESS);

  // Remembered to show that a walk with its own HashPosition leaves the table's shared position
  // alone, so it cannot disturb another walk.
  Bucket *internal = table->pInternalPointer;
  std::vector<std::string> seen;
  HashPosition pos;
  void *data;
  zend_hash_internal_pointer_reset_ex(table, &pos);
  while (zend_hash_get_current_data_ex(table, &data, &pos) == SUCCESS) {
    const zend_constant *c = static_cast<const zend_constant *>(data);
    EXPECT_EQ(c->name_len, strlen(c->name) + 1);
    // OTHER_MODULE has module 8 and sits between the two wanted entries, so the result shows both
    // the filter and that entries come in order of registration.
    if (c->module_number == 7) seen.push_back(c->name);
    zend_hash_move_forward_ex(table, &pos);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"FIRST", "SECOND"}));
  EXPECT_EQ(table->pInternalPointer, internal);
  // FIRST, OTHER_MODULE and SECOND make the 3; REQUEST is not counted.
  EXPECT_EQ(zend_hash_num_elements(table), core + 3)
      << "request constants live in the other table";
  EXPECT_TRUE(zend_hash_check_invariants(table));
}

TEST_F(ConstantsTest, LongNamesWork) {
  std::string name(5000, 'N');
  ASSERT_EQ(define(make_long(name.c_str(), 9, kPersistent)), SUCCESS);
  // This name is 5001 characters long and case-blind, so its lower-cased form is long too. It
  // extends the first name by one character, so a comparison cut short would confuse the two.
  ASSERT_EQ(define(make_long((name + "x").c_str(), 10, CONST_PERSISTENT)), SUCCESS);
  EXPECT_EQ(lookup(name.c_str()), "int(9)");
  std::string lower(5001, 'n');
  // The spelling is 5000 times n and a capital X. Lowered, it equals the lowered second name, so
  // 10 is found and not 9.
  lower[5000] = 'X';
  EXPECT_EQ(lookup(lower.c_str()), "int(10)");
  EXPECT_EQ(define(make_long(name.c_str(), 11, CONST_CS, PHP_USER_CONSTANT)), FAILURE);
}
