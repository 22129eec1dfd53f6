// Classes: persistent internal class entries, their method tables and
// declared properties, inheritance and interfaces, the process's class
// table, lookups by name and interned strings (see classes.h).
#include "classes.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "errors.h"
#include "exceptions.h"
#include "hash.h"
#include "interfaces.h"
#include "memory.h"
#include "objects.h"

// Builds, links, finds and destroys class entries that live in process memory. A registration
// copies the caller's prepared entry in new_class, fills its method table from its rows, links it
// to a parent where one is given, and then puts it under its lower-cased name in one process-wide
// table, which threads reach through EG(class_table). Lookups by name, instanceof and visibility
// checks then read these entries and their parent chains. A second piece of shared state, the set
// of interned strings, has its own lock. objects_startup must run before a class is registered,
// and objects_shutdown takes everything down in reverse dependency order.
static HashTable *global_class_table = NULL;
// Names the per-thread record whose constructor and destructor set and clear EG(class_table). It
// is zero before objects_startup and again after objects_shutdown.
static ts_rsrc_id class_globals_id = 0;

// ---------------------------------------------------------------------------
// Names

static void out_of_memory(void) {
  fputs("Out of memory\n", stderr);
  exit(1);
}

// The block is filled with zeros and comes from the C heap, so it outlives requests and is
// released with free, not _efree. A size of 0 asks for 1 byte, so that a null result can only mean
// that memory ran out; callers therefore need no null check.
static void *persistent_alloc(size_t size) {
  void *block = calloc(1, size ? size : 1);
  if (!block) out_of_memory();
  return block;
}

// Copies exactly length bytes and adds the zero itself, so the source need not be terminated at
// that point.
static char *persistent_strndup(const char *s, size_t length) {
  char *copy = (char *)persistent_alloc(length + 1);
  memcpy(copy, s, length);
  copy[length] = '\0';
  return copy;
}

// Changes A to Z alone, whatever the locale; other bytes, such as those of UTF-8 letters, stay as
// they are. Table keys and lookups both go through it, so they agree.
static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// Writes the lower-cased name and its terminating zero to out (length + 1
// bytes).
static void lower_name(char *out, const char *name, zend_uint length) {
  for (zend_uint i = 0; i < length; i++) out[i] = ascii_lower(name[i]);
  out[length] = '\0';
}

// A lower-cased copy of a name for a lookup: in the caller's small buffer
// when it fits, else in request memory (release with free_lowered).
static char *lowered(const char *name, zend_uint length, char *small, size_t small_size) {
  // The comparison is strict to leave room for the terminating zero: with a 64-byte buffer a name
  // of 63 characters fits, and one of 64 goes to request memory.
  char *key = length < small_size ? small : (char *)_emalloc((size_t)length + 1);
  lower_name(key, name, length);
  return key;
}

// Tells the two cases of lowered apart by address, so small must be the same buffer that was
// passed there.
static void free_lowered(char *key, const char *small) {
  if (key != small) _efree(key);
}

// ---------------------------------------------------------------------------
// Method tables

// The method table's element destructor: each method owns its name.
static void destroy_method(void *pDest) {
  zend_function *fn = (zend_function *)pDest;
  free(const_cast<char *>(fn->common.function_name));
}

// The name is the possibly mangled copy that zend_declare_property made in process memory. The
// declared default is not released here; destroy_zend_class does that from the class's own array.
static void destroy_property_info(void *pDest) {
  zend_property_info *info = (zend_property_info *)pDest;
  free(const_cast<char *>(info->name));
}

// Stores a copy of fn under its lower-cased name, while function_name keeps the spelling of the
// declaration. The same function serves a class's own rows, inherited methods and interface
// methods. With HASH_ADD a name that is already present gives FAILURE and leaves the table's
// method untouched.
static int add_method(zend_class_entry *ce, const zend_function *fn, int flag) {
  zend_uint length = (zend_uint)strlen(fn->common.function_name);
  char small[64];
  char *key = lowered(fn->common.function_name, length, small, sizeof small);
  zend_function copy = *fn;
  // The copy needs a name of its own because destroy_method frees one name for each element. If an
  // inherited method shared its parent's text, that text would be freed twice.
  copy.common.function_name = persistent_strndup(fn->common.function_name, length);
  // The key length counts the terminating zero, as do the lookups in zend_find_method; a length
  // without it would not match.
  int result = _zend_hash_add_or_update(&ce->function_table, key, length + 1, &copy,
                                        sizeof(zend_function), NULL, flag);
  // The table took no element, so its destructor will not see this name and it must be freed here.
  if (result == FAILURE) free(const_cast<char *>(copy.common.function_name));
  free_lowered(key, small);
  return result;
}

