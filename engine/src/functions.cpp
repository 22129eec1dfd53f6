// Internal functions, call frames and argument parsing.
#include "functions.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes.h"
#include "errors.h"
#include "hash.h"
#include "memory.h"
#include "values.h"

namespace {

// Process-wide, written only while modules start and stop: lower-cased name
// (the length counting the zero) to the function record. Each change moves
// the generation on, so that call sites know when what they keep is stale.
HashTable *function_table = nullptr;
// Starts at 1, so a zeroed cache never carries the current number.
std::atomic<zend_uint> table_generation{1};

// A function name lower-cased for the table, with its hash: in the caller's
// buffer when it fits, else in process memory (freed by release).
struct table_key {
  // Holds names of up to 63 characters plus the zero; from 64 on the text is allocated.
  char small[64];
  // May point into this same structure, so a table_key must not be copied: the copy would go on
  // using the first one's buffer.
  char *text;
  zend_uint length;  // counting the zero
  zend_ulong h;
};

// Fills the key for one lookup or insertion; each call needs a matching release. "StrLen" becomes
// "strlen" with length 7.
void make_key(table_key *key, const char *name) {
  size_t length = strlen(name);
  key->text = length < sizeof key->small ? key->small : static_cast<char *>(malloc(length + 1));
  if (!key->text) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  for (size_t i = 0; i < length; i++) {
    char c = name[i];
    // Only A to Z change, whatever the locale, so a name gives the same key at registration and at
    // lookup.
    key->text[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  key->text[length] = '\0';
  key->length = static_cast<zend_uint>(length) + 1;
  // The hash covers the ending zero, like the length given when the function is added; a hash over
  // the bare name would not find it.
  key->h = zend_inline_hash_func(key->text, key->length);
}

void release(table_key *key) {
  if (key->text != key->small) free(key->text);
}

// The result points into the table and holds only until that function is unregistered. A table
// that does not exist yet counts as "not found".
const zend_internal_function *find_by_key(const table_key *key) {
  void *found = nullptr;
  if (!function_table ||
      zend_hash_quick_find(function_table, key->text, key->length, key->h, &found) ==
          FAILURE)
    return nullptr;
  return static_cast<const zend_internal_function *>(found);
}

bool registered(const char *name) {
  table_key key;
  make_key(&key, name);
  bool found = find_by_key(&key) != nullptr;
  release(&key);
  return found;
}

// Names the letters whose type parse_one can refuse. 'z' and 'Z' accept every value and so need no
// name here.
const char *expected_type_name(char spec) {
  switch (spec) {
    case 's':
      return "string";
    case 'b':
      return "boolean";
    case 'l':
      return "long";
    case 'd':
      return "double";
    case 'a':
      return "array";
    default:
      return "value";
  }
}

// The running function as the engine's messages name it: a method with its
// class. Made only for a report, so that a call whose arguments fit formats
// nothing.
struct function_name {
  char text[256];
};

function_name name_of(const zend_call_frame *frame) {
  function_name name;
  const char *function = frame ? frame->function->function_name : "unknown";
  if (frame && frame->function->scope) {
    snprintf(name.text, sizeof name.text, "%s::%s", frame->function->scope->name, function);
  } else {
    snprintf(name.text, sizeof name.text, "%s", function);
  }
  return name;
}

// Words the limit that was broken. For "|sl" (0 to 2) with 3 given it says "at most 2 parameters,
// 3 given"; when both limits are equal it says "exactly".
void report_count(const zend_call_frame *frame, int min, int max, int given) {
  const char *bound = min == max ? "exactly" : given < min ? "at least" : "at most";
  int count = given < min ? min : max;
  zend_error(E_WARNING, "%s() expects %s %d parameter%s, %d given", name_of(frame).text, bound,
             count, count == 1 ? "" : "s", given);
}

void report_type(const zend_call_frame *frame, int position, char spec, const zval *given) {
  zend_error(E_WARNING, "%s() expects parameter %d to be %s, %s given", name_of(frame).text,
             position, expected_type_name(spec), zend_zval_type_name(given));
}

// Makes the frame's argument its own before a conversion changes it.
zval *separate_argument(zval **slot, void ***tsrm_ls) {
  (void)tsrm_ls;
  zval *arg = *slot;
  // An unshared value that is not a reference can be changed in place. Otherwise the conversion
  // would show through in the caller's variable.
  if (Z_REFCOUNT_P(arg) <= 1 && !Z_ISREF_P(arg)) return arg;
  zval *copy = zend_alloc_zval();
  copy->value = arg->value;
  Z_TYPE_P(copy) = Z_TYPE_P(arg);
  zval_copy_ctor(copy);
  // The slot gives up its reference to the original and takes the copy instead, so it still owns
  // exactly one value.
  zval_ptr_dtor(slot);
  *slot = copy;
  return copy;
}

// Relies on the numbering of the types, in which null, integer, double and boolean come first, up
// to IS_BOOL, and string stands apart after array and object.
bool is_scalar_or_null(const zval *arg) { return Z_TYPE_P(arg) <= IS_BOOL || Z_TYPE_P(arg) == IS_STRING; }

// Parses one argument; false when its type does not fit.
bool parse_one(char spec, zval **slot, va_list *args, void ***tsrm_ls) {
  zval *arg = *slot;
  // The list comes by pointer, so each va_arg here moves the caller's list on as well. 's' takes
  // two outputs, the other letters one; a refused argument takes none, and parsing then stops.
  switch (spec) {
    case 's': {
      if (!is_scalar_or_null(arg)) return false;
      char **text = va_arg(*args, char **);
      int *length = va_arg(*args, int *);
      // The handler receives a pointer into the string, which must outlast this call. The
      // converted text is therefore kept in the frame's argument and not in a local copy.
      if (Z_TYPE_P(arg) != IS_STRING) {
        arg = separate_argument(slot, tsrm_ls);
        _convert_to_string(arg);
      }
      *text = Z_STRVAL_P(arg);
      *length = Z_STRLEN_P(arg);
      return true;
    }
    case 'b': {
      if (!is_scalar_or_null(arg)) return false;
      zend_bool *flag = va_arg(*args, zend_bool *);
      // Converted on a copy, so the argument keeps its type. The copy constructor gives a string
      // its own memory, which the conversion releases; a plain boolean is left, with nothing to
      // destroy.
      zval copy = *arg;
      zval_copy_ctor(&copy);
      convert_to_boolean(&copy);
      *flag = Z_BVAL(copy);
      return true;
    }
    case 'l':
    case 'd': {
      if (!is_scalar_or_null(arg)) return false;
      zval copy = *arg;
      zval_copy_ctor(&copy);
      if (spec == 'l') {
        convert_to_long(&copy);
        *va_arg(*args, long *) = Z_LVAL(copy);
      } else {
        convert_to_double(&copy);
        *va_arg(*args, double *) = Z_DVAL(copy);
      }
      return true;
    }
    case 'a':
      // Arrays are never converted, and the handler gets the argument itself without a reference
      // of its own.
      if (Z_TYPE_P(arg) != IS_ARRAY) return false;
      *va_arg(*args, zval **) = arg;
      return true;
    case 'z':
      *va_arg(*args, zval **) = arg;
      return true;
    // Hands out the slot instead of the value, so the handler can replace the argument.
    case 'Z':
      *va_arg(*args, zval ***) = slot;
      return true;
    default:
      return false;
  }
}

}  // namespace

const char *zend_zval_type_name(const zval *arg) {
  // The mask removes flag bits kept beside the type, so a flagged value is named by its basic
  // type.
  switch (Z_TYPE_P(arg) & IS_CONSTANT_TYPE_MASK) {
    case IS_NULL:
      return "null";
    case IS_LONG:
      return "integer";
    case IS_DOUBLE:
      return "double";
    case IS_BOOL:
      return "boolean";
    case IS_ARRAY:
      return "array";
    case IS_OBJECT:
      return "object";
    case IS_STRING:
      return "string";
    case IS_RESOURCE:
      return "resource";
    default:
      return "unknown type";
  }
}

int zend_register_functions(const zend_function_entry *functions, zend_module_entry *module,
                            void ***tsrm_ls) {
  (void)tsrm_ls;
  // Made on the first registration, and again after zend_unregister_functions has removed the last
  // entry.
  if (!function_table) {
    function_table = static_cast<HashTable *>(malloc(sizeof(HashTable)));
    if (!function_table) {
      fputs("Out of memory\n", stderr);
      exit(1);
    }
    // Marked persistent, since the table outlives requests. It needs no destructor, because the
    // records own nothing they point to.
    _zend_hash_init(function_table, 64, nullptr, nullptr, 1);
  }
  // All names are checked against the table before any is added, so a clash with a registered
  // function leaves the table as it was.
  for (const zend_function_entry *f = functions; f && f->fname; f++)
    if (registered(f->fname)) {
      zend_error(E_CORE_WARNING, "Function registration failed - duplicate name - %s", f->fname);
      return FAILURE;
    }
  for (const zend_function_entry *f = functions; f && f->fname; f++) {
    zend_internal_function fn = {};
    fn.type = ZEND_INTERNAL_FUNCTION;
    // Keeps the spelling and the memory of the module's list, which must outlive the registration.
    // Only the table key is lower-cased.
    fn.function_name = f->fname;
    fn.fn_flags = f->flags;
    // The first entry describes the function as a whole, so the arguments start at the second.
    fn.arg_info = f->arg_info ? f->arg_info + 1 : nullptr;
    fn.num_args = f->num_args;
    fn.handler = f->handler;
    fn.module = module;
    table_key key;
    make_key(&key, f->fname);
    // The table stores its own copy of the record, so the local one can be reused for the next
    // function.
    _zend_hash_add_or_update(function_table, key.text, key.length, &fn, sizeof fn, nullptr,
                             HASH_UPDATE);
    release(&key);
  }
  table_generation++;
  return SUCCESS;
}

void zend_unregister_functions(zend_module_entry *module, void ***tsrm_ls) {
  (void)tsrm_ls;
  if (!function_table) return;
  // Deleting the element at the internal position moves that position on,
  // so the walk reads the current element again after each deletion.
  zend_hash_internal_pointer_reset_ex(function_table, nullptr);
  void *data;
  while (zend_hash_get_current_data_ex(function_table, &data, nullptr) == SUCCESS) {
    if (static_cast<zend_internal_function *>(data)->module != module) {
      zend_hash_move_forward_ex(function_table, nullptr);
      continue;
    }
    char *name;
    zend_uint length;
    zend_ulong index;
    // The 0 asks for the key without a copy: name points into the element and is not freed here.
    zend_hash_get_current_key_ex(function_table, &name, &length, &index, 0, nullptr);
    zend_hash_del_key_or_index(function_table, name, length, 0, HASH_DEL_KEY);
  }
  table_generation++;
  // With the last function gone the table goes too. Clearing the pointer makes lookups fail
  // cleanly and lets a later registration start afresh.
  if (zend_hash_num_elements(function_table) == 0) {
    zend_hash_destroy(function_table);
    free(function_table);
    function_table = nullptr;
  }
}

const zend_internal_function *zend_find_function(const char *name, void ***tsrm_ls) {
  (void)tsrm_ls;
  table_key key;
  make_key(&key, name);
  const zend_internal_function *found = find_by_key(&key);
  release(&key);
  return found;
}

const zend_internal_function *zend_find_function_cached(zend_function_cache *cache,
                                                        void ***tsrm_ls) {
  // Read before the lookup: if the table changes in between, the older number is stored and the
  // next call looks again.
  zend_uint generation = table_generation.load(std::memory_order_acquire);
  // Only a found function is reused. An unknown name is looked up on each call.
  if (cache->function && cache->generation == generation) return cache->function;
  cache->function = zend_find_function(cache->name, tsrm_ls);
  cache->generation = generation;
  return cache->function;
}

void zend_call_internal(const zend_internal_function *function, int argc, zval **args,
                        zval *return_value, void ***tsrm_ls) {
  zend_call_internal_method(function, nullptr, argc, args, return_value, tsrm_ls);
}

void zend_call_internal_method(const zend_internal_function *function, zval *this_ptr,
                               int argc, zval **args, zval *return_value, void ***tsrm_ls) {
  // The frame lives on the C stack and links to the caller's, so nested calls unwind in order.
  // args is used in place: parsing may swap an entry for a converted copy, so the caller must
  // release what the array holds after the call, not pointers it kept.
  zend_call_frame frame = {function, argc, args, EG(current_call), this_ptr};
  EG(current_call) = &frame;
  // A bailout out of the handler leaves the frame behind; the request's end
  // clears EG(current_call).
  function->handler(argc, return_value, &return_value, this_ptr, 1, tsrm_ls);
  EG(current_call) = frame.prev;
}

// Gives the bare name without the class, or null when no internal call is running.
const char *get_active_function_name(void ***tsrm_ls) {
  zend_call_frame *frame = EG(current_call);
  return frame ? frame->function->function_name : nullptr;
}

int zend_parse_parameters(int num_args, void ***tsrm_ls, const char *type_spec, ...) {
  zend_call_frame *frame = EG(current_call);
  // A min of -1 means no '|' has been seen. For "s|l", 's' makes max 1, '|' sets min to 1 and 'l'
  // makes max 2, so one or two arguments fit; without a '|' every one is required.
  int min = -1, max = 0;
  for (const char *p = type_spec; *p; p++) {
    if (*p == '|') {
      min = max;
      continue;
    }
    max++;
  }
  if (min < 0) min = max;
  if (num_args < min || num_args > max) {
    report_count(frame, min, max, num_args);
    return FAILURE;
  }
  va_list args;
  va_start(args, type_spec);
  int position = 0;
  // Ends with the arguments given. Outputs for omitted optional ones are never written, so callers
  // must preset them.
  for (const char *p = type_spec; *p && position < num_args; p++) {
    if (*p == '|') continue;
    zval **slot = &frame->args[position];
    if (!parse_one(*p, slot, &args, tsrm_ls)) {
      va_end(args);
      // The slot still holds the original value, since parse_one refuses a type before converting
      // anything. Positions in messages count from 1.
      report_type(frame, position + 1, *p, *slot);
      return FAILURE;
    }
    position++;
  }
  va_end(args);
  return SUCCESS;
}
