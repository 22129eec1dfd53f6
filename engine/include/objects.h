// Objects: the object store, the standard object and the handler table.
//
// An object value (IS_OBJECT) holds a handle into its thread's object store
// (EG(objects_store)) and the handler table that implements the object's
// operations. The store keeps, per handle, the object's storage, its
// reference count (the number of object values that hold the handle) and the
// three routines that end it: dtor (the object's destructor, run once),
// free_storage (frees the storage) and clone. Handle 0 is never used; freed
// slots go on a free list and are handed out again.
//
// Memory: the store's slot array and standard objects live in request
// memory. A thread's store starts empty and grows on demand; the engine sets
// it up at the start of a request and tears it down at the end
// (zend_objects_store_free_object_storage, then zend_objects_store_destroy),
// after which it is empty again and usable.
//
// The standard object (zend_object) keeps its properties in a request hash
// table of zval pointers by name, each element holding one reference.
#pragma once

#include "classes.h"

typedef struct _zend_literal zend_literal;

// How a property is read (the type argument of read_property): BP_VAR_IS
// reads quietly, the others report a missing property.
#ifndef BP_VAR_R
#define BP_VAR_R 0
#define BP_VAR_W 1
#define BP_VAR_RW 2
#define BP_VAR_IS 3
#endif
union _zend_function;

typedef struct _zend_object {
  zend_class_entry *ce;
  HashTable *properties;     // name -> zval*, owned; NULL once torn down
  zval **properties_table;   // declared properties' values, ce->default_properties_count
  HashTable *guards;         // property access guards, made on demand
} zend_object;

typedef void (*zend_objects_store_dtor_t)(void *object, zend_object_handle handle,
                                          void ***tsrm_ls);
typedef void (*zend_objects_free_object_storage_t)(void *object, void ***tsrm_ls);
typedef void (*zend_objects_store_clone_t)(void *object, void **object_clone, void ***tsrm_ls);

struct _zend_object_store_bucket {
  zend_bool destructor_called;
  zend_bool valid;  // the slot holds live storage
  zend_uchar apply_count;
  union {
    struct {
      void *object;
      zend_objects_store_dtor_t dtor;
      zend_objects_free_object_storage_t free_storage;
      zend_objects_store_clone_t clone;
      zend_uint refcount;
    } obj;
    struct {
      int next;  // next free slot, -1 at the end
    } free_list;
  } bucket;
};

// The store record itself, zend_objects_store, is defined in globals.h, as a
// field of the executor globals.

// The handler table. Every operation takes the object value first and the
// calling thread's context last. Slots a class does not implement are NULL.
typedef void (*zend_object_add_ref_t)(zval *object, void ***tsrm_ls);
typedef void (*zend_object_del_ref_t)(zval *object, void ***tsrm_ls);
typedef zend_object_value (*zend_object_clone_obj_t)(zval *object, void ***tsrm_ls);
// Returns a borrowed value (the property's own record, or a null record).
typedef zval *(*zend_object_read_property_t)(zval *object, zval *member, int type,
                                             const zend_literal *key, void ***tsrm_ls);
// Borrows value; the property takes its own reference.
typedef void (*zend_object_write_property_t)(zval *object, zval *member, zval *value,
                                             const zend_literal *key, void ***tsrm_ls);
typedef zval *(*zend_object_read_dimension_t)(zval *object, zval *offset, int type,
                                              void ***tsrm_ls);
typedef void (*zend_object_write_dimension_t)(zval *object, zval *offset, zval *value,
                                              void ***tsrm_ls);
typedef zval **(*zend_object_get_property_ptr_ptr_t)(zval *object, zval *member, int type,
                                                     const zend_literal *key, void ***tsrm_ls);
typedef zval *(*zend_object_get_t)(zval *object, void ***tsrm_ls);
typedef void (*zend_object_set_t)(zval **object, zval *value, void ***tsrm_ls);
typedef int (*zend_object_has_property_t)(zval *object, zval *member, int has_set_exists,
                                          const zend_literal *key, void ***tsrm_ls);
typedef void (*zend_object_unset_property_t)(zval *object, zval *member,
                                             const zend_literal *key, void ***tsrm_ls);
typedef int (*zend_object_has_dimension_t)(zval *object, zval *member, int check_empty,
                                           void ***tsrm_ls);
