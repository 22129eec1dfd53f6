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
// The standard object (zend_object) keeps all of its properties in one
// request hash table of zval pointers, each element holding one reference:
// dynamic properties by name, declared ones under their key (see classes.h),
// put there with their defaults when the object is made, the root class's
// first. The declared-slot array (properties_table) is not used: it stays
// NULL.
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
  zval **properties_table;   // unused, NULL: declared properties live in properties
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
typedef int (*zend_object_count_elements_t)(zval *object, long *count, void ***tsrm_ls);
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
ZEND_API void zend_objects_store_init(zend_objects_store *objects, zend_uint init_size);
// Runs the destructor of every live object that has not run it.
ZEND_API void zend_objects_store_call_destructors(zend_objects_store *objects, void ***tsrm_ls);
// Frees the storage of every live object (free_storage) and marks its slot
// invalid; the slots stay, so later references to the handles are harmless.
ZEND_API void zend_objects_store_free_object_storage(zend_objects_store *objects,
                                                     void ***tsrm_ls);
// Frees the slot array; the store is empty again.
ZEND_API void zend_objects_store_destroy(zend_objects_store *objects);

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

// Sets object up for class ce with a properties table holding copies of the
// declared properties' defaults (of ce and its parents). When neither ce nor
// a parent declares a property, properties stays NULL until a property is
// stored or get_properties asks for the table: every routine here reads a
// NULL table as an empty one. zend_object_std_dtor releases all of it (not
// the record).
ZEND_API void zend_object_std_init(zend_object *object, zend_class_entry *ce, void ***tsrm_ls);
ZEND_API void zend_object_std_dtor(zend_object *object, void ***tsrm_ls);
// The standard store routines: the destructor (no script methods: nothing to
// run) and free_storage (std_dtor, then the record is freed with _efree).
// Standard objects are registered with a clone routine too, which makes a
// new standard object of the same class with the same properties.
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

// ---- the standard handlers ------------------------------------------------------

// The standard handler table, in the engine's slot order: add_ref, del_ref,
// clone_obj (zend_objects_store_clone_obj), the property and dimension
// handlers below, get_properties, get_method, get_constructor,
// get_class_entry, get_class_name, compare_objects and cast_object
// (zend_std_cast_object_tostring). get, set, call_method, count_elements,
// get_debug_info, get_closure and get_gc are NULL.
//
// Reference counts of what the read handlers return (read_property,
// read_dimension): the caller takes one reference of its own on the value
// and releases it after use. A handler thus returns either a record that
// something else keeps (a property's own value) or a fresh record with a
// reference count of 0.
ZEND_API const zend_object_handlers *zend_get_std_object_handlers(void);
// The same table as the engine exports it. Modules read it (to call a
// standard handler from their own) and copy it; nothing may change it.
extern ZEND_API zend_object_handlers std_object_handlers;

// Properties live in the object's properties table: dynamic ones by name,
// declared ones under their key (mangled for protected and private, see
// classes.h). Access to a declared property that the calling scope may not
// see is the fatal error "Cannot access protected property C::$p" (private
// ones of a parent are invisible instead, as if not declared); quiet lookups
// (BP_VAR_IS, has_property) treat it as missing.
//
// read_property: the property's own record (borrowed, see above), or a
// null with the notice "Undefined property: C::$p" (quiet for BP_VAR_IS).
ZEND_API zval *zend_std_read_property(zval *object, zval *member, int type,
                                      const zend_literal *key, void ***tsrm_ls);
// write_property: the property holds value (one more reference), or a copy
// of it when value is a reference; a property that is a reference is
// assigned through.
ZEND_API void zend_std_write_property(zval *object, zval *member, zval *value,
                                      const zend_literal *key, void ***tsrm_ls);
// The address of the property's slot in the properties table, made (null)
// when missing, with the notice for BP_VAR_R and BP_VAR_RW.
ZEND_API zval **zend_std_get_property_ptr_ptr(zval *object, zval *member, int type,
                                              const zend_literal *key, void ***tsrm_ls);
// has_set_exists: 0 set and not null (isset), 1 set and true (!empty), 2
// present.
ZEND_API int zend_std_has_property(zval *object, zval *member, int has_set_exists,
                                   const zend_literal *key, void ***tsrm_ls);
ZEND_API void zend_std_unset_property(zval *object, zval *member, const zend_literal *key,
                                      void ***tsrm_ls);
// Element access for classes that implement ArrayAccess: read_dimension
// calls offsetGet (and returns its result with a count of 0, see above; NULL
// when the call gave nothing), write_dimension offsetSet (a NULL offset, as
// $o[] = v gives, is passed as null), has_dimension offsetExists and, when
// check_empty is set and the element exists, offsetGet, returning whether
// the element is set (check_empty 0) or not empty (1); unset_dimension
// offsetUnset. For any other class each is the fatal error "Cannot use
// object of type C as array".
ZEND_API zval *zend_std_read_dimension(zval *object, zval *offset, int type, void ***tsrm_ls);
ZEND_API void zend_std_write_dimension(zval *object, zval *offset, zval *value,
                                       void ***tsrm_ls);
ZEND_API int zend_std_has_dimension(zval *object, zval *offset, int check_empty,
                                    void ***tsrm_ls);
ZEND_API void zend_std_unset_dimension(zval *object, zval *offset, void ***tsrm_ls);
ZEND_API HashTable *zend_std_get_properties(zval *object, void ***tsrm_ls);
// The method of that name (any case) that the calling scope may call, or
// NULL when the class has none. A private or protected method out of reach
// is the fatal error "Call to private method C::m() from context 'S'".
ZEND_API union _zend_function *zend_std_get_method(zval **object_ptr, char *method_name,
                                                   int method_len, const zend_literal *key,
                                                   void ***tsrm_ls);
