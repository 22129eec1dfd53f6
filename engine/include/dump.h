// Printing values for people: var_dump's and print_r's layouts, written
// through the engine's output (zend_write).
//
// var_dump, one value per line, two more spaces of indentation per level:
//   NULL   bool(true)   int(5)   float(0.1)   string(3) "abc"
//   array(2) {            object(Class)#HANDLE (N) {
//     [0]=>                 ["name"]=>
//     int(1)                ["name":protected]=>
//     ["key"]=>             ["name":"Class":private]=>
//     ...                   ...
//   }                     }
// A value that is a reference is marked "&" in front of its type; floats
// use the engine's text form with 14 significant digits; a container met
// again inside itself prints *RECURSION*. Objects show what their
// get_debug_info (else get_properties) handler gives.
//
// print_r: scalars as their string form; arrays "Array\n", objects
// "Class Object\n", then "(" and one "[key] => value" line per element
// indented by four more spaces, and ")".
#pragma once

#include "objects.h"

BEGIN_EXTERN_C()

// var_dump of *struc at indentation level (1 at the top). Borrows.
ZEND_API void php_var_dump(zval **struc, int level, void ***tsrm_ls);
// print_r of expr with indent spaces before its parentheses (0 at the top).
// Borrows.
ZEND_API void zend_print_zval_r(zval *expr, int indent, void ***tsrm_ls);

END_EXTERN_C()
