// The decoder on arbitrary bytes, with the round trip as the oracle. What
// decodes is encoded, decoded again and encoded again, and must give the
// same text (see check_round_trip). The data
// loader then loads the same bytes from a file: it must refuse exactly what
// the decoder refused or what holds an object, and otherwise give a
// persistent copy; that copy is thawed into request memory as a fetch does,
// destroyed, and the thawed copy must dump as the persistent one did and
// pass the round trip in its turn. Every input runs in request memory of its own,
// which must be empty again at the end.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "classes.h"
#include "errors.h"
#include "frozenarray.h"
#include "fuzz_support.h"
#include "hash.h"
#include "memory.h"
#include "objects.h"
#include "values.h"
#include "var.h"

namespace {

// Values a walk may meet. Larger values (many shared arrays make a small
// input a huge tree) are decoded and released but not walked.
const size_t kBudget = 20000;

// The data loader's surroundings for the decoder: no class of the engine's
// in sight, an object store of its own. They nest: the store and the class
// table that were there come back.
struct Surroundings {
  HashTable classes;
  HashTable *saved;
  zend_objects_store saved_objects;
};

void enter(Surroundings *s, void ***tsrm_ls) {
  _zend_hash_init_ex(&s->classes, 10, NULL, destroy_zend_class, 1, 0);
  s->saved = EG(class_table);
  EG(class_table) = &s->classes;
  s->saved_objects = EG(objects_store);
  zend_objects_store_init(&EG(objects_store), 1024);
}

void leave(Surroundings *s, void ***tsrm_ls) {
  zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
  zend_objects_store_destroy(&EG(objects_store));
  EG(objects_store) = s->saved_objects;
  EG(class_table) = s->saved;
  zend_hash_destroy(&s->classes);
}

// A decoded value (the caller releases it with zval_ptr_dtor), or NULL.
zval *decode(const char *bytes, size_t size, void ***tsrm_ls) {
  php_unserialize_data_t state =
      static_cast<php_unserialize_data_t>(_ecalloc(1, sizeof *state));
  zval *value = zend_alloc_zval();
  const unsigned char *cursor = reinterpret_cast<const unsigned char *>(bytes);
  int ok = php_var_unserialize(&value, &cursor, cursor + size, &state, tsrm_ls);
  var_destroy(&state);
  _efree(state);
  if (!ok) zval_ptr_dtor(&value);
  return ok ? value : NULL;
}

std::string encode(zval *value, void ***tsrm_ls) {
  size_t length = 0;
  char *text = php_var_serialize_to_string(value, &length, tsrm_ls);
  std::string out(text ? text : "", length);
  if (text) _efree(text);
  return out;
}

// How many values the encoder writes for value, counted up to limit. It
// writes an array held by value in full each time it meets it and cuts one
// that holds itself only where it comes up a third time, as the engine
// does, so a small input that r: makes a web of can write a huge text.
struct EncodedSize {
  size_t limit;
  size_t seen = 0;
  void ***tsrm_ls;
  std::map<const HashTable *, int> open;  // open counts, as the encoder keeps them
  std::set<const zval *> references;      // met again: R:
  std::set<zend_object_handle> objects;   // met again: r:

  void elements(HashTable *ht) {
    for (Bucket *p = ht->pListHead; p && seen < limit; p = p->pListNext) {
      const zval *e = *static_cast<zval **>(p->pData);
      if (Z_TYPE_P(e) != IS_ARRAY) {
        value(e);
        continue;
      }
      int &count = open[Z_ARRVAL_P(e)];
      if (count > 1) {
        seen++;
        continue;
      }
      count++;
      value(e);
      open[Z_ARRVAL_P(e)]--;
    }
  }

