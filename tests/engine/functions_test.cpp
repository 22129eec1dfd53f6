// Internal functions: argument parsing with the engine's warnings, arguments
// passed by value with references separated, the running call's frame, and a
// module's function table called through the script facade inside requests.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "script.h"
#include "test_module.h"
#include "values.h"

namespace {

// What the last call of f saw. Plain data: the handlers run under guards.
struct parse_outcome {
  // The tables preset this to 12345, so a handler that never ran can't be mistaken for one that
  // parsed.
  int result;
  char text[64];
  int length;
  // Written by "b" alone. When the optional argument is missing, the value the test put here
  // stays.
  zend_bool flag;
  bool z_is_frame_arg;  // "z" handed out the frame's own argument
  // "Z" must hand out the address of the frame's slot, not of some copy. A callee that replaces
  // the value through it would otherwise change nothing.
  bool z_slot_is_frame_slot;
  bool z_slot_untouched;
  // Shows conversion in place: an integer passed where "s" is expected is IS_STRING in the frame
  // afterwards.
  zend_uchar arg0_type_after;  // the frame's first argument after parsing
  const char *active_name;
};

// Handlers take no extra parameters from a test, so the spec travels through this global. A test
// must set it before the request that calls f.
const char *spec = "";
parse_outcome outcome;
// An address that can't be an argument slot. It is compared and never followed.
zval **const kUntouched = reinterpret_cast<zval **>(&outcome);

// f($...): parses its arguments by the spec the test chose.
void zif_f(INTERNAL_FUNCTION_PARAMETERS) {
  (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  outcome.active_name = get_active_function_name(tsrm_ls);
  zend_call_frame *frame = EG(current_call);
  char *text = nullptr;
  zval *value = nullptr;
  zval **slot = kUntouched;
  // zend_parse_parameters is variadic, so the output pointers must match the spec letter for
  // letter. That is why each spec with outputs has a call of its own.
  if (strcmp(spec, "s|b") == 0) {
    outcome.result = zend_parse_parameters(ht, tsrm_ls, "s|b", &text, &outcome.length, &outcome.flag);
    // The text is copied on success alone, since a failed parse may have left text null. The copy
    // also outlives the request, which the argument doesn't.
    if (outcome.result == SUCCESS)
      snprintf(outcome.text, sizeof outcome.text, "%.*s", outcome.length, text);
  } else if (strcmp(spec, "z") == 0) {
    outcome.result = zend_parse_parameters(ht, tsrm_ls, "z", &value);
    outcome.z_is_frame_arg = outcome.result == SUCCESS && value == frame->args[0];
  } else if (strcmp(spec, "|Z") == 0) {
    outcome.result = zend_parse_parameters(ht, tsrm_ls, "|Z", &slot);
    // With no argument given, "|Z" must leave its output alone, so slot still equals the marker.
    outcome.z_slot_untouched = slot == kUntouched;
    outcome.z_slot_is_frame_slot = ht > 0 && slot == &frame->args[0];
  } else {
    // No output pointers are passed here, so this branch suits the empty spec. A new spec with
    // letters in it needs a branch above.
    outcome.result = zend_parse_parameters(ht, tsrm_ls, spec);
  }
  // An empty call has no args[0] to look at.
  if (ht > 0) outcome.arg0_type_after = Z_TYPE_P(frame->args[0]);
  // Returned even when parsing failed. Tests that check for 1 use it as the sign that f itself
  // ran.
  ZVAL_LONG(return_value, 1);
}

// What g saw of its argument, against the caller's value.
struct arrival {
  bool same_value;
  zend_uint refcount;
  zend_uchar is_ref;
};
// Set just before g is called and cleared before the request ends, so g can tell by address
// whether it received the caller's own value.
zval *caller_value = nullptr;
arrival arrived;

// g($value): writes 99 into its argument when the argument is the call's own
// (as a callee may), and returns what it was.
void zif_g(INTERNAL_FUNCTION_PARAMETERS) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zval *value;
  // On a failed parse value is unset, so g returns with return_value untouched.
  if (zend_parse_parameters(ht, tsrm_ls, "z", &value) == FAILURE) return;
  // Recorded before anything is written, because the write below changes the argument.
  arrived = {value == caller_value, Z_REFCOUNT_P(value), value->is_ref__gc};
  // Copies the raw value and its type, then zval_copy_ctor duplicates the string or array behind
  // it. The type must be set first, as the duplication depends on it. Without the duplicate, the
  // result and the argument would free the same memory.
  return_value->value = value->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(value);
  zval_copy_ctor(return_value);
  // A count of 1 means the frame's separated copy, which nobody else sees. A plain value arrives
  // with 2, shared with the caller, and is left alone. The old contents are destroyed before the
  // integer overwrites the pointer to them.
  if (Z_REFCOUNT_P(value) == 1) {
    zval_dtor(value);
    ZVAL_LONG(value, 99);
  }
}

// outer(): calls g and reports which function is active afterwards.
const char *active_after_nested = nullptr;
void zif_outer(INTERNAL_FUNCTION_PARAMETERS) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  zval *arg = script_long(5, tsrm_ls);
  zval *result = script_call("g", {arg}, tsrm_ls);
  // Read after g has returned, so it gives "outer" only if the nested call removed its own frame
  // and restored this one.
  active_after_nested = get_active_function_name(tsrm_ls);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&arg);
}

