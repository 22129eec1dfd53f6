// The information page: a section per module, each made of two-column
// tables, printed through the engine's output in the engine's text layout.
//
//   NAME                       the module's name, as the section title
//                              (a blank line starts each table)
//   cell => cell               each header and each row
#pragma once

#include "modules.h"

BEGIN_EXTERN_C()
// Prints a module's section: its name, then what its information callback
// prints (nothing more for a module without one).
ZEND_API void php_info_print_module(zend_module_entry *module, void ***tsrm_ls);

ZEND_API void php_info_print_table_start(void);
ZEND_API void php_info_print_table_end(void);
// A header or a row of num_cols cells, each a zero-terminated text (NULL
// shows as an empty cell).
ZEND_API void php_info_print_table_header(int num_cols, ...);
ZEND_API void php_info_print_table_row(int num_cols, ...);
END_EXTERN_C()
