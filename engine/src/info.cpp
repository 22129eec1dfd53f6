// The information page in text form.
#include "info.h"

#include <cstdarg>
#include <cstring>

#include "output.h"

namespace {

// Callers must pass num_cols arguments of type const char *, since va_arg can check neither their
// count nor their type.
void print_cells(int num_cols, va_list cells) {
  for (int i = 0; i < num_cols; i++) {
    const char *cell = va_arg(cells, const char *);
    if (i > 0) ZEND_PUTS(" => ");
    // A null cell prints nothing but keeps its separator: "a", NULL, "c" gives "a =>  => c".
    if (cell) ZEND_PUTS(cell);
  }
  ZEND_PUTS("\n");
}

}  // namespace

void php_info_print_module(zend_module_entry *module, void ***tsrm_ls) {
  php_printf("%s\n", module->name);
  if (module->info_func) module->info_func(module, tsrm_ls);
}

void php_info_print_table_start(void) { ZEND_PUTS("\n"); }

void php_info_print_table_end(void) {}

// Headers print exactly as rows do, through the same print_cells.
void php_info_print_table_header(int num_cols, ...) {
  va_list cells;
  va_start(cells, num_cols);
  print_cells(num_cols, cells);
  va_end(cells);
}

void php_info_print_table_row(int num_cols, ...) {
  va_list cells;
  va_start(cells, num_cols);
  print_cells(num_cols, cells);
  va_end(cells);
}
