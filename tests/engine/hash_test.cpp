// Hash tables: order, chains, growth, keys, data ownership, walks, copies and
// persistent memory, with the table's invariants checked after each change.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hash.h"
#include "memory.h"

namespace {

// What the recording destructor saw, in order: the pointer-size data of each
// released element.
std::vector<intptr_t> destroyed;

// The table hands its destructor a pointer to the stored data, not the data itself, so the value
// is copied out of that address. This only fits tables whose elements hold pointer-size data, as
// put() stores them.
void record_dtor(void *pData) {
  intptr_t v;
  memcpy(&v, pData, sizeof v);
  destroyed.push_back(v);
}

// The length test makes a lone "#" and the empty text string keys, so index_of() is not given a
// name without digits after the "#".
bool is_index(const std::string &name) { return name.size() > 1 && name[0] == '#'; }
zend_ulong index_of(const std::string &name) {
  // Going through signed long lets "#-3" name the key that wraps to the top of zend_ulong.
  // name_of() and keys() cast back to long, so the same key prints as "#-3" again.
  return (zend_ulong)(long)std::stol(name.substr(1));
}

// A bucket's key as the tests write keys: "#5" for integer key 5, the text
// for a string key.
std::string name_of(const Bucket *p) {
  // A key length of 0 is what marks an integer key. String lengths count the terminating zero, so
  // the empty text has length 1 and still reads as a string key here.
  if (p->nKeyLength == 0) return "#" + std::to_string((long)p->h);
  return std::string(p->arKey, p->nKeyLength - 1);
}

// Splits on any run of white space, so leading or doubled blanks give no empty operation, and an
// empty text gives no operations at all.
std::vector<std::string> split(const std::string &ops) {
  std::istringstream in(ops);
  std::vector<std::string> out;
  for (std::string op; in >> op;) out.push_back(op);
  return out;
}

}  // namespace

class HashTest : public EngineTest {
 protected:
  void SetUp() override {
    // The record of released values is a global shared by the tests, so it has to be emptied here
    // or a test would see releases from the one before it.
    EngineTest::SetUp();
    destroyed.clear();
  }

  // Stores v, as pointer-size data, under the key that name names.
  int put(HashTable *ht, const std::string &name, intptr_t v, int flag) {
    // The number itself becomes the pointer's bits and is never followed. The table is given the
    // address of this local variable and copies pointer-size data from there.
    void *data = (void *)v;
    if (is_index(name)) {
      return _zend_hash_index_update_or_next_insert(ht, index_of(name), &data, sizeof data,
                                                    nullptr, flag);
    }
    // The length passed includes the terminating zero, which std::string keeps after its text.
    // Every string key in the table is hashed and compared with that zero.
    return _zend_hash_add_or_update(ht, name.data(), name.size() + 1, &data, sizeof data,
                                    nullptr, flag);
  }

  int next_insert(HashTable *ht, intptr_t v) {
    void *data = (void *)v;
    return zend_hash_next_index_insert(ht, &data, sizeof data, nullptr);
  }

  int del(HashTable *ht, const std::string &name) {
    if (is_index(name)) return zend_hash_index_del(ht, index_of(name));
    return zend_hash_del(ht, name.data(), name.size() + 1);
  }

  // The data under the key, or -1 when it is absent.
  intptr_t get(const HashTable *ht, const std::string &name) {
    // A find returns the address of the stored data, so the value takes one more read. Since -1
    // means absent, tests that use get() must not store -1.
    void *found = nullptr;
    int rc = is_index(name) ? zend_hash_index_find(ht, index_of(name), &found)
                            : zend_hash_find(ht, name.data(), name.size() + 1, &found);
    if (rc != SUCCESS) return -1;
    intptr_t v;
    memcpy(&v, found, sizeof v);
    return v;
  }

  // Keys in list order, read with the walk that callers use: "a,b,#1".
  std::string keys(HashTable *ht) {
    std::string out;
    HashPosition pos;
    zend_hash_internal_pointer_reset_ex(ht, &pos);
    // The position lives in pos, so the table's own internal position stays where it was. The walk
    // ends when there is no current element, which also covers an empty table.
    for (; zend_hash_get_current_key_type_ex(ht, &pos) != HASH_KEY_NON_EXISTANT;
         zend_hash_move_forward_ex(ht, &pos)) {
      char *text = nullptr;
      zend_uint len = 0;
      zend_ulong index = 0;
      int type = zend_hash_get_current_key_ex(ht, &text, &len, &index, 0, &pos);
      if (!out.empty()) out += ",";
      // The returned type decides which output counts: text and len for a string key, index for an
      // integer key.
      out += type == HASH_KEY_IS_STRING ? std::string(text, len - 1)
                                        : "#" + std::to_string((long)index);
    }
    return out;
  }

  // The chain of one slot, head first.
  static std::string chain(const HashTable *ht, zend_uint slot) {
    std::string out;
    // Reads the slot array directly, so the table must have had its first insert; before that
    // arBuckets is null.
    for (const Bucket *p = ht->arBuckets[slot]; p; p = p->pNext) {
      if (!out.empty()) out += ",";
      out += name_of(p);
    }
    return out;
  }

  // Applies "+k" (add), "=k" (update), "-k" (delete) and ">" (next insert),
  // mirroring each in model; each stored value is new.
  void apply(HashTable *ht, const std::string &ops, std::map<std::string, intptr_t> &model) {
    // The counter restarts at 100 with each call and goes up for each operation, deletes included:
    // "+a -a +a" stores 101 and then 103. A stale value left by an earlier operation therefore
    // shows up in expect_matches().
    intptr_t value = 100;
    for (const std::string &op : split(ops)) {
      std::string key = op.substr(1);
      value++;
      if (op[0] == '>') {
        // The key has to be read before the insert, because the insert moves nNextFreeElement on.
        std::string name = "#" + std::to_string(ht->nNextFreeElement);
        // A failed ASSERT returns from apply() only; the test that called it goes on with the
        // model as it stood before this operation.
        ASSERT_EQ(next_insert(ht, value), SUCCESS) << op;
        model[name] = value;
      } else if (op[0] == '-') {
        ASSERT_EQ(del(ht, key), SUCCESS) << op;
        model.erase(key);
      } else {
        // An update of an absent key inserts it, so "=k" also works as an insert and the model
        // needs no separate case.
        ASSERT_EQ(put(ht, key, value, op[0] == '+' ? HASH_ADD : HASH_UPDATE), SUCCESS) << op;
        model[key] = value;
      }
      ASSERT_TRUE(zend_hash_check_invariants(ht)) << "after " << op;
    }
  }

