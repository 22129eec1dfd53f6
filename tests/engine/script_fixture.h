// What the object-model tests share: a Host (the engine started, no module
// loaded) whose class table holds the classes that a test registers before
// any request, requests checked for leaked request memory, the reports and
// the output that they made; and Bag, a small class with ArrayAccess and
// Countable that logs every call of its methods.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classes.h"
#include "engine_fixture.h"
#include "exceptions.h"
#include "hash.h"
#include "interfaces.h"
#include "memory.h"
#include "objects.h"
#include "output.h"
#include "sapi.h"
#include "script.h"

inline std::string captured_output;

inline void capture_output(const char *text, size_t length) { captured_output.append(text, length); }

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.install();
    captured_output.clear();
    zend_set_output(capture_output);
    host_ = std::make_unique<Host>();
    register_classes(host_->context());
    ASSERT_TRUE(host_->startup());
    reports();  // what registration reported belongs to the test that looks at it
  }

  void TearDown() override {
    host_.reset();
    zend_set_output(nullptr);
    log_.uninstall();
  }

  // Registers the test's classes, on the startup thread before any request.
  virtual void register_classes(void ***tsrm_ls) { (void)tsrm_ls; }

  // One request on this thread that must leak nothing; false when a fatal
  // error ended it.
  template <typename Fn>
  bool request(Fn &&fn) {
    bool completed = host_->request(std::forward<Fn>(fn));
    memory_leaks leaks = host_->last_leaks();
    EXPECT_EQ(leaks.blocks, 0u) << "the request leaked " << leaks.bytes << " bytes";
    return completed;
  }

  // A request that a fatal error is to end. Its jump leaves the body's own
  // values to the request's end, so no leak check here; the engine state
  // afterwards is checked by the next request.
  template <typename Fn>
  bool fatal_request(Fn &&fn) {
    return host_->request(std::forward<Fn>(fn));
  }

  std::vector<Report> reports() { return log_.take(); }
  std::string report_text() { return log_.text(); }
  std::string output() {
    std::string out;
    out.swap(captured_output);
    return out;
  }

  void ***context() { return host_->context(); }

  std::unique_ptr<Host> host_;
  ReportLog log_;
};

// ---- values ----------------------------------------------------------------------

// Takes a value the facade handed out and releases it.
inline long take_long(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  long result = Z_TYPE_P(value) == IS_LONG || Z_TYPE_P(value) == IS_BOOL ? Z_LVAL_P(value) : -999;
  zval_ptr_dtor(&value);
  return result;
}

inline std::string take_string(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  std::string result = Z_TYPE_P(value) == IS_STRING
                           ? std::string(Z_STRVAL_P(value), (size_t)Z_STRLEN_P(value))
                           : "<type " + std::to_string(Z_TYPE_P(value)) + ">";
  zval_ptr_dtor(&value);
  return result;
}

inline int take_type(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  int type = Z_TYPE_P(value);
  zval_ptr_dtor(&value);
  return type;
}

// var_dump of a value the facade handed out, released afterwards.
inline std::string dump_of(zval *value, void ***tsrm_ls) {
  std::string before;
  before.swap(captured_output);
  script_var_dump(value, tsrm_ls);
  zval_ptr_dtor(&value);
  std::string out;
  out.swap(captured_output);
  captured_output = before;
  return out;
}

// A list of strings or integers as a script array.
inline zval *string_list(std::initializer_list<const char *> items, void ***tsrm_ls) {
  zval *array = script_array(tsrm_ls);
  for (const char *item : items) {
    zval *element = script_string(item, tsrm_ls);
    zend_hash_next_index_insert(Z_ARRVAL_P(array), &element, sizeof(zval *), nullptr);
  }
  return array;
}

// ---- Bag: ArrayAccess and Countable over an array of its own --------------------------

inline std::vector<std::string> bag_calls;
inline zend_class_entry *bag_ce = nullptr;
inline zend_class_entry *bag_error_ce = nullptr;

struct bag_object {
  zend_object std;
  zval *items;  // a request array that the bag owns
};

static bag_object *bag_of(zval *object, void ***tsrm_ls) {
  return static_cast<bag_object *>(zend_object_store_get_object(object, tsrm_ls));
}

