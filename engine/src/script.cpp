// The script facade (see script.h): each call does what the engine's
// executor does for one construct, through the handlers and methods of the
// values involved.
#include "script.h"

#include <cstdio>
#include <cstring>

#include "classes.h"
#include "constants.h"
#include "docref.h"
#include "dump.h"
#include "errors.h"
#include "exceptions.h"
#include "hash.h"
#include "interfaces.h"
#include "memory.h"
#include "settings.h"
#include "var.h"

namespace {

// ===========================================================================
// Statements and exceptions
// ===========================================================================

// Ends the request for an exception that no script-level try catches. The
// report is built and the exception released before the fatal error, which
// does not return while a request runs.
void report_uncaught(void ***tsrm_ls) {
  zval *exception = EG(exception);
  EG(exception) = nullptr;
  zend_class_entry *ce = zend_get_class_entry(exception, tsrm_ls);
  char *message = zend_exception_message(exception, tsrm_ls);
  char report[4096];
  snprintf(report, sizeof report, "Uncaught exception '%s' with message '%s'",
           ce ? ce->name : "unknown", message);
  _efree(message);
  zval_ptr_dtor(&exception);
  zend_error(E_ERROR, "%s", report);
}

// The calling thread's executor globals. A statement that checks for a
// pending exception both before and after its work finds them once: the
// record stays where it is for the thread's life.
zend_executor_globals *globals_of(void ***tsrm_ls) {
  return TSRMG_RECORD(executor_globals_id, zend_executor_globals *);
}

// True when a statement must not start: an exception is pending (and, outside
// any try, ends the request now).
bool blocked(const zend_executor_globals *eg, void ***tsrm_ls) {
  if (!eg->exception) return false;
  if (eg->script_try_level == 0) report_uncaught(tsrm_ls);
  return true;
}

bool blocked(void ***tsrm_ls) { return blocked(globals_of(tsrm_ls), tsrm_ls); }

// The end of a statement: an exception it left pending outside any try ends
// the request.
void finish(void ***tsrm_ls) {
  if (EG(exception) && EG(script_try_level) == 0) report_uncaught(tsrm_ls);
}

// The value a statement gives: result (or null for none), or null when an
// exception is pending (result is then released).
zval *finish_with(const zend_executor_globals *eg, zval *result, void ***tsrm_ls) {
  if (eg->exception) {
    if (result) zval_ptr_dtor(&result);
    finish(tsrm_ls);
    return zend_alloc_zval();
  }
  return result ? result : zend_alloc_zval();
}

zval *finish_with(zval *result, void ***tsrm_ls) {
  return finish_with(globals_of(tsrm_ls), result, tsrm_ls);
}

bool finish_with(bool result, void ***tsrm_ls) {
  finish(tsrm_ls);
  return EG(exception) ? false : result;
}

// ===========================================================================
// Values
// ===========================================================================

// A copy of value's contents in a new record of its own (count 1, no flag).
zval *copy_of(const zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *copy = zend_alloc_zval();
  copy->value = value->value;
  Z_TYPE_P(copy) = Z_TYPE_P(value);
  zval_copy_ctor(copy);
  return copy;
}

// The argument as the callee receives it: a new reference on a plain value,
// or a separate copy of a reference.
zval *pass_by_value(zval *arg, void ***tsrm_ls) {
  if (!Z_ISREF_P(arg)) {
    Z_ADDREF_P(arg);
    return arg;
  }
  return copy_of(arg, tsrm_ls);
}

// A variable about to be written: shared with other holders (and no
// reference), it gets a copy of its own in its slot.
void separate(zval **slot, void ***tsrm_ls) {
  zval *value = *slot;
  if (Z_ISREF_P(value) || Z_REFCOUNT_P(value) <= 1) return;
  Z_DELREF_P(value);
  *slot = copy_of(value, tsrm_ls);
}

// A slot about to be bound by reference: separated first, then flagged.
void make_reference(zval **slot, void ***tsrm_ls) {
  separate(slot, tsrm_ls);
  Z_SET_ISREF_P(*slot);
}

// Assigns value into target, a member of a reference set, in place: every
// holder sees the new value.
void assign_in_place(zval *target, zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval garbage = *target;
  target->value = value->value;
  Z_TYPE_P(target) = Z_TYPE_P(value);
  zval_copy_ctor(target);
  zval_dtor(&garbage);
}

zend_class_entry *class_of(zval *object, void ***tsrm_ls) {
  return zend_get_class_entry(object, tsrm_ls);
}

const char *class_name_of(zval *object, void ***tsrm_ls) {
  zend_class_entry *ce = class_of(object, tsrm_ls);
  return ce ? ce->name : "unknown";
}

// A request string value holding a copy of text.
zval *string_value(const char *text, size_t length, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *z = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(z, _estrndup(text, static_cast<zend_uint>(length)),
                     static_cast<int>(length));
  return z;
}

// Converts a private copy in place to ctype, objects included.
void convert(zval *copy, int ctype, void ***tsrm_ls) {
  if (Z_TYPE_P(copy) == IS_OBJECT) {
    zend_convert_object_to_type(copy, ctype, tsrm_ls);
    return;
  }
  switch (ctype) {
    case IS_LONG:
      convert_to_long(copy);
      break;
    case IS_DOUBLE:
      convert_to_double(copy);
      break;
    case IS_STRING:
      _convert_to_string(copy);
      break;
    default:
      convert_to_boolean(copy);
      break;
  }
}

// ===========================================================================
// Keys
// ===========================================================================

// An array key as the engine reads one: an integer, or a string of len bytes
// with its zero (borrowed text).
struct array_key {
  bool is_long;
  zend_ulong h;
  const char *text;
  zend_uint len;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A canonical decimal integer in the engine's range: an optional '-', no
// leading zero (0 itself allowed, -0 not), digits only.
bool canonical_integer(const char *text, int length, long *out) {
  int i = text[0] == '-' ? 1 : 0;
  if (i >= length || !is_digit(text[i])) return false;
  if (text[i] == '0' && length - i > 1) return false;
  if (length - i > MAX_LENGTH_OF_LONG - 2) return false;
  const unsigned long limit = i ? (unsigned long)LONG_MAX + 1 : (unsigned long)LONG_MAX;
  unsigned long magnitude = 0;
  for (int j = i; j < length; j++) {
    if (!is_digit(text[j])) return false;
    unsigned long digit = (unsigned long)(text[j] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (i && magnitude == 0) return false;
  *out = i ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
  return true;
}

// false (after the warning) for a key that cannot index an array.
bool array_key_of(zval *key, array_key *out) {
  out->is_long = true;
  out->text = nullptr;
  out->len = 0;
  long index = 0;
  switch (Z_TYPE_P(key)) {
    case IS_STRING:
      if (canonical_integer(Z_STRVAL_P(key), Z_STRLEN_P(key), &index)) break;
      out->is_long = false;
      out->text = Z_STRVAL_P(key);
      out->len = static_cast<zend_uint>(Z_STRLEN_P(key)) + 1;
      return true;
    case IS_LONG:
    case IS_BOOL:
      index = Z_LVAL_P(key);
      break;
    case IS_DOUBLE:
      index = zend_dval_to_lval(Z_DVAL_P(key));
      break;
    case IS_NULL:
      out->is_long = false;
      out->text = "";
      out->len = 1;
      return true;
    case IS_RESOURCE:
      zend_error(E_NOTICE, "Resource ID#%ld used as offset, casting to integer (%ld)",
                 Z_LVAL_P(key), Z_LVAL_P(key));
      index = Z_LVAL_P(key);
      break;
    default:
      zend_error(E_WARNING, "Illegal offset type");
      return false;
  }
  out->h = static_cast<zend_ulong>(index);
  return true;
}

zval **find_element(HashTable *ht, const array_key *key, void ***tsrm_ls) {
  (void)tsrm_ls;
  void *found = nullptr;
  int hit = key->is_long ? zend_hash_index_find(ht, key->h, &found)
                         : zend_hash_find(ht, key->text, key->len, &found);
  return hit == SUCCESS ? static_cast<zval **>(found) : nullptr;
}

void report_miss(const array_key *key) {
  if (key->is_long) {
    zend_error(E_NOTICE, "Undefined offset: %ld", static_cast<long>(key->h));
  } else {
    zend_error(E_NOTICE, "Undefined index: %s", key->text);
  }
}

// A string offset from a key, with the engine's reports for keys that are no
// integers (quiet for isset and empty). false when there is none.
bool string_offset_of(zval *key, bool quiet, long *offset, void ***tsrm_ls) {
  (void)tsrm_ls;
  long index;
  switch (Z_TYPE_P(key)) {
    case IS_LONG:
      *offset = Z_LVAL_P(key);
      return true;
    case IS_STRING:
      if (canonical_integer(Z_STRVAL_P(key), Z_STRLEN_P(key), &index)) {
        *offset = index;
        return true;
      }
      if (quiet) return false;
      zend_error(E_WARNING, "Illegal string offset '%s'", Z_STRVAL_P(key));
      break;
    case IS_DOUBLE:
    case IS_NULL:
    case IS_BOOL:
      if (!quiet) zend_error(E_NOTICE, "String offset cast occurred");
      break;
    default:
      if (quiet) return false;
      zend_error(E_WARNING, "Illegal offset type");
      break;
  }
  zval copy = *key;
  INIT_PZVAL(&copy);
  zval_copy_ctor(&copy);
  if (Z_TYPE(copy) == IS_ARRAY || Z_TYPE(copy) == IS_OBJECT) {
    zval_dtor(&copy);
    ZVAL_LONG(&copy, 0);
  } else {
    convert_to_long(&copy);
  }
  *offset = Z_LVAL(copy);
  return true;
}

// ===========================================================================
// Elements
// ===========================================================================

zval *read_array_element(zval *container, zval *key, void ***tsrm_ls) {
  array_key k;
  if (!array_key_of(key, &k)) return nullptr;
  zval **found = find_element(Z_ARRVAL_P(container), &k, tsrm_ls);
  if (!found) {
    report_miss(&k);
    return nullptr;
  }
  Z_ADDREF_P(*found);
  return *found;
}

zval *read_string_offset(zval *container, zval *key, void ***tsrm_ls) {
  long offset = 0;
  string_offset_of(key, false, &offset, tsrm_ls);
  if (offset < 0 || offset >= Z_STRLEN_P(container)) {
    zend_error(E_NOTICE, "Uninitialized string offset: %ld", offset);
    return string_value("", 0, tsrm_ls);
  }
  return string_value(Z_STRVAL_P(container) + offset, 1, tsrm_ls);
}

zval *read_object_dimension(zval *container, zval *key, void ***tsrm_ls) {
  if (!Z_OBJ_HT_P(container)->read_dimension) {
    zend_error(E_ERROR, "Cannot use object of type %s as array", class_name_of(container, tsrm_ls));
    return nullptr;
  }
  zval *value = Z_OBJ_HT_P(container)->read_dimension(container, key, BP_VAR_R, tsrm_ls);
  if (!value) return nullptr;
  Z_ADDREF_P(value);  // the handler's value carries no reference for the caller
  return value;
}

// isset (check_empty false) or !empty (check_empty true) of an element.
bool element_is_set(zval *container, zval *key, bool check_empty, void ***tsrm_ls) {
  switch (Z_TYPE_P(container)) {
    case IS_ARRAY: {
      array_key k;
      if (Z_TYPE_P(key) == IS_ARRAY || Z_TYPE_P(key) == IS_OBJECT) {
        zend_error(E_WARNING, "Illegal offset type in isset or empty");
        return false;
      }
      array_key_of(key, &k);
      zval **found = find_element(Z_ARRVAL_P(container), &k, tsrm_ls);
      if (!found) return false;
      return check_empty ? zend_is_true(*found) != 0 : Z_TYPE_P(*found) != IS_NULL;
    }
    case IS_OBJECT:
      if (!Z_OBJ_HT_P(container)->has_dimension) {
        zend_error(E_ERROR, "Cannot use object of type %s as array",
                   class_name_of(container, tsrm_ls));
        return false;
      }
      return Z_OBJ_HT_P(container)->has_dimension(container, key, check_empty ? 1 : 0, tsrm_ls);
    case IS_STRING: {
      long offset;
      if (!string_offset_of(key, true, &offset, tsrm_ls)) return false;
      if (offset < 0 || offset >= Z_STRLEN_P(container)) return false;
      return !check_empty || Z_STRVAL_P(container)[offset] != '0';
    }
    default:
      return false;
  }
}

// What an array element holds for an assigned value: the value with one
// more reference, or a copy of its own when it belongs to a reference set.
zval *value_to_store(zval *value, void ***tsrm_ls) { return pass_by_value(value, tsrm_ls); }

void write_array_element(zval *container, zval *key, zval *value, void ***tsrm_ls) {
  HashTable *ht = Z_ARRVAL_P(container);
  if (!key) {
    zval *stored = value_to_store(value, tsrm_ls);
    if (zend_hash_next_index_insert(ht, &stored, sizeof(zval *), nullptr) == FAILURE) {
      zend_error(E_WARNING,
                 "Cannot add element to the array as the next element is already occupied");
      zval_ptr_dtor(&stored);
    }
    return;
  }
  array_key k;
  if (!array_key_of(key, &k)) return;
  zval **found = find_element(ht, &k, tsrm_ls);
  if (found && *found == value) return;
  if (found && Z_ISREF_P(*found)) {
    assign_in_place(*found, value, tsrm_ls);
    return;
  }
  zval *stored = value_to_store(value, tsrm_ls);
  if (k.is_long) {
    zend_hash_index_update(ht, k.h, &stored, sizeof(zval *), nullptr);
  } else {
    zend_hash_update(ht, k.text, k.len, &stored, sizeof(zval *), nullptr);
  }
}

void write_string_offset(zval *container, zval *key, zval *value, void ***tsrm_ls) {
  if (!key) {
    zend_error(E_ERROR, "[] operator not supported for strings");
    return;
  }
  long offset = 0;
  string_offset_of(key, false, &offset, tsrm_ls);
  if (offset < 0) {
    zend_error(E_WARNING, "Illegal string offset:  %ld", offset);
    return;
  }
  zval *text = copy_of(value, tsrm_ls);
  convert(text, IS_STRING, tsrm_ls);
  if (Z_STRLEN_P(text) == 0) {
    zend_error(E_WARNING, "Cannot assign an empty string to a string offset");
    zval_ptr_dtor(&text);
    return;
  }
  int length = Z_STRLEN_P(container);
  if (offset >= length) {
    // The string grows to the offset, padded with spaces.
    char *grown = static_cast<char *>(_erealloc(Z_STRVAL_P(container), offset + 2));
    memset(grown + length, ' ', static_cast<size_t>(offset - length));
    grown[offset + 1] = '\0';
    Z_STRVAL_P(container) = grown;
    Z_STRLEN_P(container) = offset + 1;
  }
  Z_STRVAL_P(container)[offset] = Z_STRVAL_P(text)[0];
  zval_ptr_dtor(&text);
}

// null, false and "" turn into an empty array when written as one.
bool becomes_array(const zval *value) {
  return Z_TYPE_P(value) == IS_NULL || (Z_TYPE_P(value) == IS_BOOL && !Z_LVAL_P(value)) ||
         (Z_TYPE_P(value) == IS_STRING && Z_STRLEN_P(value) == 0);
}

// ===========================================================================
// foreach
// ===========================================================================

// The key of the element at p as the loop body sees it: an integer, or a
// request copy of the text, as the engine's loop makes one for its key
// variable. The caller releases it with zval_dtor.
void key_value(const Bucket *p, zval *key, void ***tsrm_ls) {
  (void)tsrm_ls;
  INIT_PZVAL(key);
  if (p->nKeyLength == 0) {
    ZVAL_LONG(key, static_cast<long>(p->h));
  } else {
    ZVAL_STRINGL_OWNED(key, _estrndup(p->arKey, p->nKeyLength - 1),
                       static_cast<int>(p->nKeyLength) - 1);
  }
}

// What a by-value loop variable holds: the element, or a copy of a
// reference.
zval *loop_value(zval *element, void ***tsrm_ls) { return pass_by_value(element, tsrm_ls); }

// By value: the loop holds the array (a private copy when it is a
// reference), so writes to the variable in the body separate from what the
// loop walks, and the walk can take the table's own links.
void foreach_array(zval *array, script_foreach_body body, void *arg, void ***tsrm_ls) {
  zend_executor_globals *eg = TSRMG_RECORD(executor_globals_id, zend_executor_globals *);
  zval *held = pass_by_value(array, tsrm_ls);
  HashTable *ht = Z_ARRVAL_P(held);
  for (Bucket *p = ht->pListHead; p; p = p->pListNext) {
    zval key;
    key_value(p, &key, tsrm_ls);
    zval *value = loop_value(*static_cast<zval **>(p->pData), tsrm_ls);
    bool go_on = body(arg, &key, value);
    zval_ptr_dtor(&value);
    zval_dtor(&key);
    if (!go_on || eg->exception) break;
  }
  zval_ptr_dtor(&held);
}

// A key saved across a loop body that may delete its element: the hash, and
// for a string key a request copy of its text (len counts the zero).
struct saved_key {
  bool valid;
  zend_ulong h;
  char *text;
  zend_uint len;
};

saved_key save_key(const Bucket *p, void ***tsrm_ls) {
  (void)tsrm_ls;
  saved_key k = {p != nullptr, 0, nullptr, 0};
  if (!p) return k;
  k.h = p->h;
  k.len = p->nKeyLength;
  if (k.len) k.text = _estrndup(p->arKey, k.len - 1);
  return k;
}

void free_key(saved_key *k, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (k->text) _efree(k->text);
  k->text = nullptr;
}

// The element that holds the saved key now, or NULL; found through the
// key's chain, so no element that the body may have freed is touched.
Bucket *find_bucket(const HashTable *ht, const saved_key *k) {
  if (!k->valid || !ht->arBuckets) return nullptr;
  for (Bucket *p = ht->arBuckets[k->h & ht->nTableMask]; p; p = p->pNext) {
    if (p->h != k->h || p->nKeyLength != k->len) continue;
    if (k->len == 0 || memcmp(p->arKey, k->text, k->len) == 0) return p;
  }
  return nullptr;
}

// A walk that survives a body which adds or deletes elements of the table it
// walks (by reference, or over an object's properties). After each body the
// walk goes on with the element that followed, found again by its key; when
// the body deleted that one too, with the element that the table's internal
// position, parked on it during the body, was moved to by the deletions. The
// internal position is put back on its element at the end.
struct table_walk {
  script_foreach_body body;
  void *arg;
  bool by_ref;
  const zend_class_entry *scope_check;  // properties: only those the top level sees
};

// The body's key for a property: its plain name (a request copy).
void property_key_value(const Bucket *p, zval *key, void ***tsrm_ls) {
  (void)tsrm_ls;
  INIT_PZVAL(key);
  if (p->nKeyLength == 0) {
    ZVAL_LONG(key, static_cast<long>(p->h));
    return;
  }
  const char *class_name, *prop_name;
  zend_unmangle_property_name(p->arKey, static_cast<int>(p->nKeyLength) - 1, &class_name,
                              &prop_name);
  size_t length = p->arKey[0] == '\0' ? strlen(prop_name) : p->nKeyLength - 1;
  ZVAL_STRINGL_OWNED(key, _estrndup(prop_name, static_cast<zend_uint>(length)),
                     static_cast<int>(length));
}

// Runs the body for the element at p; false to stop the walk.
bool walk_one(Bucket *p, const table_walk *walk, bool properties, void ***tsrm_ls) {
  zval key;
  if (properties) {
    property_key_value(p, &key, tsrm_ls);
  } else {
    key_value(p, &key, tsrm_ls);
  }
  zval **slot = static_cast<zval **>(p->pData);
  zval *value;
  if (walk->by_ref) {
    make_reference(slot, tsrm_ls);
    value = *slot;
    Z_ADDREF_P(value);
  } else {
    value = loop_value(*slot, tsrm_ls);
  }
  bool go_on = walk->body(walk->arg, &key, value);
  zval_ptr_dtor(&value);
  zval_dtor(&key);
  return go_on && !EG(exception);
}

bool skip_property(const Bucket *p, const zend_class_entry *ce, void ***tsrm_ls) {
  if (!ce || p->nKeyLength == 0) return false;
  return !zend_check_property_access(ce, p->arKey, static_cast<int>(p->nKeyLength), tsrm_ls);
}

// The element the walk goes on with after the body ran for `here`.
Bucket *next_element(HashTable *ht, const saved_key *here, const saved_key *next) {
  Bucket *p = next->valid ? find_bucket(ht, next) : nullptr;
  if (p) return p;
  Bucket *current = find_bucket(ht, here);
  if (current) return current->pListNext;  // also reaches elements the body appended
  return ht->pInternalPointer;
}

// Walks ht while `still` says the table is the one to walk.
template <typename Still>
void walk_table(HashTable *ht, const table_walk *walk, bool properties, Still still,
                void ***tsrm_ls) {
  saved_key original = save_key(ht->pInternalPointer, tsrm_ls);
  bool intact = true;
  Bucket *p = ht->pListHead;
  while (p) {
    if (properties && skip_property(p, walk->scope_check, tsrm_ls)) {
      p = p->pListNext;
      continue;
    }
    saved_key here = save_key(p, tsrm_ls);
    saved_key next = save_key(p->pListNext, tsrm_ls);
    ht->pInternalPointer = p->pListNext;
    bool go_on = walk_one(p, walk, properties, tsrm_ls);
    intact = still();
    p = go_on && intact ? next_element(ht, &here, &next) : nullptr;
    free_key(&here, tsrm_ls);
    free_key(&next, tsrm_ls);
  }
  if (intact) {
    Bucket *back = find_bucket(ht, &original);
    if (back || !original.valid) ht->pInternalPointer = back;
  }
  free_key(&original, tsrm_ls);
}

// By reference: the variable becomes a reference, so that writes in the body
// reach this very table, and each element becomes one as it comes.
void foreach_array_by_ref(zval *array, script_foreach_body body, void *arg, void ***tsrm_ls) {
  Z_SET_ISREF_P(array);
  Z_ADDREF_P(array);
  HashTable *ht = Z_ARRVAL_P(array);
  table_walk walk = {body, arg, true, nullptr};
  walk_table(ht, &walk, false,
             [&] { return Z_TYPE_P(array) == IS_ARRAY && Z_ARRVAL_P(array) == ht; }, tsrm_ls);
  zval_ptr_dtor(&array);
}

void foreach_properties(zval *object, bool by_ref, script_foreach_body body, void *arg,
                        void ***tsrm_ls) {
  if (!Z_OBJ_HT_P(object)->get_properties) return;
  HashTable *ht = Z_OBJPROP_P(object);
  if (!ht) return;
  zval *held = object;
  Z_ADDREF_P(held);
  table_walk walk = {body, arg, by_ref, class_of(object, tsrm_ls)};
  walk_table(ht, &walk, true, [&] { return Z_OBJPROP_P(held) == ht; }, tsrm_ls);
  zval_ptr_dtor(&held);
}

void foreach_iterator(zval *object, zend_class_entry *ce, bool by_ref, script_foreach_body body,
                      void *arg, void ***tsrm_ls) {
  // The thread's executor globals, found once: each step reads the pending
  // exception again after every call that may throw.
  zend_executor_globals *eg = TSRMG_RECORD(executor_globals_id, zend_executor_globals *);
  zend_object_iterator *iter = ce->get_iterator(ce, object, by_ref ? 1 : 0, tsrm_ls);
  if (!iter) return;
  if (eg->exception) {
    iter->funcs->dtor(iter, tsrm_ls);
    return;
  }
  iter->index = 0;
  if (iter->funcs->rewind) iter->funcs->rewind(iter, tsrm_ls);
  while (!eg->exception && iter->funcs->valid(iter, tsrm_ls) == SUCCESS && !eg->exception) {
    zval **data = nullptr;
    iter->funcs->get_current_data(iter, &data, tsrm_ls);
    if (eg->exception || !data || !*data) break;
    zval key;
    INIT_PZVAL(&key);
    ZVAL_NULL(&key);
    if (iter->funcs->get_current_key) {
      iter->funcs->get_current_key(iter, &key, tsrm_ls);
    } else {
      ZVAL_LONG(&key, static_cast<long>(iter->index));
    }
    if (eg->exception) {
      zval_dtor(&key);
      break;
    }
    zval *value;
    if (by_ref) {
      make_reference(data, tsrm_ls);
      value = *data;
      Z_ADDREF_P(value);
    } else {
      value = loop_value(*data, tsrm_ls);
    }
    iter->index++;
    bool go_on = body(arg, &key, value);
    zval_ptr_dtor(&value);
    zval_dtor(&key);
    if (!go_on || eg->exception) break;
    iter->funcs->move_forward(iter, tsrm_ls);
  }
  iter->funcs->dtor(iter, tsrm_ls);
}

// A class's method on an object, for the top level; nullptr after the error.
zend_function *method_of(zval *object, const char *name, void ***tsrm_ls) {
  if (Z_TYPE_P(object) != IS_OBJECT) {
    zend_error(E_ERROR, "Call to a member function %s() on a non-object", name);
    return nullptr;
  }
  if (!Z_OBJ_HT_P(object)->get_method) {
    zend_error(E_ERROR, "Object does not support method calls");
    return nullptr;
  }
  zval *target = object;
  zend_function *fn = Z_OBJ_HT_P(object)->get_method(&target, const_cast<char *>(name),
                                                     static_cast<int>(strlen(name)), nullptr,
                                                     tsrm_ls);
  if (!fn && !EG(exception)) {
    zend_error(E_ERROR, "Call to undefined method %s::%s()", class_name_of(object, tsrm_ls),
               name);
  }
  return fn;
}

// A C-text member name as a request value; the caller releases it.
zval *member_value(const char *name, void ***tsrm_ls) {
  return string_value(name, strlen(name), tsrm_ls);
}

}  // namespace

// ===========================================================================
// Calls
// ===========================================================================

// The call itself, once the function is found (NULL for none).
static zval *call_function(const zend_executor_globals *eg,
                           const zend_internal_function *function, const char *name,
                           std::initializer_list<zval *> args, void ***tsrm_ls) {
  if (!function) {
    zend_error(E_ERROR, "Call to undefined function %s()", name);
    return script_null(tsrm_ls);
  }
  // The frame's arguments: on this stack frame for a call with few of them,
  // else in request memory; never in a C++ container, since a fatal error
  // leaves this frame by a jump (request end reclaims a request block).
  int argc = static_cast<int>(args.size());
  zval *on_stack[8];
  zval **argv = argc <= 8 ? on_stack
                          : static_cast<zval **>(_emalloc(sizeof(zval *) * argc));
  int i = 0;
  for (zval *arg : args) argv[i++] = pass_by_value(arg, tsrm_ls);
  zval *result = zend_alloc_zval();
  zend_call_internal(function, argc, argv, result, tsrm_ls);
  for (i = 0; i < argc; i++) zval_ptr_dtor(&argv[i]);
  if (argv != on_stack) _efree(argv);
  return finish_with(eg, result, tsrm_ls);
}

zval *script_call(const char *name, std::initializer_list<zval *> args, void ***tsrm_ls) {
  const zend_executor_globals *eg = globals_of(tsrm_ls);
  if (blocked(eg, tsrm_ls)) return script_null(tsrm_ls);
  return call_function(eg, zend_find_function(name, tsrm_ls), name, args, tsrm_ls);
}

zval *script_call(script_call_site *site, std::initializer_list<zval *> args, void ***tsrm_ls) {
  const zend_executor_globals *eg = globals_of(tsrm_ls);
  if (blocked(eg, tsrm_ls)) return script_null(tsrm_ls);
  return call_function(eg, zend_find_function_cached(site, tsrm_ls), site->name, args, tsrm_ls);
}

zval *script_new(const char *class_name, std::initializer_list<zval *> args, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  zend_class_entry **found = nullptr;
  if (zend_lookup_class(class_name, static_cast<int>(strlen(class_name)), &found, tsrm_ls) ==
      FAILURE) {
    zend_error(E_ERROR, "Class '%s' not found", class_name);
    return script_null(tsrm_ls);
  }
  zval *object = zend_alloc_zval();
  if (_object_init_ex(object, *found, tsrm_ls) == FAILURE || EG(exception)) {
    return finish_with(object, tsrm_ls);
  }
  zend_function *constructor = Z_OBJ_HT_P(object)->get_constructor
                                   ? Z_OBJ_HT_P(object)->get_constructor(object, tsrm_ls)
                                   : nullptr;
  if (constructor) {
    zval *result = zend_call_method_args(object, constructor, static_cast<int>(args.size()),
                                         const_cast<zval **>(args.begin()), tsrm_ls);
    zval_ptr_dtor(&result);
  }
  return finish_with(object, tsrm_ls);
}

zval *script_method(zval *object, const char *name, std::initializer_list<zval *> args,
                    void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  zend_function *fn = method_of(object, name, tsrm_ls);
  if (!fn) return finish_with(static_cast<zval *>(nullptr), tsrm_ls);
  zval *result = zend_call_method_args(object, fn, static_cast<int>(args.size()),
                                       const_cast<zval **>(args.begin()), tsrm_ls);
  return finish_with(result, tsrm_ls);
}

// ===========================================================================
// Elements
// ===========================================================================

zval *script_dim_read(zval *container, zval *key, void ***tsrm_ls) {
  const zend_executor_globals *eg = globals_of(tsrm_ls);
  if (blocked(eg, tsrm_ls)) return script_null(tsrm_ls);
  if (!key) {
    zend_error(E_ERROR, "Cannot use [] for reading");
    return script_null(tsrm_ls);
  }
  zval *result = nullptr;
  switch (Z_TYPE_P(container)) {
    case IS_ARRAY:
      result = read_array_element(container, key, tsrm_ls);
      break;
    case IS_STRING:
      result = read_string_offset(container, key, tsrm_ls);
      break;
    case IS_OBJECT:
      result = read_object_dimension(container, key, tsrm_ls);
      break;
    default:  // reading an element of a scalar or null gives null quietly
      break;
  }
  return finish_with(eg, result, tsrm_ls);
}

bool script_isset_dim(zval *container, zval *key, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return false;
  return finish_with(element_is_set(container, key, false, tsrm_ls), tsrm_ls);
}

bool script_empty_dim(zval *container, zval *key, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return false;
  bool set = element_is_set(container, key, true, tsrm_ls);
  finish(tsrm_ls);
  return !set;
}

void script_dim_write(zval **container_slot, zval *key, zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  zval *container = *container_slot;
  if (becomes_array(container)) {
    separate(container_slot, tsrm_ls);
    container = *container_slot;
    zval_dtor(container);
    _array_init(container, 0);
  }
  switch (Z_TYPE_P(container)) {
    case IS_ARRAY:
      separate(container_slot, tsrm_ls);
      write_array_element(*container_slot, key, value, tsrm_ls);
      break;
    case IS_OBJECT:
      if (!Z_OBJ_HT_P(container)->write_dimension) {
        zend_error(E_ERROR, "Cannot use object of type %s as array",
                   class_name_of(container, tsrm_ls));
        break;
      }
      Z_OBJ_HT_P(container)->write_dimension(container, key, value, tsrm_ls);
      break;
    case IS_STRING:
      separate(container_slot, tsrm_ls);
      write_string_offset(*container_slot, key, value, tsrm_ls);
      break;
    default:
      zend_error(E_WARNING, "Cannot use a scalar value as an array");
      break;
  }
  finish(tsrm_ls);
}

void script_dim_unset(zval **container_slot, zval *key, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  if (!key) {
    zend_error(E_ERROR, "Cannot use [] for unsetting");
    return;
  }
  zval *container = *container_slot;
  switch (Z_TYPE_P(container)) {
    case IS_ARRAY: {
      array_key k;
      if (!array_key_of(key, &k)) break;
      separate(container_slot, tsrm_ls);
      HashTable *ht = Z_ARRVAL_P(*container_slot);
      if (k.is_long) {
        zend_hash_index_del(ht, k.h);
      } else {
        zend_hash_del(ht, k.text, k.len);
      }
      break;
    }
    case IS_OBJECT:
      if (!Z_OBJ_HT_P(container)->unset_dimension) {
        zend_error(E_ERROR, "Cannot use object of type %s as array",
                   class_name_of(container, tsrm_ls));
        break;
      }
      Z_OBJ_HT_P(container)->unset_dimension(container, key, tsrm_ls);
      break;
    case IS_STRING:
      zend_error(E_ERROR, "Cannot unset string offsets");
      break;
    default:
      break;
  }
  finish(tsrm_ls);
}

// ===========================================================================
// Properties
// ===========================================================================

zval *script_prop_read(zval *object, const char *name, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  if (Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_HT_P(object)->read_property) {
    zend_error(E_NOTICE, "Trying to get property of non-object");
    return script_null(tsrm_ls);
  }
  zval *member = member_value(name, tsrm_ls);
  zval *value = Z_OBJ_HT_P(object)->read_property(object, member, BP_VAR_R, nullptr, tsrm_ls);
  zval_ptr_dtor(&member);
  if (value) Z_ADDREF_P(value);  // the handler's value carries no reference for the caller
  return finish_with(value, tsrm_ls);
}

void script_prop_write(zval *object, const char *name, zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  if (Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_HT_P(object)->write_property) {
    zend_error(E_WARNING, "Attempt to assign property of non-object");
    return;
  }
  zval *member = member_value(name, tsrm_ls);
  Z_OBJ_HT_P(object)->write_property(object, member, value, nullptr, tsrm_ls);
  zval_ptr_dtor(&member);
  finish(tsrm_ls);
}

zval *script_prop_ref(zval *object, const char *name, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  if (Z_TYPE_P(object) != IS_OBJECT) {
    zend_error(E_WARNING, "Attempt to modify property of non-object");
    return script_null(tsrm_ls);
  }
  const zend_object_handlers *handlers = Z_OBJ_HT_P(object);
  zval *member = member_value(name, tsrm_ls);
  zval **slot = handlers->get_property_ptr_ptr
                    ? handlers->get_property_ptr_ptr(object, member, BP_VAR_W, nullptr, tsrm_ls)
                    : nullptr;
  zval *result = nullptr;
  if (slot) {
    make_reference(slot, tsrm_ls);
    result = *slot;
    Z_ADDREF_P(result);
  } else if (handlers->read_property) {
    // Without a slot the engine reads the property instead; a reference to
    // what that gives cannot be made.
    zval *value = handlers->read_property(object, member, BP_VAR_W, nullptr, tsrm_ls);
    if (value) {
      Z_ADDREF_P(value);
      zval_ptr_dtor(&value);
    }
    if (!EG(exception)) {
      zend_error(E_ERROR, "Cannot create references to/from string offsets nor overloaded objects");
    }
  }
  zval_ptr_dtor(&member);
  return finish_with(result, tsrm_ls);
}

bool script_isset_prop(zval *object, const char *name, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return false;
  if (Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_HT_P(object)->has_property) return false;
  zval *member = member_value(name, tsrm_ls);
  bool set = Z_OBJ_HT_P(object)->has_property(object, member, 0, nullptr, tsrm_ls) != 0;
  zval_ptr_dtor(&member);
  return finish_with(set, tsrm_ls);
}

void script_prop_unset(zval *object, const char *name, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  if (Z_TYPE_P(object) != IS_OBJECT || !Z_OBJ_HT_P(object)->unset_property) return;
  zval *member = member_value(name, tsrm_ls);
  Z_OBJ_HT_P(object)->unset_property(object, member, nullptr, tsrm_ls);
  zval_ptr_dtor(&member);
  finish(tsrm_ls);
}

// ===========================================================================
// Casts and counting
// ===========================================================================

zval *script_cast_bool(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  bool truth = zend_is_true(value) != 0;
  return finish_with(script_bool(truth, tsrm_ls), tsrm_ls);
}

static zval *cast_copy(zval *value, int ctype, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  zval *copy = copy_of(value, tsrm_ls);
  convert(copy, ctype, tsrm_ls);
  return finish_with(copy, tsrm_ls);
}

zval *script_cast_long(zval *value, void ***tsrm_ls) { return cast_copy(value, IS_LONG, tsrm_ls); }

zval *script_cast_double(zval *value, void ***tsrm_ls) {
  return cast_copy(value, IS_DOUBLE, tsrm_ls);
}

zval *script_cast_string(zval *value, void ***tsrm_ls) {
  return cast_copy(value, IS_STRING, tsrm_ls);
}

zval *script_cast_array(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  zval *result;
  switch (Z_TYPE_P(value)) {
    case IS_ARRAY:
      result = copy_of(value, tsrm_ls);
      break;
    case IS_OBJECT:
      result = copy_of(value, tsrm_ls);
      zend_convert_object_to_type(result, IS_ARRAY, tsrm_ls);
      break;
    case IS_NULL:
      result = script_array(tsrm_ls);
      break;
    default: {  // a scalar becomes the one element of a list
      result = script_array(tsrm_ls);
      zval *element = copy_of(value, tsrm_ls);
      zend_hash_next_index_insert(Z_ARRVAL_P(result), &element, sizeof(zval *), nullptr);
      break;
    }
  }
  return finish_with(result, tsrm_ls);
}

zval *script_count(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  long count = 1;
  switch (Z_TYPE_P(value)) {
    case IS_NULL:
      count = 0;
      break;
    case IS_ARRAY:
      count = zend_hash_num_elements(Z_ARRVAL_P(value));
      break;
    case IS_OBJECT: {
      const zend_object_handlers *handlers = Z_OBJ_HT_P(value);
      if (handlers->count_elements && handlers->count_elements(value, &count, tsrm_ls) == SUCCESS)
        break;
      count = 1;
      zend_class_entry *ce = class_of(value, tsrm_ls);
      if (ce && instanceof_function(ce, spl_ce_Countable, tsrm_ls)) {
        zval *result = nullptr;
        zend_call_method_with_0_params(&value, nullptr, nullptr, "count", &result);
        if (result) {
          convert(result, IS_LONG, tsrm_ls);
          count = Z_TYPE_P(result) == IS_LONG ? Z_LVAL_P(result) : 1;
          zval_ptr_dtor(&result);
        }
      }
      break;
    }
    default:
      break;
  }
  return finish_with(script_long(count, tsrm_ls), tsrm_ls);
}

// ===========================================================================
// foreach
// ===========================================================================

void script_foreach_call(zval *value, bool by_ref, script_foreach_body body, void *arg,
                         void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  switch (Z_TYPE_P(value)) {
    case IS_ARRAY:
      if (by_ref) {
        foreach_array_by_ref(value, body, arg, tsrm_ls);
      } else {
        foreach_array(value, body, arg, tsrm_ls);
      }
      break;
    case IS_OBJECT: {
      zend_class_entry *ce = class_of(value, tsrm_ls);
      if (ce && ce->get_iterator) {
        foreach_iterator(value, ce, by_ref, body, arg, tsrm_ls);
      } else {
        foreach_properties(value, by_ref, body, arg, tsrm_ls);
      }
      break;
    }
    default:
      zend_error(E_WARNING, "Invalid argument supplied for foreach()");
      break;
  }
  finish(tsrm_ls);
}

// ===========================================================================
// Objects and values
// ===========================================================================

zval *script_clone(zval *object, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  if (Z_TYPE_P(object) != IS_OBJECT) {
    zend_error(E_ERROR, "__clone method called on non-object");
    return script_null(tsrm_ls);
  }
  zend_class_entry *ce = class_of(object, tsrm_ls);
  if (!Z_OBJ_HT_P(object)->clone_obj) {
    zend_error(E_ERROR, "Trying to clone an uncloneable object of class %s",
               ce ? ce->name : "unknown");
    return script_null(tsrm_ls);
  }
  zend_function *clone = ce ? ce->clone : nullptr;
  if (clone && !(clone->common.fn_flags & ZEND_ACC_PUBLIC)) {
    const zend_class_entry *scope = zend_get_executed_scope(tsrm_ls);
    bool reachable = (clone->common.fn_flags & ZEND_ACC_PRIVATE)
                         ? clone->common.scope == scope
                         : zend_check_protected(clone->common.scope, scope) != 0;
    if (!reachable) {
      zend_error(E_ERROR, "Call to %s %s::__clone() from context '%s'",
                 zend_visibility_string(clone->common.fn_flags), ce->name,
                 scope ? scope->name : "");
      return script_null(tsrm_ls);
    }
  }
  zval *copy = zend_alloc_zval();
  Z_TYPE_P(copy) = IS_OBJECT;
  copy->value.obj = Z_OBJ_HT_P(object)->clone_obj(object, tsrm_ls);
  return finish_with(copy, tsrm_ls);
}

// var_dump and print_r take their argument by value: a reference arrives as
// a copy of its own, so it is not shown as one.
void script_var_dump(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  zval *arg = pass_by_value(value, tsrm_ls);
  php_var_dump(&arg, 1, tsrm_ls);
  zval_ptr_dtor(&arg);
  finish(tsrm_ls);
}

void script_print_r(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return;
  zval *arg = pass_by_value(value, tsrm_ls);
  zend_print_zval_r(arg, 0, tsrm_ls);
  zval_ptr_dtor(&arg);
  finish(tsrm_ls);
}

zval *script_serialize(zval *value, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  size_t length = 0;
  char *text = php_var_serialize_to_string(value, &length, tsrm_ls);
  if (EG(exception)) {
    if (text) _efree(text);
    return finish_with(static_cast<zval *>(nullptr), tsrm_ls);
  }
  zval *result = zend_alloc_zval();
  ZVAL_STRINGL_OWNED(result, text ? text : _estrndup("", 0), static_cast<int>(length));
  return result;
}

zval *script_unserialize(zval *text, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return script_null(tsrm_ls);
  zval *buffer = copy_of(text, tsrm_ls);
  convert(buffer, IS_STRING, tsrm_ls);
  if (Z_STRLEN_P(buffer) == 0) {
    zval_ptr_dtor(&buffer);
    return finish_with(script_bool(false, tsrm_ls), tsrm_ls);
  }
  const unsigned char *start = reinterpret_cast<const unsigned char *>(Z_STRVAL_P(buffer));
  const unsigned char *p = start;
  php_unserialize_data state;
  memset(&state, 0, sizeof state);
  php_unserialize_data_t var_hash = &state;
  zval *result = zend_alloc_zval();
  php_unserialize_report report;
  memset(&report, 0, sizeof report);
  // unserialize() is the running function while the decoder reports, as in
  // the engine; a bailout leaves the frame to the request's end.
  static const zend_internal_function unserialize_function = {
      ZEND_INTERNAL_FUNCTION, "unserialize", 0, nullptr, 1, nullptr, nullptr, nullptr, 1};
  zend_call_frame frame = {&unserialize_function, 1, &buffer, EG(current_call), nullptr};
  EG(current_call) = &frame;
  int ok = php_var_unserialize_ex(&result, &p, start + Z_STRLEN_P(buffer), &var_hash, &report,
                                  tsrm_ls);
  var_destroy(&var_hash);
  if (!ok && !EG(exception)) {
    php_error_docref0(NULL TSRMLS_CC, E_NOTICE, "Error at offset %d of %d bytes",
                      static_cast<int>(report.engine_offset), Z_STRLEN_P(buffer));
  }
  EG(current_call) = frame.prev;
  if (!ok) {
    zval_ptr_dtor(&result);
    result = EG(exception) ? nullptr : script_bool(false, tsrm_ls);
  }
  zval_ptr_dtor(&buffer);
  return finish_with(result, tsrm_ls);
}

bool script_instanceof(zval *value, const char *class_name, void ***tsrm_ls) {
  if (blocked(tsrm_ls)) return false;
  if (Z_TYPE_P(value) != IS_OBJECT) return false;
  zend_class_entry **found = nullptr;
  if (zend_lookup_class(class_name, static_cast<int>(strlen(class_name)), &found, tsrm_ls) ==
      FAILURE) {
    return false;
  }
  return instanceof_function(class_of(value, tsrm_ls), *found, tsrm_ls) != 0;
}

// ===========================================================================
// try and catch
// ===========================================================================

bool script_try_call(void (*fn)(void *arg, void ***tsrm_ls), void *arg, zval **caught,
                     void ***tsrm_ls) {
  *caught = nullptr;
  const int level = EG(script_try_level);
  EG(script_try_level) = level + 1;
  zend_try { fn(arg, tsrm_ls); }
  zend_catch {
    // A fatal error leaves the try block too: the level goes back before
    // the jump goes on to the next guard.
    EG(script_try_level) = level;
    zend_bailout();
  }
  zend_end_try();
  EG(script_try_level) = level;
  if (!EG(exception)) return false;
  *caught = EG(exception);
  EG(exception) = nullptr;
  return true;
}

std::string script_exception_class(zval *exception, void ***tsrm_ls) {
  if (Z_TYPE_P(exception) != IS_OBJECT) return "";
  return class_name_of(exception, tsrm_ls);
}

std::string script_exception_message(zval *exception, void ***tsrm_ls) {
  if (Z_TYPE_P(exception) != IS_OBJECT) return "";
  char *message = zend_exception_message(exception, tsrm_ls);
  std::string text(message);
  _efree(message);
  return text;
}

long script_exception_code(zval *exception, void ***tsrm_ls) {
  if (Z_TYPE_P(exception) != IS_OBJECT) return 0;
  return zend_exception_code(exception, tsrm_ls);
}

// ===========================================================================
// Settings
// ===========================================================================

// ini_set, ini_get, constant and defined are the engine's own functions, so
// that what runs inside them (a setting's change handler, say) reports with
// the function's name in front, as any script function's reports do.

static PHP_FUNCTION(ini_set) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *name, *value;
  int name_length, value_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "ss", &name, &name_length, &value,
                            &value_length) == FAILURE)
    return;
  zend_uint key_length = static_cast<zend_uint>(name_length) + 1;
  zend_bool exists;
  const char *old = zend_ini_string_ex(name, key_length, 0, &exists);
  ZVAL_BOOL(return_value, 0);
  if (!exists) return;
  // The old text may be freed by the change, so it is copied first.
  char *old_copy = _estrdup(old ? old : "");
  if (zend_alter_ini_entry_ex(name, key_length, value, static_cast<zend_uint>(value_length),
                              ZEND_INI_USER, ZEND_INI_STAGE_RUNTIME, 0, tsrm_ls) != SUCCESS) {
    _efree(old_copy);
    return;
  }
  ZVAL_STRINGL_OWNED(return_value, old_copy, static_cast<int>(strlen(old_copy)));
}

