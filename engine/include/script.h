// The script facade: what a script's statements do, as C++ calls, for hosts
// and tests that play the part of a script inside a request.
//
// Ownership: every zval * handed out is a new reference that the caller owns
// and releases with zval_ptr_dtor; arguments are borrowed. A value record
// given as a script variable (the container of an element write, the
// argument bound to a by-reference parameter, a loop by reference) stands
// for the variable itself and may be changed in place.
//
// Exceptions: a statement does not start while an exception is pending, and
// one that throws returns at once (a null value, false, nothing). Inside
// script_try that is all; outside any script_try an exception that a
// statement leaves pending ends the request with the fatal error "Uncaught
// exception 'CLASS' with message 'MESSAGE'" (the exception is released
// first). Fatal errors jump to the request's bailout guard as always, so the
// callables given to script_foreach and script_try, like a request's body,
// must hold no object with a destructor.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <initializer_list>
#include <string>
#include <type_traits>
}

#include "functions.h"
#include "objects.h"
#include "values.h"

// ---- calls -------------------------------------------------------------------

// Calls the script function `name` with the given arguments, passed as the
// engine passes them: by value, a reference separated into a copy of its own.
// An unknown function is a fatal error.
ZEND_API zval *script_call(const char *name, std::initializer_list<zval *> args,
                           void ***tsrm_ls);
// The same for a call site that calls one function again and again, as a
// compiled script's call does: the function is looked up on the first call
// and kept until functions are registered or removed. Start a site with
// {"name", NULL, 0}; it belongs to the calling thread.
typedef zend_function_cache script_call_site;
ZEND_API zval *script_call(script_call_site *site, std::initializer_list<zval *> args,
                           void ***tsrm_ls);
// new CLASS(args): the class's creation routine, then its constructor (if
// any) with the arguments, after the constructor's visibility check (a
// private constructor from the top level is the fatal error "Call to
// private C::__construct() from invalid context"). An unknown class is the
// fatal error "Class 'C' not found". Null when the constructor threw.
ZEND_API zval *script_new(const char *class_name, std::initializer_list<zval *> args,
                          void ***tsrm_ls);
// $object->name(args): the method that get_method finds for the top level,
// called with $this. Arguments go by value, except that a by-reference
// parameter receives the given record itself, made a reference. A method
// that does not exist is the fatal error "Call to undefined method C::m()",
// a call on something that is no object "Call to a member function m() on
// a non-object".
ZEND_API zval *script_method(zval *object, const char *name, std::initializer_list<zval *> args,
                             void ***tsrm_ls);

// ---- elements ------------------------------------------------------------------

// $container[$key] for reading. Arrays follow the engine's key rules (a
// string that is a canonical decimal integer is that integer key, a float
// is truncated, a boolean is 0 or 1, null is ""; an array or object key is
// the warning "Illegal offset type") and report a miss with the notice
// "Undefined index: K" or "Undefined offset: N"; strings give the character
// (or "" with the notice "Uninitialized string offset: N"); objects go
// through read_dimension; other values give null.
ZEND_API zval *script_dim_read(zval *container, zval *key, void ***tsrm_ls);
// isset($container[$key]) and empty($container[$key]); objects through
// has_dimension (check_empty 0 and 1).
ZEND_API bool script_isset_dim(zval *container, zval *key, void ***tsrm_ls);
ZEND_API bool script_empty_dim(zval *container, zval *key, void ***tsrm_ls);
// $container[$key] = $value, key NULL for $container[] = $value. The
// container is the variable in *container_slot: an array shared with other
// holders is separated first (the slot then holds a copy of its own); null,
// false and "" become an empty array; objects go through write_dimension;
// a string gets the first character of the value at the offset; other
// scalars are the warning "Cannot use a scalar value as an array".
ZEND_API void script_dim_write(zval **container_slot, zval *key, zval *value, void ***tsrm_ls);
// unset($container[$key]): arrays separated as above, objects through
// unset_dimension, strings the fatal error "Cannot unset string offsets".
ZEND_API void script_dim_unset(zval **container_slot, zval *key, void ***tsrm_ls);

// ---- properties ------------------------------------------------------------------

// $object->name: through read_property (BP_VAR_R); the notice "Trying to
// get property of non-object" and null for anything but an object.
ZEND_API zval *script_prop_read(zval *object, const char *name, void ***tsrm_ls);
// $object->name = $value, through write_property; the warning "Attempt to
// assign property of non-object" for anything but an object.
ZEND_API void script_prop_write(zval *object, const char *name, zval *value, void ***tsrm_ls);
// $r = &$object->name: the property's own record through
// get_property_ptr_ptr, made a reference (separated first when shared), with
// one more reference for the caller. Null when the handler threw.
ZEND_API zval *script_prop_ref(zval *object, const char *name, void ***tsrm_ls);
// isset($object->name) and unset($object->name).
ZEND_API bool script_isset_prop(zval *object, const char *name, void ***tsrm_ls);
ZEND_API void script_prop_unset(zval *object, const char *name, void ***tsrm_ls);

// ---- casts and counting ----------------------------------------------------------------

// (bool), (int), (float), (string), (array). Objects go through their
// cast_object handler as the engine's conversions do: (bool) is true unless
// the handler gives false; (int) and (float) of an object that the handler
// cannot convert give 1 with the notice "Object of class C could not be
// converted to int" (or "double"); (string) of one without a string form is
// the error "Object of class C could not be converted to string", which ends
// the request; (array) of an object is a copy of its properties table (from
// get_properties). A cast that a handler's exception interrupts gives null.
ZEND_API zval *script_cast_bool(zval *value, void ***tsrm_ls);
ZEND_API zval *script_cast_long(zval *value, void ***tsrm_ls);
ZEND_API zval *script_cast_double(zval *value, void ***tsrm_ls);
ZEND_API zval *script_cast_string(zval *value, void ***tsrm_ls);
ZEND_API zval *script_cast_array(zval *value, void ***tsrm_ls);
// count($value): an array's elements; an object's count_elements handler or,
// for a Countable object, its count method (its result as an integer); null
// 0; anything else 1.
ZEND_API zval *script_count(zval *value, void ***tsrm_ls);

