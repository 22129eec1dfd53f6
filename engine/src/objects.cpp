// Objects: the per-thread object store, the standard object, its handler
// table and the calls from C into methods and properties (see objects.h).
#include "objects.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "exceptions.h"
#include "hash.h"
#include "interfaces.h"
#include "memory.h"
#include "values.h"

// ---------------------------------------------------------------------------
// The store

// A store that was never set up is all zero: no slots, and a free list head
// of 0, which is no handle. Both are read as "empty", so the zero record and
// one made by zend_objects_store_init behave alike.
static bool has_free_slot(const zend_objects_store *objects) {
  return objects->free_list_head > 0;
}

static zend_object_store_bucket *bucket_of(zend_object_handle handle, void ***tsrm_ls) {
  zend_objects_store *objects = &EG(objects_store);
  if (!objects->object_buckets || handle == 0 || handle >= objects->top) return NULL;
  return &objects->object_buckets[handle];
}

ZEND_API void zend_objects_store_init(zend_objects_store *objects, zend_uint init_size) {
  objects->object_buckets = NULL;
  if (init_size) {
    size_t bytes = (size_t)init_size * sizeof(zend_object_store_bucket);
    objects->object_buckets = (zend_object_store_bucket *)_emalloc(bytes);
    memset(objects->object_buckets, 0, sizeof(zend_object_store_bucket));  // slot 0: never used
  }
  objects->top = 1;
  objects->size = init_size;
  objects->free_list_head = -1;
}

ZEND_API void zend_objects_store_call_destructors(zend_objects_store *objects, void ***tsrm_ls) {
  // A destructor may put new objects in the store: top is read again each
  // time, and the slot array may move.
  for (zend_uint i = 1; i < objects->top; i++) {
    zend_object_store_bucket *b = &objects->object_buckets[i];
    if (!b->valid || b->destructor_called) continue;
    b->destructor_called = 1;
    if (b->bucket.obj.dtor) b->bucket.obj.dtor(b->bucket.obj.object, i, tsrm_ls);
  }
}

ZEND_API void zend_objects_store_free_object_storage(zend_objects_store *objects,
                                                     void ***tsrm_ls) {
  for (zend_uint i = 1; i < objects->top; i++) {
    zend_object_store_bucket *b = &objects->object_buckets[i];
    if (!b->valid) continue;
    // Invalid first: freeing one object's properties may drop references to
    // this handle, and those must only count down.
    b->valid = 0;
    if (b->bucket.obj.free_storage) b->bucket.obj.free_storage(b->bucket.obj.object, tsrm_ls);
  }
}

ZEND_API void zend_objects_store_destroy(zend_objects_store *objects) {
  if (objects->object_buckets) _efree(objects->object_buckets);
  objects->object_buckets = NULL;
  objects->top = 1;
  objects->size = 0;
  objects->free_list_head = -1;
}

static void grow_store(zend_objects_store *objects) {
  zend_uint size = objects->size ? objects->size * 2 : 64;
  size_t bytes = (size_t)size * sizeof(zend_object_store_bucket);
  if (objects->object_buckets) {
    objects->object_buckets =
        (zend_object_store_bucket *)_erealloc(objects->object_buckets, bytes);
  } else {
    objects->object_buckets = (zend_object_store_bucket *)_emalloc(bytes);
    memset(objects->object_buckets, 0, sizeof(zend_object_store_bucket));
  }
  objects->size = size;
}

ZEND_API zend_object_handle zend_objects_store_put(void *object,
                                                   zend_objects_store_dtor_t dtor,
                                                   zend_objects_free_object_storage_t free_storage,
                                                   zend_objects_store_clone_t clone,
                                                   void ***tsrm_ls) {
  zend_objects_store *objects = &EG(objects_store);
  zend_object_handle handle;
  if (has_free_slot(objects)) {
    handle = (zend_object_handle)objects->free_list_head;
    objects->free_list_head = objects->object_buckets[handle].bucket.free_list.next;
  } else {
    if (objects->top == 0) objects->top = 1;
    if (objects->top >= objects->size) grow_store(objects);
    handle = objects->top++;
  }
  zend_object_store_bucket *b = &objects->object_buckets[handle];
  b->destructor_called = 0;
  b->valid = 1;
  b->apply_count = 0;
  b->bucket.obj.object = object;
  b->bucket.obj.dtor = dtor;
  b->bucket.obj.free_storage = free_storage;
  b->bucket.obj.clone = clone;
  b->bucket.obj.refcount = 1;
  return handle;
}

ZEND_API void *zend_object_store_get_object_by_handle(zend_object_handle handle,
                                                      void ***tsrm_ls) {
  zend_object_store_bucket *b = bucket_of(handle, tsrm_ls);
  assert(b && b->valid && "object handle without storage");
  return b ? b->bucket.obj.object : NULL;
}

ZEND_API void *zend_object_store_get_object(const zval *zobject, void ***tsrm_ls) {
  return zend_object_store_get_object_by_handle(Z_OBJ_HANDLE_P(zobject), tsrm_ls);
}

ZEND_API void zend_objects_store_add_ref_by_handle(zend_object_handle handle, void ***tsrm_ls) {
  zend_object_store_bucket *b = bucket_of(handle, tsrm_ls);
  assert(b && "object handle out of range");
  if (b) b->bucket.obj.refcount++;
}

ZEND_API void zend_objects_store_add_ref(zval *object, void ***tsrm_ls) {
  zend_objects_store_add_ref_by_handle(Z_OBJ_HANDLE_P(object), tsrm_ls);
}

static void free_slot(zend_object_handle handle, void ***tsrm_ls) {
  zend_objects_store *objects = &EG(objects_store);
  zend_object_store_bucket *b = &objects->object_buckets[handle];
  b->valid = 0;
  b->bucket.obj.refcount = 0;
  b->bucket.free_list.next = objects->free_list_head;
  objects->free_list_head = (int)handle;
}

