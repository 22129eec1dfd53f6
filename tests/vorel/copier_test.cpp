// The value copier: deep copies of values in request and process memory,
// their byte counts, and their release.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "frozenarray.h"
#include "hash.h"
#include "objects.h"
#include "values.h"
#include "var.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define COPIER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COPIER_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define COPIER_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COPIER_UNDER_TSAN 1
#endif
#endif
#ifdef COPIER_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace {

// Bytes the process allocator has handed out and not taken back, or -1 where
// that cannot be read.
long long process_bytes() {
#ifdef COPIER_UNDER_ASAN
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
  return static_cast<long long>(mallinfo2().uordblks);
#elif defined(_WIN32)
  // The run-time library's heap, walked block by block.
  _HEAPINFO block = {};
  long long used = 0;
  int status;
  while ((status = _heapwalk(&block)) == _HEAPOK)
    if (block._useflag == _USEDENTRY) used += static_cast<long long>(block._size);
  return status == _HEAPEND ? used : -1;
#else
  return -1;
#endif
}

const char RECURSION[] = "**RECURSION**";

const int MODES[] = {COPY_REQUEST, COPY_PERSISTENT};
const char *mode_name(int mode) { return mode ? "persistent" : "request"; }

class CopierTest : public EngineTest {
 protected:
  // ---- building sources with the engine's own calls; each returns a new
  // request value that the caller releases with zval_ptr_dtor ----

  zval *text(const std::string &bytes) {
    zval *value = zend_alloc_zval();
    ZVAL_STRINGL_OWNED(value, _estrndup(bytes.data(), static_cast<zend_uint>(bytes.size())),
                       static_cast<int>(bytes.size()));
    return value;
  }
  zval *number(long n) {
    zval *value = zend_alloc_zval();
    ZVAL_LONG(value, n);
    return value;
  }
  zval *array(zend_uint size = 0) {
    zval *value = zend_alloc_zval();
    _array_init(value, size);
    return value;
  }
  // The array takes over the caller's reference on value.
  void set(zval *into, const std::string &key, zval *value) {
    _zend_hash_add_or_update(Z_ARRVAL_P(into), key.c_str(), static_cast<zend_uint>(key.size() + 1),
                             &value, sizeof(zval *), nullptr, HASH_UPDATE);
  }
  void set(zval *into, zend_ulong index, zval *value) {
    _zend_hash_index_update_or_next_insert(Z_ARRVAL_P(into), index, &value, sizeof(zval *),
                                           nullptr, HASH_UPDATE);
  }
  // The decoder's value for a serialized text.
  zval *decode(const std::string &serialized) {
    zval *value = zend_alloc_zval();
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(serialized.data());
    int ok = php_var_unserialize(&value, &cursor, cursor + serialized.size(), nullptr, tsrm_ls);
    EXPECT_TRUE(ok) << serialized;
    return value;
  }
  std::string serialize(zval *value) {
    size_t length = 0;
    char *bytes = php_var_serialize_to_string(value, &length, tsrm_ls);
    std::string out(bytes, length);
    _efree(bytes);
    return out;
  }
  // The request's objects go with their store, which lives in request memory.
  void end_objects() {
    zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
    zend_objects_store_destroy(&EG(objects_store));
  }
};

// ---- comparing a copy with its source ----

bool is_array_type(const zval *value) {
  int type = Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK;
  return type == IS_ARRAY || type == IS_CONSTANT_ARRAY;
}

void expect_recursion_marker(const zval *copy, const std::string &where) {
  EXPECT_EQ(Z_TYPE_P(copy), IS_STRING) << where;
  EXPECT_EQ(Z_STRLEN_P(copy), 13) << where;
  EXPECT_EQ(Z_REFCOUNT_P(copy), 1u) << where;
  EXPECT_EQ(copy->is_ref__gc, 0) << where;
  if (Z_TYPE_P(copy) == IS_STRING && Z_STRVAL_P(copy)) {
    EXPECT_STREQ(Z_STRVAL_P(copy), RECURSION) << where;
  }
}

// The copy's elements by position on its list, and each slot's chain as
// those positions, head first.
std::vector<std::vector<int>> chains(const HashTable *table) {
  std::map<const Bucket *, int> position;
  int n = 0;
  for (const Bucket *b = table->pListHead; b; b = b->pListNext) position[b] = n++;
  std::vector<std::vector<int>> out(table->nTableSize);
  if (!table->arBuckets) return out;
  for (zend_uint slot = 0; slot < table->nTableSize; slot++)
    for (const Bucket *b = table->arBuckets[slot]; b; b = b->pNext)
      out[slot].push_back(position.count(b) ? position[b] : -1);
  return out;
}

void expect_copy_of(const zval *copy, const zval *source, int mode, const std::string &where,
                    std::vector<const HashTable *> *path);