  void expect_matches(HashTable *ht, const std::map<std::string, intptr_t> &model) {
    // The equal count matters as much as the values: if each model key is found and the counts
    // agree, the table holds no element that the model lacks.
    EXPECT_EQ(zend_hash_num_elements(ht), (int)model.size());
    for (const auto &[key, value] : model) EXPECT_EQ(get(ht, key), value) << key;
  }
};

TEST_F(HashTest, StringHashIsTimesThirtyThreeOverEveryByte) {
  // The steps can be followed by hand: 5381 * 33 = 177573, adding 'a' (97) gives 177670, and
  // 177670 * 33 + 0 = 5863110. The byte 0xff counts as -1, so 177573 becomes 177572.
  struct Case {
    const char *key;
    zend_uint length;
    zend_ulong hash;
    const char *why;
  } cases[] = {
      {"", 1, 177573u, "the terminating zero is hashed"},
      {"a", 1, 177670u, "5381 * 33 + 'a'"},
      {"a", 2, 5863110u, "then times 33 plus the zero"},
      {"\xff", 1, 177572u, "bytes above 127 count as negative, as on the target"},
      // The hash is a zend_ulong: these wrap at 32 bits on the target.
#if LONG_IS_32_BITS
      {"abcd", 4, 2090069583ul, "one step of four bytes"},
      {"Hello, world", 13, 3783759501ul, "steps of four, then single bytes"},
      {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9", 12, 2989481927ul, "high bytes inside a step of four"},
#else
      {"abcd", 4, 6385036879ul, "one step of four bytes"},
      {"Hello, world", 13, 5904905661493778061ul, "steps of four, then single bytes"},
      {"\xc3\xa9t\xc3\xa9 caf\xc3\xa9", 12, 6584838548895031239ul,
       "high bytes inside a step of four"},
#endif
  };
  for (const Case &c : cases) {
    EXPECT_EQ(zend_inline_hash_func(c.key, c.length), c.hash) << c.why;
    // The compile-time hash must agree with the run-time one, since an element inserted by text
    // can be looked up with a constant hash, as the next test does.
    EXPECT_EQ(zend_hash_constant(c.key, c.length), c.hash) << c.why << " (at compile time)";
  }
  static_assert(zend_hash_constant("a", 2) == 5863110u, "a constant hash is a compile-time one");
}

TEST_F(HashTest, QuickFindUsesTheGivenHash) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  put(&ht, "host", 7, HASH_ADD);
  const zend_uint length = sizeof("host");
  void *found = nullptr;
  ASSERT_EQ(zend_hash_quick_find(&ht, "host", length, zend_hash_constant("host", length), &found),
            SUCCESS);
  intptr_t v;
  memcpy(&v, found, sizeof v);
  EXPECT_EQ(v, 7);
  // The slot is the hash masked with 7. "host" with its zero lands in slot 3, while 12345 & 7 is
  // 1, so the search never reaches the element although the text is the same.
  EXPECT_EQ(zend_hash_quick_find(&ht, "host", length, 12345u, &found), FAILURE)
      << "another hash looks on another chain";
  // Length 0 is the mark of an integer key, so it is not accepted as the length of a string key.
  EXPECT_EQ(zend_hash_quick_find(&ht, "host", 0, 0, &found), FAILURE);
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, InitRoundsTheSizeUpToAPowerOfTwo) {
  struct Case {
    // Above 0x80000000 the next power of two does not fit in 32 bits, so the size stops there
    // instead of wrapping to 0. Below 8 the size is raised to 8.
    zend_uint asked, size;
  } cases[] = {{0, 8},     {1, 8},       {8, 8},           {9, 16},
               {10, 16},   {32, 32},     {33, 64},         {1000, 1024},
               {0x80000001u, 0x80000000u}, {0xffffffffu, 0x80000000u}};
  for (const Case &c : cases) {
    HashTable ht;
    // No slot array is allocated yet; that waits for the first insert. Asking for 0x80000000 slots
    // therefore costs no memory here.
    zend_hash_init(&ht, c.asked, nullptr, nullptr, 0);
    EXPECT_EQ(ht.nTableSize, c.size) << c.asked;
    EXPECT_EQ(ht.nTableMask, c.size - 1) << c.asked;
    EXPECT_EQ(ht.nNumOfElements, 0u);
    EXPECT_EQ(ht.nNextFreeElement, 0);
    EXPECT_TRUE(zend_hash_check_invariants(&ht)) << c.asked;
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, ListKeepsInsertionOrderThroughUpdatesAndDeletes) {
  struct Case {
    // In the last case "#3" makes 4 the next free key, ">" takes 4, "=a" inserts because a is
    // absent and leaves the counter alone, and the second ">" takes 5.
    const char *ops, *order, *why;
  } cases[] = {
      {"+a +b +c +#1", "a,b,c,#1", "inserts in order"},
      {"+a +b +c =a =c", "a,b,c", "an update keeps the element's place"},
      {"+a +b +c -a", "b,c", "deleting the head"},
      {"+a +b +c -b", "a,c", "deleting the middle"},
      {"+a +b +c -c", "a,b", "deleting the tail"},
      {"+a +b -a +a", "b,a", "a key added again goes last"},
      {"+a +b -a -b +c", "c", "emptied, then used again"},
      {"+1 +#1 =1 =#1", "1,#1", "string \"1\" and integer 1 are different keys"},
      {"+#3 > =a >", "#3,#4,a,#5", "next inserts go last"},
  };
  for (const Case &c : cases) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    std::map<std::string, intptr_t> model;
    apply(&ht, c.ops, model);
    EXPECT_EQ(keys(&ht), c.order) << c.why;
    expect_matches(&ht, model);
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, StringAndIntegerKeysNeverAnswerForEachOther) {
  struct Case {
    // 5863110 is the hash of "a" with its zero. That integer key therefore has the same h and the
    // same slot as the string key, and only the key length, 0 against 2, tells the two buckets
    // apart.
    const char *text, *index, *why;
  } cases[] = {
      {"1", "#1", "the text of a number is a string key"},
      {"a", "#5863110", "an integer key equal to a string key's hash"},
  };
  for (const Case &c : cases) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    put(&ht, c.text, 1, HASH_ADD);
    EXPECT_EQ(get(&ht, c.index), -1) << c.why;
    EXPECT_EQ(del(&ht, c.index), FAILURE) << c.why;
    EXPECT_EQ(put(&ht, c.index, 2, HASH_ADD), SUCCESS) << c.why;
    EXPECT_EQ(get(&ht, c.text), 1) << c.why;
    EXPECT_EQ(get(&ht, c.index), 2) << c.why;
    // Both keys are present now, so this delete must unlink the integer element and leave the
    // string one, which get() confirms next.
    EXPECT_EQ(del(&ht, c.index), SUCCESS) << c.why;
    EXPECT_EQ(get(&ht, c.text), 1) << c.why;
    EXPECT_TRUE(zend_hash_check_invariants(&ht)) << c.why;
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, CollidingKeysShareAChainNewestFirst) {
  // Keys that land in one slot of an 8-slot table; each group is inserted in
  // order, so the chain reads newest first: k2, k1, k0.
  struct Group {
    // The integer keys all give 0 under the mask 7. The texts collide in the full hash: 69 * 33 +
    // 122, 70 * 33 + 89 and 71 * 33 + 56 are all 2399, so only comparing the key bytes can
    // separate them.
    const char *k[3];
  } groups[] = {{{"#0", "#8", "#16"}}, {{"Ez", "FY", "G8"}}};
  struct Deletion {
    int which;
    const char *chain, *why;
  } deletions[] = {{2, "k1,k0", "head"}, {1, "k2,k0", "middle"}, {0, "k2,k1", "tail"}};

  for (const Group &g : groups) {
    if (!is_index(g.k[0])) {
      for (const char *k : g.k) {
        // The length 3 is two characters and the zero. Equal full hashes mean these keys would
        // share a chain at any table size, not just at 8 slots.
        ASSERT_EQ(zend_inline_hash_func(k, 3), zend_inline_hash_func(g.k[0], 3)) << k;
      }
    }
    // Turns a pattern in k0, k1 and k2 into the group's own keys: for the texts, "k2,k0" becomes
    // "G8,Ez". A name missing from the pattern is skipped, since the deleted key is not listed.
    auto expected = [&](std::string pattern) {
      for (int i = 0; i < 3; i++) {
        std::string slot = "k" + std::to_string(i);
        size_t at = pattern.find(slot);
        if (at != std::string::npos) pattern.replace(at, slot.size(), g.k[i]);
      }
      return pattern;
    };
    for (const Deletion &d : deletions) {
      HashTable ht;
      zend_hash_init(&ht, 8, nullptr, nullptr, 0);
      std::map<std::string, intptr_t> model;
      apply(&ht, std::string("+") + g.k[0] + " +" + g.k[1] + " +" + g.k[2], model);
      // The slot is worked out before the deletion, because deleting k0 removes the list head it
      // is read from. Three elements do not make the table grow, so the slot stays right
      // afterwards.
      zend_uint slot = ht.pListHead->h & ht.nTableMask;
      ASSERT_EQ(chain(&ht, slot), expected("k2,k1,k0"));

      apply(&ht, std::string("-") + g.k[d.which], model);
      EXPECT_EQ(chain(&ht, slot), expected(d.chain)) << g.k[0] << ": deleting the " << d.why;
      EXPECT_EQ(get(&ht, g.k[d.which]), -1) << d.why;
      expect_matches(&ht, model);
      zend_hash_destroy(&ht);
    }
  }
}

TEST_F(HashTest, GrowsByDoublingOnceItHoldsMoreElementsThanSlots) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  std::map<std::string, intptr_t> model;
  std::string order;
  for (int i = 1; i <= 1000; i++) {
    std::string key = (i % 2 ? "#" : "k") + std::to_string(i);
    // The size is read before the insert so that growth can be pinned to a single element: the 9th
    // takes the table from 8 to 16 slots, the 17th to 32, and the 513th to 1024, where it stays up
    // to 1000.
    zend_uint before = ht.nTableSize;
    ASSERT_EQ(put(&ht, key, i, HASH_ADD), SUCCESS);
    model[key] = i;
    order += (order.empty() ? "" : ",") + key;
    zend_uint expected = before;
    if ((zend_uint)i > before) expected = before * 2;
    ASSERT_EQ(ht.nTableSize, expected) << "after " << i << " elements";
    if (ht.nTableSize != before) {
      ASSERT_TRUE(zend_hash_check_invariants(&ht)) << i;
    }
  }
  EXPECT_EQ(ht.nTableSize, 1024u);
  EXPECT_EQ(keys(&ht), order);
  expect_matches(&ht, model);
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, AddRefusesAnExistingKeyAndChangesNothing) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, record_dtor, 0);
  for (const char *key : {"a", "#3"}) {
    ASSERT_EQ(put(&ht, key, 1, HASH_ADD), SUCCESS) << key;
    EXPECT_EQ(put(&ht, key, 2, HASH_ADD), FAILURE) << key;
    EXPECT_EQ(get(&ht, key), 1) << key;
  }
  EXPECT_EQ(zend_hash_num_elements(&ht), 2);
  // A refused add must release neither the stored value nor the one offered, as the caller still
  // owns what it passed in.
  EXPECT_TRUE(destroyed.empty()) << "a refused add destroyed data";
  EXPECT_TRUE(zend_hash_check_invariants(&ht));
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, NextInsertUsesTheNextFreeIntegerKey) {
  struct Case {
    const char *ops;
    // In the last case the largest key is stored, and one past it would overflow a long, so
    // nNextFreeElement stays at LONG_MAX. That key is taken, so the next insert fails.
    long next;
    bool insert_ok;
    const char *why;
  } cases[] = {
      {"", 0, true, "an empty table starts at 0"},
      {"> > >", 3, true, "each next insert takes the next key"},
      {"+#5", 6, true, "one past the largest key"},
      {"+#5 +#2", 6, true, "a smaller key leaves it alone"},
      {"+#-3", 0, true, "negative keys leave it alone"},
      {"+7 +a", 0, true, "string keys, even digits, leave it alone"},
      {"+#3 -#3", 4, true, "deleted keys are not used again"},
      {by_long_width("+#2147483647", "+#9223372036854775807"), LONG_MAX, false,
       "it stops at the largest integer"},
  };
  for (const Case &c : cases) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    std::map<std::string, intptr_t> model;
    apply(&ht, c.ops, model);
    EXPECT_EQ(ht.nNextFreeElement, c.next) << c.why;
    EXPECT_EQ(next_insert(&ht, 7), c.insert_ok ? SUCCESS : FAILURE) << c.why;
    // The model gains the element only if the insert should succeed, so the comparison that
    // follows also shows that a refused insert stored nothing.
    if (c.insert_ok) model["#" + std::to_string(c.next)] = 7;
    expect_matches(&ht, model);
    EXPECT_TRUE(zend_hash_check_invariants(&ht)) << c.why;
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, DestructorRunsOnceForEveryReleasedValue) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, record_dtor, 0);
  put(&ht, "a", 1, HASH_ADD);
  put(&ht, "b", 2, HASH_ADD);
  put(&ht, "#9", 3, HASH_ADD);
  put(&ht, "b", 20, HASH_UPDATE);
  EXPECT_EQ(destroyed, std::vector<intptr_t>({2})) << "update releases the old data";
  EXPECT_EQ(del(&ht, "a"), SUCCESS);
  EXPECT_EQ(del(&ht, "a"), FAILURE);
  EXPECT_EQ(del(&ht, "#8"), FAILURE);
  // Deleting an absent key fails without running the destructor, so the two failed deletes add
  // nothing to the record.
  EXPECT_EQ(destroyed, std::vector<intptr_t>({2, 1}));

  zend_hash_clean(&ht);
  // The update left "b" in its place ahead of "#9", so its new value 20 is released before 3.
  EXPECT_EQ(destroyed, std::vector<intptr_t>({2, 1, 20, 3})) << "clean goes in list order";
  EXPECT_EQ(zend_hash_num_elements(&ht), 0);
  // Cleaning also resets the next free key, from 10 back to 0, which deleting the elements one by
  // one would not do.
  EXPECT_EQ(ht.nNextFreeElement, 0);
  EXPECT_TRUE(zend_hash_check_invariants(&ht));

  put(&ht, "c", 4, HASH_ADD);
  put(&ht, "#0", 5, HASH_ADD);
  EXPECT_EQ(keys(&ht), "c,#0") << "a cleaned table is usable";
  zend_hash_destroy(&ht);
  EXPECT_EQ(destroyed, std::vector<intptr_t>({2, 1, 20, 3, 4, 5}));
  EXPECT_EQ(ht.arBuckets, nullptr);
  EXPECT_TRUE(zend_hash_check_invariants(&ht)) << "a destroyed table is left empty";
}