// sum(...): the integers it was given, as digits in order ("123" for 1, 2, 3).
void zif_sum(INTERNAL_FUNCTION_PARAMETERS) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  // Reads the frame directly instead of parsing, so the number of arguments isn't limited by a
  // spec. The arguments must be integers, since their types aren't checked.
  zend_call_frame *frame = EG(current_call);
  std::string digits;
  for (int i = 0; i < ht; i++) digits += std::to_string(Z_LVAL_P(frame->args[i]));
  // digits ends with this function, so its bytes are copied into request memory and return_value
  // takes over that block.
  ZVAL_STRINGL_OWNED(return_value, estrndup(digits.data(), (zend_uint)digits.size()),
                     (int)digits.size());
}

// Declares no parameters, yet functions using it are called with arguments: f with up to three and
// sum with up to ten. The declared number shows up as num_args, which the last test reads, and
// doesn't restrict the call.
ZEND_BEGIN_ARG_INFO(arginfo_any, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_value, 0)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

const zend_function_entry fn_functions[] = {
    PHP_FE(f, arginfo_any)
    PHP_FE(g, arginfo_value)
    PHP_FE(outer, arginfo_any)
    PHP_FE(sum, arginfo_any)
    PHP_FE_END};

// The functions registered from this entry point back to it through their module field, so it has
// static lifetime. The lambda fills in the table on top of the common test entry.
zend_module_entry fn_module = [] {
  zend_module_entry module = test_module_entry("fnprobe");
  module.functions = fn_functions;
  return module;
}();

// A request value for each letter of an argument list.
zval *make_arg(char kind, void ***tsrm_ls) {
  // The caller owns the value returned. '0' is the string "0", which converts to false, unlike
  // 's'. A letter without a case, such as the 'n' in the tables, gives null.
  switch (kind) {
    case 'a': {
      zval *z = script_null(tsrm_ls);
      // Turns the fresh null value into an empty array in place.
      array_init(z);
      return z;
    }
    case 's':
      return script_string("abc", tsrm_ls);
    case '0':
      return script_string("0", tsrm_ls);
    case 'l':
      return script_long(42, tsrm_ls);
    case 'd':
      return script_double(1.5, tsrm_ls);
    case 't':
      return script_bool(true, tsrm_ls);
    case 'f':
      return script_bool(false, tsrm_ls);
    default:
      return script_null(tsrm_ls);
  }
}

// The type make_arg gives for the same letter. The two switches must change together, or the type
// checks compare against the wrong expectation.
zend_uchar make_arg_type(char kind) {
  switch (kind) {
    case 'a':
      return IS_ARRAY;
    case 's':
    case '0':
      return IS_STRING;
    case 'l':
      return IS_LONG;
    case 'd':
      return IS_DOUBLE;
    case 't':
    case 'f':
      return IS_BOOL;
    default:
      return IS_NULL;
  }
}

