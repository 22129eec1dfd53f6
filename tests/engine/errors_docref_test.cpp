// Reports on behalf of the running function: the name prefix while a
// function runs, none outside, at the level given.
#include <string>

#include "docref.h"
#include "engine_fixture.h"
#include "functions.h"
#include "values.h"

namespace {

// Raises a notice from inside a called function, so that its text can be compared with that of a
// report raised while no function runs. The test puts this handler into a zend_internal_function,
// and zend_call_internal makes that function the running one, whose name the report takes.
void report_from_function(INTERNAL_FUNCTION_PARAMETERS) {
  (void)ht;
  (void)return_value;
  (void)return_value_ptr;
  (void)this_ptr;
  (void)return_value_used;
  (void)tsrm_ls;
  php_error_docref0(NULL TSRMLS_CC, E_NOTICE, "Constant '%s' redefined in %s line %d\n", "A", "f.ini", 3);
}

}  // namespace

using DocrefTest = EngineTest;

TEST_F(DocrefTest, ReportCarriesTheRunningFunctionsName) {
  php_error_docref0(NULL TSRMLS_CC, E_WARNING, "vorel cannot read %s", "/x/y.ini");
  // Fetching the reports also empties the log, so the second fetch below holds just the notice
  // from the handler.
  std::vector<Report> outside = reports();
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].type, E_WARNING);
  EXPECT_EQ(outside[0].message, "vorel cannot read /x/y.ini") << "no function runs: no prefix";

  zend_internal_function fn = {};
  fn.function_name = "ini_set";
  fn.handler = report_from_function;
  zval *rv = zend_alloc_zval();
  zend_call_internal(&fn, 0, nullptr, rv, tsrm_ls);
  zval_ptr_dtor(&rv);
  std::vector<Report> inside = reports();
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].type, E_NOTICE);
  // The newline that ends the format is kept in the message.
  EXPECT_EQ(inside[0].message, "ini_set(): Constant 'A' redefined in f.ini line 3\n");
}
