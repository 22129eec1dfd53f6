// var_dump and print_r (see dump.h).
//
// Recursion is found by a chain, on the C stack, of the tables being
// printed, rather than by marks in the tables: a table may be shared with
// other threads (a stored persistent array), and printing writes nothing
// into what it prints.
#include "dump.h"

#include <cstring>

#include "classes.h"
#include "hash.h"
#include "memory.h"
#include "output.h"
#include "values.h"

namespace {

// One link for each table now being walked. A link lives in the frame of dump_elements or
// print_hash and points up to the enclosing table's link, so it goes away when that frame returns
// and nothing has to be undone.
struct visit {
  const HashTable *table;
  const visit *up;
};

// Compares table addresses from the innermost link outwards; a null chain gives false. Only
// enclosing tables are on the chain, so the same array held twice side by side is printed twice
// and not taken for recursion.
bool visiting(const visit *chain, const HashTable *table) {
  for (; chain; chain = chain->up)
    if (chain->table == table) return true;
  return false;
}

void write_text(const char *text, size_t length) { zend_write(text, length); }
void write_text(const char *text) { zend_write(text, strlen(text)); }

// A count of zero or less writes nothing.
void indent(int spaces) {
  for (int i = 0; i < spaces; i++) write_text(" ", 1);
}

// The table that var_dump and print_r show for an object, and whether it is
// a temporary one that the caller destroys.
HashTable *object_table(zval *object, int *is_temp, void ***tsrm_ls) {
  *is_temp = 0;
  const zend_object_handlers *handlers = Z_OBJ_HT_P(object);
  // The debug handler wins over the plain properties and sets is_temp itself. The properties table
  // stays the object's own, so is_temp remains 0 on that path. With neither handler the result is
  // NULL, which callers must accept.
  if (handlers->get_debug_info) return handlers->get_debug_info(object, is_temp, tsrm_ls);
  return handlers->get_properties ? handlers->get_properties(object, tsrm_ls) : NULL;
}

void release_object_table(HashTable *table, int is_temp, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!is_temp || !table) return;
  // Destroying empties the table but leaves the HashTable structure itself, which needs a release
  // of its own.
  zend_hash_destroy(table);
  _efree(table);
}

// A request copy of the object's class name (release with _efree), or NULL.
char *class_name_of(zval *object, void ***tsrm_ls) {
  const char *name = NULL;
  zend_uint length = 0;
  if (!Z_OBJ_HT_P(object)->get_class_name ||
      Z_OBJ_HT_P(object)->get_class_name(object, &name, &length, 0, tsrm_ls) != SUCCESS) {
    return NULL;
  }
  return const_cast<char *>(name);
}

// ---- var_dump ----------------------------------------------------------------

void dump_value(zval *value, int level, const visit *chain, void ***tsrm_ls);

void dump_array_key(const Bucket *p, int level) {
  // A key length of 0 marks an integer key, whose value is kept in h.
  if (p->nKeyLength == 0) {
    php_printf("%*c[%ld]=>\n", level + 1, ' ', (long)p->h);
    return;
  }
  php_printf("%*c[\"", level + 1, ' ');
  // The stored key length counts the ending zero, hence the minus one. Writing by length also
  // keeps zero bytes inside a key, which a %s would stop at.
  write_text(p->arKey, p->nKeyLength - 1);
  write_text("\"]=>\n");
}

// Property keys may carry their visibility in the name, so they are taken apart first. A class
// name of "*" means protected, another class name means private to that class, and none means
// public. At level 1 a protected property "code" gives two spaces and then ["code":protected]=>.
void dump_property_key(const Bucket *p, int level) {
  if (p->nKeyLength == 0) {
    php_printf("%*c[%ld]=>\n", level + 1, ' ', (long)p->h);
    return;
  }
  const char *class_name, *prop_name;
  int unmangled =
      zend_unmangle_property_name(p->arKey, (int)p->nKeyLength - 1, &class_name, &prop_name);
  php_printf("%*c[", level + 1, ' ');
  if (class_name && unmangled == SUCCESS) {
    if (class_name[0] == '*') {
      php_printf("\"%s\":protected", prop_name);
    } else {
      php_printf("\"%s\":\"%s\":private", prop_name, class_name);
    }
  } else {
    // Public names, and keys that could not be taken apart, are shown whole as they are stored.
    write_text("\"");
    write_text(p->arKey, p->nKeyLength - 1);
    write_text("\"");
  }
  write_text("]=>\n");
}