// The method a row describes, as the class's table keeps it.
static zend_function method_of_row(const zend_function_entry *row, zend_class_entry *ce) {
  zend_function fn;
  memset(&fn, 0, sizeof fn);
  zend_internal_function *f = &fn.internal_function;
  f->type = ZEND_INTERNAL_FUNCTION;
  f->function_name = row->fname;
  f->fn_flags = row->flags;
  // A row that names no visibility is public, so code that reads the flags later finds a
  // visibility bit set.
  if (!(f->fn_flags & ZEND_ACC_PPP_MASK)) f->fn_flags |= ZEND_ACC_PUBLIC;
  // In an interface a method is abstract even when its row has a handler; elsewhere a missing
  // handler makes it so. ce_flags must therefore hold ZEND_ACC_INTERFACE before the rows are read.
  if (!row->handler || (ce->ce_flags & ZEND_ACC_INTERFACE)) f->fn_flags |= ZEND_ACC_ABSTRACT;
  // Element 0 of arg_info is a header about the function, and the arguments start at element 1, so
  // the stored pointer skips it.
  f->arg_info = row->arg_info ? row->arg_info + 1 : NULL;
  f->num_args = row->num_args;
  f->handler = row->handler;
  f->module = ce->module;
  f->scope = ce;
  // The header's class_name_len field carries the number of required arguments, and -1 means that
  // none was stated. With num_args 3, a header value of 1 gives 1 required argument, while -1 or a
  // row without arg_info gives 3.
  zend_uint required = row->arg_info ? row->arg_info[0].class_name_len : (zend_uint)-1;
  f->required_num_args = required == (zend_uint)-1 ? row->num_args : required;
  return fn;
}

// Builds the table from the class's rows. FAILURE (with a core warning) on
// a name that comes twice; the caller then discards the class.
static int build_method_table(zend_class_entry *ce) {
  // A row with a null fname ends the list, and a class without rows has a null list, which leaves
  // the table empty.
  for (const zend_function_entry *row = ce->builtin_functions; row && row->fname; row++) {
    zend_function fn = method_of_row(row, ce);
    if (add_method(ce, &fn, HASH_ADD) == FAILURE) {
      zend_error(E_CORE_WARNING, "Function registration failed - duplicate name - %s::%s",
                 ce->name, row->fname);
      return FAILURE;
    }
    // A class with a method without a body cannot be instantiated.
    if (fn.common.fn_flags & ZEND_ACC_ABSTRACT) ce->ce_flags |= ZEND_ACC_IMPLICIT_ABSTRACT_CLASS;
  }
  return SUCCESS;
}

// For callers that have the key and its hash ready. lc_name must be lower-cased already,
// key_length must count the terminating zero, and h must be zend_inline_hash_func over those same
// bytes. The result points into the class's table, so changes made through it change the class.
ZEND_API zend_function *zend_find_method_key(const zend_class_entry *ce, const char *lc_name,
                                             zend_uint key_length, zend_ulong h,
                                             void ***tsrm_ls) {
  (void)tsrm_ls;
  void *found = NULL;
  if (!ce ||
      zend_hash_quick_find(&ce->function_table, lc_name, key_length, h, &found) == FAILURE)
    return NULL;
  return (zend_function *)found;
}

// Finds a name in any letter case by lowering it first. A null class or a negative length gives
// NULL, and so does a name that is not in this class's table. Parents are not searched, because
// inherit has copied their methods into the table.
ZEND_API zend_function *zend_find_method(const zend_class_entry *ce, const char *name,
                                         int name_length, void ***tsrm_ls) {
  if (!ce || name_length < 0) return NULL;
  char small[64];
  char *key = lowered(name, (zend_uint)name_length, small, sizeof small);
  zend_uint key_length = (zend_uint)name_length + 1;
  zend_function *fn =
      zend_find_method_key(ce, key, key_length, zend_inline_hash_func(key, key_length), tsrm_ls);
  free_lowered(key, small);
  return fn;
}

static zend_function *find_magic(const zend_class_entry *ce, const char *name, void ***tsrm_ls) {
  return zend_find_method(ce, name, (int)strlen(name), tsrm_ls);
}

// Points the magic-method slots that are still empty at the class's methods
// of those names. A method named like the class is its constructor when it
// has no __construct.
static void find_magic_methods(zend_class_entry *ce, void ***tsrm_ls) {
  if (!ce->constructor) ce->constructor = find_magic(ce, "__construct", tsrm_ls);
  if (!ce->constructor && !(ce->ce_flags & ZEND_ACC_INTERFACE)) {
    // Lookup ignores case, so a class Foo with a method foo gets that method as its constructor.
    // Interfaces are left out, since a method named like the interface is an ordinary one there.
    ce->constructor = zend_find_method(ce, ce->name, (int)ce->name_length, tsrm_ls);
  }
  // The slot points at the element in function_table, so the flag is set on the stored method
  // itself. Copies that a child class makes later carry it too.
  if (ce->constructor) ce->constructor->common.fn_flags |= ZEND_ACC_CTOR;
  if (!ce->destructor) ce->destructor = find_magic(ce, "__destruct", tsrm_ls);
  if (ce->destructor) ce->destructor->common.fn_flags |= ZEND_ACC_DTOR;
  if (!ce->clone) ce->clone = find_magic(ce, "__clone", tsrm_ls);
  if (ce->clone) ce->clone->common.fn_flags |= ZEND_ACC_CLONE;
  if (!ce->__get) ce->__get = find_magic(ce, "__get", tsrm_ls);
  if (!ce->__set) ce->__set = find_magic(ce, "__set", tsrm_ls);
  if (!ce->__unset) ce->__unset = find_magic(ce, "__unset", tsrm_ls);
  if (!ce->__isset) ce->__isset = find_magic(ce, "__isset", tsrm_ls);
  if (!ce->__call) ce->__call = find_magic(ce, "__call", tsrm_ls);
  if (!ce->__callstatic) ce->__callstatic = find_magic(ce, "__callstatic", tsrm_ls);
  if (!ce->__tostring) ce->__tostring = find_magic(ce, "__tostring", tsrm_ls);
}