namespace {
// A destructor receives only the data pointer, so the table it should look at has to reach it
// through a global.
HashTable *watched;
std::vector<int> counts_seen;
void watching_dtor(void *) {
  // Packs two checks into one number: 0 means no elements and sound invariants, and a broken table
  // adds 1000, which the two elements of this test cannot reach by count.
  counts_seen.push_back(zend_hash_num_elements(watched) +
                        (zend_hash_check_invariants(watched) ? 0 : 1000));
}
}  // namespace

TEST_F(HashTest, DestructorsDuringDestroySeeAnEmptyConsistentTable) {
  for (bool clean : {false, true}) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, watching_dtor, 0);
    watched = &ht;
    counts_seen.clear();
    put(&ht, "a", 1, HASH_ADD);
    put(&ht, "#1", 2, HASH_ADD);
    // With clean, both destructor calls come from here and the destroy that follows finds nothing
    // to release, so the same two zeros are expected either way.
    if (clean) zend_hash_clean(&ht);
    zend_hash_destroy(&ht);
    EXPECT_EQ(counts_seen, std::vector<int>({0, 0})) << (clean ? "clean" : "destroy");
  }
}

TEST_F(HashTest, DataLargerThanAPointerIsCopiedIntoABlockOfItsOwn) {
  // Three 32-bit integers take 12 bytes, more than a pointer of either 4 or 8 bytes, so the data
  // cannot go into the bucket's inline field.
  struct Triple {
    int32_t a, b, c;
  };
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  Triple t = {1, 2, 3};
  void *stored = nullptr;
  ASSERT_EQ(zend_hash_add(&ht, "t", 2, &t, sizeof t, &stored), SUCCESS);
  ASSERT_EQ(zend_hash_index_update(&ht, 4, &t, sizeof t, nullptr), SUCCESS);
  t.a = 99;
  // This bucket pointer stays valid through the updates below, because an update changes an
  // element's data in place and keeps its bucket.
  Bucket *p = ht.pListHead;
  EXPECT_EQ(stored, p->pData);
  EXPECT_NE(p->pData, (void *)&p->pDataPtr);
  EXPECT_EQ(((Triple *)p->pData)->a, 1) << "the table keeps its own copy";

  void *small = (void *)0x1234;
  // The element goes from a block of its own to inline data, and the next update takes it back.
  // Each change has to switch pData between the block and the address of pDataPtr.
  ASSERT_EQ(zend_hash_update(&ht, "t", 2, &small, sizeof small, &stored), SUCCESS);
  EXPECT_EQ(stored, (void *)&p->pDataPtr) << "pointer-size data goes inline";
  EXPECT_EQ(p->pDataPtr, small);
  ASSERT_EQ(zend_hash_update(&ht, "t", 2, &t, sizeof t, &stored), SUCCESS);
  EXPECT_EQ(((Triple *)stored)->a, 99);
  EXPECT_TRUE(zend_hash_check_invariants(&ht));
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, ExternalWalksAndFindsLeaveTheTableUntouched) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  put(&ht, "a", 1, HASH_ADD);
  put(&ht, "b", 2, HASH_ADD);
  put(&ht, "#7", 3, HASH_ADD);
  zend_hash_internal_pointer_reset_ex(&ht, nullptr);
  // A null position means the table's own one. Leaving it in mid-list, on "b", makes a walk that
  // moved it by mistake visible in the comparison of the table record.
  zend_hash_move_forward_ex(&ht, nullptr);
  ASSERT_EQ(name_of(ht.pInternalPointer), "b");

  unsigned char before[sizeof ht];
  memcpy(before, &ht, sizeof ht);
  // The copies hold each bucket's links as well as its data, so a find that reordered a chain
  // would be noticed, not just one that changed a value.
  std::vector<Bucket> buckets_before;
  for (Bucket *p = ht.pListHead; p; p = p->pListNext) buckets_before.push_back(*p);

  EXPECT_EQ(keys(&ht), "a,b,#7");
  HashPosition pos;
  zend_hash_internal_pointer_reset_ex(&ht, &pos);
  std::vector<intptr_t> data;
  void *found;
  while (zend_hash_get_current_data_ex(&ht, &found, &pos) == SUCCESS) {
    data.push_back(*(intptr_t *)found);
    zend_hash_move_forward_ex(&ht, &pos);
  }
  EXPECT_EQ(data, std::vector<intptr_t>({1, 2, 3}));
  // Moving on from the end fails and leaves the position at the end, so a caller may repeat it
  // without wrapping round to the head.
  EXPECT_EQ(zend_hash_move_forward_ex(&ht, &pos), FAILURE) << "past the end";
  EXPECT_EQ(zend_hash_get_current_key_type_ex(&ht, &pos), HASH_KEY_NON_EXISTANT);
  EXPECT_EQ(get(&ht, "b"), 2);
  EXPECT_EQ(get(&ht, "#7"), 3);
  EXPECT_EQ(get(&ht, "zz"), -1);
  EXPECT_TRUE(zend_hash_exists(&ht, "a", 2));
  EXPECT_TRUE(zend_hash_index_exists(&ht, 7));
  EXPECT_FALSE(zend_hash_index_exists(&ht, 8));

  EXPECT_EQ(memcmp(before, &ht, sizeof ht), 0) << "the table record changed";
  size_t i = 0;
  for (Bucket *p = ht.pListHead; p; p = p->pListNext, i++) {
    EXPECT_EQ(memcmp(&buckets_before[i], p, sizeof *p), 0) << "element " << name_of(p);
  }
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, DeletingTheElementAtTheInternalPositionMovesItForward) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  put(&ht, "a", 1, HASH_ADD);
  EXPECT_EQ(name_of(ht.pInternalPointer), "a") << "the first insert sets the position";
  put(&ht, "b", 2, HASH_ADD);
  put(&ht, "c", 3, HASH_ADD);
  zend_hash_move_forward_ex(&ht, nullptr);
  ASSERT_EQ(name_of(ht.pInternalPointer), "b");

  del(&ht, "a");
  EXPECT_EQ(name_of(ht.pInternalPointer), "b") << "deleting another element";
  del(&ht, "b");
  // The position has to leave the bucket as it is deleted, or it would point at freed memory. It
  // goes to the next element in list order, here "c".
  EXPECT_EQ(name_of(ht.pInternalPointer), "c");
  del(&ht, "c");
  // The last element has no successor, so the position becomes null rather than returning to the
  // head.
  EXPECT_EQ(ht.pInternalPointer, nullptr);
  EXPECT_EQ(zend_hash_get_current_key_type_ex(&ht, nullptr), HASH_KEY_NON_EXISTANT);
  EXPECT_TRUE(zend_hash_check_invariants(&ht));
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, CurrentKeyGivesStringAndIntegerKeys) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  const char key[] = "a\0b";  // four bytes with the zero, one inside
  void *data = nullptr;
  // The table is called directly because put() takes a std::string, and making one from this array
  // would stop at the inner zero and lose the "b".
  ASSERT_EQ(zend_hash_add(&ht, key, sizeof key, &data, sizeof data, nullptr), SUCCESS);
  put(&ht, "#-2", 1, HASH_ADD);

  HashPosition pos;
  zend_hash_internal_pointer_reset_ex(&ht, &pos);
  char *text = nullptr;
  zend_uint len = 0;
  zend_ulong index = 0;
  ASSERT_EQ(zend_hash_get_current_key_ex(&ht, &text, &len, &index, 0, &pos),
            HASH_KEY_IS_STRING);
  EXPECT_EQ(text, pos->arKey) << "without duplicate: the table's own text";
  EXPECT_EQ(len, sizeof key);

  ASSERT_EQ(zend_hash_get_current_key_ex(&ht, &text, &len, &index, 1, &pos),
            HASH_KEY_IS_STRING);
  // With duplicate set the caller gets a block of its own and must free it, which is why the
  // efree() below is needed here and not after the first call.
  EXPECT_NE(text, pos->arKey);
  EXPECT_EQ(memcmp(text, key, sizeof key), 0) << "every byte and the zero";
  efree(text);  // a request-memory copy: the leak check at the end sees it freed

  zend_hash_move_forward_ex(&ht, &pos);
  EXPECT_EQ(zend_hash_get_current_key_type_ex(&ht, &pos), HASH_KEY_IS_LONG);
  // An integer key comes back through index and allocates no text, so there is nothing to free
  // even though duplicate is set.
  ASSERT_EQ(zend_hash_get_current_key_ex(&ht, &text, &len, &index, 1, &pos),
            HASH_KEY_IS_LONG);
  EXPECT_EQ(index, (zend_ulong)-2);
  zend_hash_move_forward_ex(&ht, &pos);
  EXPECT_EQ(zend_hash_get_current_key_ex(&ht, &text, &len, &index, 1, &pos),
            HASH_KEY_NON_EXISTANT);
  zend_hash_destroy(&ht);
}