void expect_table_copy(const HashTable *copy, const HashTable *source, int mode,
                       const std::string &where, std::vector<const HashTable *> *path) {
  EXPECT_EQ(copy->nTableSize, source->nTableSize) << where;
  EXPECT_EQ(copy->nTableMask, source->nTableMask) << where;
  EXPECT_EQ(copy->nNumOfElements, source->nNumOfElements) << where;
  EXPECT_EQ(copy->nNextFreeElement, source->nNextFreeElement) << where;
  EXPECT_EQ(copy->nApplyCount, source->nApplyCount) << where;
  EXPECT_EQ(copy->bApplyProtection, source->bApplyProtection) << where;
  EXPECT_EQ(copy->persistent, mode ? 1 : 0) << where;
  EXPECT_EQ(copy->pDestructor, mode ? nullptr : ZVAL_PTR_DTOR) << where;
  EXPECT_EQ(copy->pInternalPointer, nullptr) << where;
  // A table that was never written has no slots of its own, nor has its copy.
  if (source->arBuckets)
    EXPECT_NE(copy->arBuckets, nullptr) << where;
  else
    EXPECT_EQ(copy->arBuckets, nullptr) << where << ": a table never written has no slots";
  EXPECT_EQ(zend_hash_check_invariants(copy), 1) << where;
  EXPECT_EQ(chains(copy), chains(source)) << where << ": chains differ from the source's";

  path->push_back(source);
  const Bucket *c = copy->pListHead;
  const Bucket *last = nullptr;
  int i = 0;
  for (const Bucket *s = source->pListHead; s; s = s->pListNext, i++) {
    std::string here = where + "[" + std::to_string(i) + "]";
    if (!c) {
      ADD_FAILURE() << here << ": missing in the copy";
      break;
    }
    EXPECT_EQ(c->h, s->h) << here;
    EXPECT_EQ(c->nKeyLength, s->nKeyLength) << here;
    EXPECT_EQ(c->pListLast, last) << here;
    EXPECT_EQ(c->pData, &c->pDataPtr) << here;
    EXPECT_NE(c->arKey, nullptr) << here << ": every element gets a key text of its own";
    if (c->arKey) {
      if (s->nKeyLength) {
        EXPECT_EQ(memcmp(c->arKey, s->arKey, s->nKeyLength), 0) << here;
      }
      EXPECT_EQ(c->arKey[c->nKeyLength], '\0') << here;
    }
    expect_copy_of(static_cast<const zval *>(c->pDataPtr), static_cast<const zval *>(s->pDataPtr),
                   mode, here, path);
    last = c;
    c = c->pListNext;
  }
  EXPECT_EQ(c, nullptr) << where << ": the copy has more elements";
  EXPECT_EQ(copy->pListTail, last) << where;
  path->pop_back();
}

void expect_copy_of(const zval *copy, const zval *source, int mode, const std::string &where,
                    std::vector<const HashTable *> *path) {
  ASSERT_NE(copy, nullptr) << where;
  if (!mode) {
    EXPECT_EQ(reinterpret_cast<const zval_gc_info *>(copy)->u.buffered, nullptr)
        << where << ": a request copy is not listed with the collector";
  }
  int type = Z_TYPE_P(source) & IS_CONSTANT_TYPE_MASK;
  if (is_array_type(source)) {
    bool cycle = false;
    for (const HashTable *t : *path) cycle = cycle || t == Z_ARRVAL_P(source);
    if (Z_ISREF_P(source) || cycle) return expect_recursion_marker(copy, where);
  }
  if (type == IS_OBJECT) {
    EXPECT_EQ(Z_TYPE_P(copy), IS_NULL) << where;
    EXPECT_EQ(Z_REFCOUNT_P(copy), 1u) << where;
    EXPECT_EQ(copy->is_ref__gc, 0) << where;
    return;
  }
  EXPECT_EQ(Z_TYPE_P(copy), Z_TYPE_P(source)) << where;
  // A persistent copy carries the source's count and flag; every record of
  // a request copy has one holder, so its count is 1 and it is no reference.
  EXPECT_EQ(Z_REFCOUNT_P(copy), mode ? Z_REFCOUNT_P(source) : 1u) << where;
  EXPECT_EQ(copy->is_ref__gc, mode ? source->is_ref__gc : 0) << where;
  switch (type) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY:
      EXPECT_NE(Z_ARRVAL_P(copy), Z_ARRVAL_P(source)) << where;
      expect_table_copy(Z_ARRVAL_P(copy), Z_ARRVAL_P(source), mode, where, path);
      break;
    case IS_STRING:
    case IS_CONSTANT:
      EXPECT_EQ(Z_STRLEN_P(copy), Z_STRLEN_P(source)) << where;
      if (!Z_STRVAL_P(source)) {
        EXPECT_EQ(Z_STRVAL_P(copy), nullptr) << where;
      } else if (Z_STRLEN_P(copy) == Z_STRLEN_P(source)) {
        // The terminating zero comes along too.
        EXPECT_EQ(memcmp(Z_STRVAL_P(copy), Z_STRVAL_P(source), Z_STRLEN_P(source) + 1), 0)
            << where;
      }
      break;
    default:
      EXPECT_EQ(memcmp(&copy->value, &source->value, sizeof copy->value), 0) << where;
      break;
  }
}

