// The engine's interfaces, method calls from C and the iterators of classes
// that implement Iterator or IteratorAggregate (see interfaces.h).
#include "interfaces.h"

#include "errors.h"
#include "hash.h"
#include "exceptions.h"
#include "memory.h"
#include "values.h"

// Process-wide, registered at engine startup.
zend_class_entry *zend_ce_traversable = NULL;
// implement_traversable compares this pointer and zend_ce_iterator with a class's interface list
// by address, so both must be the entries that registration returned.
zend_class_entry *zend_ce_aggregate = NULL;
zend_class_entry *zend_ce_iterator = NULL;
zend_class_entry *zend_ce_arrayaccess = NULL;
zend_class_entry *spl_ce_Countable = NULL;

// ---------------------------------------------------------------------------
// Calling methods

// The call once the method is looked up (fn NULL: not found).
static zval *call_found(zval *object, zend_class_entry *obj_ce, zend_function *fn,
                        zend_function **fn_proxy, const char *function_name,
                        zval **retval_ptr_ptr, int param_count, zval *arg1, zval *arg2,
                        void ***tsrm_ls) {
  // If zend_error returns, the failure reaches the caller as NULL, through the return value and
  // through *retval_ptr_ptr alike, so a caller that passes an uninitialised result variable still
  // reads a defined value.
  if (!fn) {
    zend_error(E_CORE_ERROR, "Couldn't find implementation for method %s%s%s",
               obj_ce ? obj_ce->name : "", obj_ce ? "::" : "", function_name);
    if (retval_ptr_ptr) *retval_ptr_ptr = NULL;
    return NULL;
  }
  // Stored only after a successful lookup, so a failed one leaves the cache as it was. Both entry
  // points use a cached function without comparing it with obj_ce, so one cache must not serve
  // classes whose methods differ.
  if (fn_proxy) *fn_proxy = fn;
  // Both slots are filled whatever param_count says; it tells the callee how many to read and must
  // not exceed 2.
  zval *argv[2] = {arg1, arg2};
  zval *result = zend_call_method_args(object, fn, param_count, argv, tsrm_ls);
  // With nowhere to put the result, its reference is dropped here. NULL is then the normal return
  // and says nothing about failure.
  if (!retval_ptr_ptr) {
    zval_ptr_dtor(&result);
    return NULL;
  }
  *retval_ptr_ptr = result;
  // The returned pointer and *retval_ptr_ptr are the same single reference: the caller releases it
  // once, not twice.
  return result;
}

// Settles the class (the object's own when none is given), then the function (the cached one, else
// a lookup by name), and leaves the call itself to call_found. A NULL object_pp makes a call
// without an object, for which obj_ce has to be given.
ZEND_API zval *zend_call_method(zval **object_pp, zend_class_entry *obj_ce,
                                zend_function **fn_proxy, const char *function_name,
                                int function_name_len, zval **retval_ptr_ptr, int param_count,
                                zval *arg1, zval *arg2, void ***tsrm_ls) {
  zval *object = object_pp ? *object_pp : NULL;
  if (!obj_ce && object) obj_ce = zend_get_class_entry(object, tsrm_ls);
  zend_function *fn = fn_proxy && *fn_proxy ? *fn_proxy : NULL;
  if (!fn) fn = zend_find_method(obj_ce, function_name, function_name_len, tsrm_ls);
  return call_found(object, obj_ce, fn, fn_proxy, function_name, retval_ptr_ptr, param_count,
                    arg1, arg2, tsrm_ls);
}

// Like zend_call_method, but h, the hash of the name, is already computed, which spares hashing on
// each call. h must cover the name with its terminating NUL.
ZEND_API zval *zend_call_method_key(zval **object_pp, zend_class_entry *obj_ce,
                                    zend_function **fn_proxy, const char *function_name,
                                    int function_name_len, zend_ulong h, zval **retval_ptr_ptr,
                                    int param_count, zval *arg1, zval *arg2, void ***tsrm_ls) {
  zval *object = object_pp ? *object_pp : NULL;
  if (!obj_ce && object) obj_ce = zend_get_class_entry(object, tsrm_ls);
  zend_function *fn = fn_proxy && *fn_proxy ? *fn_proxy : NULL;
  // The key length counts the terminating NUL, which function_name_len leaves out: "valid" has
  // length 5 and is looked up with 6. Without a class there is no table to search by key.
  if (!fn && obj_ce)
    fn = zend_find_method_key(obj_ce, function_name, (zend_uint)function_name_len + 1, h, tsrm_ls);
  // A name that is not lower-cased is found the long way.
  if (!fn) fn = zend_find_method(obj_ce, function_name, function_name_len, tsrm_ls);
  return call_found(object, obj_ce, fn, fn_proxy, function_name, retval_ptr_ptr, param_count,
                    arg1, arg2, tsrm_ls);
}

