// The request allocator: contents and sizes across size classes and big
// blocks, usage and peak, the memory limit, request-end sweeping and its leak
// count, the failure hook, and the string copies.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "engine_fixture.h"
#include "../../engine/src/memory_internal.h"

namespace {

// Sizes on both sides of class and kind boundaries: 0, the first classes,
// the last small sizes, the first big ones, and a large block.
const size_t kSizes[] = {0,  1,   7,    8,    15,   16,   17,   31,    32,
                         33, 100, 1000, 4095, 4096, 4097, 8192, 300000};

unsigned char pattern_byte(size_t seed, size_t i) {
  return (unsigned char)(seed * 131 + i * 7 + 1);
}

void fill(void *p, size_t size, size_t seed) {
  unsigned char *b = static_cast<unsigned char *>(p);
  for (size_t i = 0; i < size; i++) b[i] = pattern_byte(seed, i);
}

// The index of the first byte that differs from the pattern, or size.
size_t first_mismatch(const void *p, size_t size, size_t seed) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < size; i++)
    if (b[i] != pattern_byte(seed, i)) return i;
  return size;
}

bool aligned16(const void *p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

std::string limit_message(size_t limit, size_t size) {
  return "Allowed memory size of " + std::to_string(limit) +
         " bytes exhausted (tried to allocate " + std::to_string(size) + " bytes)";
}

std::string oom_message(size_t usage, size_t size) {
  return "Out of memory (allocated " + std::to_string(usage) + ") (tried to allocate " +
         std::to_string(size) + " bytes)";
}

}  // namespace

using MemoryTest = EngineTest;

TEST_F(MemoryTest, BlocksOfEverySizeAreAlignedDistinctAndKeepTheirContents) {
  std::vector<void *> blocks;
  size_t total = 0;
  for (size_t size : kSizes) {
    void *p = emalloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned16(p)) << "size " << size;
    fill(p, size, blocks.size());
    blocks.push_back(p);
    total += size;
  }
  // Every block filled after the others: overlapping blocks would show here.
  for (size_t i = 0; i < blocks.size(); i++)
    EXPECT_EQ(first_mismatch(blocks[i], kSizes[i], i), kSizes[i]) << "size " << kSizes[i];
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), total);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  for (void *p : blocks) efree(p);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
}

TEST_F(MemoryTest, ReallocKeepsTheCommonPrefixThroughEveryKindOfMove) {
  // In place within a class, across classes, small to big, big to big (the
  // largest ones mapped from the system, grown and shrunk there), big back
  // down to a small size, and down to nothing.
  const size_t steps[] = {10,      16,     17,     3000, 4096, 5000, 200000, 300000,
                          1000000, 400000, 200000, 100,  4000, 1,    0,      50};
  size_t size = 5;
  char *p = static_cast<char *>(erealloc(nullptr, size));
  fill(p, size, 0);
  for (size_t next : steps) {
    p = static_cast<char *>(erealloc(p, next));
    size_t kept = size < next ? size : next;
    ASSERT_EQ(first_mismatch(p, kept, 0), kept) << size << " -> " << next;
    EXPECT_TRUE(aligned16(p)) << size << " -> " << next;
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), next) << size << " -> " << next;
    ASSERT_TRUE(memory_check_heap(tsrm_ls)) << size << " -> " << next;
    fill(p, next, 0);
    size = next;
  }
  efree(p);
}

TEST_F(MemoryTest, CallocZeroesRecycledMemory) {
  const size_t sizes[] = {24, 4000, 70000};
  for (size_t size : sizes) {
    // Dirty a block and free it, so the next one of the class is recycled.
    void *dirty = emalloc(size);
    memset(dirty, 0xab, size);
    efree(dirty);
    unsigned char *p = static_cast<unsigned char *>(ecalloc(size / 8, 8));
    size_t nonzero = 0;
    for (size_t i = 0; i < size; i++) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "size " << size;
    EXPECT_EQ(zend_memory_usage(0, tsrm_ls), size);
    efree(p);
  }
}

TEST_F(MemoryTest, CallocWhoseProductOverflowsIsOutOfMemory) {
  void *keep = emalloc(40);
  EXPECT_FALSE(guarded(tsrm_ls, [&] { ecalloc(SIZE_MAX / 4, 8); }));
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, E_ERROR);
  EXPECT_EQ(r[0].message, oom_message(40, SIZE_MAX));
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 40u);
  efree(keep);
}