void expect_copy(const zval *copy, const zval *source, int mode) {
  std::vector<const HashTable *> path;
  expect_copy_of(copy, source, mode, mode_name(mode), &path);
}

// Every block of a value: records, tables, slot arrays, elements, key texts
// and string texts, once per place that holds it. Tables already on the way
// down are not entered again.
void collect_blocks(const zval *value, std::vector<const void *> *out,
                    std::vector<const HashTable *> *path) {
  out->push_back(value);
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY: {
      const HashTable *table = Z_ARRVAL_P(value);
      for (const HashTable *t : *path)
        if (t == table) return;
      out->push_back(table);
      if (table->arBuckets) out->push_back(table->arBuckets);
      path->push_back(table);
      for (const Bucket *b = table->pListHead; b; b = b->pListNext) {
        out->push_back(b);
        if (b->arKey && b->arKey != reinterpret_cast<const char *>(b + 1)) out->push_back(b->arKey);
        collect_blocks(static_cast<const zval *>(b->pDataPtr), out, path);
      }
      path->pop_back();
      break;
    }
    case IS_STRING:
    case IS_CONSTANT:
      if (Z_STRVAL_P(value)) out->push_back(Z_STRVAL_P(value));
      break;
    default:
      break;
  }
}

std::vector<const void *> blocks_of(const zval *value) {
  std::vector<const void *> out;
  std::vector<const HashTable *> path;
  collect_blocks(value, &out, &path);
  return out;
}

// The bytes of every record of a value, for before/after comparisons.
void append_bytes(const zval *value, std::string *out, std::vector<const HashTable *> *path) {
  out->append(reinterpret_cast<const char *>(value), sizeof(zval));
  switch (Z_TYPE_P(value) & IS_CONSTANT_TYPE_MASK) {
    case IS_ARRAY:
    case IS_CONSTANT_ARRAY: {
      const HashTable *table = Z_ARRVAL_P(value);
      for (const HashTable *t : *path)
        if (t == table) return;
      out->append(reinterpret_cast<const char *>(table), sizeof(HashTable));
      if (table->arBuckets)
        out->append(reinterpret_cast<const char *>(table->arBuckets),
                    sizeof(Bucket *) * table->nTableSize);
      path->push_back(table);
      for (const Bucket *b = table->pListHead; b; b = b->pListNext) {
        out->append(reinterpret_cast<const char *>(b), sizeof(Bucket));
        if (b->arKey) out->append(b->arKey, b->nKeyLength);
        append_bytes(static_cast<const zval *>(b->pDataPtr), out, path);
      }
      path->pop_back();
      break;
    }
    case IS_STRING:
    case IS_CONSTANT:
      if (Z_STRVAL_P(value)) out->append(Z_STRVAL_P(value), Z_STRLEN_P(value) + 1);
      break;
    default:
      break;
  }
}

std::string bytes_of(const zval *value) {
  std::string out;
  std::vector<const HashTable *> path;
  append_bytes(value, &out, &path);
  return out;
}

// ---- byte counts ----

struct CountCase {
  std::string serialized;
  uint64_t request;
  uint64_t persistent;
  const char *why;
};

// A table and an element are 64 bytes where long is 32 bits, 72 on Linux.
constexpr uint64_t TABLE = sizeof(HashTable);
constexpr uint64_t ELEMENT = sizeof(Bucket);