  void value(const zval *v) {
    if (++seen >= limit) return;
    if (Z_ISREF_P(v) && !references.insert(v).second) return;
    if (Z_TYPE_P(v) == IS_ARRAY) elements(Z_ARRVAL_P(v));
    if (Z_TYPE_P(v) == IS_OBJECT && Z_OBJ_HT_P(v)->get_properties &&
        objects.insert(Z_OBJ_HANDLE_P(v)).second) {
      elements(Z_OBJPROP_P(const_cast<zval *>(v)));
    }
  }
};

bool encodes_small(const zval *value, void ***tsrm_ls) {
  EncodedSize size{kBudget, 0, tsrm_ls, {}, {}, {}};
  size.value(value);
  return size.seen < kBudget;
}

// The encoder writes as the engine does, which is not always what was read:
// an array that r: shares is written in full (and cut where it holds
// itself), a placeholder under whatever name it records and with a count
// one short of its properties. So the oracle is a fixed point: a text that
// decodes encodes back to the same text; one that does not names a class.
void check_round_trip(const char *what, zval *value, void ***tsrm_ls) {
  if (!encodes_small(value, tsrm_ls)) return;
  std::string text = encode(value, tsrm_ls);
  Surroundings s;
  enter(&s, tsrm_ls);
  zval *again = decode(text.data(), text.size(), tsrm_ls);
  std::string second = again ? encode(again, tsrm_ls) : "";
  if (again) fuzz_release(again, tsrm_ls);
  leave(&s, tsrm_ls);
  if (!again) {
    if (text.find("O:") == std::string::npos) fuzz_fail(what, "the encoder's text decodes", text);
    return;
  }
  if (second != text) fuzz_fail(what, text, second);
}

// The loader under a bailout guard, as the module's startup runs it. No
// object with a destructor lives in this frame.
zval *guarded_load(const char *path, bool *bailed, uint64_t *counter, void ***tsrm_ls) {
  data_load *load = new_data_load();
  zval *volatile result = NULL;
  jmp_buf *saved = EG(bailout);
  jmp_buf guard;
  EG(bailout) = &guard;
  *bailed = false;
  if (_setjmp(guard) == 0) {
    result = load_data_file(path, load, counter, (size_t)-1, NULL, tsrm_ls);
  } else {
    *bailed = true;
  }
  EG(bailout) = saved;
  free_data_load(load, tsrm_ls);
  return result;
}

void check_load(const uint8_t *data, size_t size, bool decoded, void ***tsrm_ls) {
  std::string path = fuzz_scratch_dir() + "/item.data";
  fuzz_write_file(path, data, size);
  bool bailed;
  uint64_t loaded = 0;
  zval *stored = guarded_load(path.c_str(), &bailed, &loaded, tsrm_ls);
  fuzz_reports();
  // The module scans the bytes before it decodes: a file nested too deep is
  // not loaded, an object record anywhere ends the load with a bailout.
  serialized_shape shape = scan_serialized(reinterpret_cast<const char *>(data), size);
  bool deep = shape.depth > VOREL_MAX_DEPTH;
  bool object = !deep && shape.object;
  if (bailed != object)
    fuzz_fail("the load bails out exactly for an object record", object ? "bailout" : "none",
              bailed ? "bailout" : "none");
  bool storable = decoded && !deep && !object;
  if ((stored != NULL) != storable)
    fuzz_fail("the load stores exactly what decodes without object records",
              storable ? "a value" : "none", stored ? "a value" : "none");
  if (!stored) return;
  std::string persistent = fuzz_dump(stored, kBudget, tsrm_ls, false);
  uint64_t counted = 0;
  zval *thawed = copy_value(stored, COPY_REQUEST, &counted, tsrm_ls);
  destroy_value(&stored, COPY_PERSISTENT);
  if (stored) fuzz_fail("destroy_value clears the place", "NULL", "a pointer");
  fuzz_expect_equal("the thawed copy dumps as the persistent one", persistent,
                    fuzz_dump(thawed, kBudget, tsrm_ls, false));
  // The request copy counts what the persistent one does, less 24 bytes for
  // each value record, which request copies do not count.
  if (counted > loaded) fuzz_fail("a thaw counts no more than the load", std::to_string(loaded), std::to_string(counted));
  check_round_trip("the thawed copy round-trips", thawed, tsrm_ls);
  zval_ptr_dtor(&thawed);
}

struct Decoded {
  bool decoded;
  bool small;
};

// The decoder alone; with check set, the round trip too.
Decoded decode_input(const uint8_t *data, size_t size, bool check, void ***tsrm_ls) {
  Surroundings s;
  enter(&s, tsrm_ls);
  zval *value = decode(reinterpret_cast<const char *>(data), size, tsrm_ls);
  fuzz_reports();
  Decoded d = {value != NULL, false};
  d.small = value && fuzz_tree_size(value, kBudget, tsrm_ls) < kBudget;
  if (check && d.small) check_round_trip("the decoded value round-trips", value, tsrm_ls);
  if (value) fuzz_release(value, tsrm_ls);
  leave(&s, tsrm_ls);
  return d;
}

// Blocks of request memory that step left behind, run in request memory of
// its own.
template <typename Step>
size_t leaked_by(Step step, void ***tsrm_ls) {
  memory_request_start(tsrm_ls);
  step();
  memory_request_end(tsrm_ls);
  return memory_last_leaks(tsrm_ls).blocks;
}

}  // namespace

// Each step runs in request memory of its own. What the decoder alone
// leaves behind is the measure for the others: a cycle that a repeated key
// cuts off from the value while it is decoded (a:2:{i:0;a:1:{i:0;r:2;}i:0;
// ...}) is unreachable from the result, and without a cycle collector only
// the end of the request memory frees it. The round trip and the load must
// leave nothing more.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  void ***tsrm_ls = fuzz_engine();
  Decoded d;
  size_t dropped = leaked_by([&] { d = decode_input(data, size, false, tsrm_ls); }, tsrm_ls);
  size_t round_trip = leaked_by([&] { decode_input(data, size, true, tsrm_ls); }, tsrm_ls);
  if (round_trip > dropped)
    fuzz_fail("the round trip gives back all request memory", std::to_string(dropped) + " blocks",
              std::to_string(round_trip) + " blocks");
  if (!d.decoded || d.small) {
    size_t load = leaked_by([&] { check_load(data, size, d.decoded, tsrm_ls); }, tsrm_ls);
    if (load > dropped)
      fuzz_fail("the load gives back all request memory", std::to_string(dropped) + " blocks",
                std::to_string(load) + " blocks");
  }
  return 0;
}