typedef void (*zend_object_unset_dimension_t)(zval *object, zval *offset, void ***tsrm_ls);
// Returns the object's own properties table (borrowed).
typedef HashTable *(*zend_object_get_properties_t)(zval *object, void ***tsrm_ls);
typedef union _zend_function *(*zend_object_get_method_t)(zval **object_ptr, char *method,
                                                          int method_len,
                                                          const zend_literal *key,
                                                          void ***tsrm_ls);
typedef int (*zend_object_call_method_t)(const char *method, int ht, zval *return_value,
                                         zval **return_value_ptr, zval *this_ptr,
                                         int return_value_used, void ***tsrm_ls);
typedef union _zend_function *(*zend_object_get_constructor_t)(zval *object, void ***tsrm_ls);
typedef zend_class_entry *(*zend_object_get_class_entry_t)(const zval *object, void ***tsrm_ls);
// SUCCESS with *class_name a request-memory copy (the caller frees it with
// _efree) of the class's name, or with parent set of its parent's name.
typedef int (*zend_object_get_class_name_t)(const zval *object, const char **class_name,
                                            zend_uint *class_name_len, int parent,
                                            void ***tsrm_ls);
typedef int (*zend_object_compare_t)(zval *object1, zval *object2, void ***tsrm_ls);
typedef int (*zend_object_cast_t)(zval *readobj, zval *retval, int type, void ***tsrm_ls);
typedef int (*zend_object_count_elements_t)(zval *object, zend_long *count, void ***tsrm_ls);
typedef HashTable *(*zend_object_get_debug_info_t)(zval *object, int *is_temp,
                                                   void ***tsrm_ls);
typedef int (*zend_object_get_closure_t)(zval *obj, zend_class_entry **ce_ptr,
                                         union _zend_function **fptr_ptr, zval **zobj_ptr,
                                         void ***tsrm_ls);
typedef HashTable *(*zend_object_get_gc_t)(zval *object, zval ***table, int *n,
                                           void ***tsrm_ls);

struct _zend_object_handlers {
  zend_object_add_ref_t add_ref;
  zend_object_del_ref_t del_ref;
  zend_object_clone_obj_t clone_obj;
  zend_object_read_property_t read_property;
  zend_object_write_property_t write_property;
  zend_object_read_dimension_t read_dimension;
  zend_object_write_dimension_t write_dimension;
  zend_object_get_property_ptr_ptr_t get_property_ptr_ptr;
  zend_object_get_t get;
  zend_object_set_t set;
  zend_object_has_property_t has_property;
  zend_object_unset_property_t unset_property;
  zend_object_has_dimension_t has_dimension;
  zend_object_unset_dimension_t unset_dimension;
  zend_object_get_properties_t get_properties;
  zend_object_get_method_t get_method;
  zend_object_call_method_t call_method;
  zend_object_get_constructor_t get_constructor;
  zend_object_get_class_entry_t get_class_entry;
  zend_object_get_class_name_t get_class_name;
  zend_object_compare_t compare_objects;
  zend_object_cast_t cast_object;
  zend_object_count_elements_t count_elements;
  zend_object_get_debug_info_t get_debug_info;
  zend_object_get_closure_t get_closure;
  zend_object_get_gc_t get_gc;
};

BEGIN_EXTERN_C()

// ---- the store -------------------------------------------------------------

// Sets the store up empty with room for init_size objects. Whatever the
// record held before is forgotten, not freed.
ZEND_API void zend_objects_store_init(zend_objects_store *objects, zend_uint init_size,
                                      void ***tsrm_ls);
// Runs the destructor of every live object that has not run it.
ZEND_API void zend_objects_store_call_destructors(zend_objects_store *objects, void ***tsrm_ls);
// Frees the storage of every live object (free_storage) and marks its slot
// invalid; the slots stay, so later references to the handles are harmless.
ZEND_API void zend_objects_store_free_object_storage(zend_objects_store *objects,
                                                     void ***tsrm_ls);
// Frees the slot array; the store is empty again.
ZEND_API void zend_objects_store_destroy(zend_objects_store *objects, void ***tsrm_ls);