TEST_F(MemoryTest, FreedMemoryIsRecycled) {
  // Thousands of allocate/free pairs of mixed small and big sizes hold no more
  // memory from the process than the first round did.
  for (size_t size : kSizes) efree(emalloc(size));
  size_t held = zend_memory_usage(1, tsrm_ls);
  for (int round = 0; round < 5000; round++)
    for (size_t size : kSizes) efree(emalloc(size));
  EXPECT_EQ(zend_memory_usage(1, tsrm_ls), held);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
}

TEST_F(MemoryTest, UsageCountsRequestedBytesAndPeakKeepsTheHighest) {
  void *a = emalloc(100);
  void *b = emalloc(5000);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 5100u);
  efree(a);
  void *c = emalloc(3);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 5003u);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 5100u);
  b = erealloc(b, 6000);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 6003u);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 6003u);
  // The memory held from the process covers what was handed out.
  EXPECT_GE(zend_memory_usage(1, tsrm_ls), 6003u);
  EXPECT_GE(zend_memory_peak_usage(1, tsrm_ls), zend_memory_usage(1, tsrm_ls));
  efree(b);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 6003u);
  zend_memory_reset_peak_usage(tsrm_ls);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 3u) << "a reset starts at the usage";
  void *d = emalloc(50);
  efree(d);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 53u);
  efree(c);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 53u);
}

// Both ways a fatal report can end: zend_error returning (module startup),
// after which the allocator bails out itself, or zend_error jumping.
class MemoryLimitTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    zend_set_fatal_bails_out(GetParam());
  }
  void TearDown() override {
    zend_set_fatal_bails_out(0);
    EngineTest::TearDown();
  }
  // Runs fn, which must bail out with exactly one fatal report of message.
  template <typename Fn>
  void expect_fatal(Fn &&fn, const std::string &message) {
    EXPECT_FALSE(guarded(tsrm_ls, std::forward<Fn>(fn)));
    std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 1u) << message;
    EXPECT_EQ(r[0].type, E_ERROR);
    EXPECT_EQ(r[0].message, message);
  }
};

TEST_P(MemoryLimitTest, AllocationAboveTheLimitIsFatalAndChangesNothing) {
  const size_t limit = 1 << 20;
  EXPECT_EQ(zend_set_memory_limit(limit), SUCCESS);
  char *a = static_cast<char *>(emalloc(500000));
  fill(a, 500000, 1);
  expect_fatal([&] { emalloc(600000); }, limit_message(limit, 600000));
  expect_fatal([&] { ecalloc(2, 300000); }, limit_message(limit, 600000));
  // A growing realloc over the limit leaves the block where and as it was.
  expect_fatal([&] { a = static_cast<char *>(erealloc(a, 2000000)); },
               limit_message(limit, 2000000));
  EXPECT_EQ(first_mismatch(a, 500000, 1), 500000u);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 500000u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));

  // Reaching the limit exactly is allowed; one byte more is not.
  void *b = emalloc(limit - 500000);
  efree(emalloc(0));
  expect_fatal([&] { emalloc(1); }, limit_message(limit, 1));
  // Shrinking never hits the limit.
  a = static_cast<char *>(erealloc(a, 10));
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), limit - 499990);
  efree(a);
  efree(b);

  // Small blocks meet the same edge: a block that reaches the limit exactly
  // is allowed, and a limit lowered below the usage refuses even one byte.
  void *small = emalloc(100);
  EXPECT_EQ(zend_set_memory_limit(116), SUCCESS);
  void *last = emalloc(16);
  expect_fatal([&] { emalloc(1); }, limit_message(116, 1));
  EXPECT_EQ(zend_set_memory_limit(50), SUCCESS);
  expect_fatal([&] { emalloc(1); }, limit_message(50, 1));
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 116u);
  efree(last);
  efree(small);
}