TEST_F(CopierTest, ByteCounterGrowsByWhatTheCopyAllocates) {
  const CountCase cases[] = {
      {"a:1:{s:1:\"k\";s:3:\"abc\";}", TABLE + 64 + ELEMENT + 4, TABLE + 64 + ELEMENT + 4 + 48,
       "table + 8 slots 64 + element + text 4; persistent adds two records of 24"},
      {"a:0:{}", TABLE, TABLE + 24, "an empty array: the table alone, never written, has no slots"},
      {"i:7;", 0, 24, "a scalar: only the persistent record counts"},
      {"b:1;", 0, 24, "a boolean likewise"},
      {"s:0:\"\";", 1, 25, "the empty string keeps its terminating zero"},
      {std::string("s:3:\"a\0b\";", 10), 4, 28, "embedded zero bytes: length + 1"},
      {"a:2:{i:0;i:1;i:5;N;}", TABLE + 64 + 2 * ELEMENT, TABLE + 64 + 2 * ELEMENT + 72,
       "integer keys: no key text counted"},
      {"a:1:{s:5:\"hello\";i:1;}", TABLE + 64 + ELEMENT, TABLE + 64 + ELEMENT + 48,
       "a string key's text counts nothing"},
      {"a:1:{i:0;a:0:{}}", 2 * TABLE + 64 + ELEMENT, 2 * TABLE + 64 + ELEMENT + 48,
       "a nested array counts its own table (an empty one, without slots)"},
      {"a:2:{i:0;a:0:{}i:1;R:2;}", TABLE + 64 + 2 * ELEMENT, TABLE + 64 + 2 * ELEMENT + 72,
       "a flagged array becomes the marker string, which counts nothing"},
  };
  for (const CountCase &c : cases) {
    zval *source = decode(c.serialized);
    if (is_array_type(source)) {
      ASSERT_EQ(Z_ARRVAL_P(source)->nTableSize, 8u) << c.why;
    }
    for (int mode : MODES) {
      // The counter is added to, never reset.
      uint64_t counter = 1000;
      zval *copy = copy_value(source, mode, &counter, tsrm_ls);
      EXPECT_EQ(counter - 1000, mode ? c.persistent : c.request)
          << mode_name(mode) << ": " << c.why;
      destroy_value(&copy, mode);
    }
    zval_ptr_dtor(&source);
  }
}