// Walks the elements in list order, with this table on the chain while its values are printed.
void dump_elements(HashTable *table, bool properties, int level, const visit *chain,
                   void ***tsrm_ls) {
  visit here = {table, chain};
  for (Bucket *p = table->pListHead; p; p = p->pListNext) {
    if (properties) {
      dump_property_key(p, level);
    } else {
      dump_array_key(p, level);
    }
    // The bucket's data is a pointer to the value, so it is read through a zval **. Adding 2 lines
    // the value up with its key: at level 1 the key is padded to 2 columns, and the value at level
    // 3 to 3 - 1 = 2.
    dump_value(*(zval **)p->pData, level + 2, &here, tsrm_ls);
  }
}

void dump_close(int level) {
  // The test is needed because %*c writes its one space even for a width of 0, which would shift
  // the outermost brace.
  if (level > 1) php_printf("%*c", level - 1, ' ');
  write_text("}\n");
}

void dump_array(zval *value, const char *ref, int level, const visit *chain, void ***tsrm_ls) {
  HashTable *table = Z_ARRVAL_P(value);
  // Checked before the header is written, so a repeated array shows only the marker, after the
  // padding dump_value has already written.
  if (visiting(chain, table)) {
    write_text("*RECURSION*\n");
    return;
  }
  php_printf("%sarray(%d) {\n", ref, zend_hash_num_elements(table));
  dump_elements(table, false, level, chain, tsrm_ls);
  dump_close(level);
}

void dump_object(zval *value, const char *ref, int level, const visit *chain, void ***tsrm_ls) {
  int is_temp;
  // Fetched before anything is written, because both the recursion test and the element count in
  // the header need it.
  HashTable *table = object_table(value, &is_temp, tsrm_ls);
  if (table && visiting(chain, table)) {
    write_text("*RECURSION*\n");
    // This early way out must release a temporary table too.
    release_object_table(table, is_temp, tsrm_ls);
    return;
  }
  char *name = class_name_of(value, tsrm_ls);
  php_printf("%sobject(%s)#%u (%d) {\n", ref, name ? name : "unknown class",
             (unsigned)Z_OBJ_HANDLE_P(value), table ? zend_hash_num_elements(table) : 0);
  if (name) _efree(name);
  if (table) dump_elements(table, true, level, chain, tsrm_ls);
  // Released only now, since dump_elements reads the buckets and keeps the table's address on the
  // chain until it returns.
  release_object_table(table, is_temp, tsrm_ls);
  dump_close(level);
}

void dump_value(zval *value, int level, const visit *chain, void ***tsrm_ls) {
  // Pads to level - 1 columns, so level 1 starts at the margin and level 3 after two spaces. The
  // array and object helpers rely on this and do not indent their first line.
  if (level > 1) php_printf("%*c", level - 1, ' ');
  const char *ref = Z_ISREF_P(value) ? "&" : "";
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      php_printf("%sNULL\n", ref);
      break;
    case IS_BOOL:
      php_printf("%sbool(%s)\n", ref, Z_LVAL_P(value) ? "true" : "false");
      break;
    case IS_LONG:
      php_printf("%sint(%ld)\n", ref, Z_LVAL_P(value));
      break;
    case IS_DOUBLE: {
      char text[64];
      zend_format_double(Z_DVAL_P(value), 14, text, sizeof text);
      php_printf("%sfloat(%s)\n", ref, text);
      break;
    }
    case IS_STRING:
      php_printf("%sstring(%d) \"", ref, Z_STRLEN_P(value));
      // Written by length, so the output agrees with the count just printed even when the string
      // holds zero bytes.
      write_text(Z_STRVAL_P(value), (size_t)Z_STRLEN_P(value));
      write_text("\"\n");
      break;
    case IS_ARRAY:
      dump_array(value, ref, level, chain, tsrm_ls);
      break;
    case IS_OBJECT:
      dump_object(value, ref, level, chain, tsrm_ls);
      break;
    case IS_RESOURCE:
      php_printf("%sresource(%ld) of type (Unknown)\n", ref, Z_LVAL_P(value));
      break;
    default:
      php_printf("%sUNKNOWN:0\n", ref);
      break;
  }
}