// Puts new storage in EG(objects_store) with reference count 1 and returns
// its handle. The store takes ownership of object.
ZEND_API zend_object_handle zend_objects_store_put(void *object,
                                                   zend_objects_store_dtor_t dtor,
                                                   zend_objects_free_object_storage_t free_storage,
                                                   zend_objects_store_clone_t clone,
                                                   void ***tsrm_ls);
// The storage of the object value (borrowed).
ZEND_API void *zend_object_store_get_object(const zval *zobject, void ***tsrm_ls);
ZEND_API void *zend_object_store_get_object_by_handle(zend_object_handle handle,
                                                      void ***tsrm_ls);
ZEND_API void zend_objects_store_add_ref(zval *object, void ***tsrm_ls);
ZEND_API void zend_objects_store_add_ref_by_handle(zend_object_handle handle, void ***tsrm_ls);
// Drops one reference; at zero the destructor runs (once), then, if nobody
// took a new reference meanwhile, free_storage, and the slot is freed. A
// handle whose storage was already freed only loses the reference.
ZEND_API void zend_objects_store_del_ref(zval *object, void ***tsrm_ls);
ZEND_API void zend_objects_store_del_ref_by_handle(zend_object_handle handle, void ***tsrm_ls);
ZEND_API zend_uint zend_objects_store_get_refcount(const zval *object, void ***tsrm_ls);

// ---- the standard object -------------------------------------------------------

// Sets object up for class ce with an empty properties table and the
// declared properties' defaults. zend_object_std_dtor releases all of it
// (not the record).
ZEND_API void zend_object_std_init(zend_object *object, zend_class_entry *ce, void ***tsrm_ls);
ZEND_API void zend_object_std_dtor(zend_object *object, void ***tsrm_ls);
// The standard store routines: the destructor (no script methods: nothing to
// run) and free_storage (std_dtor, then the record is freed with _efree).
ZEND_API void zend_objects_destroy_object(zend_object *object, zend_object_handle handle,
                                          void ***tsrm_ls);
ZEND_API void zend_objects_free_object_storage(zend_object *object, void ***tsrm_ls);
// Makes a standard object of class ce (request memory) and puts it in the
// store; *object, when given, receives its storage. The value returned holds
// the store's one reference.
ZEND_API zend_object_value zend_objects_new(zend_object **object, zend_class_entry *class_type,
                                            void ***tsrm_ls);
// The storage of a standard object value (borrowed).
ZEND_API zend_object *zend_objects_get_address(const zval *zobject, void ***tsrm_ls);

// Makes arg (whatever it held is overwritten) a new object of class ce, made
// by ce->create_object or else as a standard object. SUCCESS, or FAILURE
// for an interface or an abstract class (with an error).
ZEND_API int _object_init_ex(zval *arg, zend_class_entry *ce, void ***tsrm_ls);

// The object's class entry through its handler table, or NULL when the table
// has no get_class_entry.
ZEND_API zend_class_entry *zend_get_class_entry(const zval *zobject, void ***tsrm_ls);

// The standard handler table: add_ref, del_ref, read_property,
// write_property, get_properties, get_class_entry and get_class_name are
// set; the rest are NULL for now.
ZEND_API const zend_object_handlers *zend_get_std_object_handlers(void);

// The standard handlers, for classes that build their own tables on them.
ZEND_API zval *zend_std_read_property(zval *object, zval *member, int type,
                                      const zend_literal *key, void ***tsrm_ls);
ZEND_API void zend_std_write_property(zval *object, zval *member, zval *value,
                                      const zend_literal *key, void ***tsrm_ls);
ZEND_API HashTable *zend_std_get_properties(zval *object, void ***tsrm_ls);
ZEND_API int zend_std_get_class_name(const zval *object, const char **class_name,
                                     zend_uint *class_name_len, int parent, void ***tsrm_ls);
ZEND_API zend_class_entry *zend_std_get_class_entry(const zval *object, void ***tsrm_ls);

END_EXTERN_C()

#define object_init_ex(arg, ce) _object_init_ex((arg), (ce), tsrm_ls)
#define Z_OBJ_HANDLER_P(zv, hf) (Z_OBJ_HT_P(zv)->hf)
#define Z_OBJCE_P(zv) zend_get_class_entry((zv), tsrm_ls)
#define Z_OBJPROP_P(zv) (Z_OBJ_HT_P(zv)->get_properties((zv), tsrm_ls))