ZEND_API void zend_objects_store_del_ref_by_handle(zend_object_handle handle, void ***tsrm_ls) {
  zend_object_store_bucket *b = bucket_of(handle, tsrm_ls);
  if (!b) return;  // the store was torn down under the value
  if (!b->valid) {
    // Storage already freed by zend_objects_store_free_object_storage.
    if (b->bucket.obj.refcount > 0) b->bucket.obj.refcount--;
    return;
  }
  if (b->bucket.obj.refcount == 1) {
    // The destructor runs with the last reference still counted, so that it
    // may take a new one and keep the object alive.
    if (!b->destructor_called) {
      b->destructor_called = 1;
      if (b->bucket.obj.dtor) b->bucket.obj.dtor(b->bucket.obj.object, handle, tsrm_ls);
      b = bucket_of(handle, tsrm_ls);  // the destructor may have grown the store
    }
    if (b->bucket.obj.refcount == 1) {
      void *object = b->bucket.obj.object;
      zend_objects_free_object_storage_t free_storage = b->bucket.obj.free_storage;
      b->valid = 0;
      if (free_storage) free_storage(object, tsrm_ls);
      free_slot(handle, tsrm_ls);
      return;
    }
  }
  b->bucket.obj.refcount--;
}

ZEND_API void zend_objects_store_del_ref(zval *object, void ***tsrm_ls) {
  zend_objects_store_del_ref_by_handle(Z_OBJ_HANDLE_P(object), tsrm_ls);
}

ZEND_API zend_uint zend_objects_store_get_refcount(const zval *object, void ***tsrm_ls) {
  zend_object_store_bucket *b = bucket_of(Z_OBJ_HANDLE_P(object), tsrm_ls);
  return b ? b->bucket.obj.refcount : 0;
}

// ---------------------------------------------------------------------------
// The standard object

static HashTable *new_property_table(zend_uint size) {
  HashTable *ht = (HashTable *)_emalloc(sizeof(HashTable));
  _zend_hash_init(ht, size, NULL, ZVAL_PTR_DTOR, 0);
  return ht;
}

// A request copy of a declared default (a persistent record).
static zval *copy_default(const zval *source) {
  zval *copy = zend_alloc_zval();
  copy->value = source->value;
  Z_TYPE_P(copy) = Z_TYPE_P(source);
  zval_copy_ctor(copy);
  return copy;
}