static void bag_free(void *object, void ***tsrm_ls) {
  bag_object *bag = static_cast<bag_object *>(object);
  zend_object_std_dtor(&bag->std, tsrm_ls);
  zval_ptr_dtor(&bag->items);
  _efree(bag);
}

static void bag_clone(void *object, void **clone, void ***tsrm_ls) {
  bag_object *from = static_cast<bag_object *>(object);
  bag_object *to = static_cast<bag_object *>(_ecalloc(1, sizeof(bag_object)));
  zend_object_std_init(&to->std, from->std.ce, tsrm_ls);
  to->items = zend_alloc_zval();
  to->items->value = from->items->value;
  Z_TYPE_P(to->items) = IS_ARRAY;
  zval_copy_ctor(to->items);
  *clone = to;
}

static zend_object_value bag_new(zend_class_entry *ce, void ***tsrm_ls) {
  bag_object *bag = static_cast<bag_object *>(_ecalloc(1, sizeof(bag_object)));
  zend_object_std_init(&bag->std, ce, tsrm_ls);
  bag->items = script_array(tsrm_ls);
  zend_object_value value;
  value.handle = zend_objects_store_put(bag, nullptr, bag_free, bag_clone, tsrm_ls);
  value.handlers = zend_get_std_object_handlers();
  return value;
}

// The key as the log shows it.
static std::string bag_key_text(zval *key) {
  switch (Z_TYPE_P(key)) {
    case IS_NULL:
      return "null";
    case IS_LONG:
      return std::to_string(Z_LVAL_P(key));
    case IS_STRING:
      return std::string(Z_STRVAL_P(key), (size_t)Z_STRLEN_P(key));
    default:
      return "type " + std::to_string(Z_TYPE_P(key));
  }
}

// The element slot of the key (integers and strings only), or nullptr.
static zval **bag_slot(bag_object *bag, zval *key) {
  void *found = nullptr;
  HashTable *ht = Z_ARRVAL_P(bag->items);
  int hit = Z_TYPE_P(key) == IS_LONG ? zend_hash_index_find(ht, (zend_ulong)Z_LVAL_P(key), &found)
            : Z_TYPE_P(key) == IS_STRING
                ? zend_hash_find(ht, Z_STRVAL_P(key), (zend_uint)Z_STRLEN_P(key) + 1, &found)
                : FAILURE;
  return hit == SUCCESS ? static_cast<zval **>(found) : nullptr;
}

static PHP_METHOD(Bag, __construct) {
  (void)return_value, (void)return_value_ptr, (void)return_value_used;
  zval *items = nullptr;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "|a", &items) == FAILURE) return;
  bag_calls.push_back("__construct");
  if (!items) return;
  bag_object *bag = bag_of(this_ptr, tsrm_ls);
  zval *tmp;
  zend_hash_copy(Z_ARRVAL_P(bag->items), Z_ARRVAL_P(items), zval_add_ref, &tmp, sizeof(zval *));
}

static PHP_METHOD(Bag, offsetExists) {
  (void)return_value_ptr, (void)return_value_used;
  zval *key;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &key) == FAILURE) return;
  bag_calls.push_back("offsetExists(" + bag_key_text(key) + ")");
  zval **slot = bag_slot(bag_of(this_ptr, tsrm_ls), key);
  ZVAL_BOOL(return_value, slot && Z_TYPE_P(*slot) != IS_NULL);
}

static PHP_METHOD(Bag, offsetGet) {
  (void)return_value_ptr, (void)return_value_used;
  zval *key;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &key) == FAILURE) return;
  bag_calls.push_back("offsetGet(" + bag_key_text(key) + ")");
  zval **slot = bag_slot(bag_of(this_ptr, tsrm_ls), key);
  if (!slot) return;
  return_value->value = (*slot)->value;
  Z_TYPE_P(return_value) = Z_TYPE_P(*slot);
  zval_copy_ctor(return_value);
}

static PHP_METHOD(Bag, offsetSet) {
  (void)return_value, (void)return_value_ptr, (void)return_value_used;
  zval *key, *value;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "zz", &key, &value) == FAILURE) return;
  bag_calls.push_back("offsetSet(" + bag_key_text(key) + "," + bag_key_text(value) + ")");
  HashTable *items = Z_ARRVAL_P(bag_of(this_ptr, tsrm_ls)->items);
  Z_ADDREF_P(value);
  if (Z_TYPE_P(key) == IS_LONG) {
    zend_hash_index_update(items, (zend_ulong)Z_LVAL_P(key), &value, sizeof(zval *), nullptr);
  } else if (Z_TYPE_P(key) == IS_STRING) {
    zend_hash_update(items, Z_STRVAL_P(key), (zend_uint)Z_STRLEN_P(key) + 1, &value, sizeof(zval *),
                     nullptr);
  } else {
    zend_hash_next_index_insert(items, &value, sizeof(zval *), nullptr);
  }
}