TEST_P(MemoryLimitTest, DefaultLimitIs128MiBAndMinusOneLiftsIt) {
  const size_t mib128 = 128u << 20;
  expect_fatal([&] { emalloc(mib128 + 1); }, limit_message(mib128, mib128 + 1));
  EXPECT_EQ(zend_set_memory_limit((size_t)-1), SUCCESS);
  void *p = emalloc(mib128 + 1);  // untouched, so it costs address space only
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), mib128 + 1);
  efree(p);
  // Without a limit, a size that cannot exist is out of memory.
  expect_fatal([&] { emalloc(SIZE_MAX - 8); }, oom_message(0, SIZE_MAX - 8));
}

TEST_P(MemoryLimitTest, FailAfterFailsTheCountedAllocationOnce) {
  memory_fail_after(3, tsrm_ls);
  void *a = emalloc(10);
  void *b = ecalloc(1, 20);
  expect_fatal([&] { emalloc(24); }, oom_message(30, 24));
  // The hook fired and is off again.
  void *c = emalloc(24);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 54u);

  // A failing realloc keeps the block.
  fill(c, 24, 2);
  memory_fail_after(1, tsrm_ls);
  expect_fatal([&] { c = erealloc(c, 10000); }, oom_message(54, 10000));
  EXPECT_EQ(first_mismatch(c, 24, 2), 24u);

  // 0 turns the hook off before it fires.
  memory_fail_after(2, tsrm_ls);
  memory_fail_after(0, tsrm_ls);
  for (int i = 0; i < 5; i++) efree(emalloc(8));
  efree(a);
  efree(b);
  efree(c);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
}

INSTANTIATE_TEST_SUITE_P(FatalPaths, MemoryLimitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("ReportJumps")
                                             : std::string("ReportReturns");
                         });

TEST_F(MemoryTest, RequestEndFreesAndCountsWhatWasLeft) {
  emalloc(10);
  void *freed = emalloc(20);
  emalloc(5000);
  void *grown = emalloc(30);
  grown = erealloc(grown, 300);
  efree(freed);
  memory_request_end(tsrm_ls);
  memory_leaks leaks = memory_last_leaks(tsrm_ls);
  EXPECT_EQ(leaks.blocks, 3u);
  EXPECT_EQ(leaks.bytes, 5310u);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 0u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));

  // The next request starts from a clean heap and counts afresh.
  memory_request_start(tsrm_ls);
  for (size_t size : kSizes) efree(emalloc(size));
  void *p = emalloc(64);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 300000u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  efree(p);
}

TEST_F(MemoryTest, BlocksFromOutsideARequestAreFreedButNotCountedAsLeaks) {
  memory_request_end(tsrm_ls);
  // As during module startup: no request runs.
  char *kept = estrdup("startup text");
  void *big = emalloc(10000);
  efree(emalloc(50000));
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 10013u);
  // The request's peak starts from what is live when it starts.
  memory_request_start(tsrm_ls);
  EXPECT_EQ(zend_memory_peak_usage(0, tsrm_ls), 10013u);
  // Still usable inside the request, and freeable there.
  EXPECT_STREQ(kept, "startup text");
  efree(big);
  emalloc(7);  // the request's own leak
  memory_request_end(tsrm_ls);
  memory_leaks leaks = memory_last_leaks(tsrm_ls);
  EXPECT_EQ(leaks.blocks, 1u);
  EXPECT_EQ(leaks.bytes, 7u);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  memory_request_start(tsrm_ls);
}

TEST_F(MemoryTest, RandomWorkloadKeepsEveryBlockIntact) {
  struct Live {
    unsigned char *p;
    size_t size;
    size_t seed;
  };
  std::mt19937 rng(12345);
  std::vector<Live> live;
  size_t total = 0;
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 3;
    // Mostly small sizes, now and then a big one.
    size_t size = rng() % 8 == 0 ? rng() % 20000 : rng() % 600;
    if (op == 0 || live.empty()) {
      Live l = {static_cast<unsigned char *>(emalloc(size)), size, (size_t)step};
      fill(l.p, size, l.seed);
      live.push_back(l);
      total += size;
    } else if (op == 1) {
      size_t i = rng() % live.size();
      Live &l = live[i];
      size_t kept = l.size < size ? l.size : size;
      l.p = static_cast<unsigned char *>(erealloc(l.p, size));
      ASSERT_EQ(first_mismatch(l.p, kept, l.seed), kept) << "step " << step;
      total += size - l.size;
      l.size = size;
      fill(l.p, size, l.seed);
    } else {
      size_t i = rng() % live.size();
      ASSERT_EQ(first_mismatch(live[i].p, live[i].size, live[i].seed), live[i].size)
          << "step " << step;
      efree(live[i].p);
      total -= live[i].size;
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 1000 == 0) {
      ASSERT_TRUE(memory_check_heap(tsrm_ls)) << "step " << step;
      ASSERT_EQ(zend_memory_usage(0, tsrm_ls), total) << "step " << step;
    }
  }
  for (const Live &l : live) {
    EXPECT_EQ(first_mismatch(l.p, l.size, l.seed), l.size);
    efree(l.p);
  }
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
}