// ---------------------------------------------------------------------------
// Iterators over Iterator's methods

typedef struct _zend_user_iterator {
  // Has to stay the first member: the functions below cast between the generic iterator pointer
  // and this struct, and user_it_dtor frees the whole struct through the generic pointer.
  zend_object_iterator it;  // data: the object value, one reference held
  // The class whose methods are called, as handed to the factory; no reference is counted for it.
  zend_class_entry *ce;
  zval *value;  // the current value, one reference held; NULL until fetched
} zend_user_iterator;

static zval *iterated_object(zend_object_iterator *iter) { return (zval *)iter->data; }

// name is one of the Iterator methods' lower-cased names, given as a literal.
#define call_iterator_method(iter, name, tsrm_ls) \
  call_iterator_method_key((iter), (name), sizeof(name) - 1, zend_hash_constant(name, sizeof(name)), (tsrm_ls))

// Calls a method without arguments and hands its result's reference to the caller, which must
// release it; NULL when there is none. No function cache is passed, so each call looks the method
// up again, by the precomputed hash.
static zval *call_iterator_method_key(zend_object_iterator *iter, const char *name,
                                      int name_length, zend_ulong h, void ***tsrm_ls) {
  zend_user_iterator *it = (zend_user_iterator *)iter;
  zval *object = iterated_object(iter);
  zval *result = NULL;
  zend_call_method_key(&object, it->ce, NULL, name, name_length, h, &result, 0, NULL, NULL,
                       tsrm_ls);
  return result;
}

static void user_it_invalidate_current(zend_object_iterator *iter, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_user_iterator *it = (zend_user_iterator *)iter;
  // Resetting the pointer after the release does two things: the next user_it_get_current_data
  // calls current() again, and user_it_dtor cannot release the same value twice.
  if (it->value) zval_ptr_dtor(&it->value);
  it->value = NULL;
}

// The order matters: the value and the object are both reached through the iterator's memory, so
// that memory goes last.
static void user_it_dtor(zend_object_iterator *iter, void ***tsrm_ls) {
  user_it_invalidate_current(iter, tsrm_ls);
  zval *object = iterated_object(iter);
  zval_ptr_dtor(&object);
  _efree(iter);
}

static int user_it_valid(zend_object_iterator *iter, void ***tsrm_ls) {
  zval *result = call_iterator_method(iter, "valid", tsrm_ls);
  // No result counts as the end of the iteration, so a loop stops instead of going on with a
  // failed call.
  if (!result) return FAILURE;
  // The truth value is read before the release, which may free the result.
  int valid = zend_is_true(result);
  zval_ptr_dtor(&result);
  return valid ? SUCCESS : FAILURE;
}

static void user_it_get_current_data(zend_object_iterator *iter, zval ***data,
                                     void ***tsrm_ls) {
  zend_user_iterator *it = (zend_user_iterator *)iter;
  // current() runs once per position however often the data is asked for. The caller gets the
  // address of the iterator's own slot, so it is good only until the next move, rewind or
  // invalidation.
  if (!it->value) {
    it->value = call_iterator_method(iter, "current", tsrm_ls);
    // A new zval stands in for a missing result, so that *data never leads to a NULL zval.
    if (!it->value) it->value = zend_alloc_zval();
  }
  *data = &it->value;
}

// Unlike the current value, the key is not kept: each request calls key() again.
static void user_it_get_current_key(zend_object_iterator *iter, zval *key, void ***tsrm_ls) {
  zval *result = call_iterator_method(iter, "key", tsrm_ls);
  if (!result) {
    ZVAL_LONG(key, 0);
    return;
  }
  // Copies only value and type, leaving the reference count of the caller's zval alone.
  // zval_copy_ctor then gives key its own copy of, say, a string's bytes; without it key would
  // point into memory that the release of result may free.
  key->value = result->value;
  Z_TYPE_P(key) = Z_TYPE_P(result);
  zval_copy_ctor(key);
  zval_ptr_dtor(&result);
}

static void user_it_move_forward(zend_object_iterator *iter, void ***tsrm_ls) {
  // The old value is dropped before next() runs, so that the following fetch calls current() for
  // the new position.
  user_it_invalidate_current(iter, tsrm_ls);
  zval *result = call_iterator_method(iter, "next", tsrm_ls);
  // What next() returns is of no use, but its reference still has to be released.
  if (result) zval_ptr_dtor(&result);
}

