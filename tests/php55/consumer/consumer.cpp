// consumer: another extension's view of the FrozenArray class. It finds the
// class through frozen_array_get_ce and makes instances through
// frozen_array_new, the two functions that the vorel module exports, and
// offers them to scripts:
//   consumer_class_name(): the name of the class that frozen_array_get_ce
//     gives, or null when there is none;
//   consumer_new([string $class]): a new instance of FrozenArray, or of a
//     subclass of it, that shows no table; null with a warning for a class
//     that is not FrozenArray or one of its subclasses.
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "frozenarray.h"

extern "C" {
#include "php.h"
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_consumer_class_name, 0, 0, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_consumer_new, 0, 0, 0)
  ZEND_ARG_INFO(0, class_name)
ZEND_END_ARG_INFO()

static PHP_FUNCTION(consumer_class_name) {
  if (zend_parse_parameters_none() == FAILURE) return;
  zend_class_entry *ce = frozen_array_get_ce();
  if (!ce) RETURN_NULL();
  RETURN_STRINGL(ce->name, ce->name_length, 1);
}

// The class entry named by a script, when it is FrozenArray or a subclass of
// it; NULL after a warning otherwise.
static zend_class_entry *frozen_class_named(const char *name, int length TSRMLS_DC) {
  zend_class_entry *frozen = frozen_array_get_ce();
  zend_class_entry **found = NULL;
  if (zend_lookup_class(name, length, &found TSRMLS_CC) == FAILURE || !found) {
    php_error_docref(NULL TSRMLS_CC, E_WARNING, "no class %s", name);
    return NULL;
  }
  if (!frozen || !instanceof_function(*found, frozen TSRMLS_CC)) {
    php_error_docref(NULL TSRMLS_CC, E_WARNING, "%s is not a FrozenArray", (*found)->name);
    return NULL;
  }
  return *found;
}

static PHP_FUNCTION(consumer_new) {
  char *name = NULL;
  int length = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS() TSRMLS_CC, "|s", &name, &length) == FAILURE) return;
  zend_class_entry *ce = name ? frozen_class_named(name, length TSRMLS_CC) : frozen_array_get_ce();
  if (!ce) RETURN_NULL();
  Z_TYPE_P(return_value) = IS_OBJECT;
  Z_OBJVAL_P(return_value) = frozen_array_new(ce TSRMLS_CC);
}

static const zend_function_entry consumer_functions[] = {
  PHP_FE(consumer_class_name, arginfo_consumer_class_name)
  PHP_FE(consumer_new, arginfo_consumer_new)
  PHP_FE_END
};

// The class and its functions come from vorel: load it first.
static const zend_module_dep consumer_deps[] = {
  ZEND_MOD_REQUIRED("vorel")
  ZEND_MOD_END
};

static zend_module_entry consumer_module_entry = {
  STANDARD_MODULE_HEADER_EX, NULL,
  consumer_deps,
  "consumer",
  consumer_functions,
  NULL, NULL, NULL, NULL, NULL,
  "0.1",
  STANDARD_MODULE_PROPERTIES
};

extern "C" {
ZEND_GET_MODULE(consumer)
}