TEST_F(MemoryTest, HeapCheckCatchesADamagedBigBlockHeader) {
  void *p = emalloc(10000);
  size_t *header_size = reinterpret_cast<size_t *>(static_cast<char *>(p) - 16);
  size_t saved = *header_size;
  *header_size = saved + 1;
  EXPECT_FALSE(memory_check_heap(tsrm_ls));
  *header_size = saved;
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  efree(p);
}

#ifndef ENGINE_MM_DIRECT
// A write into a freed small block (its free-list link) that makes the list
// lead into a live block, then back to a free one of the same slab twice.
TEST_F(MemoryTest, HeapCheckCatchesADamagedFreeList) {
  char *live = static_cast<char *>(emalloc(40));
  char *freed = static_cast<char *>(emalloc(40));
  char *other = static_cast<char *>(emalloc(40));
  efree(other);
  efree(freed);  // first on the list, linking to other
  void *saved;
  memcpy(&saved, freed, sizeof saved);
  void *const damage[] = {live, freed, live + 8};
  for (void *link : damage) {
    memcpy(freed, &link, sizeof link);
    EXPECT_FALSE(memory_check_heap(tsrm_ls))
        << "link to offset " << (static_cast<char *>(link) - live);
  }
  memcpy(freed, &saved, sizeof saved);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  efree(live);
}
#endif

#ifndef ENGINE_MM_DIRECT
// Blocks of the largest small size share a slab, so that a second one takes
// nothing more from the system; a block one byte larger is a big block of
// its own, which costs its size and a header each time.
TEST_F(MemoryTest, TheLargestSmallSizeSharesASlabAndOneByteMoreIsABigBlock) {
  std::vector<void *> blocks;
  auto cost = [&](size_t size) {
    size_t before = zend_memory_usage(1, tsrm_ls);
    blocks.push_back(emalloc(size));
    return zend_memory_usage(1, tsrm_ls) - before;
  };
  cost(4096);  // may take the class's first slab
  EXPECT_EQ(cost(4096), 0u);
  for (int i = 0; i < 2; i++) {
    size_t big = cost(4097);
    EXPECT_GE(big, 4097u) << "block " << i;
    EXPECT_LT(big, 4097u + 4096) << "block " << i;
  }
  for (void *p : blocks) efree(p);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
}

// A block freed in a slab that is not the first of its class with room goes
// on its own slab's free list. Blocks of 4000 bytes fill a slab with a few
// dozen: freeing one of the first slab makes that slab the first with room,
// and the next free is of the last, partly filled, slab.
TEST_F(MemoryTest, AFreedBlockGoesOnItsOwnSlabsList) {
  std::vector<char *> blocks;
  for (int i = 0; i < 200; i++) {
    blocks.push_back(static_cast<char *>(emalloc(4000)));
    fill(blocks.back(), 4000, i);
  }
  efree(blocks.front());
  efree(blocks.back());
  ASSERT_TRUE(memory_check_heap(tsrm_ls));
  // The two come back, one from each list, without touching a live block.
  blocks.front() = static_cast<char *>(emalloc(4000));
  blocks.back() = static_cast<char *>(emalloc(4000));
  fill(blocks.front(), 4000, 0);
  fill(blocks.back(), 4000, blocks.size() - 1);
  for (size_t i = 0; i < blocks.size(); i++)
    ASSERT_EQ(first_mismatch(blocks[i], 4000, i), 4000u) << "block " << i;
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  for (char *p : blocks) efree(p);
}
#endif