// The class's constructor, or NULL. A private (protected) one out of reach
// is the fatal error "Call to private C::__construct() from invalid context"
// (at the top level) or "... from context 'S'".
ZEND_API union _zend_function *zend_std_get_constructor(zval *object, void ***tsrm_ls);
ZEND_API int zend_std_get_class_name(const zval *object, const char **class_name,
                                     zend_uint *class_name_len, int parent, void ***tsrm_ls);
ZEND_API zend_class_entry *zend_std_get_class_entry(const zval *object, void ***tsrm_ls);
// 0 when both objects are of one class and have equal properties, else 1
// (or the order of their first differing property).
ZEND_API int zend_std_compare_objects(zval *object1, zval *object2, void ***tsrm_ls);
// The standard cast: IS_STRING calls the class's __toString and puts the
// string into writeobj (SUCCESS; FAILURE without __toString; an exception
// out of __toString is the fatal error "Method C::__toString() must not
// throw an exception"); IS_BOOL gives true; IS_LONG and IS_DOUBLE give 1
// with the notice "Object of class C could not be converted to int" (or
// "double"); any other type FAILURE with writeobj null. writeobj is
// overwritten (it may be readobj itself, whose contents are then released).
ZEND_API int zend_std_cast_object_tostring(zval *readobj, zval *writeobj, int type,
                                           void ***tsrm_ls);

// ---- cloning -------------------------------------------------------------------------

// The standard clone handler: the object store's clone routine registered
// for the object makes the new storage (so a module's own record is cloned
// by the module's routine), and the clone is put in the store with the same
// dtor, free_storage and clone routines; it gets the same handler table.
// An object registered without a clone routine is the fatal error "Trying
// to clone an uncloneable object of class C".
ZEND_API zend_object_value zend_objects_store_clone_obj(zval *object, void ***tsrm_ls);
// Copies every property of old_object into new_object (new references on
// the same values, so a property that is a reference stays one shared with
// the original), replacing equal keys.
// new_obj_val and handle, the clone's value and the original's handle, are
// taken as the engine's signature has them; the copy needs neither.
ZEND_API void zend_objects_clone_members(zend_object *new_object, zend_object_value new_obj_val,
                                         zend_object *old_object, zend_object_handle handle,
                                         void ***tsrm_ls);

// ---- truth and conversions ------------------------------------------------------------

// Whether a value counts as true: "" and "0", 0, 0.0, null and an empty
// array are false; an object is true unless its cast_object handler gives
// false for IS_BOOL.
ZEND_API int zend_is_true(zval *op);
// Converts op, an object value (one reference, released by the conversion),
// in place to ctype as the engine's conversions do: through cast_object
// (a handler's FAILURE is the error "Object of class C could not be
// converted to T", which ends a running request); then, for a result still
// of another type, IS_LONG gives 1 with the notice "Object of class C could
// not be converted to int", IS_DOUBLE 1.0 ("... to double"), IS_STRING
// "Object" ("Object of class C to string conversion"). IS_BOOL gives
// zend_is_true; IS_ARRAY a new array holding the properties table's
// elements (get_properties), keys as stored.
ZEND_API void zend_convert_object_to_type(zval *op, int ctype, void ***tsrm_ls);

// ---- methods and properties from C -----------------------------------------------------

// Calls method fn on object (NULL for none) with argc arguments (borrowed),
// passed as the engine passes them: by value (a reference separated into a
// copy of its own), except the by-reference parameters of fn's argument
// information, which receive the given record itself, made a reference
// (it stands for the caller's variable). Returns the result, a new value
// the caller releases; a call of an abstract method is the fatal error
// "Cannot call abstract method C::m()".
ZEND_API zval *zend_call_method_args(zval *object, union _zend_function *fn, int argc,
                                     zval **argv, void ***tsrm_ls);
// Assigns a property as code of class scope would (visibility checked
// against scope). Borrows value.
ZEND_API void zend_update_property(zend_class_entry *scope, zval *object, const char *name,
                                   int name_length, zval *value, void ***tsrm_ls);
ZEND_API void zend_update_property_long(zend_class_entry *scope, zval *object,
                                        const char *name, int name_length, long value,
                                        void ***tsrm_ls);
ZEND_API void zend_update_property_string(zend_class_entry *scope, zval *object,
                                          const char *name, int name_length, const char *value,
                                          void ***tsrm_ls);
// Reads a property as code of class scope would; silent reads a missing
// one quietly. Returns the read handler's value (borrowed, see above: a
// fresh record from a handler of the object's own goes with the request).
ZEND_API zval *zend_read_property(zend_class_entry *scope, zval *object, const char *name,
                                  int name_length, zend_bool silent, void ***tsrm_ls);
// 1 when the calling scope may see the property stored under key
// (key_length counting the zero) of an object of class ce, else 0; dynamic
// properties are always visible.
ZEND_API int zend_check_property_access(const zend_class_entry *ce, const char *key,
                                        int key_length, void ***tsrm_ls);

END_EXTERN_C()

#define object_init_ex(arg, ce) _object_init_ex((arg), (ce), tsrm_ls)
#define Z_OBJ_HANDLER_P(zv, hf) (Z_OBJ_HT_P(zv)->hf)
#define Z_OBJCE_P(zv) zend_get_class_entry((zv), tsrm_ls)
#define Z_OBJPROP_P(zv) (Z_OBJ_HT_P(zv)->get_properties((zv), tsrm_ls))
