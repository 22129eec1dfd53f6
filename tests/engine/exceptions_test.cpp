// Exceptions: throwing from a method, catching with script_try, statements
// that do not run after a throw, the fatal error of an uncaught exception,
// the default class's methods and properties.
#include "exceptions.h"

#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

// The tests name Bag and BagError both as strings and through bag_ce and bag_error_ce, so this
// hook registers them. A test puts its statements in a body run by request(), expected to return
// true, or by fatal_request(), expected to return false, and checks the outcome once the body has
// ended.
class ExceptionsTest : public ScriptTest {
 protected:
  void register_classes(void ***tsrm_ls) override { register_bag_classes(tsrm_ls); }
};

// The defaults describe a body that threw nothing: thrown is false, both strings are empty and
// code is -1. The "nothing thrown" row compares against exactly these values.
struct Caught {
  bool thrown = false;
  std::string class_name, message;
  long code = -1;
};

// Runs body in a script-level try and describes what it caught.
template <typename Fn>
Caught catch_in(Fn body, void ***tsrm_ls) {
  Caught c;
  // Starting from null lets the check after script_try tell a caught exception from a body that
  // simply finished.
  zval *exception = nullptr;
  c.thrown = script_try(body, &exception, tsrm_ls);
  if (exception) {
    c.class_name = script_exception_class(exception, tsrm_ls);
    c.message = script_exception_message(exception, tsrm_ls);
    c.code = script_exception_code(exception, tsrm_ls);
    // The caught exception is the caller's to release. Its class and message are copied into
    // std::string members first, so the result stays valid after the exception and the whole
    // request are gone.
    zval_ptr_dtor(&exception);
  }
  return c;
}

TEST_F(ExceptionsTest, CaughtExceptionsCarryTheirClassMessageAndCode) {
  // The body is a plain function pointer, so a row's lambda can't capture anything. It gets what
  // it needs from tsrm_ls and from globals such as bag_error_ce.
  struct Case {
    const char *what;
    void (*body)(void ***);
    Caught expected;
  } cases[] = {
      {"a method throws a subclass",
       [](void ***tsrm_ls) {
         zval *bag = script_new("Bag", {}, tsrm_ls);
         zval *message = script_string("boom", tsrm_ls), *code = script_long(7, tsrm_ls);
         zval *result = script_method(bag, "fail", {message, code}, tsrm_ls);
         // script_method returns normally even though the method threw, with a null value that is
         // released like any other result. That is why the cleanup below still runs.
         EXPECT_EQ(Z_TYPE_P(result), IS_NULL);
         for (zval *z : {result, code, message, bag}) zval_ptr_dtor(&z);
       },
       {true, "BagError", "boom", 7}},
      {"C code throws the default class",
       [](void ***tsrm_ls) { zend_throw_exception(nullptr, "plain", 0, tsrm_ls); },
       {true, "Exception", "plain", 0}},
      {"a formatted message",
       [](void ***tsrm_ls) {
         // The code comes before the format here. Its value -2 differs from the -1 that Caught
         // starts with, so a code that was never read can't pass for it.
         zend_throw_exception_ex(nullptr, -2, tsrm_ls, "%s number %d", "item", 5);
       },
       {true, "Exception", "item number 5", -2}},
      {"the newest of two wins",
       [](void ***tsrm_ls) {
         // This exception is still pending when the second is thrown. The catch then reports
         // BagError, "second" and 2, with no trace of the first.
         zend_throw_exception(nullptr, "first", 1, tsrm_ls);
         zend_throw_exception(bag_error_ce, "second", 2, tsrm_ls);
       },
       {true, "BagError", "second", 2}},
      {"nothing thrown", [](void ***) {}, {false, "", "", -1}},
  };
  for (const Case &c : cases) {
    Caught got;
    // A caught exception must not count as a failed request, so request() has to return true for
    // the throwing rows as well.
    EXPECT_TRUE(request([&](void ***tsrm_ls) {
      got = catch_in(c.body, tsrm_ls);
      // script_try has to take the exception out of the executor globals. If it stayed there, the
      // next statement would treat it as pending.
      EXPECT_EQ(EG(exception), nullptr);
    })) << c.what;
    EXPECT_EQ(got.thrown, c.expected.thrown) << c.what;
    EXPECT_EQ(got.class_name, c.expected.class_name) << c.what;
    EXPECT_EQ(got.message, c.expected.message) << c.what;
    EXPECT_EQ(got.code, c.expected.code) << c.what;
  }
}