namespace {
// Holds the addresses given to the copy constructor, in call order, so that a test can tell
// whether it was given the target's data or the source's.
std::vector<void *> constructed;
void record_ctor(void *pElement) { constructed.push_back(pElement); }
}  // namespace

TEST_F(HashTest, CopyUpdatesTheTargetUnderTheSameKeys) {
  HashTable source, target;
  zend_hash_init(&source, 8, nullptr, nullptr, 0);
  zend_hash_init(&target, 8, nullptr, record_dtor, 0);
  std::map<std::string, intptr_t> model;
  // The stored values are a=101, #5=102, b=103, Ez=104 and FY=105, so b carries a different value
  // from the 30 that the target holds.
  apply(&source, "+a +#5 +b +Ez +FY", model);
  put(&target, "b", 30, HASH_ADD);
  put(&target, "z", 9, HASH_ADD);

  constructed.clear();
  // Elements are taken in the source's list order. "b" is updated where it stands, "z" is left
  // alone and the other four are appended, which gives the order expected below.
  zend_hash_copy(&target, &source, record_ctor, nullptr, sizeof(void *));

  EXPECT_EQ(keys(&target), "b,z,a,#5,Ez,FY");
  EXPECT_EQ(destroyed, std::vector<intptr_t>({30})) << "the replaced data is released";
  model["z"] = 9;
  expect_matches(&target, model);
  EXPECT_EQ(target.nNextFreeElement, 6);
  ASSERT_EQ(constructed.size(), 5u);
  void *stored = nullptr;
  zend_hash_find(&target, "b", 2, &stored);
  // Index 2 is "b", the third element of the source. The constructor runs for replaced elements as
  // well as new ones, and on the address inside the target.
  EXPECT_EQ(constructed[2], stored) << "the constructor gets the target's copy";
  EXPECT_TRUE(zend_hash_check_invariants(&target));
  zend_hash_destroy(&source);
  zend_hash_destroy(&target);
}

