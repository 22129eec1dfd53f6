// The module's script functions: argument checks and the command-line gate.
#include "module_fixture.h"
#include "script.h"

namespace {

class FetchTest : public ModuleTest {};

// Argument errors are engine warnings, not exceptions: each call still gives a result value, NULL,
// which the caller has to release. The three calls cover too few arguments, too many, and a wrong
// type.
TEST_F(FetchTest, BadArgumentsGiveTheEngineWarningAndNull) {
  start();
  request([&](void ***tsrm_ls) {
    zval *none = script_call("vorel_fetch", {}, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(none), IS_NULL);
    zval_ptr_dtor(&none);

    zval *key = script_string("config", tsrm_ls);
    zval *flag = script_bool(true, tsrm_ls);
    zval *extra = script_long(3, tsrm_ls);
    zval *many = script_call("vorel_fetch", {key, flag, extra}, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(many), IS_NULL);
    zval *list = zend_alloc_zval();
    _array_init(list, 0);
    zval *array_key = script_call("vorel_fetch", {list}, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(array_key), IS_NULL);
    for (zval *z : {key, flag, extra, many, list, array_key}) zval_ptr_dtor(&z);
  });
  // The whole report is compared, so the warnings must come in the order of the calls, with
  // nothing before, between or after them.
  EXPECT_EQ(report_text(),
            "Warning: vorel_fetch() expects at least 1 parameter, 0 given\n"
            "Warning: vorel_fetch() expects at most 2 parameters, 3 given\n"
            "Warning: vorel_fetch() expects parameter 1 to be string, array given\n");
}

// NULL is the expected result in all four cases, so only the report tells a gated call from the
// others.
TEST_F(FetchTest, CommandLineHostWithEnableCliOffIsGated) {
  struct Case {
    const char *sapi;
    const char *enable_cli;
    const char *expected;
  } cases[] = {
      {"cli", "0", "Warning: vorel_fetch('config') is disabled on the cli\n"},
      {"cli", "1", ""},
      {"cli-server", "0", ""},  // only the exact name "cli" is gated
      {"apache2handler", "0", ""},
  };
  for (const Case &c : cases) {
    start({{"vorel.enable_cli", c.enable_cli}}, c.sapi);
    request([&](void ***tsrm_ls) {
      zval *key = script_string("config", tsrm_ls);
      zval *result = script_call("vorel_fetch", {key}, tsrm_ls);
      EXPECT_EQ(Z_TYPE_P(result), IS_NULL) << c.sapi;
      zval_ptr_dtor(&result);
      zval_ptr_dtor(&key);
    });
    EXPECT_EQ(report_text(), c.expected) << c.sapi << " enable_cli=" << c.enable_cli;
    // Drops this case's host before the next start(), which needs one with another host name and
    // another enable_cli value.
    host_.reset();
  }
}

}  // namespace
