// The engine's interfaces and object iterators.
//
// Traversable marks classes that foreach can walk; Iterator (current, key,
// next, rewind, valid) and IteratorAggregate (getIterator) extend it.
// ArrayAccess (offsetExists, offsetGet, offsetSet, offsetUnset) lets the
// standard dimension handlers turn $o[$k] into method calls, and Countable
// (count) lets count() ask the object. All five are process-wide, registered
// at engine startup.
//
// An object iterator is what foreach walks an object with: a class's
// get_iterator routine makes one (a record that starts with
// zend_object_iterator), and the walk calls its functions: rewind, then
// while valid gives SUCCESS: get_current_data, get_current_key, the loop
// body and move_forward; finally dtor, which frees the iterator. The walk
// keeps the index word (the number of elements fetched so far). Classes that
// implement Iterator or IteratorAggregate through methods get the engine's
// own routines, which call those methods.
#pragma once

#include "hash.h"
#include "objects.h"

typedef struct _zend_object_iterator_funcs {
  // Releases what the iterator holds and frees it.
  void (*dtor)(zend_object_iterator *iter, void ***tsrm_ls);
  // SUCCESS while there is a current element, FAILURE at the end.
  int (*valid)(zend_object_iterator *iter, void ***tsrm_ls);
  // *data receives the address of the current value's slot, which the
  // iterator keeps (borrowed by the caller until the next call).
  void (*get_current_data)(zend_object_iterator *iter, zval ***data, void ***tsrm_ls);
  // Writes the current key into key, a null record the caller gives: a
  // string (request memory, owned by the caller) or an integer. NULL slot:
  // the walk uses the index word as the key.
  void (*get_current_key)(zend_object_iterator *iter, zval *key, void ***tsrm_ls);
  void (*move_forward)(zend_object_iterator *iter, void ***tsrm_ls);
  // Back to the first element; NULL when the iterator cannot rewind.
  void (*rewind)(zend_object_iterator *iter, void ***tsrm_ls);
  void (*invalidate_current)(zend_object_iterator *iter, void ***tsrm_ls);
} zend_object_iterator_funcs;

struct _zend_object_iterator {
  void *data;  // the iterator's own: usually the iterated object value
  zend_object_iterator_funcs *funcs;
  zend_ulong index;  // the walk's: elements fetched so far
};

BEGIN_EXTERN_C()

extern ZEND_API zend_class_entry *zend_ce_traversable;
extern ZEND_API zend_class_entry *zend_ce_aggregate;
extern ZEND_API zend_class_entry *zend_ce_iterator;
extern ZEND_API zend_class_entry *zend_ce_arrayaccess;
extern ZEND_API zend_class_entry *spl_ce_Countable;

// Calls the method function_name (function_name_len bytes, any case) of
// *object_pp (NULL for none: then obj_ce names the class) with param_count
// (0 to 2) arguments, found in obj_ce (NULL: the object's class) without a
// visibility check; *fn_proxy, when given, caches the lookup. The result
// goes to *retval_ptr_ptr (a new value the caller releases) and is also
// returned; with retval_ptr_ptr NULL it is released and NULL returned. A
// class without that method is the fatal error "Couldn't find
// implementation for method C::m".
ZEND_API zval *zend_call_method(zval **object_pp, zend_class_entry *obj_ce,
                                zend_function **fn_proxy, const char *function_name,
                                int function_name_len, zval **retval_ptr_ptr, int param_count,
                                zval *arg1, zval *arg2, void ***tsrm_ls);
// As zend_call_method, with h the hash of the name and its zero
// (zend_hash_constant for a literal): a lower-cased name is found without
// lowering or hashing it again. The zend_call_method_with_N_params macros
// call this.
ZEND_API zval *zend_call_method_key(zval **object_pp, zend_class_entry *obj_ce,
                                    zend_function **fn_proxy, const char *function_name,
                                    int function_name_len, zend_ulong h, zval **retval_ptr_ptr,
                                    int param_count, zval *arg1, zval *arg2, void ***tsrm_ls);

// The iterator factories of classes that implement Iterator (calls its
// methods) and IteratorAggregate (calls getIterator, then walks what it
// returns; anything but a Traversable object there throws "Objects returned
// by C::getIterator() must be traversable or implement interface
// Iterator"). By reference they are the fatal error "An iterator cannot be
// used with foreach by reference". NULL when they fail (an exception is
// pending then).
ZEND_API zend_object_iterator *zend_user_it_get_iterator(zend_class_entry *ce, zval *object,
                                                         int by_ref, void ***tsrm_ls);
ZEND_API zend_object_iterator *zend_user_it_get_new_iterator(zend_class_entry *ce,
                                                             zval *object, int by_ref,
                                                             void ***tsrm_ls);

// Process start and end of the interfaces; objects_startup and
// objects_shutdown call them.
ZEND_API void zend_register_interfaces(void ***tsrm_ls);
ZEND_API void zend_interfaces_shutdown(void);

END_EXTERN_C()

#define zend_call_method_with_0_params(obj, obj_ce, fn_proxy, function_name, retval)             \
  zend_call_method_key((obj), (obj_ce), (fn_proxy), (function_name), sizeof(function_name) - 1,  \
                       zend_hash_constant(function_name, sizeof(function_name)), (retval), 0,    \
                       NULL, NULL, tsrm_ls)
#define zend_call_method_with_1_params(obj, obj_ce, fn_proxy, function_name, retval, arg1)       \
  zend_call_method_key((obj), (obj_ce), (fn_proxy), (function_name), sizeof(function_name) - 1,  \
                       zend_hash_constant(function_name, sizeof(function_name)), (retval), 1,    \
                       (arg1), NULL, tsrm_ls)
#define zend_call_method_with_2_params(obj, obj_ce, fn_proxy, function_name, retval, arg1, arg2) \
  zend_call_method_key((obj), (obj_ce), (fn_proxy), (function_name), sizeof(function_name) - 1,  \
                       zend_hash_constant(function_name, sizeof(function_name)), (retval), 2,    \
                       (arg1), (arg2), tsrm_ls)