TEST_F(HashTest, CopyOfLargerDataIsIndependentOfTheSource) {
  char text[16] = "fifteen bytes..";
  HashTable source, target;
  zend_hash_init(&source, 8, nullptr, nullptr, 0);
  zend_hash_init(&target, 8, nullptr, nullptr, 0);
  zend_hash_add(&source, "k", 2, text, sizeof text, nullptr);
  // The size given must be that of the stored data. These 16 bytes do not fit in a pointer, so the
  // target needs its own block; if it shared the source's, the change made below would show in
  // both.
  zend_hash_copy(&target, &source, nullptr, nullptr, sizeof text);

  void *in_source = nullptr, *in_target = nullptr;
  zend_hash_find(&source, "k", 2, &in_source);
  ASSERT_EQ(zend_hash_find(&target, "k", 2, &in_target), SUCCESS);
  ((char *)in_source)[0] = 'X';
  EXPECT_STREQ((char *)in_target, "fifteen bytes..");
  zend_hash_destroy(&source);
  zend_hash_destroy(&target);
}

TEST_F(HashTest, PersistentTableTakesNoRequestMemory) {
  // The baseline is taken before the table is set up, so any request memory used by init, inserts,
  // growth or deletes raises the figure compared later.
  size_t usage = zend_memory_usage(0, tsrm_ls);
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 1);
  std::map<std::string, intptr_t> model;
  std::string ops;
  // Makes 200 elements, which takes the slot array from 8 up to 256 and so covers several
  // reallocations. The ">" added below then takes key 100, since deleting #5 does not give that
  // key back.
  for (int i = 0; i < 100; i++) ops += " +k" + std::to_string(i) + " +#" + std::to_string(i);
  ops += " =k3 -k4 -#5 >";
  apply(&ht, ops, model);
  expect_matches(&ht, model);
  char big[40] = "larger than a pointer";
  zend_hash_update(&ht, "big", 4, big, sizeof big, nullptr);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), usage) << "after inserts, growth and deletes";

  HashPosition pos;
  zend_hash_internal_pointer_reset_ex(&ht, &pos);
  char *text = nullptr;
  // The length and index outputs may be null when the caller wants only the text. With duplicate 0
  // the text is the table's own, so no request memory is used.
  zend_hash_get_current_key_ex(&ht, &text, nullptr, nullptr, 0, &pos);
  EXPECT_STREQ(text, "k0");
  zend_hash_clean(&ht);
  put(&ht, "again", 1, HASH_ADD);
  zend_hash_destroy(&ht);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), usage);
}