// Calls f with arguments of the given kinds (at most three).
void call_f(const char *kinds, void ***tsrm_ls) {
  // A fourth letter in kinds would write past this array.
  zval *args[3] = {};
  int count = static_cast<int>(strlen(kinds));
  for (int i = 0; i < count; i++) args[i] = make_arg(kinds[i], tsrm_ls);
  // script_call takes its arguments as a braced list, whose length is fixed in the source, so each
  // count is written out.
  zval *result = count == 0   ? script_call("f", {}, tsrm_ls)
                 : count == 1 ? script_call("f", {args[0]}, tsrm_ls)
                 : count == 2 ? script_call("f", {args[0], args[1]}, tsrm_ls)
                              : script_call("f", {args[0], args[1], args[2]}, tsrm_ls);
  zval_ptr_dtor(&result);
  // The frame holds references of its own during the call, so the ones from make_arg are still
  // owned here and are dropped afterwards.
  for (int i = 0; i < count; i++) zval_ptr_dtor(&args[i]);
}

// Registers fnprobe with a fresh host before startup, so its functions can be found both from
// requests and directly through host_->context().
class FunctionsTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    make_host();
    char error[256] = "";
    // A failed registration stops here with the error text, and startup isn't attempted.
    ASSERT_NE(zend_register_module(&fn_module, error, sizeof error, host_->context()), nullptr)
        << error;
    ASSERT_TRUE(host_->startup());
  }
};

TEST_F(FunctionsTest, ParseParametersChecksCountsAndTypesWithTheEnginesWarnings) {
  struct Case {
    const char *spec;
    const char *args;  // kinds, see make_arg
    int result;
    const char *warning;  // "" for none
    const char *text;     // what "s" gave, NULL when not parsed
    int flag;             // what "b" gave, -1 when left alone
  };
  // One row traced: "l0" passes the integer 42 and the string "0" to "s|b", so text becomes "42"
  // and the flag 0. In "fd", false becomes the empty string and 1.5 becomes true. Count errors say
  // "exactly" when nothing is optional, and "at least" or "at most" when something is.
  const Case cases[] = {
      {"s|b", "", FAILURE, "f() expects at least 1 parameter, 0 given", nullptr, -1},
      {"s|b", "sts", FAILURE, "f() expects at most 2 parameters, 3 given", nullptr, -1},
      {"z", "ll", FAILURE, "f() expects exactly 1 parameter, 2 given", nullptr, -1},
      {"z", "", FAILURE, "f() expects exactly 1 parameter, 0 given", nullptr, -1},
      {"", "l", FAILURE, "f() expects exactly 0 parameters, 1 given", nullptr, -1},
      {"|Z", "ll", FAILURE, "f() expects at most 1 parameter, 2 given", nullptr, -1},
      {"s|b", "a", FAILURE, "f() expects parameter 1 to be string, array given", nullptr, -1},
      {"s|b", "sa", FAILURE, "f() expects parameter 2 to be boolean, array given", nullptr, -1},
      {"s|b", "s", SUCCESS, "", "abc", -1},
      {"s|b", "st", SUCCESS, "", "abc", 1},
      {"s|b", "l0", SUCCESS, "", "42", 0},
      {"s|b", "ds", SUCCESS, "", "1.5", 1},
      {"s|b", "nn", SUCCESS, "", "", 0},
      {"s|b", "tl", SUCCESS, "", "1", 1},
      {"s|b", "fd", SUCCESS, "", "", 1},
      {"z", "a", SUCCESS, "", nullptr, -1},
      {"|Z", "", SUCCESS, "", nullptr, -1},
      {"|Z", "l", SUCCESS, "", nullptr, -1},
      {"", "", SUCCESS, "", nullptr, -1},
  };
  for (const Case &c : cases) {
    spec = c.spec;
    // outcome is shared by all rows, so it is cleared to keep one row's findings out of the next.
    outcome = {};
    outcome.result = 12345;
    outcome.flag = 5;  // neither false nor true: "b" did not write
    std::string label = std::string("spec '") + c.spec + "' args '" + c.args + "'";
    // A parse failure is just a warning, so the request succeeds for the failing rows too.
    EXPECT_TRUE(request([&](void ***tsrm_ls) { call_f(c.args, tsrm_ls); })) << label;
    EXPECT_EQ(outcome.result, c.result) << label;
    std::vector<Report> got = reports();
    if (*c.warning) {
      // Asserts, because the lines below index the first report.
      ASSERT_EQ(got.size(), 1u) << label;
      EXPECT_EQ(got[0].type, E_WARNING) << label;
      EXPECT_EQ(got[0].message, c.warning) << label;
    } else {
      EXPECT_TRUE(got.empty()) << label << ": " << (got.empty() ? "" : got[0].message);
    }
    if (c.text) { EXPECT_EQ(std::string(outcome.text), c.text) << label; }
    // A row with -1 expects the preset 5 to have survived. That covers a missing second argument
    // and an array that couldn't be converted.
    EXPECT_EQ(outcome.flag, c.flag < 0 ? 5 : c.flag) << label;
    if (c.result == SUCCESS && strcmp(c.spec, "z") == 0) {
      EXPECT_TRUE(outcome.z_is_frame_arg) << label;
    }
    if (c.result == SUCCESS && strcmp(c.spec, "|Z") == 0) {
      // Without arguments the slot must be untouched, and with one it must be the frame's. The two
      // checks are opposites, so any third outcome fails.
      EXPECT_EQ(outcome.z_slot_untouched, *c.args == 0) << label;
      EXPECT_EQ(outcome.z_slot_is_frame_slot, *c.args != 0) << label;
    }
  }
}