TEST_F(ExceptionsTest, StatementsAfterAThrowDoNotRunUntilTheTryEnds) {
  long after = 0;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *items = string_list({"a"}, tsrm_ls);
    // The bag wraps a list of one element, so a count that really reaches it gives 1. Inside the
    // try the same call has to give null.
    zval *bag = script_new("Bag", {items}, tsrm_ls);
    zval *message = script_string("stop", tsrm_ls);
    // Drops what was logged while the bag was built, so the comparison further down sees just the
    // calls made inside the try.
    take_bag_calls();
    Caught c = catch_in([&](void ***tsrm_ls) {
      // The throw doesn't leave this lambda: C++ control comes back here with the exception
      // pending. The script statements that follow are still called, and have to notice it
      // themselves and do nothing.
      zval *r = script_method(bag, "fail", {message}, tsrm_ls);
      zval_ptr_dtor(&r);
      EXPECT_EQ(take_type(script_count(bag, tsrm_ls), tsrm_ls), IS_NULL);
      zval *zero = script_long(0, tsrm_ls);
      EXPECT_EQ(take_type(script_dim_read(bag, zero, tsrm_ls), tsrm_ls), IS_NULL);
      // A skipped isset answers false, where a skipped count or read gives null.
      EXPECT_FALSE(script_isset_dim(bag, zero, tsrm_ls));
      script_dim_write(&items, zero, message, tsrm_ls);
      zval_ptr_dtor(&zero);
    }, tsrm_ls);
    EXPECT_TRUE(c.thrown);
    EXPECT_EQ(take_bag_calls(), std::vector<std::string>{"fail"}) << "no method ran after the throw";
    EXPECT_EQ(zend_hash_num_elements(Z_ARRVAL_P(items)), 1) << "nor did the write";
    // The same count that gave null inside the try now reaches the bag, because script_try has
    // cleared the pending exception.
    after = take_long(script_count(bag, tsrm_ls), tsrm_ls);
    for (zval *z : {message, bag, items}) zval_ptr_dtor(&z);
  }));
  EXPECT_EQ(after, 1) << "statements run again once the exception is caught";
}

TEST_F(ExceptionsTest, NestedTriesCatchWhereTheThrowHappens) {
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    Caught inner;
    Caught outer = catch_in([&](void ***tsrm_ls) {
      // The inner try uses up "in", so the outer body carries on to its own throw. If "in" leaked
      // outwards, outer.message would not be "out".
      inner = catch_in([](void ***tsrm_ls) { zend_throw_exception(nullptr, "in", 1, tsrm_ls); },
                       tsrm_ls);
      zend_throw_exception(nullptr, "out", 2, tsrm_ls);
    }, tsrm_ls);
    EXPECT_EQ(inner.message, "in");
    EXPECT_EQ(outer.message, "out");
    // Both tries have ended, so the nesting level must be back at zero. A level left above it
    // would make a later uncaught throw look as if a try were waiting for it.
    EXPECT_EQ(EG(script_try_level), 0);
  }));
}