// ---- foreach ---------------------------------------------------------------------------

// The loop body: the key (an integer or a string) and the value, both
// borrowed for the call; it returns false to leave the loop (break).
typedef bool (*script_foreach_body)(void *arg, zval *key, zval *value);
// foreach ($value as $key => $v), or by reference (&$v). Arrays are walked
// with a position of the loop's own, never the table's internal one, so
// loops nest independently and shared tables stay untouched. By value the
// loop holds a reference on the array, so writes to the variable in the body
// separate and do not disturb the loop. By reference the variable becomes a
// reference, and each element a reference that the body may assign through
// (value must be the variable's own record, not shared). Objects of a class
// with get_iterator are walked with its iterator (which may refuse by
// reference); other objects by their properties that the top level may
// see. Any other value is the warning "Invalid argument supplied for
// foreach()". The loop stops when an exception is pending.
ZEND_API void script_foreach_call(zval *value, bool by_ref, script_foreach_body body, void *arg,
                                  void ***tsrm_ls);
template <typename Fn>
inline void script_foreach(zval *value, bool by_ref, Fn &&fn, void ***tsrm_ls) {
  using Callable = std::remove_reference_t<Fn>;
  script_foreach_call(
      value, by_ref,
      [](void *p, zval *key, zval *v) -> bool { return (*static_cast<Callable *>(p))(key, v); },
      const_cast<void *>(static_cast<const void *>(&fn)), tsrm_ls);
}

// ---- objects and values ------------------------------------------------------------------

// clone $object: through clone_obj, then the class's __clone method if it
// has one. "__clone method called on non-object" (fatal) for anything else.
ZEND_API zval *script_clone(zval *object, void ***tsrm_ls);
// var_dump($value) and print_r($value), written through the engine's output
// (see dump.h for the layout).
ZEND_API void script_var_dump(zval *value, void ***tsrm_ls);
ZEND_API void script_print_r(zval *value, void ***tsrm_ls);
// serialize($value): the text as a string (null when a class's serializer
// threw). unserialize($text): the value, or false with the notice "Error at
// offset N of M bytes" (no notice when the decoder stopped for an
// exception, which stays pending).
ZEND_API zval *script_serialize(zval *value, void ***tsrm_ls);
ZEND_API zval *script_unserialize(zval *text, void ***tsrm_ls);
// $value instanceof CLASS: false for a value that is no object and for a
// class that does not exist.
ZEND_API bool script_instanceof(zval *value, const char *class_name, void ***tsrm_ls);

// ---- try and catch ----------------------------------------------------------------------

// try { fn(tsrm_ls); } catch (Exception $e): runs fn as a script-level try
// block. Returns true when an exception was thrown out of it: *caught then
// receives the exception object (a reference the caller releases) and
// EG(exception) is clear again. Returns false, with *caught NULL, when fn
// ran to its end.
ZEND_API bool script_try_call(void (*fn)(void *arg, void ***tsrm_ls), void *arg, zval **caught,
                              void ***tsrm_ls);
template <typename Fn>
inline bool script_try(Fn &&fn, zval **caught, void ***tsrm_ls) {
  using Callable = std::remove_reference_t<Fn>;
  return script_try_call(
      [](void *p, void ***tsrm_ls) { (*static_cast<Callable *>(p))(tsrm_ls); },
      const_cast<void *>(static_cast<const void *>(&fn)), caught, tsrm_ls);
}
// What a caught exception carries: its class's name, its message and its
// code (as the properties hold them).
ZEND_API std::string script_exception_class(zval *exception, void ***tsrm_ls);
ZEND_API std::string script_exception_message(zval *exception, void ***tsrm_ls);
ZEND_API long script_exception_code(zval *exception, void ***tsrm_ls);

// ---- settings ----------------------------------------------------------------------------

// ini_set: the old value as a string on success, false when the setting does
// not exist or refuses the change. ini_get: the value, or false. Both are
// calls of the engine's script functions of those names, so that reports
// made while they run begin with "ini_set(): " and the like.
ZEND_API zval *script_ini_set(const char *name, const char *value, void ***tsrm_ls);
ZEND_API zval *script_ini_get(const char *name, void ***tsrm_ls);
// constant(NAME): the constant's value, or null with the warning
// "constant(): Couldn't find constant NAME". defined(NAME).
ZEND_API zval *script_constant(const char *name, void ***tsrm_ls);
ZEND_API bool script_defined(const char *name, void ***tsrm_ls);

// The engine's own script functions (ini_set, ini_get, constant, defined):
// registered by engine startup, removed by its shutdown.
ZEND_API void script_startup(void ***tsrm_ls);
ZEND_API void script_shutdown(void ***tsrm_ls);

// ---- literals ----------------------------------------------------------------------------

ZEND_API zval *script_null(void ***tsrm_ls);
ZEND_API zval *script_long(long value, void ***tsrm_ls);
ZEND_API zval *script_double(double value, void ***tsrm_ls);
ZEND_API zval *script_bool(bool value, void ***tsrm_ls);
ZEND_API zval *script_string(const char *text, size_t length, void ***tsrm_ls);
ZEND_API zval *script_string(const char *text, void ***tsrm_ls);
// An empty array.
ZEND_API zval *script_array(void ***tsrm_ls);