static void user_it_rewind(zend_object_iterator *iter, void ***tsrm_ls) {
  // A loop started over must not see the value fetched at the old position.
  user_it_invalidate_current(iter, tsrm_ls);
  zval *result = call_iterator_method(iter, "rewind", tsrm_ls);
  if (result) zval_ptr_dtor(&result);
}

// One table serves all iterators made by zend_user_it_get_iterator; what differs between them
// lives in zend_user_iterator.
static zend_object_iterator_funcs user_iterator_funcs = {
    .dtor = user_it_dtor,
    .valid = user_it_valid,
    .get_current_data = user_it_get_current_data,
    .get_current_key = user_it_get_current_key,
    .move_forward = user_it_move_forward,
    .rewind = user_it_rewind,
    .invalidate_current = user_it_invalidate_current,
};

// The factory for classes that implement Iterator. It calls none of the object's methods:
// positioning is left to the caller, through rewind.
ZEND_API zend_object_iterator *zend_user_it_get_iterator(zend_class_entry *ce, zval *object,
                                                         int by_ref, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (by_ref) {
    zend_error(E_ERROR, "An iterator cannot be used with foreach by reference");
    return NULL;
  }
  zend_user_iterator *it = (zend_user_iterator *)_emalloc(sizeof(zend_user_iterator));
  // Keeps the object alive as long as its iterator, even if the caller lets go of it; user_it_dtor
  // gives the reference back.
  Z_ADDREF_P(object);
  it->it.data = object;
  it->it.funcs = &user_iterator_funcs;
  it->it.index = 0;
  it->ce = ce;
  it->value = NULL;
  return &it->it;
}

// The factory for IteratorAggregate: asks the object for another one and passes the work to that
// one's factory. If getIterator() returns a second aggregate, this function runs again for it,
// until a class with a different factory is reached.
ZEND_API zend_object_iterator *zend_user_it_get_new_iterator(zend_class_entry *ce,
                                                             zval *object, int by_ref,
                                                             void ***tsrm_ls) {
  zval *iterator = NULL;
  zend_call_method_with_0_params(&object, ce, NULL, "getiterator", &iterator);
  // Checked before the result is judged, so that an exception thrown inside getIterator() is not
  // followed by the one about an unusable return value.
  if (EG(exception)) {
    if (iterator) zval_ptr_dtor(&iterator);
    return NULL;
  }
  zend_class_entry *iterator_ce =
      iterator && Z_TYPE_P(iterator) == IS_OBJECT ? zend_get_class_entry(iterator, tsrm_ls) : NULL;
  // An aggregate that returns itself would lead back here without end. Object handles are compared
  // rather than zval pointers, since two zvals can name the same object.
  bool usable = iterator_ce && iterator_ce->get_iterator &&
                !(iterator_ce->get_iterator == zend_user_it_get_new_iterator &&
                  Z_OBJ_HANDLE_P(iterator) == Z_OBJ_HANDLE_P(object));
  if (!usable) {
    zend_throw_exception_ex(
        NULL, 0, tsrm_ls,
        "Objects returned by %s::getIterator() must be traversable or implement interface "
        "Iterator",
        ce ? ce->name : "");
    if (iterator) zval_ptr_dtor(&iterator);
    return NULL;
  }
  zend_object_iterator *walk = iterator_ce->get_iterator(iterator_ce, iterator, by_ref, tsrm_ls);
  // The local reference can go because the new iterator holds its own, as
  // zend_user_it_get_iterator takes one; a class's own factory has to do likewise.
  zval_ptr_dtor(&iterator);
  return walk;
}

// ---------------------------------------------------------------------------
// What implementing an interface does to a class

// Traversable only through Iterator or IteratorAggregate, or a class's own
// iterator factory.
static int implement_traversable(zend_class_entry *iface, zend_class_entry *class_type,
                                 void ***tsrm_ls) {
  (void)tsrm_ls;
  // A factory on the class or its parent is enough, without a look at the interface list.
  if (class_type->get_iterator || (class_type->parent && class_type->parent->get_iterator)) {
    return SUCCESS;
  }
  for (zend_uint i = 0; i < class_type->num_interfaces; i++) {
    if (class_type->interfaces[i] == zend_ce_aggregate ||
        class_type->interfaces[i] == zend_ce_iterator) {
      return SUCCESS;
    }
  }
  zend_error(E_CORE_ERROR, "Class %s must implement interface %s as part of either %s or %s",
             class_type->name, iface->name, zend_ce_iterator->name, zend_ce_aggregate->name);
  return FAILURE;
}