#if !defined(ENGINE_MM_DIRECT) && !defined(_WIN32)
// Whether the page that holds p is mapped in the process.
static bool page_mapped(const void *p) {
  unsigned char resident;
  void *page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(4095));
  return mincore(page, 4096, &resident) == 0;
}

// A block mapped from the system and shrunk gives the pages past its new
// end back, and the memory held counts that; once freed, none of it stays.
TEST_F(MemoryTest, ShrinkingAMappedBlockGivesItsTailBackToTheSystem) {
  const size_t large = 1 << 20, small = 300000;
  char *p = static_cast<char *>(emalloc(large));
  fill(p, large, 4);
  char *tail = p + large - 4096;
  ASSERT_TRUE(page_mapped(tail));
  size_t held = zend_memory_usage(1, tsrm_ls);
  p = static_cast<char *>(erealloc(p, small));
  EXPECT_EQ(first_mismatch(p, small, 4), small);
  EXPECT_EQ(held - zend_memory_usage(1, tsrm_ls), large - small);
  EXPECT_FALSE(page_mapped(tail)) << "the tail is still mapped";
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  char *end = p + small - 1;
  efree(p);
  EXPECT_FALSE(page_mapped(end));
}
#endif

TEST_F(MemoryTest, EfreeOfNullDoesNothing) {
  void *p = emalloc(8);
  efree(nullptr);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 8u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  efree(p);
}

TEST_F(MemoryTest, StringCopiesKeepEmbeddedZerosAndEndInOne) {
  static const char text[] = "ab\0cd\0e";  // 7 bytes
  char *e = estrndup(text, 7);
  EXPECT_EQ(memcmp(e, text, 7), 0);
  EXPECT_EQ(e[7], '\0');
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 8u);
  efree(e);

  char *p = zend_strndup(text, 7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, text, 7), 0);
  EXPECT_EQ(p[7], '\0');
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 0u) << "zend_strndup is process memory";
  free(p);

  char *empty = estrndup("xyz", 0);
  EXPECT_EQ(empty[0], '\0');
  efree(empty);
  char *d = estrdup(text);  // stops at the first zero
  EXPECT_STREQ(d, "ab");
  efree(d);
}

TEST_F(MemoryTest, EachThreadHasItsOwnHeapAndLimit) {
  zend_set_memory_limit(1000);
  void *mine = emalloc(900);
  size_t other_usage = 0, other_leaks = 0;
  bool other_ok = false;
  std::thread t([&] {
    void ***ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
    memory_request_start(ls);
    // The main thread's limit and usage are not this thread's.
    void *a = _emalloc(5000);
    other_usage = zend_memory_usage(0, ls);
    _emalloc(64);
    memory_request_end(ls);
    other_leaks = memory_last_leaks(ls).blocks;
    other_ok = memory_check_heap(ls) && a != nullptr;
    ts_free_thread();
  });
  t.join();
  EXPECT_EQ(other_usage, 5000u);
  EXPECT_EQ(other_leaks, 2u);
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 900u);
  efree(mine);
}

TEST_F(MemoryTest, ReleaseFreeGivesBackAllButTheLiveBlocks) {
  // Enough blocks of two classes and some big ones for many slabs.
  std::vector<void *> blocks;
  for (int i = 0; i < 100000; i++) blocks.push_back(emalloc(i % 2 ? 64 : 200));
  for (int i = 0; i < 20; i++) blocks.push_back(emalloc(i % 2 ? 5000 : 400000));
  char *kept = static_cast<char *>(emalloc(64));
  fill(kept, 64, 9);
  EXPECT_GT(zend_memory_usage(1, tsrm_ls), 13u << 20);
  for (void *p : blocks) efree(p);
  memory_release_free(tsrm_ls);
  // What stays is at most the one slab that holds the live block.
  EXPECT_LE(zend_memory_usage(1, tsrm_ls), 256u << 10);
  EXPECT_EQ(zend_memory_usage(0, tsrm_ls), 64u);
  EXPECT_EQ(first_mismatch(kept, 64, 9), 64u);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  // The heap goes on serving afterwards.
  void *again = emalloc(200);
  EXPECT_TRUE(memory_check_heap(tsrm_ls));
  efree(again);
  efree(kept);
  memory_release_free(tsrm_ls);
  EXPECT_EQ(zend_memory_usage(1, tsrm_ls), 0u);
}