// ---------------------------------------------------------------------------
// Entries

static zend_class_entry *new_class(const zend_class_entry *prepared, zend_uint extra_flags) {
  assert(prepared->name && prepared->name_length > 0);
  zend_class_entry *ce = (zend_class_entry *)persistent_alloc(sizeof(zend_class_entry));
  *ce = *prepared;
  ce->type = ZEND_INTERNAL_CLASS;
  ce->refcount = 1;
  // Set before build_method_table runs, because method_of_row reads the interface flag to make the
  // methods abstract.
  ce->ce_flags |= extra_flags;
  ce->name = persistent_strndup(prepared->name, prepared->name_length);
  // A prepared entry carries no tables, declared defaults, interfaces or
  // magic methods of its own: they are built here.
  _zend_hash_init(&ce->function_table, 8, NULL, destroy_method, 1);
  // No element destructor is given, so destroying this table releases the elements' storage but
  // nothing that they point to.
  _zend_hash_init(&ce->constants_table, 8, NULL, NULL, 1);
  _zend_hash_init(&ce->properties_info, 8, NULL, destroy_property_info, 1);
  ce->default_properties_table = NULL;
  ce->default_properties_count = 0;
  ce->interfaces = NULL;
  ce->num_interfaces = 0;
  ce->parent = NULL;
  ce->constructor = ce->destructor = ce->clone = NULL;
  ce->__get = ce->__set = ce->__unset = ce->__isset = NULL;
  ce->__call = ce->__callstatic = ce->__tostring = NULL;
  // At this point the entry is complete enough for destroy_zend_class: its tables are initialized
  // and its other pointers are null or its own, so a failed build can use the normal teardown.
  if (build_method_table(ce) == FAILURE) {
    destroy_zend_class(&ce);
    return NULL;
  }
  return ce;
}

// Gives a finished class that is not in the class table. The caller holds its one reference, or
// passes it on as zend_register_internal_class does.
ZEND_API zend_class_entry *zend_new_internal_class(const zend_class_entry *prepared,
                                                   void ***tsrm_ls) {
  zend_class_entry *ce = new_class(prepared, 0);
  if (ce) find_magic_methods(ce, tsrm_ls);
  return ce;
}

// Adds a finished entry to EG(class_table); on a taken name the entry is
// destroyed and NULL returned.
static zend_class_entry *add_to_class_table(zend_class_entry *ce, void ***tsrm_ls) {
  assert(EG(class_table) && "objects_startup has not run");
  char *key = (char *)persistent_alloc(ce->name_length + 1);
  lower_name(key, ce->name, ce->name_length);
  // The table's element is the pointer, not the entry, so that pointers to the class stay valid.
  // The table takes over the entry's reference and gives it up through destroy_zend_class. The key
  // can be freed right after, since the table keeps its own.
  int added = _zend_hash_add_or_update(EG(class_table), key, ce->name_length + 1, &ce,
                                       sizeof(zend_class_entry *), NULL, HASH_ADD);
  free(key);
  if (added == FAILURE) {
    zend_error(E_CORE_ERROR, "Cannot redeclare class %s", ce->name);
    destroy_zend_class(&ce);
    return NULL;
  }
  return ce;
}

ZEND_API zend_class_entry *zend_register_internal_class(zend_class_entry *class_entry,
                                                        void ***tsrm_ls) {
  zend_class_entry *ce = zend_new_internal_class(class_entry, tsrm_ls);
  return ce ? add_to_class_table(ce, tsrm_ls) : NULL;
}

ZEND_API zend_class_entry *zend_register_internal_interface(zend_class_entry *orig_class_entry,
                                                            void ***tsrm_ls) {
  // Goes to new_class directly rather than through zend_new_internal_class, so an interface's
  // magic-method slots stay null even when it declares methods with such names.
  zend_class_entry *ce = new_class(orig_class_entry, ZEND_ACC_INTERFACE);
  return ce ? add_to_class_table(ce, tsrm_ls) : NULL;
}

// ---------------------------------------------------------------------------
// Interfaces

static bool has_interface(const zend_class_entry *ce, const zend_class_entry *iface) {
  for (zend_uint i = 0; i < ce->num_interfaces; i++)
    if (ce->interfaces[i] == iface) return true;
  return false;
}

// Keeps a borrowed pointer: the class owns the array but not the interfaces in it. Callers check
// has_interface first, as nothing here refuses a duplicate.
static void record_interface(zend_class_entry *ce, zend_class_entry *iface) {
  zend_class_entry **grown = (zend_class_entry **)realloc(
      ce->interfaces, sizeof(zend_class_entry *) * (ce->num_interfaces + 1));
  if (!grown) out_of_memory();
  ce->interfaces = grown;
  ce->interfaces[ce->num_interfaces++] = iface;
}