TEST_F(FunctionsTest, AScalarForAStringIsConvertedOnTheCallsOwnCopy) {
  spec = "s|b";
  zend_uchar type_after = 0;
  long value_after = 0;
  zend_uint refcount_after = 0;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *number = script_long(42, tsrm_ls);
    zval *result = script_call("f", {number}, tsrm_ls);
    // Read while number is still alive, and kept in locals because the checks run after the
    // request.
    type_after = Z_TYPE_P(number);
    value_after = Z_LVAL_P(number);
    // The count must be back at 1 once f has returned. A higher count would leak the value, and a
    // lower one would free it while the caller still uses it.
    refcount_after = Z_REFCOUNT_P(number);
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&number);
  }));
  EXPECT_EQ(outcome.result, SUCCESS);
  EXPECT_STREQ(outcome.text, "42");
  EXPECT_EQ(outcome.arg0_type_after, IS_STRING) << "the call's own copy holds the text";
  EXPECT_EQ(type_after, IS_LONG) << "the caller's value was converted";
  EXPECT_EQ(value_after, 42);
  EXPECT_EQ(refcount_after, 1u) << "the call kept or dropped a reference of the caller's";
}

TEST_F(FunctionsTest, ArgumentsArriveByValueWithReferencesSeparated) {
  struct Case {
    const char *name;
    bool reference;
    char kind;
  };
  const Case cases[] = {
      {"a plain integer", false, 'l'},
      {"a plain string", false, 's'},
      {"a reference to an integer", true, 'l'},
      {"a reference to a string", true, 's'},
      {"a reference to an array", true, 'a'},
  };
  for (const Case &c : cases) {
    arrived = {};
    zend_uchar type_after = 0, type_returned = 0;
    zend_uint refcount_after = 0;
    zend_uchar is_ref_after = 0;
    std::string text_after;
    EXPECT_TRUE(request([&](void ***tsrm_ls) {
      zval *value = make_arg(c.kind, tsrm_ls);
      // Marks the value as a reference while its count is still 1. The call has to separate on the
      // mark itself, not on the number of holders.
      if (c.reference) Z_SET_ISREF_P(value);
      caller_value = value;
      // A reference arrives in g as a new value with count 1, and g writes 99 into it. A plain
      // value arrives as itself with count 2, and g doesn't write. The result is g's copy from
      // before the write.
      zval *result = script_call("g", {value}, tsrm_ls);
      type_returned = Z_TYPE_P(result);
      type_after = Z_TYPE_P(value);
      refcount_after = Z_REFCOUNT_P(value);
      is_ref_after = value->is_ref__gc;
      // Copied while the value lives. It shows that the characters survived, which the type alone
      // wouldn't.
      if (Z_TYPE_P(value) == IS_STRING) text_after = Z_STRVAL_P(value);
      zval_ptr_dtor(&result);
      zval_ptr_dtor(&value);
      caller_value = nullptr;
    })) << c.name;
    if (c.reference) {
      EXPECT_FALSE(arrived.same_value) << c.name << ": the callee got the caller's reference";
      EXPECT_EQ(arrived.is_ref, 0) << c.name;
      EXPECT_EQ(arrived.refcount, 1u) << c.name;
    } else {
      EXPECT_TRUE(arrived.same_value) << c.name << ": a plain value is shared, not copied";
      EXPECT_EQ(arrived.refcount, 2u) << c.name << ": the frame holds one reference";
    }
    // The callee's write (on its own copy only) never reaches the caller.
    EXPECT_EQ(type_after, make_arg_type(c.kind)) << c.name;
    EXPECT_EQ(type_returned, make_arg_type(c.kind)) << c.name;
    if (c.kind == 's') { EXPECT_EQ(text_after, "abc") << c.name; }
    EXPECT_EQ(refcount_after, 1u) << c.name;
    // Separation happens on the way in and must not strip the mark from the caller's value.
    EXPECT_EQ(is_ref_after, c.reference ? 1 : 0) << c.name;
  }
}