// Puts the declared defaults of ce and its parents into the table, the root
// class's first, so that a subclass's redeclaration ends with its default.
// The class tables are shared by every thread: they are only read, with
// positions of this walk's own.
static void add_declared_defaults(HashTable *properties, const zend_class_entry *ce,
                                  void ***tsrm_ls) {
  if (!ce) return;
  add_declared_defaults(properties, ce->parent, tsrm_ls);
  HashTable *infos = const_cast<HashTable *>(&ce->properties_info);
  HashPosition pos;
  void *data;
  for (zend_hash_internal_pointer_reset_ex(infos, &pos);
       zend_hash_get_current_data_ex(infos, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(infos, &pos)) {
    const zend_property_info *info = (const zend_property_info *)data;
    const zval *def = ce->default_properties_table[info->offset];
    zval *value = def ? copy_default(def) : zend_alloc_zval();
    _zend_hash_add_or_update(properties, info->name, (zend_uint)info->name_length + 1, &value,
                             sizeof(zval *), NULL, HASH_UPDATE);
  }
}

static bool declares_properties(const zend_class_entry *ce) {
  for (; ce; ce = ce->parent)
    if (ce->properties_info.nNumOfElements > 0) return true;
  return false;
}

// An object of a class without declared properties gets its table only when
// something is stored in it, or when get_properties asks for it: most such
// objects never have one.
ZEND_API void zend_object_std_init(zend_object *object, zend_class_entry *ce, void ***tsrm_ls) {
  object->ce = ce;
  object->properties = NULL;
  object->properties_table = NULL;
  object->guards = NULL;
  if (!declares_properties(ce)) return;
  object->properties = new_property_table(8);
  add_declared_defaults(object->properties, ce, tsrm_ls);
}

ZEND_API void zend_object_std_dtor(zend_object *object, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (object->guards) {
    zend_hash_destroy(object->guards);
    _efree(object->guards);
    object->guards = NULL;
  }
  if (object->properties) {
    HashTable *properties = object->properties;
    object->properties = NULL;
    zend_hash_destroy(properties);
    _efree(properties);
  }
  if (object->properties_table) {  // not made by this engine; freed should a module set it
    zval **table = object->properties_table;
    object->properties_table = NULL;
    for (int i = 0; i < object->ce->default_properties_count; i++) {
      if (table[i]) _zval_ptr_dtor(&table[i]);
    }
    _efree(table);
  }
}

ZEND_API void zend_objects_destroy_object(zend_object *object, zend_object_handle handle,
                                          void ***tsrm_ls) {
  (void)tsrm_ls;
  // Destructors are script methods, and this engine runs no script.
  (void)object;
  (void)handle;
}

ZEND_API void zend_objects_free_object_storage(zend_object *object, void ***tsrm_ls) {
  zend_object_std_dtor(object, tsrm_ls);
  _efree(object);
}

ZEND_API void zend_objects_clone_members(zend_object *new_object, zend_object_value new_obj_val,
                                         zend_object *old_object, zend_object_handle handle,
                                         void ***tsrm_ls) {
  (void)new_obj_val, (void)handle, (void)tsrm_ls;
  if (!old_object->properties) return;
  if (!new_object->properties) new_object->properties = new_property_table(8);
  zval *tmp;
  zend_hash_copy(new_object->properties, old_object->properties, zval_add_ref, &tmp,
                 sizeof(zval *));
}

// The store's routines take the storage as void *.
static void std_store_dtor(void *object, zend_object_handle handle, void ***tsrm_ls) {
  zend_objects_destroy_object((zend_object *)object, handle, tsrm_ls);
}

static void std_store_free(void *object, void ***tsrm_ls) {
  zend_objects_free_object_storage((zend_object *)object, tsrm_ls);
}

// A standard object's copy: the same class and the same properties.
static void std_store_clone(void *object, void **object_clone, void ***tsrm_ls) {
  zend_object *old_object = (zend_object *)object;
  zend_object *copy = (zend_object *)_emalloc(sizeof(zend_object));
  copy->ce = old_object->ce;
  copy->properties = NULL;  // zend_objects_clone_members makes it when there is one to copy
  copy->properties_table = NULL;
  copy->guards = NULL;
  // The store gives the clone its handle after this routine returns: none
  // to pass yet.
  zend_object_value unstored = {0, NULL};
  zend_objects_clone_members(copy, unstored, old_object, 0, tsrm_ls);
  *object_clone = copy;
}

ZEND_API zend_object_value zend_objects_new(zend_object **object, zend_class_entry *class_type,
                                            void ***tsrm_ls) {
  zend_object *obj = (zend_object *)_emalloc(sizeof(zend_object));
  zend_object_std_init(obj, class_type, tsrm_ls);
  zend_object_value value;
  value.handle =
      zend_objects_store_put(obj, std_store_dtor, std_store_free, std_store_clone, tsrm_ls);
  value.handlers = zend_get_std_object_handlers();
  if (object) *object = obj;
  return value;
}

ZEND_API zend_object *zend_objects_get_address(const zval *zobject, void ***tsrm_ls) {
  return (zend_object *)zend_object_store_get_object(zobject, tsrm_ls);
}

ZEND_API int _object_init_ex(zval *arg, zend_class_entry *ce, void ***tsrm_ls) {
  if (ce->ce_flags & ZEND_ACC_INTERFACE) {
    ZVAL_NULL(arg);
    zend_error(E_ERROR, "Cannot instantiate interface %s", ce->name);
    return FAILURE;
  }
  if (ce->ce_flags & (ZEND_ACC_IMPLICIT_ABSTRACT_CLASS | ZEND_ACC_EXPLICIT_ABSTRACT_CLASS)) {
    ZVAL_NULL(arg);
    zend_error(E_ERROR, "Cannot instantiate abstract class %s", ce->name);
    return FAILURE;
  }
  zend_object_value value =
      ce->create_object ? ce->create_object(ce, tsrm_ls) : zend_objects_new(NULL, ce, tsrm_ls);
  Z_TYPE_P(arg) = IS_OBJECT;
  arg->value.obj = value;
  return SUCCESS;
}

ZEND_API zend_class_entry *zend_get_class_entry(const zval *zobject, void ***tsrm_ls) {
  const zend_object_handlers *handlers = Z_OBJ_HT_P(zobject);
  if (!handlers || !handlers->get_class_entry) return NULL;
  return handlers->get_class_entry(zobject, tsrm_ls);
}

// ---------------------------------------------------------------------------
// Cloning

// Runs the class's __clone on a fresh clone, as the standard clone does.
static void call_clone_method(zend_object_value clone, zend_function *fn, void ***tsrm_ls) {
  zval *object = zend_alloc_zval();
  Z_TYPE_P(object) = IS_OBJECT;
  object->value.obj = clone;
  zend_objects_store_add_ref(object, tsrm_ls);  // the record's own hold
  zval *result = zend_call_method_args(object, fn, 0, NULL, tsrm_ls);
  zval_ptr_dtor(&result);
  zval_ptr_dtor(&object);
}

ZEND_API zend_object_value zend_objects_store_clone_obj(zval *zobject, void ***tsrm_ls) {
  zend_object_handle handle = Z_OBJ_HANDLE_P(zobject);
  zend_object_store_bucket *b = bucket_of(handle, tsrm_ls);
  assert(b && b->valid && "cloning an object without storage");
  zend_object_value value;
  value.handlers = Z_OBJ_HT_P(zobject);
  if (!b->bucket.obj.clone) {
    zend_class_entry *ce = zend_get_class_entry(zobject, tsrm_ls);
    zend_error(E_ERROR, "Trying to clone an uncloneable object of class %s",
               ce ? ce->name : "unknown");
    // Only during startup does the report return: hand back the object itself.
    zend_objects_store_add_ref_by_handle(handle, tsrm_ls);
    value.handle = handle;
    return value;
  }
  zend_objects_store_dtor_t dtor = b->bucket.obj.dtor;
  zend_objects_free_object_storage_t free_storage = b->bucket.obj.free_storage;
  zend_objects_store_clone_t clone = b->bucket.obj.clone;
  void *copy = NULL;
  clone(b->bucket.obj.object, &copy, tsrm_ls);  // may grow the store: b is stale after
  value.handle = zend_objects_store_put(copy, dtor, free_storage, clone, tsrm_ls);
  if (clone == std_store_clone) {
    zend_class_entry *ce = ((zend_object *)copy)->ce;
    if (ce && ce->clone) call_clone_method(value, ce->clone, tsrm_ls);
  }
  return value;
}

// ---------------------------------------------------------------------------
// Calls into methods

static bool by_reference(const zend_internal_function *f, int i) {
  return f->arg_info && (zend_uint)i < f->num_args && f->arg_info[i].pass_by_reference;
}

// The argument as a by-value parameter receives it: a new reference on a
// plain value, or a separate copy of a reference.
static zval *pass_by_value(zval *arg) {
  if (!Z_ISREF_P(arg)) {
    Z_ADDREF_P(arg);
    return arg;
  }
  zval *copy = zend_alloc_zval();
  copy->value = arg->value;
  Z_TYPE_P(copy) = Z_TYPE_P(arg);
  zval_copy_ctor(copy);
  return copy;
}

// The caller's variable itself, bound as a reference.
static zval *pass_by_reference(zval *arg) {
  Z_SET_ISREF_P(arg);
  Z_ADDREF_P(arg);
  return arg;
}

ZEND_API zval *zend_call_method_args(zval *object, union _zend_function *fn, int argc,
                                     zval **argv, void ***tsrm_ls) {
  zval *result = zend_alloc_zval();
  const zend_internal_function *f = &fn->internal_function;
  if ((f->fn_flags & ZEND_ACC_ABSTRACT) || !f->handler) {
    zend_error(E_ERROR, "Cannot call abstract method %s::%s()", f->scope ? f->scope->name : "",
               f->function_name);
    return result;
  }
  // The frame's arguments: on this stack frame for a call with few of them,
  // else in request memory; never in a C++ container, since a fatal error
  // leaves this frame by a jump (request end reclaims a request block).
  zval *on_stack[8];
  zval **args = argc <= 8 ? on_stack : (zval **)_emalloc(sizeof(zval *) * (size_t)argc);
  for (int i = 0; i < argc; i++)
    args[i] = by_reference(f, i) ? pass_by_reference(argv[i]) : pass_by_value(argv[i]);
  zval *this_ptr = (f->fn_flags & ZEND_ACC_STATIC) ? NULL : object;
  zend_call_internal_method(f, this_ptr, argc, args, result, tsrm_ls);
  for (int i = 0; i < argc; i++) zval_ptr_dtor(&args[i]);
  if (args != on_stack) _efree(args);
  return result;
}

// ---------------------------------------------------------------------------
// Truth and conversions

ZEND_API int zend_is_true(zval *op) {
  TSRMLS_FETCH();
  switch (Z_TYPE_P(op)) {
    case IS_NULL:
      return 0;
    case IS_LONG:
    case IS_BOOL:
    case IS_RESOURCE:
      return Z_LVAL_P(op) != 0;
    case IS_DOUBLE:
      return Z_DVAL_P(op) != 0.0;
    case IS_STRING:
      return !(Z_STRLEN_P(op) == 0 || (Z_STRLEN_P(op) == 1 && Z_STRVAL_P(op)[0] == '0'));
    case IS_ARRAY:
      return zend_hash_num_elements(Z_ARRVAL_P(op)) > 0;
    case IS_OBJECT: {
      const zend_object_handlers *handlers = Z_OBJ_HT_P(op);
      if (handlers->cast_object) {
        zval result;
        INIT_PZVAL(&result);
        ZVAL_NULL(&result);
        if (handlers->cast_object(op, &result, IS_BOOL, tsrm_ls) == SUCCESS) {
          int truth = Z_TYPE(result) == IS_BOOL ? Z_LVAL(result) != 0 : 1;
          zval_dtor(&result);
          return truth;
        }
        zval_dtor(&result);
      }
      return 1;
    }
    default:
      return 1;
  }
}

// An error that a script's error handler could recover from. This engine
// runs no script handlers, so while a request runs it ends the request like
// a fatal error.
static void recoverable_error(void ***tsrm_ls, const char *format, ...) {
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  zend_error(E_RECOVERABLE_ERROR, "%s", message);
  if (EG(in_request)) {
    EG(fatal_in_request) = 1;
    zend_bailout();
  }
}

static const char *type_name_of(int type) {
  switch (type) {
    case IS_BOOL:
      return "boolean";
    case IS_LONG:
      return "integer";
    case IS_DOUBLE:
      return "double";
    case IS_STRING:
      return "string";
    case IS_ARRAY:
      return "array";
    case IS_OBJECT:
      return "object";
    case IS_NULL:
      return "null";
    default:
      return "unknown";
  }
}

// (array) of an object: a copy of its properties table, keys as stored.
static void object_to_array(zval *op, void ***tsrm_ls) {
  HashTable *ht = (HashTable *)_emalloc(sizeof(HashTable));
  _zend_hash_init(ht, 8, NULL, ZVAL_PTR_DTOR, 0);
  HashTable *properties = Z_OBJ_HT_P(op)->get_properties ? Z_OBJPROP_P(op) : NULL;
  if (properties) {
    zval *tmp;
    zend_hash_copy(ht, properties, zval_add_ref, &tmp, sizeof(zval *));
  }
  zval_dtor(op);
  Z_TYPE_P(op) = IS_ARRAY;
  Z_ARRVAL_P(op) = ht;
}

ZEND_API void zend_convert_object_to_type(zval *op, int ctype, void ***tsrm_ls) {
  assert(Z_TYPE_P(op) == IS_OBJECT);
  if (ctype == IS_ARRAY) {
    object_to_array(op, tsrm_ls);
    return;
  }
  if (ctype == IS_BOOL) {
    int truth = zend_is_true(op);
    zval_dtor(op);
    ZVAL_BOOL(op, truth);
    return;
  }
  // The class entry outlives the object that the conversion may free.
  zend_class_entry *ce = zend_get_class_entry(op, tsrm_ls);
  const char *name = ce ? ce->name : "unknown";
  if (Z_OBJ_HT_P(op)->cast_object) {
    zval dst;
    INIT_PZVAL(&dst);
    ZVAL_NULL(&dst);
    if (Z_OBJ_HT_P(op)->cast_object(op, &dst, ctype, tsrm_ls) == FAILURE) {
      zval_dtor(&dst);
      if (!EG(exception)) {
        recoverable_error(tsrm_ls, "Object of class %s could not be converted to %s", name,
                          type_name_of(ctype));
      }
    } else {
      zval_dtor(op);
      Z_TYPE_P(op) = Z_TYPE(dst);
      op->value = dst.value;
    }
  }
  if (Z_TYPE_P(op) == ctype) return;
  switch (ctype) {
    case IS_LONG:
      zend_error(E_NOTICE, "Object of class %s could not be converted to int", name);
      zval_dtor(op);
      ZVAL_LONG(op, 1);
      break;
    case IS_DOUBLE:
      zend_error(E_NOTICE, "Object of class %s could not be converted to double", name);
      zval_dtor(op);
      ZVAL_DOUBLE(op, 1.0);
      break;
    case IS_STRING:
      zend_error(E_NOTICE, "Object of class %s to string conversion", name);
      zval_dtor(op);
      ZVAL_STRINGL_OWNED(op, _estrndup("Object", 6), 6);
      break;
    default:
      zval_dtor(op);
      ZVAL_NULL(op);
      break;
  }
}

// ---------------------------------------------------------------------------
// Properties

// Property names are strings: another member value is read through a
// string copy in tmp, which the caller releases with zval_dtor when the
// returned pointer is tmp.
static zval *member_name(zval *member, zval *tmp, void ***tsrm_ls) {
  if (Z_TYPE_P(member) == IS_STRING) return member;
  *tmp = *member;
  INIT_PZVAL(tmp);
  zval_copy_ctor(tmp);
  if (Z_TYPE_P(tmp) == IS_OBJECT) {
    zend_convert_object_to_type(tmp, IS_STRING, tsrm_ls);
  } else {
    _convert_to_string(tmp);
  }
  return tmp;
}

// Where a property is kept in an object's properties table: its key and the
// key's length with the terminating zero.
typedef struct {
  const char *key;
  zend_uint key_len;
} property_key;

static bool visible_from(const zend_property_info *info, const zend_class_entry *scope) {
  if (info->flags & ZEND_ACC_PRIVATE) return info->ce == scope;
  if (info->flags & ZEND_ACC_PROTECTED) return zend_check_protected(info->ce, scope) != 0;
  return true;
}

// The calling class's own private property of that name, when the object is
// of one of its subclasses.
static const zend_property_info *scope_private(const zend_class_entry *ce,
                                               const zend_class_entry *scope, const char *name,
                                               int name_length, void ***tsrm_ls) {
  if (!scope || scope == ce || !instanceof_function(ce, scope, tsrm_ls)) return NULL;
  void *found = NULL;
  if (zend_hash_find(&scope->properties_info, name, (zend_uint)name_length + 1, &found) == FAILURE) {
    return NULL;
  }
  const zend_property_info *info = (const zend_property_info *)found;
  return (info->flags & ZEND_ACC_PRIVATE) ? info : NULL;
}

// Finds where the property that the calling scope calls `name` lives in an
// object of class ce. FAILURE when the scope may not use it; unless silent,
// after the fatal error that says so.
static int find_property_key(const zend_class_entry *ce, const char *name, int name_length,
                             bool silent, property_key *out, void ***tsrm_ls) {
  if (name_length == 0 || name[0] == '\0') {
    if (!silent) {
      zend_error(E_ERROR, name_length == 0 ? "Cannot access empty property"
                                           : "Cannot access property started with '\\0'");
    }
    return FAILURE;
  }
  const zend_class_entry *scope = zend_get_executed_scope(tsrm_ls);
  const zend_property_info *info = zend_find_property_info(ce, name, name_length, tsrm_ls);
  // A parent's private property is no property of the subclass's.
  if (info && (info->flags & ZEND_ACC_PRIVATE) && info->ce != ce) info = NULL;
  if (!info || !visible_from(info, scope)) {
    const zend_property_info *own = scope_private(ce, scope, name, name_length, tsrm_ls);
    if (own) {
      info = own;
    } else if (info) {
      if (!silent) {
        zend_error(E_ERROR, "Cannot access %s property %s::$%s",
                   zend_visibility_string(info->flags), ce->name, name);
      }
      return FAILURE;
    }
  }
  if (info) {
    out->key = info->name;
    out->key_len = (zend_uint)info->name_length + 1;
  } else {
    out->key = name;
    out->key_len = (zend_uint)name_length + 1;
  }
  return SUCCESS;
}

static zval **find_property(zend_object *zobj, const property_key *key) {
  void *found = NULL;
  if (!zobj->properties) return NULL;
  if (zend_hash_find(zobj->properties, key->key, key->key_len, &found) == FAILURE) {
    return NULL;
  }
  return (zval **)found;
}

ZEND_API zval *zend_std_read_property(zval *object, zval *member, int type,
                                      const zend_literal *key, void ***tsrm_ls) {
  (void)key;
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  zval tmp;
  zval *name = member_name(member, &tmp, tsrm_ls);
  zval *result = &EG(uninitialized_zval);
  property_key where;
  if (find_property_key(zobj->ce, Z_STRVAL_P(name), Z_STRLEN_P(name), type == BP_VAR_IS, &where,
                        tsrm_ls) == SUCCESS) {
    zval **found = find_property(zobj, &where);
    if (found) {
      result = *found;
    } else if (type != BP_VAR_IS) {
      zend_error(E_NOTICE, "Undefined property: %s::$%s", zobj->ce->name, Z_STRVAL_P(name));
    }
  }
  if (name == &tmp) zval_dtor(&tmp);
  return result;
}

// What a property stores for an assigned value: the value itself with one
// more reference, or a copy of its own when the value belongs to a
// reference set (assignment is by value).
static zval *value_to_store(zval *value) {
  if (!Z_ISREF_P(value)) {
    Z_ADDREF_P(value);
    return value;
  }
  zval *copy = zend_alloc_zval();
  copy->value = value->value;
  Z_TYPE_P(copy) = Z_TYPE_P(value);
  zval_copy_ctor(copy);
  return copy;
}

// Assigns into a property that is part of a reference set: every member of
// the set sees the new value.
static void assign_to_reference(zval *target, zval *value) {
  zval garbage = *target;
  target->value = value->value;
  Z_TYPE_P(target) = Z_TYPE_P(value);
  zval_copy_ctor(target);
  zval_dtor(&garbage);
}

ZEND_API void zend_std_write_property(zval *object, zval *member, zval *value,
                                      const zend_literal *key, void ***tsrm_ls) {
  (void)key;
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  zval tmp;
  zval *name = member_name(member, &tmp, tsrm_ls);
  property_key where;
  if (find_property_key(zobj->ce, Z_STRVAL_P(name), Z_STRLEN_P(name), false, &where, tsrm_ls) ==
      SUCCESS) {
    zval **found = find_property(zobj, &where);
    if (found && *found == value) {
      // assigning a property to itself changes nothing
    } else if (found && Z_ISREF_P(*found)) {
      assign_to_reference(*found, value);
    } else {
      if (!zobj->properties) zobj->properties = new_property_table(8);
      zval *stored = value_to_store(value);
      _zend_hash_add_or_update(zobj->properties, where.key, where.key_len, &stored,
                               sizeof(zval *), NULL, HASH_UPDATE);
    }
  }
  if (name == &tmp) zval_dtor(&tmp);
}

ZEND_API zval **zend_std_get_property_ptr_ptr(zval *object, zval *member, int type,
                                              const zend_literal *key, void ***tsrm_ls) {
  (void)key;
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  zval tmp;
  zval *name = member_name(member, &tmp, tsrm_ls);
  zval **slot = NULL;
  property_key where;
  if (find_property_key(zobj->ce, Z_STRVAL_P(name), Z_STRLEN_P(name), false, &where, tsrm_ls) ==
      SUCCESS) {
    slot = find_property(zobj, &where);
    if (!slot) {
      if (type == BP_VAR_R || type == BP_VAR_RW) {
        zend_error(E_NOTICE, "Undefined property: %s::$%s", zobj->ce->name, Z_STRVAL_P(name));
      }
      if (!zobj->properties) zobj->properties = new_property_table(8);
      zval *fresh = zend_alloc_zval();
      void *dest = NULL;
      _zend_hash_add_or_update(zobj->properties, where.key, where.key_len, &fresh,
                               sizeof(zval *), &dest, HASH_UPDATE);
      slot = (zval **)dest;
    }
  }
  if (name == &tmp) zval_dtor(&tmp);
  return slot;
}

ZEND_API int zend_std_has_property(zval *object, zval *member, int has_set_exists,
                                   const zend_literal *key, void ***tsrm_ls) {
  (void)key;
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  zval tmp;
  zval *name = member_name(member, &tmp, tsrm_ls);
  int result = 0;
  property_key where;
  if (find_property_key(zobj->ce, Z_STRVAL_P(name), Z_STRLEN_P(name), true, &where, tsrm_ls) ==
      SUCCESS) {
    zval **found = find_property(zobj, &where);
    if (found) {
      switch (has_set_exists) {
        case 0:
          result = Z_TYPE_P(*found) != IS_NULL;
          break;
        case 1:
          result = zend_is_true(*found);
          break;
        default:
          result = 1;
          break;
      }
    }
  }
  if (name == &tmp) zval_dtor(&tmp);
  return result;
}

ZEND_API void zend_std_unset_property(zval *object, zval *member, const zend_literal *key,
                                      void ***tsrm_ls) {
  (void)key;
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  zval tmp;
  zval *name = member_name(member, &tmp, tsrm_ls);
  property_key where;
  if (zobj->properties &&
      find_property_key(zobj->ce, Z_STRVAL_P(name), Z_STRLEN_P(name), false, &where, tsrm_ls) ==
          SUCCESS) {
    zend_hash_del_key_or_index(zobj->properties, where.key, where.key_len, 0, HASH_DEL_KEY);
  }
  if (name == &tmp) zval_dtor(&tmp);
}

ZEND_API HashTable *zend_std_get_properties(zval *object, void ***tsrm_ls) {
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  if (!zobj->properties) zobj->properties = new_property_table(8);
  return zobj->properties;
}

ZEND_API int zend_check_property_access(const zend_class_entry *ce, const char *key,
                                        int key_length, void ***tsrm_ls) {
  if (key_length <= 1 || key[0] != '\0') return 1;
  const char *class_name, *prop_name;
  if (zend_unmangle_property_name(key, key_length - 1, &class_name, &prop_name) == FAILURE) {
    return 0;
  }
  // Visible exactly when the scope's own lookup of the plain name lands on
  // this key.
  property_key where;
  if (find_property_key(ce, prop_name, (int)strlen(prop_name), true, &where, tsrm_ls) ==
      FAILURE) {
    return 0;
  }
  return where.key_len == (zend_uint)key_length && memcmp(where.key, key, where.key_len) == 0;
}

// ---- from C, with a scope ----------------------------------------------------------

// A member value for a name given as C text (borrowed for the call).
static zval name_value(const char *name, int name_length) {
  zval member;
  INIT_PZVAL(&member);
  Z_TYPE(member) = IS_STRING;
  Z_STRVAL(member) = const_cast<char *>(name);
  Z_STRLEN(member) = name_length;
  return member;
}

ZEND_API void zend_update_property(zend_class_entry *scope, zval *object, const char *name,
                                   int name_length, zval *value, void ***tsrm_ls) {
  if (!Z_OBJ_HT_P(object)->write_property) {
    zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
    zend_error(E_CORE_ERROR, "Property %s of class %s cannot be updated", name,
               ce ? ce->name : "unknown");
    return;
  }
  zend_class_entry *saved = EG(fake_scope);
  EG(fake_scope) = scope;
  zval member = name_value(name, name_length);
  Z_OBJ_HT_P(object)->write_property(object, &member, value, NULL, tsrm_ls);
  EG(fake_scope) = saved;
}

ZEND_API void zend_update_property_long(zend_class_entry *scope, zval *object,
                                        const char *name, int name_length, long value,
                                        void ***tsrm_ls) {
  zval *v = zend_alloc_zval();
  ZVAL_LONG(v, value);
  zend_update_property(scope, object, name, name_length, v, tsrm_ls);
  zval_ptr_dtor(&v);
}

ZEND_API void zend_update_property_string(zend_class_entry *scope, zval *object,
                                          const char *name, int name_length, const char *value,
                                          void ***tsrm_ls) {
  zval *v = zend_alloc_zval();
  size_t length = strlen(value);
  ZVAL_STRINGL_OWNED(v, _estrndup(value, (zend_uint)length), (int)length);
  zend_update_property(scope, object, name, name_length, v, tsrm_ls);
  zval_ptr_dtor(&v);
}

ZEND_API zval *zend_read_property(zend_class_entry *scope, zval *object, const char *name,
                                  int name_length, zend_bool silent, void ***tsrm_ls) {
  if (!Z_OBJ_HT_P(object)->read_property) return &EG(uninitialized_zval);
  zend_class_entry *saved = EG(fake_scope);
  EG(fake_scope) = scope;
  zval member = name_value(name, name_length);
  zval *value = Z_OBJ_HT_P(object)->read_property(object, &member,
                                                  silent ? BP_VAR_IS : BP_VAR_R, NULL, tsrm_ls);
  EG(fake_scope) = saved;
  return value;
}

// ---------------------------------------------------------------------------
// Elements: ArrayAccess

static zend_class_entry *array_access_class(zval *object, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  if (ce && instanceof_function(ce, zend_ce_arrayaccess, tsrm_ls)) return ce;
  zend_error(E_ERROR, "Cannot use object of type %s as array", ce ? ce->name : "unknown");
  return NULL;
}

// The offset as the method's argument: null for none ($o[] = v), a copy of
// a reference, else the value with one more reference.
static zval *offset_argument(zval *offset) {
  return offset ? pass_by_value(offset) : zend_alloc_zval();
}

ZEND_API zval *zend_std_read_dimension(zval *object, zval *offset, int type, void ***tsrm_ls) {
  (void)type;
  zend_class_entry *ce = array_access_class(object, tsrm_ls);
  if (!ce) return NULL;
  zval *arg = offset_argument(offset);
  zval *result = NULL;
  zend_call_method_with_1_params(&object, ce, NULL, "offsetget", &result, arg);
  zval_ptr_dtor(&arg);
  if (!result) {
    if (!EG(exception)) {
      zend_error(E_ERROR, "Undefined offset for object of type %s used as array", ce->name);
    }
    return NULL;
  }
  // The caller takes its own reference (see objects.h).
  Z_DELREF_P(result);
  return result;
}

ZEND_API void zend_std_write_dimension(zval *object, zval *offset, zval *value,
                                       void ***tsrm_ls) {
  zend_class_entry *ce = array_access_class(object, tsrm_ls);
  if (!ce) return;
  zval *arg = offset_argument(offset);
  zend_call_method_with_2_params(&object, ce, NULL, "offsetset", NULL, arg, value);
  zval_ptr_dtor(&arg);
}

ZEND_API int zend_std_has_dimension(zval *object, zval *offset, int check_empty,
                                    void ***tsrm_ls) {
  zend_class_entry *ce = array_access_class(object, tsrm_ls);
  if (!ce) return 0;
  zval *arg = offset_argument(offset);
  zval *result = NULL;
  int answer = 0;
  zend_call_method_with_1_params(&object, ce, NULL, "offsetexists", &result, arg);
  if (result) {
    answer = zend_is_true(result);
    zval_ptr_dtor(&result);
    if (check_empty && answer && !EG(exception)) {
      zend_call_method_with_1_params(&object, ce, NULL, "offsetget", &result, arg);
      if (result) {
        answer = zend_is_true(result);
        zval_ptr_dtor(&result);
      }
    }
  }
  zval_ptr_dtor(&arg);
  return answer;
}

ZEND_API void zend_std_unset_dimension(zval *object, zval *offset, void ***tsrm_ls) {
  zend_class_entry *ce = array_access_class(object, tsrm_ls);
  if (!ce) return;
  zval *arg = offset_argument(offset);
  zend_call_method_with_1_params(&object, ce, NULL, "offsetunset", NULL, arg);
  zval_ptr_dtor(&arg);
}

// ---------------------------------------------------------------------------
// Methods

// The calling class's own private method of that name, when the object is
// of one of its subclasses: it wins over the subclass's method.
static zend_function *scope_private_method(const zend_class_entry *ce,
                                           const zend_class_entry *scope, const char *name,
                                           int name_length, void ***tsrm_ls) {
  if (!scope || scope == ce || !instanceof_function(ce, scope, tsrm_ls)) return NULL;
  zend_function *fn = zend_find_method(scope, name, name_length, tsrm_ls);
  if (fn && (fn->common.fn_flags & ZEND_ACC_PRIVATE) && fn->common.scope == scope) return fn;
  return NULL;
}

static void method_out_of_reach(const zend_function *fn, const char *name, int name_length,
                                const zend_class_entry *scope) {
  zend_error(E_ERROR, "Call to %s method %s::%.*s() from context '%s'",
             zend_visibility_string(fn->common.fn_flags), fn->common.scope->name, name_length,
             name, scope ? scope->name : "");
}

ZEND_API union _zend_function *zend_std_get_method(zval **object_ptr, char *method_name,
                                                   int method_len, const zend_literal *key,
                                                   void ***tsrm_ls) {
  (void)key;
  zend_class_entry *ce = zend_get_class_entry(*object_ptr, tsrm_ls);
  zend_function *fn = zend_find_method(ce, method_name, method_len, tsrm_ls);
  if (!fn) return NULL;
  const zend_class_entry *scope = zend_get_executed_scope(tsrm_ls);
  zend_function *own = scope_private_method(ce, scope, method_name, method_len, tsrm_ls);
  if (own) return own;
  zend_uint flags = fn->common.fn_flags;
  bool reachable = (flags & ZEND_ACC_PRIVATE)     ? fn->common.scope == scope
                   : (flags & ZEND_ACC_PROTECTED) ? zend_check_protected(fn->common.scope, scope)
                                                  : true;
  if (!reachable) {
    method_out_of_reach(fn, method_name, method_len, scope);
    return NULL;
  }
  return fn;
}

ZEND_API union _zend_function *zend_std_get_constructor(zval *object, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  zend_function *constructor = ce ? ce->constructor : NULL;
  if (!constructor) return NULL;
  zend_uint flags = constructor->common.fn_flags;
  const zend_class_entry *scope = zend_get_executed_scope(tsrm_ls);
  bool reachable = (flags & ZEND_ACC_PRIVATE) ? constructor->common.scope == scope
                   : (flags & ZEND_ACC_PROTECTED)
                       ? zend_check_protected(constructor->common.scope, scope)
                       : true;
  if (reachable) return constructor;
  const char *visibility = zend_visibility_string(flags);
  if (scope) {
    zend_error(E_ERROR, "Call to %s %s::%s() from context '%s'", visibility,
               constructor->common.scope->name, constructor->common.function_name, scope->name);
  } else {
    zend_error(E_ERROR, "Call to %s %s::%s() from invalid context", visibility,
               constructor->common.scope->name, constructor->common.function_name);
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// Class, name, comparison and cast

ZEND_API zend_class_entry *zend_std_get_class_entry(const zval *object, void ***tsrm_ls) {
  return zend_objects_get_address(object, tsrm_ls)->ce;
}

ZEND_API int zend_std_get_class_name(const zval *object, const char **class_name,
                                     zend_uint *class_name_len, int parent, void ***tsrm_ls) {
  zend_class_entry *ce = zend_std_get_class_entry(object, tsrm_ls);
  if (parent) {
    if (!ce->parent) return FAILURE;
    ce = ce->parent;
  }
  *class_name = _estrndup(ce->name, ce->name_length);
  if (class_name_len) *class_name_len = ce->name_length;
  return SUCCESS;
}

// Deeper comparisons are taken for a recursive structure.
#define MAX_COMPARE_DEPTH 256

static int compare_values(zval *a, zval *b, int depth, void ***tsrm_ls);

static int sign_of(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Tables are equal when they hold the same keys with equal values, in any
// order; a key of a that b lacks makes them unequal (1).
static int compare_tables(HashTable *a, HashTable *b, int depth, void ***tsrm_ls) {
  int na = zend_hash_num_elements(a), nb = zend_hash_num_elements(b);
  if (na != nb) return na < nb ? -1 : 1;
  for (Bucket *p = a->pListHead; p; p = p->pListNext) {
    void *found = NULL;
    int hit = p->nKeyLength ? zend_hash_find(b, p->arKey, p->nKeyLength, &found)
                            : zend_hash_index_find(b, p->h, &found);
    if (hit == FAILURE) return 1;
    int c = compare_values(*(zval **)p->pData, *(zval **)found, depth + 1, tsrm_ls);
    if (c) return c;
  }
  return 0;
}

static bool is_scalar_number(const zval *v) { return Z_TYPE_P(v) <= IS_BOOL; }

static double number_of(const zval *v) {
  switch (Z_TYPE_P(v)) {
    case IS_DOUBLE:
      return Z_DVAL_P(v);
    case IS_NULL:
      return 0;
    default:
      return (double)Z_LVAL_P(v);
  }
}

// A loose comparison, enough for properties: numbers (null and booleans
// too) by value, strings byte by byte, arrays element by element, objects by
// their compare handler; values of other differing kinds are unequal.
static int compare_values(zval *a, zval *b, int depth, void ***tsrm_ls) {
  if (a == b) return 0;
  if (depth > MAX_COMPARE_DEPTH) {
    zend_error(E_ERROR, "Nesting level too deep - recursive dependency?");
    return 1;
  }
  if (is_scalar_number(a) && is_scalar_number(b)) return sign_of(number_of(a) - number_of(b));
  if (Z_TYPE_P(a) != Z_TYPE_P(b)) return 1;
  switch (Z_TYPE_P(a)) {
    case IS_STRING: {
      int n = Z_STRLEN_P(a) < Z_STRLEN_P(b) ? Z_STRLEN_P(a) : Z_STRLEN_P(b);
      int c = memcmp(Z_STRVAL_P(a), Z_STRVAL_P(b), (size_t)n);
      if (c) return c < 0 ? -1 : 1;
      return Z_STRLEN_P(a) == Z_STRLEN_P(b) ? 0 : Z_STRLEN_P(a) < Z_STRLEN_P(b) ? -1 : 1;
    }
    case IS_ARRAY:
      return compare_tables(Z_ARRVAL_P(a), Z_ARRVAL_P(b), depth, tsrm_ls);
    case IS_OBJECT:
      if (Z_OBJ_HANDLE_P(a) == Z_OBJ_HANDLE_P(b)) return 0;
      if (Z_OBJ_HT_P(a) == Z_OBJ_HT_P(b) && Z_OBJ_HT_P(a)->compare_objects) {
        return Z_OBJ_HT_P(a)->compare_objects(a, b, tsrm_ls);
      }
      return 1;
    default:
      return Z_LVAL_P(a) == Z_LVAL_P(b) ? 0 : 1;
  }
}

ZEND_API int zend_std_compare_objects(zval *object1, zval *object2, void ***tsrm_ls) {
  zend_object *a = zend_objects_get_address(object1, tsrm_ls);
  zend_object *b = zend_objects_get_address(object2, tsrm_ls);
  if (a == b) return 0;
  if (a->ce != b->ce) return 1;
  // An object without a table has no properties, like one with an empty table.
  int na = a->properties ? zend_hash_num_elements(a->properties) : 0;
  int nb = b->properties ? zend_hash_num_elements(b->properties) : 0;
  if (!a->properties || !b->properties) return na == nb ? 0 : na < nb ? -1 : 1;
  return compare_tables(a->properties, b->properties, 0, tsrm_ls);
}

// (string) through __toString.
static int cast_to_string(zval *readobj, zval *writeobj, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(readobj, tsrm_ls);
  if (!ce || !ce->__tostring) return FAILURE;
  zval *result = zend_call_method_args(readobj, ce->__tostring, 0, NULL, tsrm_ls);
  if (EG(exception)) {
    zval_ptr_dtor(&result);
    zend_clear_exception(tsrm_ls);
    zend_error(E_ERROR, "Method %s::__toString() must not throw an exception", ce->name);
    return FAILURE;
  }
  if (readobj == writeobj) zval_dtor(readobj);
  INIT_PZVAL(writeobj);
  if (Z_TYPE_P(result) == IS_STRING) {
    Z_TYPE_P(writeobj) = IS_STRING;
    writeobj->value = result->value;
    ZVAL_NULL(result);  // the text moved
    zval_ptr_dtor(&result);
    return SUCCESS;
  }
  zval_ptr_dtor(&result);
  ZVAL_STRINGL_OWNED(writeobj, _estrndup("", 0), 0);
  recoverable_error(tsrm_ls, "Method %s::__toString() must return a string value", ce->name);
  return SUCCESS;
}

// The notice that (int) and (float) of an object give, and the 1 they give.
static int cast_to_number(zval *readobj, zval *writeobj, int type, void ***tsrm_ls) {
  zend_class_entry *ce = zend_get_class_entry(readobj, tsrm_ls);
  zend_error(E_NOTICE, "Object of class %s could not be converted to %s",
             ce ? ce->name : "unknown", type == IS_LONG ? "int" : "double");
  if (readobj == writeobj) zval_dtor(readobj);
  INIT_PZVAL(writeobj);
  if (type == IS_LONG) {
    ZVAL_LONG(writeobj, 1);
  } else {
    ZVAL_DOUBLE(writeobj, 1.0);
  }
  return SUCCESS;
}

ZEND_API int zend_std_cast_object_tostring(zval *readobj, zval *writeobj, int type,
                                           void ***tsrm_ls) {
  switch (type) {
    case IS_STRING:
      return cast_to_string(readobj, writeobj, tsrm_ls);
    case IS_BOOL:
      if (readobj == writeobj) zval_dtor(readobj);
      INIT_PZVAL(writeobj);
      ZVAL_BOOL(writeobj, 1);
      return SUCCESS;
    case IS_LONG:
    case IS_DOUBLE:
      return cast_to_number(readobj, writeobj, type, tsrm_ls);
    default:
      if (readobj == writeobj) zval_dtor(readobj);
      INIT_PZVAL(writeobj);
      ZVAL_NULL(writeobj);
      return FAILURE;
  }
}

zend_object_handlers std_object_handlers = {
    .add_ref = zend_objects_store_add_ref,
    .del_ref = zend_objects_store_del_ref,
    .clone_obj = zend_objects_store_clone_obj,
    .read_property = zend_std_read_property,
    .write_property = zend_std_write_property,
    .read_dimension = zend_std_read_dimension,
    .write_dimension = zend_std_write_dimension,
    .get_property_ptr_ptr = zend_std_get_property_ptr_ptr,
    .get = NULL,
    .set = NULL,
    .has_property = zend_std_has_property,
    .unset_property = zend_std_unset_property,
    .has_dimension = zend_std_has_dimension,
    .unset_dimension = zend_std_unset_dimension,
    .get_properties = zend_std_get_properties,
    .get_method = zend_std_get_method,
    .call_method = NULL,
    .get_constructor = zend_std_get_constructor,
    .get_class_entry = zend_std_get_class_entry,
    .get_class_name = zend_std_get_class_name,
    .compare_objects = zend_std_compare_objects,
    .cast_object = zend_std_cast_object_tostring,
    .count_elements = NULL,
    .get_debug_info = NULL,
    .get_closure = NULL,
    .get_gc = NULL,
};

ZEND_API const zend_object_handlers *zend_get_std_object_handlers(void) {
  return &std_object_handlers;
}