static PHP_FUNCTION(ini_get) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *name;
  int name_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "s", &name, &name_length) == FAILURE)
    return;
  zend_bool exists;
  const char *value =
      zend_ini_string_ex(name, static_cast<zend_uint>(name_length) + 1, 0, &exists);
  if (!exists) {
    ZVAL_BOOL(return_value, 0);
    return;
  }
  const char *text = value ? value : "";
  ZVAL_STRINGL_OWNED(return_value, _estrdup(text), static_cast<int>(strlen(text)));
}

static PHP_FUNCTION(constant) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *name;
  int name_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "s", &name, &name_length) == FAILURE)
    return;
  if (!zend_get_constant(name, static_cast<zend_uint>(name_length), return_value, tsrm_ls)) {
    php_error_docref0(NULL TSRMLS_CC, E_WARNING, "Couldn't find constant %s", name);
    ZVAL_NULL(return_value);
  }
}

static PHP_FUNCTION(defined) {
  (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *name;
  int name_length;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "s", &name, &name_length) == FAILURE)
    return;
  zval value;
  bool found = zend_get_constant(name, static_cast<zend_uint>(name_length), &value, tsrm_ls);
  if (found) zval_dtor(&value);
  ZVAL_BOOL(return_value, found);
}

ZEND_BEGIN_ARG_INFO(arginfo_ini_set, 0)
ZEND_ARG_INFO(0, varname)
ZEND_ARG_INFO(0, newvalue)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_ini_get, 0)
ZEND_ARG_INFO(0, varname)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO(arginfo_constant_name, 0)
ZEND_ARG_INFO(0, constant_name)
ZEND_END_ARG_INFO()