// Calls with few arguments keep them on the stack, longer ones in request
// memory: both arrive whole and in order, and leave nothing behind.
TEST_F(FunctionsTest, CallsOfEveryLengthPassEveryArgument) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    // Ten shared values serve all four calls, so a reference lost or kept by one call would show
    // in the counts at the end.
    zval *n[10];
    for (int i = 0; i < 10; i++) n[i] = script_long(i, tsrm_ls);
    zval *few = script_call("sum", {n[1], n[2], n[3]}, tsrm_ls);
    zval *eight = script_call("sum", {n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]}, tsrm_ls);
    // Starts with 8, so the result "801234567" can't be confused with the eight-argument one, and
    // a misplaced first or last argument is visible.
    zval *nine =
        script_call("sum", {n[8], n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]}, tsrm_ls);
    zval *ten =
        script_call("sum", {n[9], n[8], n[7], n[6], n[5], n[4], n[3], n[2], n[1], n[0]}, tsrm_ls);
    EXPECT_STREQ(Z_STRVAL_P(few), "123");
    EXPECT_STREQ(Z_STRVAL_P(eight), "01234567");
    EXPECT_STREQ(Z_STRVAL_P(nine), "801234567");
    EXPECT_STREQ(Z_STRVAL_P(ten), "9876543210");
    for (zval *z : {few, eight, nine, ten}) zval_ptr_dtor(&z);
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(Z_REFCOUNT_P(n[i]), 1u) << "the frame gave its reference back";
      zval_ptr_dtor(&n[i]);
    }
  }));
  // The leak figures are read after the request has ended.
  EXPECT_EQ(host_->last_leaks().blocks, 0u);
}

