// Objects: the per-thread object store, the standard object and its handler
// table (see objects.h).
#include "objects.h"

#include <cassert>
#include <cstring>

#include "errors.h"
#include "hash.h"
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

ZEND_API void zend_objects_store_init(zend_objects_store *objects, zend_uint init_size,
                                      void ***tsrm_ls) {
  objects->object_buckets = NULL;
  if (init_size) {
    size_t bytes = (size_t)init_size * sizeof(zend_object_store_bucket);
    objects->object_buckets = (zend_object_store_bucket *)_emalloc(bytes, tsrm_ls);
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

ZEND_API void zend_objects_store_destroy(zend_objects_store *objects, void ***tsrm_ls) {
  if (objects->object_buckets) _efree(objects->object_buckets, tsrm_ls);
  objects->object_buckets = NULL;
  objects->top = 1;
  objects->size = 0;
  objects->free_list_head = -1;
}

static void grow_store(zend_objects_store *objects, void ***tsrm_ls) {
  zend_uint size = objects->size ? objects->size * 2 : 64;
  size_t bytes = (size_t)size * sizeof(zend_object_store_bucket);
  if (objects->object_buckets) {
    objects->object_buckets =
        (zend_object_store_bucket *)_erealloc(objects->object_buckets, bytes, tsrm_ls);
  } else {
    objects->object_buckets = (zend_object_store_bucket *)_emalloc(bytes, tsrm_ls);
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
    if (objects->top >= objects->size) grow_store(objects, tsrm_ls);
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

static HashTable *new_property_table(zend_uint size, void ***tsrm_ls) {
  HashTable *ht = (HashTable *)_emalloc(sizeof(HashTable), tsrm_ls);
  _zend_hash_init(ht, size, NULL, ZVAL_PTR_DTOR, 0, tsrm_ls);
  return ht;
}

// A request copy of a declared default (a persistent record).
static zval *copy_default(const zval *source, void ***tsrm_ls) {
  zval *copy = zend_alloc_zval(tsrm_ls);
  copy->value = source->value;
  Z_TYPE_P(copy) = Z_TYPE_P(source);
  zval_copy_ctor(copy);
  return copy;
}

ZEND_API void zend_object_std_init(zend_object *object, zend_class_entry *ce, void ***tsrm_ls) {
  object->ce = ce;
  object->properties = new_property_table(8, tsrm_ls);
  object->properties_table = NULL;
  object->guards = NULL;
  if (ce->default_properties_count > 0) {
    object->properties_table =
        (zval **)_emalloc(sizeof(zval *) * (size_t)ce->default_properties_count, tsrm_ls);
    for (int i = 0; i < ce->default_properties_count; i++) {
      const zval *def = ce->default_properties_table[i];
      object->properties_table[i] = def ? copy_default(def, tsrm_ls) : NULL;
    }
  }
}

ZEND_API void zend_object_std_dtor(zend_object *object, void ***tsrm_ls) {
  if (object->guards) {
    zend_hash_destroy(object->guards, tsrm_ls);
    _efree(object->guards, tsrm_ls);
    object->guards = NULL;
  }
  if (object->properties) {
    HashTable *properties = object->properties;
    object->properties = NULL;
    zend_hash_destroy(properties, tsrm_ls);
    _efree(properties, tsrm_ls);
  }
  if (object->properties_table) {
    zval **table = object->properties_table;
    object->properties_table = NULL;
    for (int i = 0; i < object->ce->default_properties_count; i++) {
      if (table[i]) _zval_ptr_dtor(&table[i], tsrm_ls);
    }
    _efree(table, tsrm_ls);
  }
}

ZEND_API void zend_objects_destroy_object(zend_object *object, zend_object_handle handle,
                                          void ***tsrm_ls) {
  // Destructors are script methods, and this engine runs no script.
  (void)object;
  (void)handle;
  (void)tsrm_ls;
}

ZEND_API void zend_objects_free_object_storage(zend_object *object, void ***tsrm_ls) {
  zend_object_std_dtor(object, tsrm_ls);
  _efree(object, tsrm_ls);
}

// The store's routines take the storage as void *.
static void std_store_dtor(void *object, zend_object_handle handle, void ***tsrm_ls) {
  zend_objects_destroy_object((zend_object *)object, handle, tsrm_ls);
}

static void std_store_free(void *object, void ***tsrm_ls) {
  zend_objects_free_object_storage((zend_object *)object, tsrm_ls);
}

ZEND_API zend_object_value zend_objects_new(zend_object **object, zend_class_entry *class_type,
                                            void ***tsrm_ls) {
  zend_object *obj = (zend_object *)_emalloc(sizeof(zend_object), tsrm_ls);
  zend_object_std_init(obj, class_type, tsrm_ls);
  zend_object_value value;
  value.handle = zend_objects_store_put(obj, std_store_dtor, std_store_free, NULL, tsrm_ls);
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
// The standard handlers

// Property names are strings: another member value is read through a
// string copy in tmp, which the caller releases with zval_dtor when the
// returned pointer is tmp.
static zval *member_name(zval *member, zval *tmp, void ***tsrm_ls) {
  if (Z_TYPE_P(member) == IS_STRING) return member;
  *tmp = *member;
  zval_copy_ctor(tmp);
  _convert_to_string(tmp, tsrm_ls);
  return tmp;
}

static zval **find_property(zend_object *zobj, const zval *name, void ***tsrm_ls) {
  void *found = NULL;
  if (!zobj->properties) return NULL;
  if (zend_hash_find(zobj->properties, Z_STRVAL_P(name), (zend_uint)Z_STRLEN_P(name) + 1, &found,
                     tsrm_ls) == FAILURE) {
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
  zval **found = find_property(zobj, name, tsrm_ls);
  zval *result;
  if (found) {
    result = *found;
  } else {
    if (type != BP_VAR_IS) {
      zend_error(E_NOTICE, "Undefined property: %s::$%s", zobj->ce->name, Z_STRVAL_P(name));
    }
    result = &EG(uninitialized_zval);
  }
  if (name == &tmp) zval_dtor(&tmp);
  return result;
}

// What a property stores for an assigned value: the value itself with one
// more reference, or a copy of its own when the value belongs to a
// reference set (assignment is by value).
static zval *value_to_store(zval *value, void ***tsrm_ls) {
  if (!Z_ISREF_P(value)) {
    Z_ADDREF_P(value);
    return value;
  }
  zval *copy = zend_alloc_zval(tsrm_ls);
  copy->value = value->value;
  Z_TYPE_P(copy) = Z_TYPE_P(value);
  zval_copy_ctor(copy);
  return copy;
}

// Assigns into a property that is part of a reference set: every member of
// the set sees the new value.
static void assign_to_reference(zval *target, zval *value, void ***tsrm_ls) {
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
  zval **found = find_property(zobj, name, tsrm_ls);
  if (found && *found == value) {
    // assigning a property to itself changes nothing
  } else if (found && Z_ISREF_P(*found)) {
    assign_to_reference(*found, value, tsrm_ls);
  } else {
    if (!zobj->properties) zobj->properties = new_property_table(8, tsrm_ls);
    zval *stored = value_to_store(value, tsrm_ls);
    _zend_hash_add_or_update(zobj->properties, Z_STRVAL_P(name), (zend_uint)Z_STRLEN_P(name) + 1,
                             &stored, sizeof(zval *), NULL, HASH_UPDATE, tsrm_ls);
  }
  if (name == &tmp) zval_dtor(&tmp);
}

ZEND_API HashTable *zend_std_get_properties(zval *object, void ***tsrm_ls) {
  zend_object *zobj = zend_objects_get_address(object, tsrm_ls);
  if (!zobj->properties) zobj->properties = new_property_table(8, tsrm_ls);
  return zobj->properties;
}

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
  *class_name = _estrndup(ce->name, ce->name_length, tsrm_ls);
  if (class_name_len) *class_name_len = ce->name_length;
  return SUCCESS;
}

static const zend_object_handlers std_object_handlers = {
    .add_ref = zend_objects_store_add_ref,
    .del_ref = zend_objects_store_del_ref,
    .clone_obj = NULL,
    .read_property = zend_std_read_property,
    .write_property = zend_std_write_property,
    .read_dimension = NULL,
    .write_dimension = NULL,
    .get_property_ptr_ptr = NULL,
    .get = NULL,
    .set = NULL,
    .has_property = NULL,
    .unset_property = NULL,
    .has_dimension = NULL,
    .unset_dimension = NULL,
    .get_properties = zend_std_get_properties,
    .get_method = NULL,
    .call_method = NULL,
    .get_constructor = NULL,
    .get_class_entry = zend_std_get_class_entry,
    .get_class_name = zend_std_get_class_name,
    .compare_objects = NULL,
    .cast_object = NULL,
    .count_elements = NULL,
    .get_debug_info = NULL,
    .get_closure = NULL,
    .get_gc = NULL,
};

ZEND_API const zend_object_handlers *zend_get_std_object_handlers(void) {
  return &std_object_handlers;
}