static const zend_function_entry engine_functions[] = {
    PHP_FE(ini_set, arginfo_ini_set) PHP_FE(ini_get, arginfo_ini_get)
    PHP_FE(constant, arginfo_constant_name) PHP_FE(defined, arginfo_constant_name) PHP_FE_END};

void script_startup(void ***tsrm_ls) { zend_register_functions(engine_functions, NULL, tsrm_ls); }

void script_shutdown(void ***tsrm_ls) { zend_unregister_functions(NULL, tsrm_ls); }

// Calls one of the engine's functions with text arguments, through the
// calling thread's call site for it.
static zval *call_with_texts(script_call_site *site, std::initializer_list<const char *> texts,
                             void ***tsrm_ls) {
  zval *args[2] = {NULL, NULL};
  int count = 0;
  for (const char *text : texts) args[count++] = script_string(text, tsrm_ls);
  zval *result = count == 1 ? script_call(site, {args[0]}, tsrm_ls)
                            : script_call(site, {args[0], args[1]}, tsrm_ls);
  for (int i = 0; i < count; i++) zval_ptr_dtor(&args[i]);
  return result;
}

static thread_local script_call_site ini_set_site = {"ini_set", NULL, 0};
static thread_local script_call_site ini_get_site = {"ini_get", NULL, 0};
static thread_local script_call_site constant_site = {"constant", NULL, 0};
static thread_local script_call_site defined_site = {"defined", NULL, 0};