TEST_F(FunctionsTest, FunctionsAreFoundInAnyCaseAndTheFrameChainUnwinds) {
  spec = "";
  long returned = 0;
  // Starts as a non-null text, so the null expected below proves that the name was read outside
  // any call.
  const char *outside = "(not read)";
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *result = script_call("F", {}, tsrm_ls);
    returned = Z_LVAL_P(result);
    zval_ptr_dtor(&result);
    // outer calls g and then records the active name. The name outside is read later, once outer's
    // own frame is gone as well.
    result = script_call("OuTeR", {}, tsrm_ls);
    zval_ptr_dtor(&result);
    outside = get_active_function_name(tsrm_ls);
  }));
  EXPECT_EQ(returned, 1);
  EXPECT_STREQ(outcome.active_name, "f") << "the declared name, not the one called";
  EXPECT_STREQ(active_after_nested, "outer") << "a nested call left its frame behind";
  EXPECT_EQ(outside, nullptr);
  // Direct lookup ignores letter case just as the facade does, and an unknown name gives null
  // without an error.
  EXPECT_NE(zend_find_function("G", host_->context()), nullptr);
  EXPECT_EQ(zend_find_function("h", host_->context()), nullptr);
}

// Names are lowered on the stack up to 63 characters and in a block of
// their own past that, at registration and at each lookup. Every capital
// is lowered, A and Z too; the characters beside them stay as they are.
TEST_F(FunctionsTest, NamesOfAnyLengthAreFoundInAnyLetterCase) {
  void ***tsrm_ls = host_->context();
  // The capitals stand at both ends, so lowering has to cover the very first and last characters.
  // The lookups below use small letters at the ends and capitals between, so every character
  // differs in case from the declared name.
  auto long_name = [](size_t length) {
    std::string name(length, 'm');
    name.front() = 'A';
    name.back() = 'Z';
    return name;
  };
  // '@' and '`' are 32 apart, as are '[' and '{' and a capital and its small letter. Lowering a
  // range one character too wide would turn '@' (64) into '`' (96) and wrongly find "at@" as
  // "at`". Lengths 63, 64 and 65 sit on both sides of the stack limit.
  const struct {
    std::string declared, called;
    bool found;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
      {"azimuth", "AZIMUTH", true},
      {"at@[", "AT@[", true},
      {"at@", "at`", false},
      {"up[", "up{", false},
      {long_name(63), "a" + std::string(61, 'M') + "z", true},
      {long_name(64), "a" + std::string(62, 'M') + "z", true},
      {long_name(65), "a" + std::string(63, 'M') + "z", true},
  };
  std::vector<zend_function_entry> rows;
  // The rows point into the strings of cases, which is declared first and so outlives them.
  for (const auto &c : cases) rows.push_back({c.declared.c_str(), zif_f, arginfo_any, 0, 0});
  rows.push_back(PHP_FE_END);
  // Registered with a null module, which is also how they are removed at the end. The functions of
  // fnprobe belong to their own module and stay.
  ASSERT_EQ(zend_register_functions(rows.data(), nullptr, tsrm_ls), SUCCESS);
  for (const auto &c : cases) {
    const zend_internal_function *found = zend_find_function(c.called.c_str(), tsrm_ls);
    EXPECT_EQ(found != nullptr, c.found) << c.declared << " called as " << c.called;
    if (found) {
      // The declared spelling is kept for display, whatever case the lookup used.
      EXPECT_EQ(found->function_name, c.declared) << c.called;
    }
  }
  zend_unregister_functions(nullptr, tsrm_ls);
}

TEST_F(FunctionsTest, AnUnknownFunctionIsAFatalErrorThatEndsOnlyItsRequest) {
  // The fatal error leaves the body by a jump. volatile keeps the flag in memory, so the value
  // read after the jump is the real one.
  volatile bool after_call = false;
  // Nothing is allocated before the call, so the jump leaves nothing behind.
  EXPECT_FALSE(request([&](void ***tsrm_ls) {
    zval *result = script_call("nope", {}, tsrm_ls);
    after_call = true;
    zval_ptr_dtor(&result);
  }));
  // The jump has to happen inside script_call. Returning with a null or empty result would let the
  // next statements run.
  EXPECT_FALSE(after_call);
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, E_ERROR);
  EXPECT_EQ(got[0].message, "Call to undefined function nope()");
  // The next request runs normally.
  spec = "";
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *result = script_call("f", {}, tsrm_ls);
    zval_ptr_dtor(&result);
  }));
  // f ran and parsed its empty argument list, so the fatal error left no damage for later
  // requests.
  EXPECT_EQ(outcome.result, SUCCESS);
}