TEST_F(HashTest, DestroyFreesKeyTextsKeptApartFromTheirElements) {
  // A table laid out the way the value copier builds one: slot array sized
  // by hand, each element and its key text in separate blocks.
  size_t usage = zend_memory_usage(0, tsrm_ls);
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, record_dtor, 0);
  // The array must be zeroed, as a null slot is what ends an empty chain.
  ht.arBuckets = (Bucket **)ecalloc(ht.nTableSize, sizeof(Bucket *));
  const char *names[] = {"x", "yy", "#3"};
  intptr_t value = 0;
  for (const char *name : names) {
    Bucket *p = (Bucket *)emalloc(sizeof(Bucket));
    memset(p, 0, sizeof *p);
    if (is_index(name)) {
      p->h = index_of(name);
      // The next free key must lie beyond each integer key in the table, or the invariant check
      // below would fail.
      ht.nNextFreeElement = (long)p->h + 1;
    } else {
      p->nKeyLength = strlen(name) + 1;
      // The key text gets its own block, so destroying the table has to free it as well as the
      // bucket.
      p->arKey = estrndup(name, p->nKeyLength - 1);
      p->h = zend_inline_hash_func(p->arKey, p->nKeyLength);
    }
    p->pDataPtr = (void *)++value;
    // The data pointer refers to a field inside the same bucket, so a bucket built this way must
    // not be moved or copied to another address.
    p->pData = &p->pDataPtr;
    // As the size is a power of two, the remainder equals masking with size - 1, so lookups search
    // the same slot.
    zend_uint slot = p->h % ht.nTableSize;
    // The new bucket goes in at the head of its chain, so the old head, if there is one, needs its
    // back link set before the slot is overwritten.
    p->pNext = ht.arBuckets[slot];
    if (p->pNext) p->pNext->pLast = p;
    ht.arBuckets[slot] = p;
    p->pListLast = ht.pListTail;
    if (ht.pListTail) {
      ht.pListTail->pListNext = p;
    } else {
      ht.pListHead = p;
    }
    ht.pListTail = p;
    ht.nNumOfElements++;
  }
  ASSERT_TRUE(zend_hash_check_invariants(&ht));
  EXPECT_EQ(get(&ht, "yy"), 2);
  EXPECT_EQ(get(&ht, "#3"), 3);

  zend_hash_destroy(&ht);
  EXPECT_EQ(destroyed, std::vector<intptr_t>({1, 2, 3}));
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), usage) << "a key text or element was not freed";
}