// ---- print_r -----------------------------------------------------------------

#define PRINT_ZVAL_INDENT 4

void print_value(zval *value, int spaces, const visit *chain, void ***tsrm_ls);

// Writes the key without brackets or quotes, which print_hash supplies. Array keys go out raw;
// only property keys are split, giving for example code:protected, or x:Foo:private for a property
// private to Foo.
void print_key(const Bucket *p, bool properties) {
  if (p->nKeyLength == 0) {
    php_printf("%ld", (long)p->h);
    return;
  }
  if (!properties) {
    write_text(p->arKey, p->nKeyLength - 1);
    return;
  }
  const char *class_name, *prop_name;
  int unmangled =
      zend_unmangle_property_name(p->arKey, (int)p->nKeyLength - 1, &class_name, &prop_name);
  write_text(prop_name);
  if (class_name && unmangled == SUCCESS) {
    if (class_name[0] == '*') {
      write_text(":protected");
    } else {
      write_text(":");
      write_text(class_name);
      write_text(":private");
    }
  }
}

// With spaces at 0 the parentheses stand at column 0, the keys at 4, and nested values get 8, so
// an inner array has its parentheses at 8 and its keys at 12.
void print_hash(HashTable *table, int spaces, bool properties, const visit *chain,
                void ***tsrm_ls) {
  visit here = {table, chain};
  indent(spaces);
  write_text("(\n");
  spaces += PRINT_ZVAL_INDENT;
  for (Bucket *p = table->pListHead; p; p = p->pListNext) {
    indent(spaces);
    write_text("[");
    print_key(p, properties);
    write_text("] => ");
    print_value(*(zval **)p->pData, spaces + PRINT_ZVAL_INDENT, &here, tsrm_ls);
    // Values do not end their own line here, so this ends a scalar's line. A nested table has
    // already ended with ")" and a newline, so it gets a blank line after it.
    write_text("\n");
  }
  spaces -= PRINT_ZVAL_INDENT;
  indent(spaces);
  write_text(")\n");
}

// The class line is written before the recursion test, so a repeated object still shows its class,
// followed by the marker. An object without a table ends after that line.
void print_object(zval *value, int spaces, const visit *chain, void ***tsrm_ls) {
  char *name = class_name_of(value, tsrm_ls);
  write_text(name ? name : "Unknown Class");
  write_text(" Object\n");
  if (name) _efree(name);
  int is_temp;
  HashTable *table = object_table(value, &is_temp, tsrm_ls);
  if (!table) return;
  if (visiting(chain, table)) {
    write_text(" *RECURSION*");
  } else {
    print_hash(table, spaces, true, chain, tsrm_ls);
  }
  release_object_table(table, is_temp, tsrm_ls);
}

// A scalar as its string form, on a copy of its own.
void print_scalar(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  // The plain copy still shares the string's memory with the original. Resetting the count and
  // then running the copy constructor gives it its own, so neither the conversion nor the final
  // destruction touches the value being printed.
  zval copy = *value;
  INIT_PZVAL(&copy);
  zval_copy_ctor(&copy);
  _convert_to_string(&copy);
  write_text(Z_STRVAL(copy), (size_t)Z_STRLEN(copy));
  zval_dtor(&copy);
}

void print_value(zval *value, int spaces, const visit *chain, void ***tsrm_ls) {
  switch (Z_TYPE_P(value)) {
    case IS_ARRAY:
      write_text("Array\n");
      if (visiting(chain, Z_ARRVAL_P(value))) {
        write_text(" *RECURSION*");
        return;
      }
      print_hash(Z_ARRVAL_P(value), spaces, false, chain, tsrm_ls);
      break;
    case IS_OBJECT:
      print_object(value, spaces, chain, tsrm_ls);
      break;
    default:
      print_scalar(value, tsrm_ls);
      break;
  }
}

}  // namespace

// The walk starts with an empty chain. A level of 1 puts the outermost value at the margin; higher
// levels indent it.
ZEND_API void php_var_dump(zval **struc, int level, void ***tsrm_ls) {
  dump_value(*struc, level, nullptr, tsrm_ls);
}

ZEND_API void zend_print_zval_r(zval *expr, int indent, void ***tsrm_ls) {
  print_value(expr, indent, nullptr, tsrm_ls);
}