TEST_F(CopierTest, SlotArrayCountsEightBytesPerSlotOfTheSourceTable) {
  zval *source = array(100);
  ASSERT_EQ(Z_ARRVAL_P(source)->nTableSize, 128u);
  set(source, "k", text("abc"));
  for (int mode : MODES) {
    uint64_t counter = 0;
    zval *copy = copy_value(source, mode, &counter, tsrm_ls);
    EXPECT_EQ(counter, TABLE + 8u * 128u + ELEMENT + 4u + (mode ? 48u : 0u)) << mode_name(mode);
    EXPECT_EQ(Z_ARRVAL_P(copy)->nTableSize, 128u);
    destroy_value(&copy, mode);
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierTest, StringWithoutTextIsCopiedAsItIs) {
  zval source = {};
  Z_TYPE(source) = IS_STRING;
  Z_STRVAL(source) = nullptr;
  Z_STRLEN(source) = 0;
  INIT_PZVAL(&source);
  for (int mode : MODES) {
    uint64_t counter = 0;
    zval *copy = copy_value(&source, mode, &counter, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(copy), IS_STRING);
    EXPECT_EQ(Z_STRVAL_P(copy), nullptr);
    EXPECT_EQ(counter, mode ? 24u : 0u) << mode_name(mode);
    destroy_value(&copy, mode);
  }
}

// ---- the copy's shape ----

// A source that holds every kind of value, a shared element, a reference set
// of three, a constant and a constant array, nested tables and a table grown
// past its first size.
class CopierShapeTest : public CopierTest {
 protected:
  zval *build() {
    zval *root = array();
    set(root, "name", text("vorel"));
    set(root, "blob", text(std::string("a\0b\0", 4)));
    set(root, 0, number(42));
    zval *half = zend_alloc_zval();
    ZVAL_DOUBLE(half, 1.5);
    set(root, 1, half);
    zval *yes = zend_alloc_zval();
    ZVAL_BOOL(yes, 1);
    set(root, "flag", yes);
    set(root, "none", zend_alloc_zval());
    set(root, -5, number(-5));

    // Two elements that point at one record.
    zval *shared = array();
    set(shared, "x", text("y"));
    set(root, "shared1", shared);
    Z_ADDREF_P(shared);
    set(root, "shared2", shared);

    // A reference set of three on a string.
    zval *counted = text("counted");
    Z_SET_ISREF_P(counted);
    set(root, "c1", counted);
    Z_ADDREF_P(counted);
    set(root, "c2", counted);
    Z_ADDREF_P(counted);
    set(root, "c3", counted);

    zval *constant = text("PHP_EOL");
    Z_TYPE_P(constant) = IS_CONSTANT;
    set(root, "constant", constant);
    zval *constant_array = array();
    set(constant_array, 0, text("A_CONSTANT"));
    Z_TYPE_P(constant_array) = IS_CONSTANT_ARRAY;
    set(root, "constant array", constant_array);

    zval *nested = array();
    set(nested, 7, text("seven"));
    zval *deep = array();
    set(deep, "empty", array());
    set(nested, "deep", deep);
    set(root, "nested", nested);

    // Grown from 8 to 32 slots.
    zval *grown = array();
    for (int i = 0; i < 20; i++) set(grown, "key" + std::to_string(i), number(i));
    set(root, "grown", grown);
    return root;
  }
};

TEST_F(CopierShapeTest, CopyMatchesTheSourceInEveryRecord) {
  zval *source = build();
  ASSERT_EQ(zend_hash_num_elements(Z_ARRVAL_P(source)), 16);
  for (int mode : MODES) {
    zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
    expect_copy(copy, source, mode);
    destroy_value(&copy, mode);
    EXPECT_EQ(copy, nullptr);
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierShapeTest, CopyIsATreeOfFreshBlocks) {
  zval *source = build();
  std::vector<const void *> source_blocks = blocks_of(source);
  std::set<const void *> in_source(source_blocks.begin(), source_blocks.end());
  for (int mode : MODES) {
    zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
    // A block listed twice would be one that two places of the copy share,
    // as the source's shared array and reference set are.
    std::set<const void *> seen;
    for (const void *block : blocks_of(copy)) {
      EXPECT_EQ(in_source.count(block), 0u) << mode_name(mode) << ": shares a block with the source";
      EXPECT_TRUE(seen.insert(block).second) << mode_name(mode) << ": a block held twice";
    }
    destroy_value(&copy, mode);
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierShapeTest, SourceIsOnlyRead) {
  zval *source = build();
  HashTable *table = Z_ARRVAL_P(source);
  // A walk in progress and a collector entry must survive the copy.
  zend_hash_internal_pointer_reset_ex(table, nullptr);
  zend_hash_move_forward_ex(table, nullptr);
  zend_hash_move_forward_ex(table, nullptr);
  table->nApplyCount = 2;
  gc_zval_possible_root(source, tsrm_ls);
  ASSERT_NE(GC_ZVAL_GET_BUFFERED(source), nullptr);
  std::string before = bytes_of(source);
  for (int mode : MODES) {
    zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
    EXPECT_EQ(bytes_of(source), before) << mode_name(mode);
    EXPECT_NE(GC_ZVAL_GET_BUFFERED(source), nullptr) << mode_name(mode);
    // The copy takes the apply counter over, but not the position.
    EXPECT_EQ(Z_ARRVAL_P(copy)->nApplyCount, 2) << mode_name(mode);
    EXPECT_EQ(Z_ARRVAL_P(copy)->pInternalPointer, nullptr) << mode_name(mode);
    destroy_value(&copy, mode);
  }
  table->nApplyCount = 0;
  zval_ptr_dtor(&source);
}

TEST_F(CopierTest, ChainsListTheirElementsLatestInsertedFirst) {
  // Integer keys 3, 11, 19 and 27 share slot 3 of an 8-slot table; 11 is
  // deleted again, 35 comes after it.
  zval *source = array();
  for (zend_ulong key : {3u, 11u, 19u, 4u, 27u}) set(source, key, number(static_cast<long>(key)));
  zend_hash_index_del(Z_ARRVAL_P(source), 11);
  set(source, 35, number(35));
  set(source, "s", text("string key"));
  HashTable *table = Z_ARRVAL_P(source);
  ASSERT_EQ(table->nTableSize, 8u);
  ASSERT_NE(table->pListTail->h & 7, 3u) << "the string key must stay off slot 3";
  for (int mode : MODES) {
    zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
    const HashTable *c = Z_ARRVAL_P(copy);
    std::vector<zend_ulong> order, chain;
    for (const Bucket *b = c->pListHead; b; b = b->pListNext) order.push_back(b->h);
    for (const Bucket *b = c->arBuckets[3]; b; b = b->pNext) chain.push_back(b->h);
    EXPECT_EQ(order, (std::vector<zend_ulong>{3, 19, 4, 27, 35, table->pListTail->h}))
        << mode_name(mode);
    EXPECT_EQ(chain, (std::vector<zend_ulong>{35, 27, 19, 3})) << mode_name(mode);
    EXPECT_EQ(chains(c), chains(table)) << mode_name(mode);
    // The engine's own lookups find every element of the copy.
    void *found = nullptr;
    for (zend_ulong key : {3u, 19u, 4u, 27u, 35u})
      EXPECT_EQ(zend_hash_index_find(c, key, &found), 0) << key;
    EXPECT_EQ(zend_hash_index_find(c, 11, &found), -1);
    EXPECT_EQ(zend_hash_find(c, "s", 2, &found), 0);
    destroy_value(&copy, mode);
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierTest, IntegerKeysKeepLengthZeroAndGetAnEmptyKeyTextOfTheirOwn) {
  zval *source = array();
  set(source, 5, text("five"));
  for (int mode : MODES) {
    zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
    const Bucket *b = Z_ARRVAL_P(copy)->pListHead;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->nKeyLength, 0u);
    ASSERT_NE(b->arKey, nullptr) << mode_name(mode);
    EXPECT_EQ(b->arKey[0], '\0');
    EXPECT_NE(b->arKey, Z_ARRVAL_P(source)->pListHead->arKey);
    destroy_value(&copy, mode);
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierTest, TypeCodeIsReadThroughItsLowFourBits) {
  // A type code with high bits set is copied by its low four bits and keeps
  // all of its bits.
  zval *source = text("flagged");
  Z_TYPE_P(source) = IS_CONSTANT | 0x10;
  for (int mode : MODES) {
    uint64_t counter = 0;
    zval *copy = copy_value(source, mode, &counter, tsrm_ls);
    EXPECT_EQ(Z_TYPE_P(copy), IS_CONSTANT | 0x10);
    EXPECT_NE(Z_STRVAL_P(copy), Z_STRVAL_P(source));
    EXPECT_STREQ(Z_STRVAL_P(copy), "flagged");
    EXPECT_EQ(counter, 8u + (mode ? 24u : 0u)) << mode_name(mode);
    destroy_value(&copy, mode);
  }
  Z_TYPE_P(source) = IS_STRING;
  zval_ptr_dtor(&source);
}

// ---- cycles ----

// Deletes every element that leads back to a table on the way down, so that
// a cyclic source can be released.
void unlink_cycles(zval *value, std::vector<const HashTable *> *path, void ***tsrm_ls) {
  if (!is_array_type(value)) return;
  HashTable *table = Z_ARRVAL_P(value);
  path->push_back(table);
  for (Bucket *b = table->pListHead; b;) {
    Bucket *next = b->pListNext;
    zval *element = static_cast<zval *>(b->pDataPtr);
    bool back = false;
    for (const HashTable *t : *path) back = back || (is_array_type(element) && Z_ARRVAL_P(element) == t);
    if (back)
      zend_hash_del_key_or_index(table, b->arKey, b->nKeyLength, b->h,
                                 b->nKeyLength ? HASH_DEL_KEY : HASH_DEL_INDEX);
    else
      unlink_cycles(element, path, tsrm_ls);
    b = next;
  }
  path->pop_back();
}

TEST_F(CopierTest, ArrayWithTheReferenceFlagBecomesTheRecursionMarker) {
  for (int mode : MODES) {
    // Alone, with a count of 3.
    zval *flagged = array();
    set(flagged, "x", text("y"));
    Z_SET_ISREF_P(flagged);
    Z_SET_REFCOUNT_P(flagged, 3);
    uint64_t counter = 0;
    zval *copy = copy_value(flagged, mode, &counter, tsrm_ls);
    expect_recursion_marker(copy, mode_name(mode));
    EXPECT_EQ(counter, mode ? 24u : 0u) << mode_name(mode);
    destroy_value(&copy, mode);
    Z_SET_REFCOUNT_P(flagged, 1);
    zval_ptr_dtor(&flagged);
  }
  // Where a reference cycle comes back. "R:1" flags the top array itself,
  // so the whole copy is the marker; "R:2" flags a nested one.
  struct Case {
    const char *serialized;
    const char *expected;  // the request copy, serialized
  } cases[] = {
      {"a:2:{i:0;s:1:\"a\";i:1;R:1;}", "s:13:\"**RECURSION**\";"},
      {"a:2:{i:0;a:1:{i:0;R:2;}i:1;i:5;}", "a:2:{i:0;s:13:\"**RECURSION**\";i:1;i:5;}"},
  };
  for (const Case &c : cases) {
    zval *source = decode(c.serialized);
    for (int mode : MODES) {
      zval *copy = copy_value(source, mode, nullptr, tsrm_ls);
      if (mode == COPY_REQUEST) {
        EXPECT_EQ(serialize(copy), c.expected) << c.serialized;
      }
      expect_copy(copy, source, mode);
      destroy_value(&copy, mode);
    }
    std::vector<const HashTable *> path;
    unlink_cycles(source, &path, tsrm_ls);
    zval_ptr_dtor(&source);
  }
}

TEST_F(CopierTest, CycleWithoutTheFlagEndsInTheRecursionMarker) {
  struct Case {
    const char *serialized;
    const char *expected;  // the request copy, serialized
  } cases[] = {
      {"a:1:{i:0;r:1;}", "a:1:{i:0;s:13:\"**RECURSION**\";}"},
      {"a:2:{i:0;a:1:{i:0;r:2;}i:1;s:1:\"x\";}",
       "a:2:{i:0;a:1:{i:0;s:13:\"**RECURSION**\";}i:1;s:1:\"x\";}"},
      {"a:1:{i:0;a:1:{i:0;r:1;}}", "a:1:{i:0;a:1:{i:0;s:13:\"**RECURSION**\";}}"},
      // Shared without a cycle: copied in full, twice.
      {"a:2:{i:0;a:1:{i:0;i:1;}i:1;r:2;}", "a:2:{i:0;a:1:{i:0;i:1;}i:1;a:1:{i:0;i:1;}}"},
  };
  for (const Case &c : cases) {
    zval *source = decode(c.serialized);
    for (int mode : MODES) {
      uint64_t counter = 0;
      zval *copy = copy_value(source, mode, &counter, tsrm_ls);
      if (mode == COPY_REQUEST) {
        EXPECT_EQ(serialize(copy), c.expected) << c.serialized;
      }
      expect_copy(copy, source, mode);
      destroy_value(&copy, mode);
    }
    std::vector<const HashTable *> path;
    unlink_cycles(source, &path, tsrm_ls);
    zval_ptr_dtor(&source);
  }
}

// ---- objects ----

TEST_F(CopierTest, ObjectBecomesNullInRequestMode) {
  zval *source = decode("a:1:{s:1:\"o\";O:3:\"Foo\":1:{s:1:\"p\";i:1;}}");
  void *found = nullptr;
  ASSERT_EQ(zend_hash_find(Z_ARRVAL_P(source), "o", 2, &found), 0);
  zval *object = *static_cast<zval **>(found);
  ASSERT_EQ(Z_TYPE_P(object), IS_OBJECT);
  Z_ADDREF_P(object);
  Z_SET_ISREF_P(object);
  uint64_t counter = 0;
  zval *copy = copy_value(source, COPY_REQUEST, &counter, tsrm_ls);
  expect_copy(copy, source, COPY_REQUEST);
  EXPECT_EQ(serialize(copy), "a:1:{s:1:\"o\";N;}");
  EXPECT_EQ(counter, TABLE + 64u + ELEMENT);
  EXPECT_EQ(zend_objects_store_get_refcount(object, tsrm_ls), 1u) << "the copy takes no reference";
  zval_ptr_dtor(&copy);
  Z_DELREF_P(object);
  Z_UNSET_ISREF_P(object);
  zval_ptr_dtor(&source);
  EXPECT_TRUE(reports().empty());
  end_objects();
}

TEST_F(CopierTest, ObjectInPersistentModeIsAFatalErrorNamingItsClassThenABailout) {
  zend_class_entry prepared;
  INIT_CLASS_ENTRY(prepared, "Widget", nullptr);
  zend_class_entry *widget_class = zend_new_internal_class(&prepared, tsrm_ls);

  zend_object_handlers no_name = *zend_get_std_object_handlers();
  no_name.get_class_name = nullptr;
  zend_object_handlers no_class = *zend_get_std_object_handlers();
  no_class.get_class_entry = nullptr;

  zval *incomplete = decode("O:3:\"Foo\":0:{}");
  zval *widget = zend_alloc_zval();
  ASSERT_EQ(_object_init_ex(widget, widget_class, tsrm_ls), SUCCESS);
  struct Case {
    zval *object;
    const zend_object_handlers *handlers;  // NULL: its own
    const char *expected;
  } cases[] = {
      {incomplete, nullptr, "Foo"},  // the name that the placeholder object recorded
      {widget, nullptr, "Widget"},
      {widget, &no_name, "Unknown"},   // no class-name operation
      {widget, &no_class, "Unknown"},  // no class entry at all
  };
  for (const Case &c : cases) {
    const zend_object_handlers *own = Z_OBJ_HT_P(c.object);
    if (c.handlers) Z_OBJ_HT_P(c.object) = c.handlers;
    zval *copy = nullptr;
    bool returned = guarded(tsrm_ls, [&] { copy = copy_value(c.object, COPY_PERSISTENT, nullptr, tsrm_ls); });
    Z_OBJ_HT_P(c.object) = own;
    EXPECT_FALSE(returned) << c.expected;
    EXPECT_EQ(copy, nullptr);
    std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 1u) << c.expected;
    EXPECT_EQ(got[0].type, E_ERROR);
    EXPECT_EQ(got[0].message,
              std::string("Unknown object of type '") + c.expected + "' found in serialized hash");
  }
  zval_ptr_dtor(&incomplete);
  zval_ptr_dtor(&widget);
  end_objects();
  destroy_zend_class(&widget_class);
}

// ---- release ----

// The allocator keeps some freed blocks in caches that still count as
// taken, so one round proves little: a thousand rounds that leaked even one
// block each would grow by more than a whole copy.
TEST_F(CopierShapeTest, PersistentCopyIsFreedWholeByDestroyValue) {
  zval *source = build();
  uint64_t size = 0;
  zval *copy = copy_value(source, COPY_PERSISTENT, &size, tsrm_ls);
  destroy_value(&copy, COPY_PERSISTENT);
  EXPECT_EQ(copy, nullptr);
  long long before = process_bytes();
  if (before < 0) GTEST_SKIP() << "this platform does not tell its allocated bytes";
  for (int round = 0; round < 1000; round++) {
    copy = copy_value(source, COPY_PERSISTENT, nullptr, tsrm_ls);
    destroy_value(&copy, COPY_PERSISTENT);
  }
  EXPECT_LT(process_bytes() - before, static_cast<long long>(size));
  zval_ptr_dtor(&source);
}

TEST_F(CopierShapeTest, DestroyTableFreesTheTableAndKeepsTheRecord) {
  zval *source = build();
  long long before = -1;
  uint64_t size = 0;
  // The process allocator keeps a few freed blocks of each size at hand,
  // which count as allocated: measured from after the first round, as the
  // whole-value test does, so that only what the rounds lose counts.
  for (int round = 0; round < 1001; round++) {
    if (round == 1) {
      before = process_bytes();
      size = 0;
    }
    HashTable *table = copy_table(Z_ARRVAL_P(source), COPY_PERSISTENT, &size, tsrm_ls);
    zval holder = {};
    Z_TYPE(holder) = IS_ARRAY;
    Z_ARRVAL(holder) = table;
    if (round == 0) {
      std::vector<const HashTable *> path;
      expect_table_copy(table, Z_ARRVAL_P(source), COPY_PERSISTENT, "table", &path);
    }
    destroy_table(&holder, COPY_PERSISTENT);
    ASSERT_EQ(Z_ARRVAL(holder), nullptr);
    ASSERT_EQ(Z_TYPE(holder), IS_ARRAY);
  }
  if (before >= 0) {
    EXPECT_LT(process_bytes() - before, static_cast<long long>(size / 1000));
  }
  zval_ptr_dtor(&source);
}

TEST_F(CopierTest, RequestCopyIsAnOrdinaryValueThatTheEngineReleases) {
  zval *source = decode(
      "a:4:{s:4:\"name\";s:5:\"vorel\";i:0;i:1;s:4:\"list\";a:2:{i:0;s:1:\"a\";i:1;d:0.5;}"
      "i:9;a:0:{}}");
  size_t before = zend_memory_usage(0, tsrm_ls);
  zval *copy = copy_value(source, COPY_REQUEST, nullptr, tsrm_ls);
  // The engine changes it like any array of its own...
  HashTable *table = Z_ARRVAL_P(copy);
  zend_hash_del(table, "name", 5);
  zend_hash_index_del(table, 0);
  set(copy, "added", text("new"));
  void *found = nullptr;
  ASSERT_EQ(zend_hash_find(table, "list", 5, &found), 0);
  set(*static_cast<zval **>(found), 5, number(5));
  EXPECT_EQ(zend_hash_check_invariants(table), 1);
  // ...and one release gives all of it back.
  zval_ptr_dtor(&copy);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before);
  EXPECT_EQ(serialize(source),
            "a:4:{s:4:\"name\";s:5:\"vorel\";i:0;i:1;s:4:\"list\";a:2:{i:0;s:1:\"a\";i:1;d:0.5;}"
            "i:9;a:0:{}}");
  zval_ptr_dtor(&source);
}

// Regression: a request copy carried the counts of shared source values, so
// releasing it left those records behind.
TEST_F(CopierTest, RequestCopyOfSharedValuesIsReleasedWhole) {
  zval *shared = text("shared");
  zval *source = array();
  set(source, 0, shared);
  Z_ADDREF_P(shared);
  set(source, 1, shared);  // one record under two keys: count 2
  size_t before = zend_memory_usage(0, tsrm_ls);
  zval *copy = copy_value(source, COPY_REQUEST, nullptr, tsrm_ls);
  zval_ptr_dtor(&copy);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), before);
  EXPECT_EQ(Z_REFCOUNT_P(shared), 2u) << "the source keeps its own counts";
  zval_ptr_dtor(&source);
}