TEST_F(ExceptionsTest, AnUncaughtExceptionEndsTheRequestWithTheFatalError) {
  struct Case {
    const char *what;
    void (*body)(void ***);
    const char *report;
  } cases[] = {
      {"thrown by a statement",
       [](void ***tsrm_ls) {
         zval *bag = script_new("Bag", {}, tsrm_ls);
         zval *message = script_string("boom", tsrm_ls);
         // With no try open, the request ends inside this call. The notice after it would add a
         // second line to the report if control ever came back, and the exact comparison would
         // fail.
         script_method(bag, "fail", {message}, tsrm_ls);
         zend_error(E_NOTICE, "still running");
       },
       "Fatal error: Uncaught exception 'BagError' with message 'boom'\n"},
      {"thrown by C code, met by the next statement",
       [](void ***tsrm_ls) {
         // A throw from C code only leaves the exception pending and returns. The fatal error is
         // raised by script_count, the first statement to meet it, whatever value that statement
         // was given.
         zend_throw_exception(nullptr, "pending", 0, tsrm_ls);
         zval *value = script_long(1, tsrm_ls);
         script_count(value, tsrm_ls);
         zend_error(E_NOTICE, "still running");
       },
       "Fatal error: Uncaught exception 'Exception' with message 'pending'\n"},
      {"a fatal error inside a try ends the try too",
       [](void ***tsrm_ls) {
         zval *caught = nullptr;
         // script_try catches exceptions, not fatal errors: E_ERROR ends the request from within
         // the try. The second request below then checks that the try level was reset on this path
         // too.
         script_try([](void ***) { zend_error(E_ERROR, "inside"); }, &caught, tsrm_ls);
       },
       "Fatal error: inside\n"},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(fatal_request(c.body)) << c.what;
    // The whole text is compared, so each read of report_text() must give just what was reported
    // since the read before it.
    EXPECT_EQ(report_text(), c.report) << c.what;
    // The next request starts clean: nothing pending, no try open, and a
    // throw there is uncaught again.
    EXPECT_FALSE(fatal_request([](void ***tsrm_ls) {
      EXPECT_EQ(EG(exception), nullptr);
      EXPECT_EQ(EG(script_try_level), 0);
      zend_throw_exception(nullptr, "again", 0, tsrm_ls);
      zval *value = script_long(1, tsrm_ls);
      // The cast is here as the statement that meets the pending exception. Without a statement
      // after the throw nothing would be reported, as the last request of this test shows.
      script_cast_bool(value, tsrm_ls);
    })) << c.what;
    EXPECT_EQ(report_text(), "Fatal error: Uncaught exception 'Exception' with message 'again'\n");
  }
  EXPECT_TRUE(request([](void ***tsrm_ls) {
    // Thrown where no statement looks: request end releases it.
    zend_throw_exception(nullptr, "left over", 0, tsrm_ls);
  }));
  EXPECT_EQ(report_text(), "");
}

TEST_F(ExceptionsTest, TheDefaultClassKeepsMessageAndCodeInProtectedProperties) {
  std::string dump;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *message = script_string("msg", tsrm_ls), *code = script_long(5, tsrm_ls);
    zval *exception = script_new("Exception", {message, code}, tsrm_ls);
    EXPECT_EQ(take_string(script_method(exception, "getMessage", {}, tsrm_ls), tsrm_ls), "msg");
    EXPECT_EQ(take_long(script_method(exception, "getCode", {}, tsrm_ls), tsrm_ls), 5);
    // From outside the class, isset on a protected property quietly answers false, while reading
    // the same property is a fatal error, as the table below checks.
    EXPECT_FALSE(script_isset_prop(exception, "message", tsrm_ls));
    zval *bare = script_new("BagError", {}, tsrm_ls);
    EXPECT_EQ(take_string(script_method(bare, "getMessage", {}, tsrm_ls), tsrm_ls), "");
    // The surplus argument draws the warning checked on the next line, and take_long then gives
    // -999 in place of a code.
    EXPECT_EQ(take_long(script_method(bare, "getCode", {code}, tsrm_ls), tsrm_ls), -999);
    EXPECT_EQ(report_text(), "Warning: Exception::getCode() expects exactly 0 parameters, 1 given\n");
    dump = dump_of(exception, tsrm_ls);
    for (zval *z : {bare, code, message}) zval_ptr_dtor(&z);
  }));
  // The "#1" depends on this exception being the first object made in its request, before bare.
  // The "(2)" counts the two properties.
  EXPECT_EQ(dump,
            "object(Exception)#1 (2) {\n  [\"message\":protected]=>\n  string(3) \"msg\"\n"
            "  [\"code\":protected]=>\n  int(5)\n}\n");

  struct Case {
    void (*body)(void ***);
    const char *report;
  } cases[] = {
      {[](void ***tsrm_ls) {
         zval *exception = script_new("Exception", {}, tsrm_ls);
         script_prop_read(exception, "message", tsrm_ls);
       },
       "Fatal error: Cannot access protected property Exception::$message\n"},
      {[](void ***tsrm_ls) { zend_throw_exception(bag_ce, "not one", 0, tsrm_ls); },
       "Fatal error: Exceptions must be derived from the Exception base class\n"},
  };
  // Both bodies end in a fatal error, so they release nothing themselves.
  for (const Case &c : cases) {
    EXPECT_FALSE(fatal_request(c.body));
    EXPECT_EQ(report_text(), c.report);
  }
}

}  // namespace