zval *script_ini_set(const char *name, const char *value, void ***tsrm_ls) {
  return call_with_texts(&ini_set_site, {name, value}, tsrm_ls);
}

zval *script_ini_get(const char *name, void ***tsrm_ls) {
  return call_with_texts(&ini_get_site, {name}, tsrm_ls);
}

zval *script_constant(const char *name, void ***tsrm_ls) {
  return call_with_texts(&constant_site, {name}, tsrm_ls);
}

bool script_defined(const char *name, void ***tsrm_ls) {
  zval *result = call_with_texts(&defined_site, {name}, tsrm_ls);
  bool found = Z_TYPE_P(result) == IS_BOOL && Z_LVAL_P(result);
  zval_ptr_dtor(&result);
  return found;
}

// ===========================================================================
// Literals
// ===========================================================================

zval *script_null(void ***tsrm_ls) {
  (void)tsrm_ls; return zend_alloc_zval(); }

zval *script_long(long value, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *z = zend_alloc_zval();
  ZVAL_LONG(z, value);
  return z;
}

zval *script_double(double value, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *z = zend_alloc_zval();
  ZVAL_DOUBLE(z, value);
  return z;
}

zval *script_bool(bool value, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *z = zend_alloc_zval();
  ZVAL_BOOL(z, value);
  return z;
}

zval *script_string(const char *text, size_t length, void ***tsrm_ls) {
  return string_value(text, length, tsrm_ls);
}

zval *script_string(const char *text, void ***tsrm_ls) {
  return script_string(text, strlen(text), tsrm_ls);
}

zval *script_array(void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *z = zend_alloc_zval();
  _array_init(z, 0);
  return z;
}