// The process ends with "Out of memory" when a persistent block cannot be
// had: the address space is capped below what the copy needs.
TEST_F(CopierTest, FailedPersistentAllocationEndsTheProcess) {
#if defined(COPIER_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator keeps address space of its own";
#elif defined(_WIN32)
  GTEST_SKIP() << "Windows has no address-space cap (setrlimit) that a process can set on itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef COPIER_UNDER_TSAN
  // The thread sanitizer's allocator ends the process itself when memory
  // runs out, unless told to return NULL as malloc does. The death test's
  // child is a new run of this program, which reads the option at its start.
  const char *options = getenv("TSAN_OPTIONS");
  std::string own = std::string(options ? options : "") + ":allocator_may_return_null=1";
  setenv("TSAN_OPTIONS", own.c_str(), 1);
#endif
  const size_t size = 64u << 20;
  zval source = {};
  INIT_PZVAL(&source);
  Z_TYPE(source) = IS_STRING;
  Z_STRVAL(source) = static_cast<char *>(malloc(size + 1));
  ASSERT_NE(Z_STRVAL(source), nullptr);
  memset(Z_STRVAL(source), 'x', size);
  Z_STRVAL(source)[size] = '\0';
  Z_STRLEN(source) = static_cast<int>(size);
  EXPECT_EXIT(
      {
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm && fscanf(statm, "%ld", &pages) == 1) {
          struct rlimit cap;
          cap.rlim_cur = cap.rlim_max =
              static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
          setrlimit(RLIMIT_AS, &cap);
        }
        copy_value(&source, COPY_PERSISTENT, nullptr, tsrm_ls);
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "Out of memory");
  free(Z_STRVAL(source));
#endif
}

}  // namespace
