// Internal functions: the script functions that modules provide, their
// argument information, the frame of the call that runs, and the parsing of
// a call's arguments.
//
// Functions live in one process-wide table by lower-cased name, registered
// when their module starts and removed when it stops. The table is only read
// while requests run, so lookups take no lock. A call runs in a frame
// (EG(current_call)) that holds its arguments: one reference on each, which
// the caller gives and takes back.
#pragma once

#include "globals.h"

#define INTERNAL_FUNCTION_PARAMETERS                                                    \
  int ht, zval *return_value, zval **return_value_ptr, zval *this_ptr, int return_value_used, \
      void ***tsrm_ls
#define INTERNAL_FUNCTION_PARAM_PASSTHRU \
  ht, return_value, return_value_ptr, this_ptr, return_value_used, tsrm_ls
#define ZEND_NUM_ARGS() (ht)
#define PHP_FUNCTION(name) void zif_##name(INTERNAL_FUNCTION_PARAMETERS)

typedef void (*zend_internal_handler)(INTERNAL_FUNCTION_PARAMETERS);

// One parameter. The first row of a function's table is a header of the same
// layout: its class_name_len holds the required count ((zend_uint)-1 for
// "not declared") and pass_by_reference whether the function returns by
// reference.
typedef struct _zend_arg_info {
  const char *name;
  zend_uint name_len;
  const char *class_name;
  zend_uint class_name_len;
  zend_uchar type_hint;
  zend_bool allow_null;
  zend_bool pass_by_reference;
} zend_arg_info;

typedef struct _zend_function_entry {
  const char *fname;
  zend_internal_handler handler;
  const zend_arg_info *arg_info;
  zend_uint num_args;  // parameters, the header row not counted
  zend_uint flags;
} zend_function_entry;

typedef struct _zend_module_entry zend_module_entry;
typedef struct _zend_class_entry zend_class_entry;

#define ZEND_INTERNAL_FUNCTION 1

typedef struct _zend_internal_function {
  zend_uchar type;  // ZEND_INTERNAL_FUNCTION: every function of this engine is one
  const char *function_name;
  zend_uint fn_flags;
  const zend_arg_info *arg_info;  // the parameter rows, header excluded
  zend_uint num_args;
  zend_internal_handler handler;
  zend_module_entry *module;
  // Methods only (NULL and 0 for functions): the class that declares the
  // method, which is the calling scope while it runs, and the number of
  // parameters that its argument information requires.
  zend_class_entry *scope;
  zend_uint required_num_args;
} zend_internal_function;

struct _zend_call_frame {
  const zend_internal_function *function;
  int argc;
  zval **args;  // argc values; the frame's holder owns one reference on each
  zend_call_frame *prev;
  zval *this_ptr;  // the object a method runs on, NULL for a function (borrowed)
};

#define ZEND_ARG_SEND_BY_VAL 0
#define ZEND_ARG_SEND_BY_REF 1
#define ZEND_RETURN_VALUE 0
#define ZEND_RETURN_REFERENCE 1

#define ZEND_BEGIN_ARG_INFO_EX(name, _unused, return_reference, required_num_args) \
  static const zend_arg_info name[] = {                                             \
      {NULL, 0, NULL, (zend_uint)(required_num_args), 0, return_reference, 0},
#define ZEND_BEGIN_ARG_INFO(name, _unused) ZEND_BEGIN_ARG_INFO_EX(name, 0, ZEND_RETURN_VALUE, -1)
#define ZEND_ARG_INFO(pass_by_ref, name) {#name, sizeof(#name) - 1, NULL, 0, 0, 0, pass_by_ref},
#define ZEND_END_ARG_INFO() \
  }                         \
  ;
#define ZEND_FENTRY(zend_name, name, arg_info, flags) \
  {#zend_name, name, arg_info, (zend_uint)(sizeof(arg_info) / sizeof(zend_arg_info) - 1), flags},
#define PHP_FE(name, arg_info) ZEND_FENTRY(name, zif_##name, arg_info, 0)
#define PHP_FE_END {NULL, NULL, NULL, 0, 0}

BEGIN_EXTERN_C()

// Registers a module's functions, closed by a row whose name is NULL.
// -1 (with a warning) when a name is taken; nothing is registered then.
ZEND_API int zend_register_functions(const zend_function_entry *functions,
                                     zend_module_entry *module, void ***tsrm_ls);
ZEND_API void zend_unregister_functions(zend_module_entry *module, void ***tsrm_ls);
// The function of that name (any letter case), or NULL.
ZEND_API const zend_internal_function *zend_find_function(const char *name, void ***tsrm_ls);
// A caller that looks the same name up again and again (a call site) keeps
// what it found here, with the table's generation at that time; the lookup
// is made again only after functions were registered or removed. Start with
// {name, NULL, 0}; the name is borrowed and must outlive the cache.
typedef struct _zend_function_cache {
  const char *name;
  const zend_internal_function *function;
  zend_uint generation;
} zend_function_cache;
ZEND_API const zend_internal_function *zend_find_function_cached(zend_function_cache *cache,
                                                                 void ***tsrm_ls);

// Calls a function with argc arguments, each already the call's own (one
// reference that the caller keeps and releases afterwards). return_value must
// be a null request value.
ZEND_API void zend_call_internal(const zend_internal_function *function, int argc, zval **args,
                                 zval *return_value, void ***tsrm_ls);
// As zend_call_internal for a method: this_ptr (borrowed; NULL for a call
// without an object) is what the handler receives as this_ptr and what the
// frame records.
ZEND_API void zend_call_internal_method(const zend_internal_function *function, zval *this_ptr,
                                        int argc, zval **args, zval *return_value,
                                        void ***tsrm_ls);
// The name of the function that runs, or NULL outside any call.
ZEND_API const char *get_active_function_name(void ***tsrm_ls);

// Parses the running call's arguments by spec: s (char **, int *), b
// (zend_bool *), l (long *), d (double *), a (zval ** of an array), z
// (zval **), Z (zval ***), | before the optional ones. -1, after the engine's
// warning, when the count or a type does not fit; the outputs are then
// undefined. Scalars given for s, b, l and d are converted on the call's own
// copy of the argument, never on the caller's value.
ZEND_API int zend_parse_parameters(int num_args, void ***tsrm_ls, const char *type_spec, ...);

// The engine's name for a type in messages: "null", "boolean", "integer", ...
ZEND_API const char *zend_zval_type_name(const zval *arg);

END_EXTERN_C()

// Parameters with a type hint: an object of class classname, or an array.
#define ZEND_ARG_OBJ_INFO(pass_by_ref, name, classname, allow_null) \
  {#name, sizeof(#name) - 1, #classname, sizeof(#classname) - 1, IS_OBJECT, allow_null, pass_by_ref},
#define ZEND_ARG_ARRAY_INFO(pass_by_ref, name, allow_null) \
  {#name, sizeof(#name) - 1, NULL, 0, IS_ARRAY, allow_null, pass_by_ref},
// A function registered under a second name.
#define ZEND_FALIAS(name, alias, arg_info) ZEND_FENTRY(name, zif_##alias, arg_info, 0)
#define PHP_FALIAS ZEND_FALIAS
#define ZEND_FUNCTION PHP_FUNCTION
#define ZEND_FE PHP_FE

// A call that takes no arguments: FAILURE, after the engine's warning, when
// it was given some.
#define zend_parse_parameters_none() \
  (ZEND_NUM_ARGS() == 0 ? SUCCESS : zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, ""))