TEST_F(FunctionsTest, ATableWithATakenNameIsRefusedWhole) {
  // "G" clashes with the registered g because names are compared in lower case. "fresh" stands
  // before it, so it would remain in the table if the rows already added weren't taken out again.
  static const zend_function_entry clashing[] = {
      ZEND_FENTRY(fresh, zif_f, arginfo_any, 0)
      ZEND_FENTRY(G, zif_f, arginfo_any, 0)
      PHP_FE_END};
  EXPECT_EQ(zend_register_functions(clashing, nullptr, host_->context()), FAILURE);
  EXPECT_EQ(zend_find_function("fresh", host_->context()), nullptr);
  const zend_internal_function *g = zend_find_function("g", host_->context());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->handler, zif_g) << "the clash replaced the registered function";
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  // The message gives the name as the refused table spells it, not in lower case.
  EXPECT_EQ(got[0].message, "Function registration failed - duplicate name - G");
}

// A call site keeps what it found while the table stays as it is, and
// looks again once functions come or go.
TEST_F(FunctionsTest, ACallSiteFindsItsFunctionAgainAfterTheTableChanges) {
  void ***tsrm_ls = host_->context();
  // A site starts with its name and no function found. The name is spelled "F" to show that cached
  // lookups ignore case as well.
  zend_function_cache f_site = {"F", nullptr, 0};
  zend_function_cache late_site = {"late", nullptr, 0};
  const zend_internal_function *f = zend_find_function("f", tsrm_ls);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zend_find_function_cached(&f_site, tsrm_ls), f);
  // A miss gives null and must not be remembered for good, since the name is registered a few
  // lines below.
  EXPECT_EQ(zend_find_function_cached(&late_site, tsrm_ls), nullptr);

  static const zend_function_entry late[] = {ZEND_FENTRY(late, zif_g, arginfo_value, 0) PHP_FE_END};
  ASSERT_EQ(zend_register_functions(late, nullptr, tsrm_ls), SUCCESS);
  EXPECT_EQ(zend_find_function_cached(&late_site, tsrm_ls), zend_find_function("late", tsrm_ls))
      << "a name that was missing is looked up again";
  EXPECT_EQ(zend_find_function_cached(&f_site, tsrm_ls), f);
  // Removes just the functions registered with a null module. late_site now holds a function that
  // is gone, so it must not trust what it kept.
  zend_unregister_functions(nullptr, tsrm_ls);
  EXPECT_EQ(zend_find_function_cached(&late_site, tsrm_ls), nullptr) << "a removed function";
  EXPECT_EQ(zend_find_function_cached(&f_site, tsrm_ls), f) << "the others stay";

  // Through the facade: the same site calls the function each time.
  spec = "";
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    // The second pass calls through a site already filled by the lookups above and by the first
    // pass.
    for (int i = 0; i < 2; i++) {
      zval *result = script_call(&f_site, {}, tsrm_ls);
      EXPECT_EQ(Z_LVAL_P(result), 1);
      zval_ptr_dtor(&result);
    }
  }));
  host_->shutdown();
  // Shutdown takes f away too. The site must look again and give null instead of the pointer it
  // held.
  EXPECT_EQ(zend_find_function_cached(&f_site, tsrm_ls), nullptr);
}

TEST_F(FunctionsTest, AModulesFunctionsAreGoneAfterShutdown) {
  const zend_internal_function *f = zend_find_function("f", host_->context());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->module, &fn_module);
  // num_args comes from the argument info, so f counts 0 although it parses arguments, and g
  // counts 1.
  EXPECT_EQ(f->num_args, 0u);
  EXPECT_EQ(zend_find_function("g", host_->context())->num_args, 1u);
  // f isn't followed after this point, because the table entry it points to goes away with the
  // module.
  host_->shutdown();
  for (const char *name : {"f", "g", "outer"})
    EXPECT_EQ(zend_find_function(name, host_->context()), nullptr) << name;
}

}  // namespace
