// The request allocator: one heap per thread, in per-thread storage.
//
// Small blocks (up to MM_SMALL_MAX bytes) come from slabs: regions of
// MM_SLAB_SIZE bytes taken from the system and aligned to their size, each
// holding the blocks of one 16-byte size class. A small block has no header.
// Its slab, found by masking the block's address, keeps one state byte per
// block (live or free, allocated in a request or outside one, and how many
// bytes of the class the caller did not ask for) and a free list of its own.
// Allocating pops the free list of the first slab of the class that has
// room, or carves the slab's next unused block; freeing pushes the block on
// its slab's list. A slab that empties (unless it is the last of its class)
// goes to the heap's cache of empty slabs, which any class reuses. The end of
// a request gives the cache back to the system down to MM_CACHED_SLABS
// slabs, and memory_release_free gives back all of it, so that the
// memory of a large structure freed at startup does not stay resident.
//
// A heap that has grown past MM_POPULATE_FROM is building something large (a
// data file being decoded): it has the system back each new slab and mapped
// block with pages at once, which costs less than a fault at each page's
// first write.
//
// Big blocks come from malloc, and from MM_MAP_MIN bytes up straight from the
// system, so that their release never leaves the process allocator holding
// pages. Each has a header (mm_big, then mm_block) and sits on the heap's
// doubly-linked list of big blocks. A process-wide map of the slabs' addresses
// tells a small block from a big one when it is freed. With ENGINE_MM_DIRECT
// (the sanitizer build) every block is a big block from malloc, so that the
// sanitizer sees each one on its own.
//
// Data is 16-byte aligned. Accounting is in requested bytes: usage is the sum
// of the requested sizes of the live blocks. Blocks allocated while a request
// runs are tagged as the request's; their count and bytes are its leaks if
// the request ends with them still allocated. Blocks allocated outside a
// request (module startup) are live blocks like any other and are freed by
// the next request end, but are not counted as its leaks.
#include "memory.h"
#include "memory_internal.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "errors.h"

// The paths every small block takes are inlined into the entry points; the
// rare ones (a new slab, a slab that fills or empties) stay out of line.
// The full paths behind the entry points' fast ones are cold as well, so
// that the fast paths need no stack frame of their own.
#if defined(__GNUC__)
#define MM_INLINE inline __attribute__((always_inline))
#define MM_COLD __attribute__((noinline))
#define MM_SLOW __attribute__((noinline, cold))
#define MM_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define MM_INLINE inline
#define MM_COLD
#define MM_SLOW
#define MM_LIKELY(x) (x)
#endif

