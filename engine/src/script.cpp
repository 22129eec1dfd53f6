// The script facade.
#include "script.h"

#include <cstring>
#include <vector>

#include "errors.h"
#include "memory.h"
#include "settings.h"

namespace {

// The argument as the callee receives it: a new reference on a plain value,
// or a separate copy of a reference.
zval *pass_by_value(zval *arg, void ***tsrm_ls) {
  if (!Z_ISREF_P(arg)) {
    Z_ADDREF_P(arg);
    return arg;
  }
  zval *copy = zend_alloc_zval(tsrm_ls);
  copy->value = arg->value;
  Z_TYPE_P(copy) = Z_TYPE_P(arg);
  zval_copy_ctor(copy);
  return copy;
}

}  // namespace

zval *script_call(const char *name, std::initializer_list<zval *> args, void ***tsrm_ls) {
  const zend_internal_function *function = zend_find_function(name, tsrm_ls);
  if (!function) {
    zend_error(E_ERROR, "Call to undefined function %s()", name);
    return script_null(tsrm_ls);
  }
  // The frame's arguments live in request memory, not in a C++ container:
  // a fatal error leaves this frame by a jump, and request end reclaims them.
  int argc = static_cast<int>(args.size());
  zval **argv = static_cast<zval **>(_emalloc(sizeof(zval *) * (argc ? argc : 1), tsrm_ls));
  int i = 0;
  for (zval *arg : args) argv[i++] = pass_by_value(arg, tsrm_ls);
  zval *result = zend_alloc_zval(tsrm_ls);
  zend_call_internal(function, argc, argv, result, tsrm_ls);
  for (i = 0; i < argc; i++) zval_ptr_dtor(&argv[i]);
  _efree(argv, tsrm_ls);
  return result;
}

zval *script_ini_set(const char *name, const char *value, void ***tsrm_ls) {
  zend_uint name_length = static_cast<zend_uint>(strlen(name) + 1);
  zend_bool exists;
  const char *old = zend_ini_string_ex(name, name_length, 0, &exists, tsrm_ls);
  if (!exists) return script_bool(false, tsrm_ls);
  // The old text may be freed by the change, so it is copied first.
  zval *old_value = script_string(old ? old : "", tsrm_ls);
  if (zend_alter_ini_entry_ex(name, name_length, value, static_cast<zend_uint>(strlen(value)),
                              ZEND_INI_USER, ZEND_INI_STAGE_RUNTIME, 0, tsrm_ls) != SUCCESS) {
    zval_ptr_dtor(&old_value);
    return script_bool(false, tsrm_ls);
  }
  return old_value;
}

zval *script_ini_get(const char *name, void ***tsrm_ls) {
  zend_bool exists;
  const char *value =
      zend_ini_string_ex(name, static_cast<zend_uint>(strlen(name) + 1), 0, &exists, tsrm_ls);
  if (!exists) return script_bool(false, tsrm_ls);
  return script_string(value ? value : "", tsrm_ls);
}

zval *script_null(void ***tsrm_ls) { return zend_alloc_zval(tsrm_ls); }

zval *script_long(zend_long value, void ***tsrm_ls) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_LONG(z, value);
  return z;
}

zval *script_double(double value, void ***tsrm_ls) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_DOUBLE(z, value);
  return z;
}

zval *script_bool(bool value, void ***tsrm_ls) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_BOOL(z, value);
  return z;
}

zval *script_string(const char *text, size_t length, void ***tsrm_ls) {
  zval *z = zend_alloc_zval(tsrm_ls);
  ZVAL_STRINGL_OWNED(z, _estrndup(text, static_cast<zend_uint>(length), tsrm_ls),
                     static_cast<int>(length));
  return z;
}

zval *script_string(const char *text, void ***tsrm_ls) {
  return script_string(text, strlen(text), tsrm_ls);
}