TEST_F(HashTest, InvariantCheckFindsEachKindOfDamage) {
  // Each case damages a sound table in one place; the table is put back
  // before it is destroyed.
  auto nth = [](HashTable *ht, int n) {
    Bucket *p = ht->pListHead;
    while (n--) p = p->pListNext;
    return p;
  };
  Bucket stray = {};
  struct Case {
    const char *why;
    // Damage is kept narrow so that one rule has to catch it. Flipping bit 8 in the hash of "a"
    // leaves it in slot 6, so only hashing the text again finds it. Size 12 comes with mask 11, so
    // only the power-of-two rule is broken. The next free key should be 17, one past #16.
    std::function<void(HashTable *)> damage;
  } cases[] = {
      {"count too high", [](HashTable *ht) { ht->nNumOfElements++; }},
      {"mask not size - 1", [](HashTable *ht) { ht->nTableMask = 3; }},
      {"size not a power of two", [](HashTable *ht) { ht->nTableSize = 12, ht->nTableMask = 11; }},
      {"list back link", [&](HashTable *ht) { nth(ht, 1)->pListLast = nullptr; }},
      {"list tail", [&](HashTable *ht) { ht->pListTail = nth(ht, 4); }},
      {"list cycle", [](HashTable *ht) { ht->pListTail->pListNext = ht->pListHead; }},
      {"chain back link", [&](HashTable *ht) { nth(ht, 3)->pLast = nullptr; }},  // #8, mid-chain
      {"element off its slot", [&](HashTable *ht) { nth(ht, 5)->h = 2; }},      // #1 as key 2
      {"key twice", [&](HashTable *ht) { nth(ht, 3)->h = 0; }},                  // #8 as key 0
      {"string hash stale", [&](HashTable *ht) { nth(ht, 0)->h ^= 8; }},
      {"next free key in use", [](HashTable *ht) { ht->nNextFreeElement = 16; }},
      {"position off the list", [&](HashTable *ht) { ht->pInternalPointer = &stray; }},
  };
  for (const Case &c : cases) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    std::map<std::string, intptr_t> model;
    // Slot 0 holds the chain #16, #8, #0, so #8 has a neighbour on both sides, and both its back
    // link and a change of its key to 0 can be tested.
    apply(&ht, "+a +b +#0 +#8 +#16 +#1", model);
    // This copies the table record only and shares the slot array and buckets with ht. The buckets
    // are therefore saved separately; the slot array is not damaged by any case.
    HashTable saved = ht;
    std::vector<Bucket> buckets;
    for (Bucket *p = ht.pListHead; p; p = p->pListNext) buckets.push_back(*p);

    c.damage(&ht);
    EXPECT_FALSE(zend_hash_check_invariants(&ht)) << c.why;

    ht = saved;
    size_t i = 0;
    // Each bucket is restored before the loop steps through its pListNext, so the walk follows
    // repaired links. It stops by count, because a damaged list may be cyclic.
    for (Bucket *p = ht.pListHead; i < buckets.size(); p = p->pListNext) *p = buckets[i++];
    ASSERT_TRUE(zend_hash_check_invariants(&ht)) << c.why;
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, StringKeyWithoutRoomForItsZeroIsRefused) {
  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, nullptr, 0);
  void *data = nullptr;
  // A valid length counts the zero, so even the empty text has length 1. Length 0 must be turned
  // away before anything is allocated.
  EXPECT_EQ(zend_hash_add(&ht, "", 0, &data, sizeof data, nullptr), FAILURE);
  EXPECT_EQ(ht.nNumOfElements, 0u);
  EXPECT_EQ(ht.arBuckets, nullptr) << "nothing was allocated";

  // Integer key 5381 hashes like an empty text of length 0; it must not
  // answer for one.
  put(&ht, "#5381", 1, HASH_ADD);
  void *found = nullptr;
  // Length 0 is also what an integer bucket carries, so a search that went ahead would find both
  // hash and length equal on element 5381.
  EXPECT_EQ(zend_hash_find(&ht, "", 0, &found), FAILURE);
  EXPECT_FALSE(zend_hash_exists(&ht, "", 0));
  EXPECT_EQ(zend_hash_del(&ht, "", 0), FAILURE);
  EXPECT_EQ(get(&ht, "#5381"), 1);
  EXPECT_TRUE(zend_hash_check_invariants(&ht));
  zend_hash_destroy(&ht);
}