// The interface's methods that the class lacks, as abstract methods of the
// interface's (calling one is an error).
static void merge_interface_methods(zend_class_entry *ce, const zend_class_entry *iface) {
  HashPosition pos;
  void *data;
  HashTable *methods = const_cast<HashTable *>(&iface->function_table);
  for (zend_hash_internal_pointer_reset_ex(methods, &pos);
       zend_hash_get_current_data_ex(methods, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(methods, &pos)) {
    const zend_function *fn = (const zend_function *)data;
    // The copy keeps the interface as its scope, which is how has_abstract_method later tells it
    // from an abstract method of a class.
    add_method(ce, fn, HASH_ADD);  // the class's own stays
  }
}

static void implement_interface(zend_class_entry *ce, zend_class_entry *iface,
                                void ***tsrm_ls) {
  if (!(iface->ce_flags & ZEND_ACC_INTERFACE)) {
    zend_error(E_CORE_ERROR, "%s cannot implement %s - it is not an interface", ce->name,
               iface->name);
    return;
  }
  // Ends the work for an interface that is already listed. If two interfaces both extend a third,
  // the second path to it stops here, so its hook runs once for this class.
  if (has_interface(ce, iface)) return;
  // Recorded before the recursion below, so that a repeated interface is recognized on the way
  // down.
  record_interface(ce, iface);
  merge_interface_methods(ce, iface);
  // The hook runs for classes and not for an interface that extends another. When a class later
  // implements the extending interface, the recursion below reaches the extended one and runs its
  // hook with that class.
  if (!(ce->ce_flags & ZEND_ACC_INTERFACE) && iface->interface_gets_implemented &&
      iface->interface_gets_implemented(iface, ce, tsrm_ls) == FAILURE) {
    zend_error(E_CORE_ERROR, "Class %s could not implement interface %s", ce->name, iface->name);
  }
  // The interfaces that iface extends come along.
  for (zend_uint i = 0; i < iface->num_interfaces; i++)
    implement_interface(ce, iface->interfaces[i], tsrm_ls);
}

// The variable arguments must be num_interfaces pointers of type zend_class_entry *. They are
// handled in order, so when two interfaces declare the same missing method, the first one's copy
// stays.
ZEND_API void zend_class_implements(zend_class_entry *class_entry, void ***tsrm_ls,
                                    int num_interfaces, ...) {
  va_list list;
  va_start(list, num_interfaces);
  for (int i = 0; i < num_interfaces; i++)
    implement_interface(class_entry, va_arg(list, zend_class_entry *), tsrm_ls);
  va_end(list);
}

// ---------------------------------------------------------------------------
// Inheritance

// Copies the parent's methods that the class does not declare (with the
// parent's scope). FAILURE, with a compile error, when the class overrides
// a final method.
static int inherit_methods(zend_class_entry *ce, const zend_class_entry *parent,
                           void ***tsrm_ls) {
  // The walk's position is kept in this local variable rather than in the parent's table, which
  // other code may be walking too.
  HashPosition pos;
  void *data;
  HashTable *methods = const_cast<HashTable *>(&parent->function_table);
  for (zend_hash_internal_pointer_reset_ex(methods, &pos);
       zend_hash_get_current_data_ex(methods, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(methods, &pos)) {
    const zend_function *fn = (const zend_function *)data;
    const char *name = fn->common.function_name;
    if (zend_find_method(ce, name, (int)strlen(name), tsrm_ls)) {
      if (fn->common.fn_flags & ZEND_ACC_FINAL) {
        // The scope names the class that declared the method. Copies keep their scope, so this can
        // be a grandparent rather than the direct parent.
        zend_error(E_COMPILE_ERROR, "Cannot override final method %s::%s()",
                   fn->common.scope->name, name);
        return FAILURE;
      }
      continue;
    }
    add_method(ce, fn, HASH_ADD);
  }
  return SUCCESS;
}

// The constructor: the class's own, unless the parent's is final; else the
// inherited copy of the parent's.
static int inherit_constructor(zend_class_entry *ce, const zend_class_entry *parent,
                               void ***tsrm_ls) {
  zend_function *own = ce->constructor;
  zend_function *theirs = parent->constructor;
  // inherit_methods compares methods by name and so misses constructors with different names. If
  // the parent Foo has a final constructor foo and the child declares __construct, the clash is
  // found here.
  if (own && theirs && (theirs->common.fn_flags & ZEND_ACC_FINAL)) {
    zend_error(E_COMPILE_ERROR, "Cannot override final %s::%s() with %s::%s()",
               theirs->common.scope->name, theirs->common.function_name, ce->name,
               own->common.function_name);
    return FAILURE;
  }
  if (!own && theirs) {
    const char *name = theirs->common.function_name;
    // Takes the copy in the child's own table instead of the parent's pointer, so that flags set
    // through the slot stay with the child and the slot does not depend on the parent's table.
    ce->constructor = zend_find_method(ce, name, (int)strlen(name), tsrm_ls);
  }
  return SUCCESS;
}

// Whether a class declares or inherits a method without a body. Interface
// methods that the class lacks do not count: calling one is the error.
static bool has_abstract_method(const zend_class_entry *ce) {
  HashPosition pos;
  void *data;
  HashTable *methods = const_cast<HashTable *>(&ce->function_table);
  for (zend_hash_internal_pointer_reset_ex(methods, &pos);
       zend_hash_get_current_data_ex(methods, &data, &pos) == SUCCESS;
       zend_hash_move_forward_ex(methods, &pos)) {
    const zend_function *fn = (const zend_function *)data;
    if ((fn->common.fn_flags & ZEND_ACC_ABSTRACT) &&
        !(fn->common.scope->ce_flags & ZEND_ACC_INTERFACE)) {
      return true;
    }
  }
  return false;
}

// Links ce to its parent in a fixed order: methods, constructor, other magic slots, handlers, the
// abstract flag and finally interfaces. On FAILURE the entry is only partly linked, and the caller
// destroys it.
static int inherit(zend_class_entry *ce, zend_class_entry *parent, void ***tsrm_ls) {
  ce->parent = parent;
  // The class's own magic methods are known before the parent's come in.
  zend_function *own_constructor = zend_find_method(ce, "__construct", 11, tsrm_ls);
  if (inherit_methods(ce, parent, tsrm_ls) == FAILURE) return FAILURE;
  ce->constructor = own_constructor;
  if (own_constructor) own_constructor->common.fn_flags |= ZEND_ACC_CTOR;
  if (inherit_constructor(ce, parent, tsrm_ls) == FAILURE) return FAILURE;
  // Fills the slots that are still empty from the merged table, so a magic method of the class
  // itself wins over the parent's, which was not copied in where the child has one.
  find_magic_methods(ce, tsrm_ls);
  // Handlers follow the same rule as methods: one that the prepared entry brought stays, and an
  // empty one takes the parent's.
  if (!ce->create_object) ce->create_object = parent->create_object;
  if (!ce->get_iterator) ce->get_iterator = parent->get_iterator;
  if (!ce->serialize) ce->serialize = parent->serialize;
  if (!ce->unserialize) ce->unserialize = parent->unserialize;
  // build_method_table set this flag from the class's own rows alone. It is worked out again from
  // the merged table, so that an abstract method left unimplemented from the parent counts as
  // well.
  ce->ce_flags &= ~(zend_uint)ZEND_ACC_IMPLICIT_ABSTRACT_CLASS;
  if (has_abstract_method(ce)) ce->ce_flags |= ZEND_ACC_IMPLICIT_ABSTRACT_CLASS;
  // Comes after the methods and handlers, so the parent's implementations are already in the table
  // and only names still lacking are filled in. The interfaces' hooks see the inherited handlers
  // and run for the child as well.
  for (zend_uint i = 0; i < parent->num_interfaces; i++)
    implement_interface(ce, parent->interfaces[i], tsrm_ls);
  return SUCCESS;
}

// Takes the parent from parent_ce or, when that is null, looks up parent_name. The checks on the
// parent come before the entry is allocated, so those returns have nothing to release. NULL means
// that no class was registered.
ZEND_API zend_class_entry *zend_register_internal_class_ex(zend_class_entry *class_entry,
                                                           zend_class_entry *parent_ce,
                                                           const char *parent_name,
                                                           void ***tsrm_ls) {
  if (!parent_ce && parent_name) {
    zend_class_entry **found = NULL;
    if (zend_lookup_class(parent_name, (int)strlen(parent_name), &found, tsrm_ls) == SUCCESS) {
      parent_ce = *found;
    }
  }
  if (!parent_ce) {
    zend_error(E_CORE_ERROR, "Class '%s' not found", parent_name ? parent_name : "");
    return NULL;
  }
  if (parent_ce->ce_flags & ZEND_ACC_INTERFACE) {
    zend_error(E_COMPILE_ERROR, "Class %s cannot extend from interface %s", class_entry->name,
               parent_ce->name);
    return NULL;
  }
  if (parent_ce->ce_flags & ZEND_ACC_FINAL_CLASS) {
    zend_error(E_COMPILE_ERROR, "Class %s may not inherit from final class (%s)",
               class_entry->name, parent_ce->name);
    return NULL;
  }
  zend_class_entry *ce = new_class(class_entry, 0);
  if (!ce) return NULL;
  if (inherit(ce, parent_ce, tsrm_ls) == FAILURE) {
    destroy_zend_class(&ce);
    return NULL;
  }
  return add_to_class_table(ce, tsrm_ls);
}

// ---------------------------------------------------------------------------
// Declared properties

ZEND_API void zend_mangle_property_name(char **dest, int *dest_length, const char *src1,
                                        int src1_length, const char *src2, int src2_length,
                                        int internal) {
  // For class Foo and property bar this is 1 + 3 + 1 + 3 = 8. The zeros stand at 0 and 4, the name
  // starts at 5, and the closing zero at 8 is not counted, hence the allocation of length + 1. A
  // protected property has * in place of the class name.
  int length = 1 + src1_length + 1 + src2_length;
  // The caller must release an internal key with free and another with _efree.
  char *key = internal ? (char *)persistent_alloc((size_t)length + 1)
                       : (char *)_emalloc((size_t)length + 1);
  key[0] = '\0';
  memcpy(key + 1, src1, (size_t)src1_length);
  key[1 + src1_length] = '\0';
  memcpy(key + 2 + src1_length, src2, (size_t)src2_length);
  key[length] = '\0';
  *dest = key;
  *dest_length = length;
}

// Splits a key without copying: both results point into mangled and last no longer than it does. A
// name that does not start with a zero is a public one and leaves class_name null.
ZEND_API int zend_unmangle_property_name(const char *mangled, int len, const char **class_name,
                                         const char **prop_name) {
  *class_name = NULL;
  *prop_name = mangled;
  // The text ends in a zero, so that an empty name reads as one that starts
  // with a zero: the engine finds it illegal too.
  if (mangled[0] != '\0') return SUCCESS;
  if (len < 3 || mangled[1] == '\0') {
    zend_error(E_NOTICE, "Illegal member variable name");
    return FAILURE;
  }
  // "\0CLASS\0NAME": the class part ends at the second zero.
  const char *end = (const char *)memchr(mangled + 1, '\0', (size_t)(len - 1));
  // A zero at the last counted byte means that the property name is empty. For class Foo and an
  // empty name, len is 5 and the second zero is at index 4, which is len - 1, so the key is
  // refused.
  if (!end || end == mangled + len - 1) {
    zend_error(E_NOTICE, "Corrupt member variable name");
    return FAILURE;
  }
  *class_name = mangled + 1;
  *prop_name = end + 1;
  return SUCCESS;
}

// On success the class owns property, which must be a block from the C heap, as destroy_zend_class
// releases it with free. A text inside it must come from there too. name_length leaves out the
// terminating zero, but name must have one, since the hash key includes it.
ZEND_API int zend_declare_property(zend_class_entry *ce, const char *name, int name_length,
                                   zval *property, int access_type, void ***tsrm_ls) {
  (void)tsrm_ls;
  // This table is keyed by the plain, case-sensitive name, while info.name holds the mangled one.
  // A class thus cannot have two properties of one name that differ in visibility alone. Parents
  // are not checked, so a child may declare the name again.
  if (zend_hash_exists(&ce->properties_info, name, (zend_uint)name_length + 1)) {
    zend_error(E_CORE_ERROR, "Cannot redeclare %s::$%s", ce->name, name);
    return FAILURE;
  }
  zend_property_info info;
  memset(&info, 0, sizeof info);
  info.flags = (zend_uint)access_type & ZEND_ACC_PPP_MASK;
  if (!info.flags) info.flags = ZEND_ACC_PUBLIC;
  if (info.flags & ZEND_ACC_PRIVATE) {
    char *key;
    // The class name in the key keeps a parent's and a child's private property of the same name
    // apart within one object.
    zend_mangle_property_name(&key, &info.name_length, ce->name, (int)ce->name_length, name,
                              name_length, 1);
    info.name = key;
  } else if (info.flags & ZEND_ACC_PROTECTED) {
    char *key;
    zend_mangle_property_name(&key, &info.name_length, "*", 1, name, name_length, 1);
    info.name = key;
  } else {
    info.name = persistent_strndup(name, (size_t)name_length);
    info.name_length = name_length;
  }
  // Hashed once here over the mangled name and its zero, so later accesses by this key need not do
  // it again.
  info.h = zend_inline_hash_func(info.name, (zend_uint)info.name_length + 1);
  info.ce = ce;
  // The index of the default in this class's own array: the first declared property gets 0 and the
  // next 1. The count goes up when the pointer is stored below, so the offset has to be read
  // first.
  info.offset = ce->default_properties_count;
  zval **grown = (zval **)realloc(ce->default_properties_table,
                                  sizeof(zval *) * (size_t)(ce->default_properties_count + 1));
  if (!grown) out_of_memory();
  ce->default_properties_table = grown;
  ce->default_properties_table[ce->default_properties_count++] = property;
  _zend_hash_add_or_update(&ce->properties_info, name, (zend_uint)name_length + 1, &info,
                           sizeof info, NULL, HASH_ADD);
  return SUCCESS;
}

// A persistent record for a declared default.
static zval *persistent_value(void) {
  zval *value = (zval *)persistent_alloc(sizeof(zval));
  INIT_PZVAL(value);
  ZVAL_NULL(value);
  return value;
}

ZEND_API int zend_declare_property_null(zend_class_entry *ce, const char *name, int name_length,
                                        int access_type, void ***tsrm_ls) {
  return zend_declare_property(ce, name, name_length, persistent_value(), access_type, tsrm_ls);
}

ZEND_API int zend_declare_property_long(zend_class_entry *ce, const char *name, int name_length,
                                        long value, int access_type, void ***tsrm_ls) {
  zval *property = persistent_value();
  ZVAL_LONG(property, value);
  return zend_declare_property(ce, name, name_length, property, access_type, tsrm_ls);
}

ZEND_API int zend_declare_property_string(zend_class_entry *ce, const char *name,
                                          int name_length, const char *value, int access_type,
                                          void ***tsrm_ls) {
  zval *property = persistent_value();
  size_t length = strlen(value);
  // The value takes over the copied text instead of duplicating it, and free_default_property
  // frees it with the class.
  ZVAL_STRINGL_OWNED(property, persistent_strndup(value, length), (int)length);
  return zend_declare_property(ce, name, name_length, property, access_type, tsrm_ls);
}

// The nearest declaration wins, starting at ce and going up through the parents, since inherit
// does not copy property records. Visibility is not checked: a parent's private property is
// returned as well, and the record's flags and ce let the caller decide.
ZEND_API zend_property_info *zend_find_property_info(const zend_class_entry *ce,
                                                     const char *name, int name_length,
                                                     void ***tsrm_ls) {
  (void)tsrm_ls;
  for (; ce; ce = ce->parent) {
    void *found = NULL;
    if (zend_hash_find(&ce->properties_info, name, (zend_uint)name_length + 1, &found) == SUCCESS) {
      return (zend_property_info *)found;
    }
  }
  return NULL;
}

// Declared defaults are persistent records: a string's text is the only
// thing they own.
static void free_default_property(zval *value) {
  if (!value) return;
  // The mask takes off flag bits that may be stored with the type, so that the comparison sees the
  // type alone.
  if ((Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) == IS_STRING) free(Z_STRVAL_P(value));
  free(value);
}

// Takes the address of a class pointer, because it also serves as the destructor of a table whose
// elements are such pointers. It drops one reference and frees the entry at zero.
ZEND_API void destroy_zend_class(void *pce) {
  zend_class_entry *ce = *static_cast<zend_class_entry **>(pce);
  if (--ce->refcount > 0) return;
  zend_hash_destroy(&ce->function_table);
  zend_hash_destroy(&ce->constants_table);
  zend_hash_destroy(&ce->properties_info);
  for (int i = 0; i < ce->default_properties_count; i++) {
    free_default_property(ce->default_properties_table[i]);
  }
  free(ce->default_properties_table);
  // Releases the array alone. The interfaces are entries of their own with their own references,
  // and so is the parent, which is not touched.
  free(ce->interfaces);
  free(const_cast<char *>(ce->name));
  free(ce);
}

// ---------------------------------------------------------------------------
// Lookup and scope

ZEND_API int zend_lookup_class(const char *name, int name_length, zend_class_entry ***ce,
                               void ***tsrm_ls) {
  HashTable *table = EG(class_table);
  // The table pointer is null in a thread whose class globals are not set up or have been cleared;
  // an unknown class is then reported rather than a crash.
  if (!table || name_length <= 0) return FAILURE;
  char small[64];
  char *key = lowered(name, (zend_uint)name_length, small, sizeof small);
  void *found = NULL;
  // What is found is the address of the table's slot, which holds the class pointer. The caller
  // gets that slot and no reference of its own, so it reads the class with one more dereference,
  // as zend_register_internal_class_ex does.
  int result = zend_hash_find(table, key, (zend_uint)name_length + 1, &found);
  free_lowered(key, small);
  if (result == FAILURE) return FAILURE;
  *ce = (zend_class_entry **)found;
  return SUCCESS;
}

// True for the class itself, an ancestor, or an interface of either. Interface lists are scanned
// one level deep, because implement_interface has already added the interfaces that an interface
// extends. Parents are scanned too, since an interface added to a parent after its child was
// registered is listed on the parent alone.
ZEND_API zend_bool instanceof_function(const zend_class_entry *instance_ce,
                                       const zend_class_entry *ce, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!instance_ce || !ce) return 0;
  bool is_interface = (ce->ce_flags & ZEND_ACC_INTERFACE) != 0;
  for (const zend_class_entry *c = instance_ce; c; c = c->parent) {
    if (c == ce) return 1;
    if (is_interface && has_interface(c, ce)) return 1;
  }
  return 0;
}

ZEND_API zend_class_entry *zend_get_executed_scope(void ***tsrm_ls) {
  // An explicitly set scope goes before the call stack, so engine code can act as a given class
  // without a method call.
  if (EG(fake_scope)) return EG(fake_scope);
  // A plain function keeps the scope of the method that called it.
  for (zend_call_frame *frame = EG(current_call); frame; frame = frame->prev) {
    if (frame->function && frame->function->scope) return frame->function->scope;
  }
  return NULL;
}

// Allows access when the two classes lie on one line of descent, in either direction. Siblings
// that share a parent are refused. A null scope, meaning code outside a class, matches nothing and
// gives 0.
ZEND_API int zend_check_protected(const zend_class_entry *ce, const zend_class_entry *scope) {
  for (const zend_class_entry *c = ce; c; c = c->parent)
    if (c == scope) return 1;
  for (const zend_class_entry *c = scope; c; c = c->parent)
    if (c == ce) return 1;
  return 0;
}

// Flags without a visibility bit read as public, in line with the default that method_of_row sets.
ZEND_API const char *zend_visibility_string(zend_uint fn_flags) {
  if (fn_flags & ZEND_ACC_PRIVATE) return "private";
  if (fn_flags & ZEND_ACC_PROTECTED) return "protected";
  return "public";
}

// ---------------------------------------------------------------------------
// Interned strings

namespace {

// Process-wide; texts are kept by value, so their pointers stay put until
// shutdown. Modules intern at startup, but the lock makes any thread safe.
struct interned_strings {
  // The lock guards both sets, which change together. texts finds a string by its content, while
  // pointers tells by address whether a given pointer is one of ours; an equal text at another
  // address does not count.
  std::mutex lock;
  std::unordered_set<std::string> texts;
  std::unordered_set<const char *> pointers;
};

interned_strings *interned = nullptr;

}  // namespace

// Equal texts give the same pointer, so interned strings can be compared by address. With free_src
// set, str must be request memory and belongs to this function once a copy is returned.
ZEND_API const char *zend_new_interned_string(const char *str, int len, int free_src,
                                              void ***tsrm_ls) {
  (void)tsrm_ls;
  assert(len >= 1 && "the length counts the terminating zero");
  // Before startup and after shutdown the input comes back as it is and is not freed, even with
  // free_src, so the result stays valid for the caller.
  if (!interned) return str;
  const char *copy;
  {
    std::lock_guard<std::mutex> guard(interned->lock);
    // Checked before free_src is looked at: a string that is already interned belongs to the set
    // and must not be released here.
    if (interned->pointers.count(str)) return str;
    // len counts the zero, so hello arrives as 6 and 5 characters are stored. If an equal text is
    // there already, emplace adds nothing and gives back the existing one.
    auto added = interned->texts.emplace(str, (size_t)(len - 1));
    copy = added.first->c_str();
    interned->pointers.insert(copy);
  }
  // Done after the text has been copied and outside the lock, which other threads may be waiting
  // for.
  if (free_src) _efree(const_cast<char *>(str));
  return copy;
}

ZEND_API int zend_is_interned_string(const char *s) {
  if (!interned || !s) return 0;
  std::lock_guard<std::mutex> guard(interned->lock);
  return interned->pointers.count(s) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Serialization routines that refuse

ZEND_API int zend_class_serialize_deny(zval *object, unsigned char **buffer, zend_uint *buf_len,
                                       zend_serialize_data *data, void ***tsrm_ls) {
  (void)buffer, (void)buf_len, (void)data;
  // The name in the message is that of the object's actual class, so a child that inherited this
  // routine is reported under its own name.
  zend_class_entry *ce = zend_get_class_entry(object, tsrm_ls);
  zend_throw_exception_ex(NULL, 0, tsrm_ls, "Serialization of '%s' is not allowed",
                          ce ? ce->name : "");
  return FAILURE;
}

ZEND_API int zend_class_unserialize_deny(zval **object, zend_class_entry *ce,
                                         const unsigned char *buf, zend_uint buf_len,
                                         zend_unserialize_data *data, void ***tsrm_ls) {
  (void)object, (void)buf, (void)buf_len, (void)data;
  // There is no object to ask yet, so the class comes from the caller. FAILURE goes with the
  // exception, which carries the reason.
  zend_throw_exception_ex(NULL, 0, tsrm_ls, "Unserialization of '%s' is not allowed", ce->name);
  return FAILURE;
}

// ---------------------------------------------------------------------------
// Process start and end

ZEND_API HashTable *zend_global_class_table(void) { return global_class_table; }

// The class of plain objects, set at the end of objects_startup and null outside the time between
// startup and shutdown. The class table owns the entry.
ZEND_API zend_class_entry *zend_standard_class_def = NULL;

// The executor globals that classes and objects own are set up per thread
// by this kind of record, which exists only for its constructor: it runs for
// each thread after the executor globals' own. The class table points at the
// process's table; the null that reads of missing properties give holds one
// reference more than its users, so that it is never freed.
static void class_globals_ctor(void *record, void ***tsrm_ls) {
  (void)record;
  EG(class_table) = global_class_table;
  ZVAL_NULL(&EG(uninitialized_zval));
  INIT_PZVAL(&EG(uninitialized_zval));
  // The count goes from 1 to 2. A user who adds a reference and drops it moves it to 3 and back to
  // 2, so it does not reach zero.
  Z_ADDREF_P(&EG(uninitialized_zval));
  EG(exception) = NULL;
  EG(fake_scope) = NULL;
  EG(script_try_level) = 0;
}

// Clears the thread's pointer alone, because the table belongs to the process and objects_shutdown
// destroys it.
static void class_globals_dtor(void *record, void ***tsrm_ls) {
  (void)record;
  EG(class_table) = NULL;
}

// Runs once before use and again only after objects_shutdown. The executor globals must have their
// id already, since the record set up here writes into them.
ZEND_API void objects_startup(void) {
  assert(!global_class_table && executor_globals_id != 0);
  TSRMLS_FETCH();
  interned = new interned_strings();
  global_class_table = (HashTable *)persistent_alloc(sizeof(HashTable));
  // The destructor makes the table the owner of its classes: destroying it drops one reference of
  // each.
  _zend_hash_init(global_class_table, 64, NULL, destroy_zend_class, 1);
  // Must come after the table exists, because the constructor copies its address, and before the
  // registrations below, because add_to_class_table needs EG(class_table) in this thread.
  ts_allocate_id(&class_globals_id, sizeof(int), class_globals_ctor, class_globals_dtor);
  zend_register_interfaces(tsrm_ls);
  zend_register_default_exception(tsrm_ls);
  // The class of plain objects, which every engine has (O:8:"stdClass").
  zend_class_entry standard;
  INIT_CLASS_ENTRY(standard, "stdClass", NULL);
  zend_standard_class_def = zend_register_internal_class(&standard, tsrm_ls);
}

ZEND_API void objects_shutdown(void) {
  // Makes a second call, or one without a startup, do nothing.
  if (!global_class_table) return;
  zend_exceptions_shutdown();
  zend_interfaces_shutdown();
  zend_standard_class_def = NULL;
  // The threads' records go before the table that they point to.
  ts_free_id(class_globals_id);
  class_globals_id = 0;
  zend_hash_destroy(global_class_table);
  free(global_class_table);
  global_class_table = NULL;
  // Goes last, so interned texts are still there while the classes are destroyed. With the pointer
  // back at null, the interning functions again treat strings as not interned.
  delete interned;
  interned = nullptr;
}