namespace {

constexpr size_t MM_ALIGNMENT = 16;
constexpr size_t MM_SMALL_MAX = 4096;
constexpr size_t MM_CLASSES = MM_SMALL_MAX / MM_ALIGNMENT;  // classes 1..MM_CLASSES
constexpr int MM_SLAB_SHIFT = 18;
constexpr size_t MM_SLAB_SIZE = size_t(1) << MM_SLAB_SHIFT;
constexpr size_t MM_MAP_MIN = 256 * 1024;       // big blocks from here up come from the system
constexpr size_t MM_POPULATE_FROM = 32u << 20;  // a heap this large gets its new memory populated
constexpr size_t MM_CACHED_SLABS = 32;  // empty slabs a heap keeps from one request to the next
constexpr size_t MM_NO_LIMIT = (size_t)-1;
constexpr size_t MM_DEFAULT_LIMIT = 128 * 1024 * 1024;  // the default of "memory_limit"

// ---- the system's pages ----

#ifdef _WIN32
void *os_map(size_t size) {
  return VirtualAlloc(NULL, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void os_unmap(void *p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

void os_populate(void *, size_t) {}

// Windows has no call that grows a region in place: the block moves.
void *os_remap(void *, size_t, size_t) { return nullptr; }

// Windows hands out regions at 64 KiB boundaries; a larger alignment takes
// a reservation twice the size and the aligned part of its address range.
void *os_map_aligned(size_t size) {
  void *p = os_map(size);
  if (!p || reinterpret_cast<uintptr_t>(p) % size == 0) return p;
  os_unmap(p, size);
  for (int attempt = 0; attempt < 16; attempt++) {
    void *range = VirtualAlloc(NULL, 2 * size, MEM_RESERVE, PAGE_NOACCESS);
    if (!range) return nullptr;
    VirtualFree(range, 0, MEM_RELEASE);
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(range) + size - 1) & ~(uintptr_t)(size - 1);
    p = VirtualAlloc(reinterpret_cast<void *>(aligned), size, MEM_RESERVE | MEM_COMMIT,
                     PAGE_READWRITE);
    if (p) return p;  // else another thread took the range meanwhile
  }
  return nullptr;
}
#else
void *os_map(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void os_unmap(void *p, size_t size) { munmap(p, size); }

// The region p of old_size bytes grown or shrunk to size, where the system
// finds room, its pages kept rather than copied; NULL when it cannot.
void *os_remap(void *p, size_t old_size, size_t size) {
#ifdef MREMAP_MAYMOVE
  void *q = mremap(p, old_size, size, MREMAP_MAYMOVE);
  return q == MAP_FAILED ? nullptr : q;
#else
  (void)p, (void)old_size, (void)size;
  return nullptr;
#endif
}

// Has the system back the whole range with pages at once, which costs less
// than taking each page's first write as a fault. Older systems refuse the
// request; the pages then come as they are written.
void os_populate(void *p, size_t size) {
#ifdef MADV_POPULATE_WRITE
  madvise(p, size, MADV_POPULATE_WRITE);
#else
  (void)p, (void)size;
#endif
}

// The system places a new mapping right below the previous one, so once one
// slab is aligned the next plain mapping usually is too; otherwise a mapping
// of twice the size is trimmed to its aligned part.
void *os_map_aligned(size_t size) {
  char *p = static_cast<char *>(os_map(size));
  if (!p || reinterpret_cast<uintptr_t>(p) % size == 0) return p;
  os_unmap(p, size);
  p = static_cast<char *>(os_map(2 * size));
  if (!p) return nullptr;
  char *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(p) + size - 1) &
                                           ~(uintptr_t)(size - 1));
  if (aligned > p) os_unmap(p, static_cast<size_t>(aligned - p));
  if (aligned + size < p + 2 * size)
    os_unmap(aligned + size, static_cast<size_t>(p + size - aligned));
  return aligned;
}
#endif

// ---- the map of slabs ----

// One bit per slab-sized piece of the address space (48 bits of it), set
// while a slab of any thread's heap is there. Leaves are made on first use
// and kept until the allocator shuts down; a bit is set after its slab is
// mapped and cleared before it is unmapped, so a block that another
// allocator hands out at a former slab's address never reads as small.
constexpr int MM_MAP_LEAF_SHIFT = 33;  // one leaf covers 8 GiB
constexpr size_t MM_MAP_TOP = size_t(1) << (48 - MM_MAP_LEAF_SHIFT);
constexpr size_t MM_MAP_LEAF_BITS = size_t(1) << (MM_MAP_LEAF_SHIFT - MM_SLAB_SHIFT);
constexpr size_t MM_MAP_LEAF_WORDS = MM_MAP_LEAF_BITS / 64;

typedef std::atomic<uint64_t> mm_map_word;
std::atomic<mm_map_word *> slab_map[MM_MAP_TOP];
std::mutex slab_map_mutex;

size_t map_top(uintptr_t a) { return a >> MM_MAP_LEAF_SHIFT; }
size_t map_bit(uintptr_t a) { return (a >> MM_SLAB_SHIFT) & (MM_MAP_LEAF_BITS - 1); }

MM_INLINE bool in_slab(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (map_top(a) >= MM_MAP_TOP) return false;
  mm_map_word *leaf = slab_map[map_top(a)].load(std::memory_order_acquire);
  if (!leaf) return false;
  size_t bit = map_bit(a);
  return (leaf[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
}

// False when the address is beyond the map or no leaf can be made.
bool map_slab(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (map_top(a) >= MM_MAP_TOP) return false;
  mm_map_word *leaf = slab_map[map_top(a)].load(std::memory_order_acquire);
  if (!leaf) {
    std::lock_guard<std::mutex> lock(slab_map_mutex);
    leaf = slab_map[map_top(a)].load(std::memory_order_acquire);
    if (!leaf) {
      leaf = static_cast<mm_map_word *>(calloc(MM_MAP_LEAF_WORDS, sizeof(mm_map_word)));
      if (!leaf) return false;
      slab_map[map_top(a)].store(leaf, std::memory_order_release);
    }
  }
  size_t bit = map_bit(a);
  leaf[bit / 64].fetch_or(uint64_t(1) << (bit % 64), std::memory_order_relaxed);
  return true;
}

void unmap_slab(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  mm_map_word *leaf = slab_map[map_top(a)].load(std::memory_order_acquire);
  size_t bit = map_bit(a);
  leaf[bit / 64].fetch_and(~(uint64_t(1) << (bit % 64)), std::memory_order_relaxed);
}

void free_slab_map() {
  for (std::atomic<mm_map_word *> &top : slab_map) free(top.exchange(nullptr));
}

// ---- records ----

enum mm_kind : uint32_t { MM_BIG = 0x42494747, MM_MAPPED = 0x4d415050 };
enum mm_state : uint32_t {
  MM_LIVE_REQUEST = 0x52455155,  // allocated while a request ran
  MM_LIVE_OUTSIDE = 0x4f555453,  // allocated outside requests
};

// Precedes a big block's data.
struct mm_block {
  size_t size;  // requested size
  uint32_t kind;
  uint32_t state;
};

// Precedes the mm_block of a big block: its links on the heap's big list.
struct mm_big {
  mm_big *prev;
  mm_big *next;
};

// A free small block's data holds the link of its slab's free list.
struct mm_free {
  mm_free *next;
};

// The state byte of a small block: 0 when free.
constexpr uint8_t MM_BYTE_LIVE = 0x80;
constexpr uint8_t MM_BYTE_REQUEST = 0x40;  // allocated while a request ran
constexpr uint8_t MM_BYTE_SLACK = 0x1f;    // class size - requested size, 0..16
constexpr uint32_t MM_SLAB_MAGIC = 0x534c4142;

// The head of a slab; its state bytes follow, then, 16-byte aligned, its
// blocks. Blocks [0, carved) have been handed out at least once; of those,
// live are allocated and the rest are on the free list.
struct mm_slab {
  uint32_t magic;
  uint32_t cls;
  uint32_t block_size;
  uint32_t capacity;
  uint32_t carved;
  uint32_t live;
  uint64_t reciprocal;  // a block's index is its offset * reciprocal >> 32
  char *first;
  mm_free *free;
  mm_slab *next_room, *prev_room;  // on the class's list while live < capacity
  mm_slab *next, *prev;            // on the heap's list of slabs
};

static_assert(sizeof(mm_block) == MM_ALIGNMENT, "block header keeps data aligned");
static_assert(sizeof(mm_big) % MM_ALIGNMENT == 0, "big header keeps data aligned");

// One thread's heap: its per-thread record.
// The counters that every allocation updates are kept apart from each other:
// side by side, compilers update them with one vector load and store, which
// stalls on the scalar stores of the previous call.
// What every small allocation reads comes first, so that it shares the
// record's first cache line.
struct mm_heap {
  size_t usage;  // requested bytes of the live blocks
  size_t peak;
  size_t request_blocks;  // live blocks allocated while a request ran
  size_t limit;           // MM_NO_LIMIT for none
  size_t request_bytes;   // requested sizes of those blocks
  size_t fail_countdown;  // test hook: the allocation that brings it to 0 fails
  zend_bool in_request;
  size_t real_usage;  // bytes held from the system and malloc: slabs and big blocks
  size_t real_peak;
  memory_leaks last_leaks;
  mm_big *big_list;
  mm_slab *slabs;  // every slab in use
  mm_slab *cache;  // empty slabs kept for reuse, linked by next
  size_t cached;
  mm_slab *room[MM_CLASSES + 1];  // per class, the slabs with room; the first serves
};

ts_rsrc_id memory_globals_id = 0;

inline mm_heap *heap_of(void ***tsrm_ls) { return TSRMG_RECORD(memory_globals_id, mm_heap *); }

// ---- sizes ----

constexpr bool mm_direct() {
#ifdef ENGINE_MM_DIRECT
  return true;
#else
  return false;
#endif
}

inline bool is_small_size(size_t size) { return !mm_direct() && size <= MM_SMALL_MAX; }

// Size class of a small size; size 0 shares class 1, which has room for the
// free-list link.
inline size_t class_of(size_t size) { return size ? (size + MM_ALIGNMENT - 1) / MM_ALIGNMENT : 1; }

void note_real(mm_heap *heap, size_t bytes) {
  heap->real_usage += bytes;
  if (heap->real_usage > heap->real_peak) heap->real_peak = heap->real_usage;
}

// ---- accounting ----

MM_INLINE void count_alloc(mm_heap *heap, size_t size, bool request) {
  heap->usage += size;
  if (heap->usage > heap->peak) heap->peak = heap->usage;
  if (request) {
    heap->request_blocks++;
    heap->request_bytes += size;
  }
}

MM_INLINE void count_free(mm_heap *heap, size_t size, bool request) {
  heap->usage -= size;
  if (request) {
    heap->request_blocks--;
    heap->request_bytes -= size;
  }
}

// ---- fatal errors ----

// Reports the fatal error and bails out: zend_error returns during module
// startup, and then the bailout is ours.
[[noreturn]] void limit_exceeded(mm_heap *heap, size_t size, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_error(E_ERROR, "Allowed memory size of %d bytes exhausted (tried to allocate %u bytes)",
             (int)heap->limit, (unsigned)size);
  _zend_bailout(__FILE__, __LINE__);
}

[[noreturn]] void out_of_memory(mm_heap *heap, size_t size, void ***tsrm_ls) {
  (void)tsrm_ls;
  zend_error(E_ERROR, "Out of memory (allocated %zu) (tried to allocate %zu bytes)", heap->usage,
             size);
  _zend_bailout(__FILE__, __LINE__);
}

// Every allocation passes here before it takes memory: grow is how much the
// usage would rise, size the size asked for (as the reports name it).
MM_INLINE void admit(mm_heap *heap, size_t grow, size_t size, void ***tsrm_ls) {
  if (heap->limit != MM_NO_LIMIT && (heap->usage > heap->limit || grow > heap->limit - heap->usage))
    limit_exceeded(heap, size, tsrm_ls);
  if (heap->fail_countdown && --heap->fail_countdown == 0) out_of_memory(heap, size, tsrm_ls);
}

// ---- slabs ----

MM_INLINE mm_slab *slab_of(const void *p) {
  return reinterpret_cast<mm_slab *>(reinterpret_cast<uintptr_t>(p) &
                                     ~(uintptr_t)(MM_SLAB_SIZE - 1));
}

inline uint8_t *state_bytes(mm_slab *s) { return reinterpret_cast<uint8_t *>(s + 1); }
inline const uint8_t *state_bytes(const mm_slab *s) {
  return reinterpret_cast<const uint8_t *>(s + 1);
}

MM_INLINE size_t index_in(const mm_slab *s, const void *p) {
  uint64_t offset = static_cast<uint64_t>(static_cast<const char *>(p) - s->first);
  return static_cast<size_t>((offset * s->reciprocal) >> 32);
}

// How many blocks of the class a slab holds, each with its state byte.
size_t capacity_of(size_t cls) {
  return (MM_SLAB_SIZE - sizeof(mm_slab) - (MM_ALIGNMENT - 1)) / (cls * MM_ALIGNMENT + 1);
}

char *first_block_of(mm_slab *s, size_t capacity) {
  uintptr_t end = reinterpret_cast<uintptr_t>(state_bytes(s) + capacity);
  return reinterpret_cast<char *>((end + MM_ALIGNMENT - 1) & ~(uintptr_t)(MM_ALIGNMENT - 1));
}

MM_COLD void room_link(mm_heap *heap, mm_slab *s) {
  s->prev_room = nullptr;
  s->next_room = heap->room[s->cls];
  if (s->next_room) s->next_room->prev_room = s;
  heap->room[s->cls] = s;
}

MM_COLD void room_unlink(mm_heap *heap, mm_slab *s) {
  if (s->prev_room)
    s->prev_room->next_room = s->next_room;
  else
    heap->room[s->cls] = s->next_room;
  if (s->next_room) s->next_room->prev_room = s->prev_room;
  s->next_room = s->prev_room = nullptr;
}

// A slab's memory from the heap's cache or the system, registered in the
// map; NULL when there is none.
mm_slab *slab_memory(mm_heap *heap) {
  if (heap->cache) {
    mm_slab *s = heap->cache;
    heap->cache = s->next;
    heap->cached--;
    return s;
  }
  void *p = os_map_aligned(MM_SLAB_SIZE);
  if (!p) return nullptr;
  // A heap that has grown this far fills what it takes: a large structure
  // is being built (a data file decoded, say).
  if (heap->real_usage >= MM_POPULATE_FROM) os_populate(p, MM_SLAB_SIZE);
  if (!map_slab(p)) {
    os_unmap(p, MM_SLAB_SIZE);
    return nullptr;
  }
  note_real(heap, MM_SLAB_SIZE);
  return static_cast<mm_slab *>(p);
}

// A fresh slab of the class, first on the class's list of slabs with room.
MM_COLD mm_slab *new_slab(mm_heap *heap, size_t cls) {
  mm_slab *s = slab_memory(heap);
  if (!s) return nullptr;
  s->magic = MM_SLAB_MAGIC;
  s->cls = static_cast<uint32_t>(cls);
  s->block_size = static_cast<uint32_t>(cls * MM_ALIGNMENT);
  s->capacity = static_cast<uint32_t>(capacity_of(cls));
  s->carved = s->live = 0;
  s->reciprocal = (uint64_t(1) << 32) / s->block_size + 1;
  s->first = first_block_of(s, s->capacity);
  s->free = nullptr;
  s->prev = nullptr;
  s->next = heap->slabs;
  if (s->next) s->next->prev = s;
  heap->slabs = s;
  room_link(heap, s);
  return s;
}

// Gives a slab's memory back to the system.
void unmap_slab_memory(mm_heap *heap, mm_slab *s) {
  unmap_slab(s);
  os_unmap(s, MM_SLAB_SIZE);
  heap->real_usage -= MM_SLAB_SIZE;
}

// Puts an unused slab in the heap's cache.
void cache_slab(mm_heap *heap, mm_slab *s) {
  s->magic = 0;
  s->next = heap->cache;
  heap->cache = s;
  heap->cached++;
}

// Gives cached slabs back to the system until at most keep stay.
void trim_cache(mm_heap *heap, size_t keep) {
  while (heap->cached > keep) {
    mm_slab *s = heap->cache;
    heap->cache = s->next;
    heap->cached--;
    unmap_slab_memory(heap, s);
  }
}

// A slab whose last block was freed leaves the heap's lists.
MM_COLD void retire_slab(mm_heap *heap, mm_slab *s) {
  room_unlink(heap, s);
  if (s->prev)
    s->prev->next = s->next;
  else
    heap->slabs = s->next;
  if (s->next) s->next->prev = s->prev;
  cache_slab(heap, s);
}

// A small block of the size, not yet counted; NULL when no slab can be had.
MM_INLINE void *small_take(mm_heap *heap, size_t size) {
  size_t cls = class_of(size);
  mm_slab *s = heap->room[cls];
  if (!s && !(s = new_slab(heap, cls))) return nullptr;
  char *b;
  size_t index;
  if (s->free) {
    b = reinterpret_cast<char *>(s->free);
    s->free = s->free->next;
    index = index_in(s, b);
  } else {
    index = s->carved++;
    b = s->first + index * s->block_size;
  }
  if (++s->live == s->capacity) room_unlink(heap, s);
  state_bytes(s)[index] = static_cast<uint8_t>(
      MM_BYTE_LIVE | (heap->in_request ? MM_BYTE_REQUEST : 0) | (s->block_size - size));
  count_alloc(heap, size, heap->in_request);
  return b;
}

// The requested size of a live small block.
inline size_t small_size(const mm_slab *s, uint8_t state) {
  return s->block_size - (state & MM_BYTE_SLACK);
}

MM_INLINE void small_give(mm_heap *heap, mm_slab *s, void *p) {
  size_t index = index_in(s, p);
  uint8_t state = state_bytes(s)[index];
  assert((state & MM_BYTE_LIVE) && "efree of a block that is not live request memory");
  count_free(heap, small_size(s, state), state & MM_BYTE_REQUEST);
  state_bytes(s)[index] = 0;
  mm_free *f = static_cast<mm_free *>(p);
  f->next = s->free;
  s->free = f;
  if (s->live-- == s->capacity) {
    room_link(heap, s);
  } else if (s->live == 0 && (s->prev_room || s->next_room)) {
    retire_slab(heap, s);  // the last slab of a class stays for the next block
  }
}

// Changes a live small block's requested size within its class.
void small_resize(mm_heap *heap, mm_slab *s, void *p, size_t size) {
  uint8_t *state = &state_bytes(s)[index_in(s, p)];
  bool request = *state & MM_BYTE_REQUEST;
  count_free(heap, small_size(s, *state), request);
  *state = static_cast<uint8_t>((*state & ~MM_BYTE_SLACK) | (s->block_size - size));
  count_alloc(heap, size, request);
}

// ---- big blocks ----

constexpr size_t MM_BIG_OVERHEAD = sizeof(mm_big) + sizeof(mm_block);

mm_block *block_of(void *ptr) { return static_cast<mm_block *>(ptr) - 1; }

void *data_of(mm_block *b) { return b + 1; }

mm_big *big_of(mm_block *b) { return reinterpret_cast<mm_big *>(b) - 1; }

mm_block *block_of_big(mm_big *g) { return reinterpret_cast<mm_block *>(g + 1); }

void big_link(mm_heap *heap, mm_big *g) {
  g->prev = nullptr;
  g->next = heap->big_list;
  if (g->next) g->next->prev = g;
  heap->big_list = g;
}

void big_unlink(mm_heap *heap, mm_big *g) {
  if (g->prev)
    g->prev->next = g->next;
  else
    heap->big_list = g->next;
  if (g->next) g->next->prev = g->prev;
}

bool is_mapped_size(size_t size) { return !mm_direct() && size >= MM_MAP_MIN; }

// The memory of a big block: from the system for a large one, else malloc.
void *big_memory(mm_heap *heap, size_t total) {
  if (!is_mapped_size(total)) return malloc(total);
  void *p = os_map(total);
  if (p && heap->real_usage >= MM_POPULATE_FROM) os_populate(p, total);
  return p;
}

void big_release(mm_big *g) {
  mm_block *b = block_of_big(g);
  if (b->kind == MM_MAPPED)
    os_unmap(g, MM_BIG_OVERHEAD + b->size);
  else
    free(g);
}

// A big block of the size, not yet counted; NULL when there is no memory.
mm_block *big_take(mm_heap *heap, size_t size) {
  if (size > SIZE_MAX - MM_BIG_OVERHEAD) return nullptr;
  size_t total = MM_BIG_OVERHEAD + size;
  mm_big *g = static_cast<mm_big *>(big_memory(heap, total));
  if (!g) return nullptr;
  big_link(heap, g);
  note_real(heap, total);
  mm_block *b = block_of_big(g);
  b->kind = is_mapped_size(total) ? MM_MAPPED : MM_BIG;
  b->size = size;
  b->state = heap->in_request ? MM_LIVE_REQUEST : MM_LIVE_OUTSIDE;
  return b;
}

void big_give(mm_heap *heap, mm_block *b) {
  count_free(heap, b->size, b->state == MM_LIVE_REQUEST);
  mm_big *g = big_of(b);
  big_unlink(heap, g);
  heap->real_usage -= MM_BIG_OVERHEAD + b->size;
  big_release(g);
}

// The memory of big block g resized to total bytes, which may move it:
// realloc for a block from malloc that stays in malloc's sizes; the
// system's remapping for a mapped block that stays mapped (its pages move
// without a copy, and the new ones are populated in a large heap). NULL
// when the block cannot be resized so; it is then unchanged.
mm_big *big_resized_memory(mm_heap *heap, mm_big *g, size_t total) {
  mm_block *b = block_of_big(g);
  size_t old_total = MM_BIG_OVERHEAD + b->size;
  if (b->kind == MM_BIG && !is_mapped_size(total))
    return static_cast<mm_big *>(realloc(g, total));
  if (b->kind != MM_MAPPED || !is_mapped_size(total)) return nullptr;
  char *moved = static_cast<char *>(os_remap(g, old_total, total));
  if (moved && total > old_total && heap->real_usage >= MM_POPULATE_FROM) {
    // From the first whole page that the old size did not reach.
    const size_t page = 4096;
    size_t from = (old_total + page - 1) & ~(page - 1);
    if (from < total) os_populate(moved + from, total - from);
  }
  return reinterpret_cast<mm_big *>(moved);
}

// Resizes a live big block in place or by moving its memory (see
// big_resized_memory). NULL when that cannot be done; the block is then
// unchanged.
mm_block *big_realloc(mm_heap *heap, mm_block *b, size_t size) {
  if (size > SIZE_MAX - MM_BIG_OVERHEAD) return nullptr;
  mm_big *g = big_of(b);
  size_t old_size = b->size;
  big_unlink(heap, g);
  mm_big *moved = big_resized_memory(heap, g, MM_BIG_OVERHEAD + size);
  if (!moved) {
    big_link(heap, g);
    return nullptr;
  }
  big_link(heap, moved);
  heap->real_usage -= MM_BIG_OVERHEAD + old_size;
  note_real(heap, MM_BIG_OVERHEAD + size);
  mm_block *resized = block_of_big(moved);
  count_free(heap, old_size, resized->state == MM_LIVE_REQUEST);
  resized->size = size;
  count_alloc(heap, size, resized->state == MM_LIVE_REQUEST);
  return resized;
}

bool is_live_big(const mm_block *b) {
  return (b->kind == MM_BIG || b->kind == MM_MAPPED) &&
         (b->state == MM_LIVE_REQUEST || b->state == MM_LIVE_OUTSIDE);
}

// ---- taking and giving back ----

// A new live block of the size, counted; NULL when there is no memory. A
// small size for which no slab can be had is served as a big block.
MM_INLINE void *take(mm_heap *heap, size_t size) {
  if (is_small_size(size)) {
    void *p = small_take(heap, size);
    if (p) return p;
  }
  mm_block *b = big_take(heap, size);
  if (!b) return nullptr;
  count_alloc(heap, size, b->state == MM_LIVE_REQUEST);
  return data_of(b);
}

MM_INLINE void give(mm_heap *heap, void *ptr) {
  if (in_slab(ptr)) {
    small_give(heap, slab_of(ptr), ptr);
    return;
  }
  mm_block *b = block_of(ptr);
  assert(is_live_big(b) && "efree of a block that is not live request memory");
  big_give(heap, b);
}

// ---- the fast small paths ----

// The full paths of the entry points: any case the fast paths leave.
MM_SLOW void *alloc_slow(mm_heap *heap, size_t size, void ***tsrm_ls) {
  admit(heap, size, size, tsrm_ls);
  void *p = take(heap, size);
  if (!p) out_of_memory(heap, size, tsrm_ls);
  return p;
}

MM_SLOW void free_slow(mm_heap *heap, void *ptr) { give(heap, ptr); }

// An allocation, mostly of a small block: a pop from the free list of the
// class's first slab with room (or its next uncarved block). Whatever the
// limit, the test hook or a change of the slab's lists would have to look
// at, and a size of 0 or a big one, goes to the full path, which then does
// all of the work afresh: nothing has been changed yet. The heap's
// counters are written before the state byte, as a store through a byte
// pointer may alias them and would have them read again.
MM_INLINE void *alloc(size_t size, void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  size_t last = size - 1;  // wraps for 0, which then goes the full way
  if (mm_direct() || last >= MM_SMALL_MAX) return alloc_slow(heap, size, tsrm_ls);
  // admit's test, for a size too small to overflow the sum: with no limit
  // the limit is (size_t)-1, which no sum exceeds.
  size_t usage = heap->usage + size;
  if (usage > heap->limit || heap->fail_countdown) return alloc_slow(heap, size, tsrm_ls);
  size_t cls = last / MM_ALIGNMENT + 1;  // class_of for a size from 1 up
  mm_slab *s = heap->room[cls];
  if (!s) return alloc_slow(heap, size, tsrm_ls);
  uint32_t live = s->live + 1;
  if (live == s->capacity) return alloc_slow(heap, size, tsrm_ls);
  bool request = heap->in_request;
  char *b;
  size_t index;
  if (mm_free *f = s->free) {
    b = reinterpret_cast<char *>(f);
    index = index_in(s, f);
    s->free = f->next;
  } else {  // no block is free, so some are still uncarved
    index = s->carved++;
    b = s->first + index * s->block_size;
  }
  s->live = live;
  heap->usage = usage;
  if (usage > heap->peak) heap->peak = usage;
  if (request) {
    heap->request_blocks++;
    heap->request_bytes += size;
  }
  // The class size less the size asked for, as new_slab sets block_size.
  state_bytes(s)[index] = static_cast<uint8_t>(MM_BYTE_LIVE | (request ? MM_BYTE_REQUEST : 0) |
                                               (cls * MM_ALIGNMENT - size));
  return b;
}

// The common small free: a push on the block's slab's free list, taken when
// the slab is not full and does not go to the cache (small_give's cases);
// false sends the caller to the full path, with nothing changed yet.
MM_INLINE bool small_give_fast(mm_heap *heap, void *ptr) {
  if (!in_slab(ptr)) return false;
  mm_slab *s = slab_of(ptr);
  uint32_t live = s->live;
  if (live == s->capacity || (live == 1 && (s->prev_room || s->next_room))) return false;
  uint8_t *state = &state_bytes(s)[index_in(s, ptr)];
  uint8_t byte = *state;
  assert((byte & MM_BYTE_LIVE) && "efree of a block that is not live request memory");
  size_t size = small_size(s, byte);
  mm_free *f = static_cast<mm_free *>(ptr);
  f->next = s->free;
  s->free = f;
  s->live = live - 1;
  count_free(heap, size, byte & MM_BYTE_REQUEST);
  *state = 0;
  return true;
}

// The requested size of a live block.
size_t size_of(void *ptr) {
  if (in_slab(ptr)) {
    const mm_slab *s = slab_of(ptr);
    return small_size(s, state_bytes(s)[index_in(s, ptr)]);
  }
  return block_of(ptr)->size;
}

// Frees every block of the heap. With keep_cache up to MM_CACHED_SLABS
// slabs stay, emptied, for the next request; without, the heap holds
// nothing afterwards.
void release_all(mm_heap *heap, bool keep_cache) {
  while (heap->big_list) {
    mm_big *g = heap->big_list;
    heap->big_list = g->next;
    heap->real_usage -= MM_BIG_OVERHEAD + block_of_big(g)->size;
    big_release(g);
  }
  mm_slab *s = heap->slabs;
  heap->slabs = nullptr;
  while (s) {
    mm_slab *next = s->next;
    cache_slab(heap, s);
    s = next;
  }
  trim_cache(heap, keep_cache ? MM_CACHED_SLABS : 0);
  memset(heap->room, 0, sizeof heap->room);
  heap->usage = heap->peak = 0;
  heap->request_blocks = heap->request_bytes = 0;
  heap->real_peak = heap->real_usage;
}

// Every slab without a live block goes back to the system, the cache too.
void release_free(mm_heap *heap) {
  mm_slab *s = heap->slabs;
  while (s) {
    mm_slab *next = s->next;
    if (s->live == 0) {
      room_unlink(heap, s);
      if (s->prev)
        s->prev->next = s->next;
      else
        heap->slabs = s->next;
      if (s->next) s->next->prev = s->prev;
      unmap_slab_memory(heap, s);
    }
    s = next;
  }
  trim_cache(heap, 0);
}

// ---- the per-thread record ----

void heap_ctor(void *record, void ***) {
  mm_heap *heap = static_cast<mm_heap *>(record);
  heap->limit = MM_DEFAULT_LIMIT;
}

// The thread leaves the engine: whatever its heap still holds goes.
void heap_dtor(void *record, void ***) { release_all(static_cast<mm_heap *>(record), false); }

// ---- the debug check ----

struct heap_totals {
  size_t live_bytes;
  size_t req_blocks;
  size_t req_bytes;
};

bool on_room_list(const mm_heap *heap, const mm_slab *s) {
  for (const mm_slab *r = heap->room[s->cls]; r; r = r->next_room)
    if (r == s) return true;
  return false;
}

// A slab's head, its state bytes, its free list and its place on the lists.
bool check_slab(const mm_heap *heap, mm_slab *s, heap_totals *t) {
  if (s->magic != MM_SLAB_MAGIC || !in_slab(s) || s->cls < 1 || s->cls > MM_CLASSES) return false;
  if (s->block_size != s->cls * MM_ALIGNMENT || s->capacity != capacity_of(s->cls) ||
      s->first != first_block_of(s, s->capacity) || s->carved > s->capacity || s->live > s->carved)
    return false;
  const uint8_t *states = state_bytes(s);
  size_t live = 0;
  for (size_t i = 0; i < s->carved; i++) {
    uint8_t state = states[i];
    if (!(state & MM_BYTE_LIVE)) {
      if (state != 0) return false;
      continue;
    }
    size_t slack = state & MM_BYTE_SLACK;
    if (slack > MM_ALIGNMENT || (slack == MM_ALIGNMENT && s->cls != 1)) return false;
    live++;
    size_t size = small_size(s, state);
    t->live_bytes += size;
    if (state & MM_BYTE_REQUEST) {
      t->req_blocks++;
      t->req_bytes += size;
    }
  }
  if (live != s->live) return false;
  size_t free_blocks = 0;
  for (const mm_free *f = s->free; f; f = f->next) {
    const char *p = reinterpret_cast<const char *>(f);
    if (p < s->first || p >= s->first + (size_t)s->carved * s->block_size ||
        (size_t)(p - s->first) % s->block_size != 0 || states[index_in(s, p)] != 0)
      return false;
    if (++free_blocks > s->carved - s->live) return false;  // a cycle
  }
  if (free_blocks != s->carved - s->live) return false;
  return on_room_list(heap, s) == (s->live < s->capacity);
}

bool check_slabs(const mm_heap *heap, heap_totals *t) {
  const mm_slab *prev = nullptr;
  for (mm_slab *s = heap->slabs; s; prev = s, s = s->next) {
    if (s->prev != prev || !check_slab(heap, s, t)) return false;
  }
  // Every slab on a class list is one of the heap's, of that class.
  for (size_t cls = 1; cls <= MM_CLASSES; cls++) {
    for (const mm_slab *r = heap->room[cls]; r; r = r->next_room) {
      if (r->cls != cls || r->magic != MM_SLAB_MAGIC) return false;
    }
  }
  return true;
}

bool check_big_list(const mm_heap *heap, heap_totals *t) {
  mm_big *prev = nullptr;
  for (mm_big *g = heap->big_list; g; prev = g, g = g->next) {
    mm_block *b = block_of_big(g);
    if (g->prev != prev || !is_live_big(b) || in_slab(b)) return false;
    if ((b->kind == MM_MAPPED) != is_mapped_size(MM_BIG_OVERHEAD + b->size)) return false;
    t->live_bytes += b->size;
    if (b->state == MM_LIVE_REQUEST) {
      t->req_blocks++;
      t->req_bytes += b->size;
    }
  }
  return true;
}

}  // namespace

// ---- process start and end ----

void memory_startup(void) {
  ts_allocate_id(&memory_globals_id, sizeof(mm_heap), heap_ctor, heap_dtor);
}

void memory_shutdown(void) {
  ts_free_id(memory_globals_id);
  memory_globals_id = 0;
  free_slab_map();
}

// ---- request memory ----

void *_emalloc(size_t size) {
  TSRMLS_FETCH(); return alloc(size, tsrm_ls); }

void *_ecalloc(size_t nmemb, size_t size) {
  TSRMLS_FETCH();
  // An overflowing product can never be allocated: the out-of-memory fatal,
  // naming the largest size.
  if (size && nmemb > SIZE_MAX / size) out_of_memory(heap_of(tsrm_ls), SIZE_MAX, tsrm_ls);
  void *p = alloc(nmemb * size, tsrm_ls);
  memset(p, 0, nmemb * size);
  return p;
}

void _efree(void *ptr) {
  TSRMLS_FETCH();
  if (!ptr) return;
  mm_heap *heap = heap_of(tsrm_ls);
  if (MM_LIKELY(small_give_fast(heap, ptr))) return;
  free_slow(heap, ptr);
}

void *_erealloc(void *ptr, size_t size) {
  TSRMLS_FETCH();
  if (!ptr) return _emalloc(size);
  mm_heap *heap = heap_of(tsrm_ls);
  bool small = in_slab(ptr);
  assert((small || is_live_big(block_of(ptr))) &&
         "erealloc of a block that is not live request memory");
  size_t old_size = size_of(ptr);
  admit(heap, size > old_size ? size - old_size : 0, size, tsrm_ls);
  if (small && is_small_size(size) && class_of(size) == slab_of(ptr)->cls) {
    small_resize(heap, slab_of(ptr), ptr, size);
    return ptr;
  }
  if (!small && !is_small_size(size)) {
    mm_block *moved = big_realloc(heap, block_of(ptr), size);
    if (moved) return data_of(moved);
  }
  // Any other change of kind or class moves the block; the old one stays
  // intact until the copy is made.
  void *p = take(heap, size);
  if (!p) out_of_memory(heap, size, tsrm_ls);
  memcpy(p, ptr, old_size < size ? old_size : size);
  give(heap, ptr);
  return p;
}

char *_estrndup(const char *s, zend_uint length) {
  TSRMLS_FETCH();
  char *p = static_cast<char *>(alloc((size_t)length + 1, tsrm_ls));
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

char *_estrdup(const char *s) {
  TSRMLS_FETCH();
  size_t length = strlen(s);
  char *p = static_cast<char *>(alloc(length + 1, tsrm_ls));
  memcpy(p, s, length + 1);
  return p;
}

char *zend_strndup(const char *s, zend_uint length) {
  char *p = static_cast<char *>(malloc((size_t)length + 1));
  if (!p) return nullptr;
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

// ---- limit and usage ----

size_t zend_memory_limit(void ***tsrm_ls) { return heap_of(tsrm_ls)->limit; }

int zend_set_memory_limit(size_t memory_limit) {
  TSRMLS_FETCH();
  heap_of(tsrm_ls)->limit = memory_limit;
  return SUCCESS;
}

size_t zend_memory_usage(int real_usage, void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  return real_usage ? heap->real_usage : heap->usage;
}

size_t zend_memory_peak_usage(int real_usage, void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  return real_usage ? heap->real_peak : heap->peak;
}

void zend_memory_reset_peak_usage(void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  heap->peak = heap->usage;
  heap->real_peak = heap->real_usage;
}

void memory_release_free(void ***tsrm_ls) { release_free(heap_of(tsrm_ls)); }

// ---- requests ----

void memory_request_start(void ***tsrm_ls) {
  heap_of(tsrm_ls)->in_request = 1;
  zend_memory_reset_peak_usage(tsrm_ls);
}

void memory_request_end(void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  heap->last_leaks.blocks = heap->request_blocks;
  heap->last_leaks.bytes = heap->request_bytes;
  release_all(heap, true);
  heap->in_request = 0;
}

memory_leaks memory_last_leaks(void ***tsrm_ls) { return heap_of(tsrm_ls)->last_leaks; }

void memory_fail_after(size_t count, void ***tsrm_ls) { heap_of(tsrm_ls)->fail_countdown = count; }

int memory_check_heap(void ***tsrm_ls) {
  const mm_heap *heap = heap_of(tsrm_ls);
  heap_totals t = {0, 0, 0};
  if (!check_slabs(heap, &t) || !check_big_list(heap, &t)) return 0;
  return t.live_bytes == heap->usage && t.req_blocks == heap->request_blocks &&
         t.req_bytes == heap->request_bytes && heap->usage <= heap->peak;
}