TEST_F(HashTest, FailedAllocationLeavesTheTableConsistent) {
  // The ninth integer key of an 8-slot table: its element is the first
  // request allocation, the doubled slot array the second.
  struct Case {
    // If the element's own allocation fails, nothing is added and the count stays 8. If the slot
    // array's fails, the element is already linked, so the table holds 9 elements in 8 slots,
    // which is still a sound state.
    size_t fail_at;
    zend_uint count;
    const char *why;
  } cases[] = {{1, 8, "the element"}, {2, 9, "the slot array while growing"}};
  for (const Case &c : cases) {
    HashTable ht;
    zend_hash_init(&ht, 8, nullptr, nullptr, 0);
    std::map<std::string, intptr_t> model;
    apply(&ht, "> > > > > > > >", model);
    reports();

    // The countdown is set only after the table is filled, so it counts the allocations of the
    // guarded insert. It is turned off again straight after, before the checks and further inserts
    // allocate.
    memory_fail_after(c.fail_at, tsrm_ls);
    HashTable *table = &ht;
    bool finished = guarded(tsrm_ls, [table] {
      void *data = (void *)8;
      zend_hash_index_update(table, 8, &data, sizeof data, nullptr);
    });
    memory_fail_after(0, tsrm_ls);
    EXPECT_FALSE(finished) << c.why;
    std::vector<Report> made = reports();
    EXPECT_FALSE(made.empty() || made[0].type != E_ERROR) << c.why << ": no fatal report";

    EXPECT_EQ(ht.nNumOfElements, c.count) << c.why;
    EXPECT_EQ(ht.nTableSize, 8u) << c.why;
    ASSERT_TRUE(zend_hash_check_invariants(&ht)) << c.why;
    // The element was stored although the call never returned, so the model has to include it in
    // this case.
    if (c.count == 9) model["#8"] = 8;
    expect_matches(&ht, model);
    // With 8 elements, "=#8" inserts the ninth and grows the table. With 9 it only updates, and
    // the ">" that follows adds the tenth and brings the growth that failed before. Both cases end
    // at 16 slots.
    apply(&ht, "=#8 >", model);
    EXPECT_EQ(ht.nTableSize, 16u) << c.why << ": the next insert grows the table";
    expect_matches(&ht, model);
    zend_hash_destroy(&ht);
  }
}

TEST_F(HashTest, MatchesAPlainMapUnderRandomChurn) {
  // A small key space with colliding strings and integer keys a multiple of
  // 8 apart keeps chains long; inserts and deletes drive the table through
  // growth while elements come and go.
  std::vector<std::string> space;
  // The four-letter texts are built from pairs with equal sums, so all four share one full hash.
  // The empty text and "1" add the shortest string key and one that looks like a number.
  for (const char *k : {"Ez", "FY", "G8", "EzEz", "EzFY", "FYEz", "FYFY", "", "1"}) space.push_back(k);
  // Gives the keys -16 to 296 in steps of 8, negative ones included. In an 8-slot table they all
  // fall into slot 0, and each doubling only splits them over a few more slots.
  for (int i = 0; i < 40; i++) space.push_back("#" + std::to_string(i * 8 - 16));
  for (int i = 0; i < 40; i++) space.push_back("s" + std::to_string(i));

  HashTable ht;
  zend_hash_init(&ht, 8, nullptr, record_dtor, 0);
  std::map<std::string, intptr_t> model;
  std::vector<std::string> order;
  size_t releases = 0;
  // The fixed seed repeats the same sequence of operations on each run, so a failure at a given
  // step can be reproduced.
  std::mt19937 rng(12345);
  for (intptr_t step = 1; step <= 20000; step++) {
    const std::string &key = space[rng() % space.size()];
    bool present = model.count(key) != 0;
    if (rng() % 3 == 0) {
      ASSERT_EQ(del(&ht, key), present ? SUCCESS : FAILURE) << key;
      if (present) {
        model.erase(key);
        order.erase(std::find(order.begin(), order.end(), key));
        releases++;
      }
    } else {
      int flag = rng() % 2 ? HASH_ADD : HASH_UPDATE;
      // Only adding a key that is present may fail; an update succeeds whether or not the key is
      // there.
      int expected = present && flag == HASH_ADD ? FAILURE : SUCCESS;
      ASSERT_EQ(put(&ht, key, step, flag), expected) << key;
      if (expected == SUCCESS) {
        if (present) {
          // Replacing a value releases the old one but keeps the key's place, so releases goes up
          // and order does not change. A new key does the opposite.
          releases++;
        } else {
          order.push_back(key);
        }
        // The step number is the stored value, so no two writes store the same one and a missed
        // update cannot go unnoticed.
        model[key] = step;
      }
    }
    // Return codes are checked at each step; the full comparison of invariants, order, values and
    // release count runs at every 500th, 40 times in all.
    if (step % 500 == 0) {
      ASSERT_TRUE(zend_hash_check_invariants(&ht)) << "step " << step;
      std::string joined;
      for (const std::string &k : order) joined += (joined.empty() ? "" : ",") + k;
      ASSERT_EQ(keys(&ht), joined) << "step " << step;
      expect_matches(&ht, model);
      ASSERT_EQ(destroyed.size(), releases) << "step " << step;
    }
  }
  zend_hash_destroy(&ht);
  // Destroying the table releases what is still in it, one call for each element left in the
  // model, so a value released twice or not at all breaks this sum.
  EXPECT_EQ(destroyed.size(), releases + model.size());
}