static PHP_METHOD(Bag, offsetUnset) {
  (void)return_value, (void)return_value_ptr, (void)return_value_used;
  zval *key;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "z", &key) == FAILURE) return;
  bag_calls.push_back("offsetUnset(" + bag_key_text(key) + ")");
  HashTable *items = Z_ARRVAL_P(bag_of(this_ptr, tsrm_ls)->items);
  if (Z_TYPE_P(key) == IS_LONG) zend_hash_index_del(items, (zend_ulong)Z_LVAL_P(key));
  if (Z_TYPE_P(key) == IS_STRING) zend_hash_del(items, Z_STRVAL_P(key), (zend_uint)Z_STRLEN_P(key) + 1);
}

static PHP_METHOD(Bag, count) {
  (void)return_value_ptr, (void)return_value_used;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "") == FAILURE) return;
  bag_calls.push_back("count");
  ZVAL_LONG(return_value, zend_hash_num_elements(Z_ARRVAL_P(bag_of(this_ptr, tsrm_ls)->items)));
}

// fail($message, $code): throws a BagError.
static PHP_METHOD(Bag, fail) {
  (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used;
  char *message;
  int length;
  long code = 0;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), tsrm_ls, "s|l", &message, &length, &code) == FAILURE)
    return;
  bag_calls.push_back("fail");
  zend_throw_exception(bag_error_ce, message, code, tsrm_ls);
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_bag_none, 0, 0, 0)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_bag_construct, 0, 0, 0)
ZEND_ARG_INFO(0, items)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_bag_key, 0, 0, 1)
ZEND_ARG_INFO(0, key)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_bag_set, 0, 0, 2)
ZEND_ARG_INFO(0, key)
ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()
ZEND_BEGIN_ARG_INFO_EX(arginfo_bag_fail, 0, 0, 1)
ZEND_ARG_INFO(0, message)
ZEND_ARG_INFO(0, code)
ZEND_END_ARG_INFO()

static const zend_function_entry bag_methods[] = {
    PHP_ME(Bag, __construct, arginfo_bag_construct, ZEND_ACC_PUBLIC)
    PHP_ME(Bag, offsetExists, arginfo_bag_key, ZEND_ACC_PUBLIC)
    PHP_ME(Bag, offsetGet, arginfo_bag_key, ZEND_ACC_PUBLIC)
    PHP_ME(Bag, offsetSet, arginfo_bag_set, ZEND_ACC_PUBLIC)
    PHP_ME(Bag, offsetUnset, arginfo_bag_key, ZEND_ACC_PUBLIC)
    PHP_ME(Bag, count, arginfo_bag_none, ZEND_ACC_PUBLIC | ZEND_ACC_FINAL)
    PHP_ME(Bag, fail, arginfo_bag_fail, ZEND_ACC_PUBLIC)
    PHP_FE_END};

// Registers Bag (ArrayAccess, Countable), its subclass BigBag, and BagError
// (a subclass of Exception).
inline void register_bag_classes(void ***tsrm_ls) {
  bag_calls.clear();
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "Bag", bag_methods);
  ce.create_object = bag_new;
  bag_ce = zend_register_internal_class(&ce, tsrm_ls);
  zend_class_implements(bag_ce, tsrm_ls, 2, zend_ce_arrayaccess, spl_ce_Countable);
  zend_class_entry big;
  INIT_CLASS_ENTRY(big, "BigBag", nullptr);
  zend_register_internal_class_ex(&big, bag_ce, nullptr, tsrm_ls);
  zend_class_entry error;
  INIT_CLASS_ENTRY(error, "BagError", nullptr);
  bag_error_ce = zend_register_internal_class_ex(&error, nullptr, "exception", tsrm_ls);
}

inline std::vector<std::string> take_bag_calls() {
  std::vector<std::string> calls;
  calls.swap(bag_calls);
  return calls;
}