// A class with an iterator factory of its own keeps it.
static int implement_iterator(zend_class_entry *iface, zend_class_entry *class_type,
                              void ***tsrm_ls) {
  (void)iface, (void)tsrm_ls;
  if (!class_type->get_iterator) class_type->get_iterator = zend_user_it_get_iterator;
  return SUCCESS;
}

// Leaves an existing factory alone, including one that implement_iterator has set: for a class
// given both interfaces, the hook that runs first decides.
static int implement_aggregate(zend_class_entry *iface, zend_class_entry *class_type,
                               void ***tsrm_ls) {
  (void)iface, (void)tsrm_ls;
  if (!class_type->get_iterator) class_type->get_iterator = zend_user_it_get_new_iterator;
  return SUCCESS;
}

// ---------------------------------------------------------------------------
// The interfaces

ZEND_BEGIN_ARG_INFO_EX(arginfo_none, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_offset, 0, 0, 1)
ZEND_ARG_INFO(0, offset)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_offset_value, 0, 0, 2)
ZEND_ARG_INFO(0, offset)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

static const zend_function_entry iterator_functions[] = {
    PHP_ABSTRACT_ME(Iterator, current, arginfo_none)
    PHP_ABSTRACT_ME(Iterator, next, arginfo_none)
    PHP_ABSTRACT_ME(Iterator, key, arginfo_none)
    PHP_ABSTRACT_ME(Iterator, valid, arginfo_none)
    PHP_ABSTRACT_ME(Iterator, rewind, arginfo_none)
    PHP_FE_END};

static const zend_function_entry aggregate_functions[] = {
    PHP_ABSTRACT_ME(IteratorAggregate, getIterator, arginfo_none)
    PHP_FE_END};

static const zend_function_entry arrayaccess_functions[] = {
    PHP_ABSTRACT_ME(ArrayAccess, offsetExists, arginfo_offset)
    PHP_ABSTRACT_ME(ArrayAccess, offsetGet, arginfo_offset)
    PHP_ABSTRACT_ME(ArrayAccess, offsetSet, arginfo_offset_value)
    PHP_ABSTRACT_ME(ArrayAccess, offsetUnset, arginfo_offset)
    PHP_FE_END};

static const zend_function_entry countable_functions[] = {
    PHP_ABSTRACT_ME(Countable, count, arginfo_none)
    PHP_FE_END};

static zend_class_entry *register_interface(const char *name, zend_uint name_length,
                                            const zend_function_entry *functions,
                                            void ***tsrm_ls) {
  zend_class_entry ce;
  // Zeroing leaves get_iterator, parent and the hooks unset. This entry is only a template; the
  // pointer that registration returns is the one to keep.
  memset(&ce, 0, sizeof ce);
  ce.name = name;
  ce.name_length = name_length;
  ce.builtin_functions = functions;
  return zend_register_internal_interface(&ce, tsrm_ls);
}

// name must be a literal, as sizeof of a pointer would give the pointer's size: "Iterator" takes 9
// bytes, so the length is 8. tsrm_ls comes from the scope of use.
#define REGISTER_INTERFACE(name, functions) \
  register_interface(name, sizeof(name) - 1, functions, tsrm_ls)

ZEND_API void zend_register_interfaces(void ***tsrm_ls) {
  // Traversable comes first because the two iterator interfaces are declared to extend it and need
  // its entry. The hooks are set right after each registration, before a class can implement the
  // interface.
  zend_ce_traversable = REGISTER_INTERFACE("Traversable", NULL);
  zend_ce_traversable->interface_gets_implemented = implement_traversable;
  zend_ce_aggregate = REGISTER_INTERFACE("IteratorAggregate", aggregate_functions);
  zend_ce_aggregate->interface_gets_implemented = implement_aggregate;
  // The 1 is the number of interface entries that follow.
  zend_class_implements(zend_ce_aggregate, tsrm_ls, 1, zend_ce_traversable);
  zend_ce_iterator = REGISTER_INTERFACE("Iterator", iterator_functions);
  zend_ce_iterator->interface_gets_implemented = implement_iterator;
  zend_class_implements(zend_ce_iterator, tsrm_ls, 1, zend_ce_traversable);
  // ArrayAccess and Countable get no hook: implementing them leaves a class's iterator factory
  // untouched.
  zend_ce_arrayaccess = REGISTER_INTERFACE("ArrayAccess", arrayaccess_functions);
  spl_ce_Countable = REGISTER_INTERFACE("Countable", countable_functions);
}

// Only forgets the pointers; the entries themselves are not released here.
ZEND_API void zend_interfaces_shutdown(void) {
  zend_ce_traversable = zend_ce_aggregate = zend_ce_iterator = NULL;
  zend_ce_arrayaccess = spl_ce_Countable = NULL;
}
