// The request allocator: one heap per thread, in per-thread storage.
//
// Small blocks (up to MM_SMALL_MAX bytes) are carved from large chunks taken
// from malloc and recycled through segregated free lists, one per 16-byte
// size class, so that allocating and freeing them is O(1). Big blocks come
// straight from malloc and sit on the heap's doubly-linked list of big
// blocks. With ENGINE_MM_DIRECT (the sanitizer build) every block is a big
// block, so that the sanitizer sees each one on its own.
//
// Every block's data is preceded by an mm_block header that records the
// requested size, the kind of block and its state; data is 16-byte aligned.
//
// Accounting is in requested bytes: usage is the sum of the requested sizes
// of the live blocks. Blocks allocated while a request runs are tagged as the
// request's; their count and bytes are its leaks if the request ends with
// them still allocated. Blocks allocated outside a request (module startup)
// are live blocks like any other and are freed by the next request end, but
// are not counted as its leaks.
#include "memory.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "errors.h"

namespace {

constexpr size_t MM_ALIGNMENT = 16;
constexpr size_t MM_SMALL_MAX = 4096;
constexpr size_t MM_CLASSES = MM_SMALL_MAX / MM_ALIGNMENT;  // classes 1..MM_CLASSES
constexpr size_t MM_CHUNK_SIZE = 256 * 1024;
constexpr size_t MM_NO_LIMIT = (size_t)-1;
constexpr size_t MM_DEFAULT_LIMIT = 128 * 1024 * 1024;  // the default of "memory_limit"

enum mm_kind : uint32_t { MM_SMALL = 0x534d4c4c, MM_BIG = 0x42494747 };
enum mm_state : uint32_t {
  MM_FREE = 0x46524545,
  MM_LIVE_REQUEST = 0x52455155,  // allocated while a request ran
  MM_LIVE_OUTSIDE = 0x4f555453,  // allocated outside requests
};

// Precedes every block's data.
struct mm_block {
  size_t size;  // requested size; for a free small block, the last one
  uint32_t kind;
  uint32_t state;
};

// Precedes the mm_block of a big block: its links on the heap's big list.
struct mm_big {
  mm_big *prev;
  mm_big *next;
};

// A free small block's data holds the link of its class's free list.
struct mm_free {
  mm_free *next;
};

// A chunk: this header, then small blocks carved one after the other from
// the start up to top.
struct mm_chunk {
  mm_chunk *next;
  char *top;
};

static_assert(sizeof(mm_block) == MM_ALIGNMENT, "block header keeps data aligned");
static_assert(sizeof(mm_big) % MM_ALIGNMENT == 0, "big header keeps data aligned");
static_assert(sizeof(mm_chunk) % MM_ALIGNMENT == 0, "chunk header keeps blocks aligned");

// One thread's heap: its per-thread record.
// The counters that every allocation updates are kept apart from each other:
// side by side, compilers update them with one vector load and store, which
// stalls on the scalar stores of the previous call.
struct mm_heap {
  size_t usage;  // requested bytes of the live blocks
  size_t peak;
  size_t request_blocks;  // live blocks tagged MM_LIVE_REQUEST
  size_t limit;           // MM_NO_LIMIT for none
  size_t request_bytes;   // requested sizes of those blocks
  size_t real_usage;      // bytes held from malloc: chunks and big blocks
  size_t real_peak;
  size_t fail_countdown;  // test hook: the allocation that brings it to 0 fails
  memory_leaks last_leaks;
  zend_bool in_request;
  mm_big *big_list;
  mm_chunk *chunks;  // the first is the one being carved
  mm_free *free_lists[MM_CLASSES + 1];
};

ts_rsrc_id memory_globals_id = 0;

inline mm_heap *heap_of(void ***tsrm_ls) { return TSRMG_RECORD(memory_globals_id, mm_heap *); }

// ---- blocks and size classes ----

constexpr bool mm_direct() {
#ifdef ENGINE_MM_DIRECT
  return true;
#else
  return false;
#endif
}

bool is_small_size(size_t size) { return !mm_direct() && size <= MM_SMALL_MAX; }

// Size class of a small size; size 0 shares class 1, which has room for the
// free-list link.
size_t class_of(size_t size) { return size ? (size + MM_ALIGNMENT - 1) / MM_ALIGNMENT : 1; }

size_t stride_of_class(size_t cls) { return sizeof(mm_block) + cls * MM_ALIGNMENT; }

mm_block *block_of(void *ptr) { return static_cast<mm_block *>(ptr) - 1; }

void *data_of(mm_block *b) { return b + 1; }

mm_big *big_of(mm_block *b) { return reinterpret_cast<mm_big *>(b) - 1; }

mm_block *block_of_big(mm_big *g) { return reinterpret_cast<mm_block *>(g + 1); }

char *chunk_start(mm_chunk *c) { return reinterpret_cast<char *>(c + 1); }

char *chunk_end(mm_chunk *c) { return reinterpret_cast<char *>(c) + MM_CHUNK_SIZE; }

void note_real(mm_heap *heap, size_t bytes) {
  heap->real_usage += bytes;
  if (heap->real_usage > heap->real_peak) heap->real_peak = heap->real_usage;
}

// ---- accounting ----

inline void count_alloc(mm_heap *heap, mm_block *b) {
  heap->usage += b->size;
  if (heap->usage > heap->peak) heap->peak = heap->usage;
  if (b->state == MM_LIVE_REQUEST) {
    heap->request_blocks++;
    heap->request_bytes += b->size;
  }
}

inline void count_free(mm_heap *heap, mm_block *b) {
  heap->usage -= b->size;
  if (b->state == MM_LIVE_REQUEST) {
    heap->request_blocks--;
    heap->request_bytes -= b->size;
  }
}

// A live block changes its requested size in place.
void count_resize(mm_heap *heap, mm_block *b, size_t size) {
  count_free(heap, b);
  b->size = size;
  count_alloc(heap, b);
}

// ---- fatal errors ----

// Reports the fatal error and bails out: zend_error returns during module
// startup, and then the bailout is ours.
[[noreturn]] void limit_exceeded(mm_heap *heap, size_t size, void ***tsrm_ls) {
  zend_error(E_ERROR, "Allowed memory size of %d bytes exhausted (tried to allocate %u bytes)",
             (int)heap->limit, (unsigned)size);
  _zend_bailout(__FILE__, __LINE__, tsrm_ls);
}

[[noreturn]] void out_of_memory(mm_heap *heap, size_t size, void ***tsrm_ls) {
  zend_error(E_ERROR, "Out of memory (allocated %zu) (tried to allocate %zu bytes)", heap->usage,
             size);
  _zend_bailout(__FILE__, __LINE__, tsrm_ls);
}

// Every allocation passes here before it takes memory: grow is how much the
// usage would rise, size the size asked for (as the reports name it).
inline void admit(mm_heap *heap, size_t grow, size_t size, void ***tsrm_ls) {
  if (heap->limit != MM_NO_LIMIT && (heap->usage > heap->limit || grow > heap->limit - heap->usage))
    limit_exceeded(heap, size, tsrm_ls);
  if (heap->fail_countdown && --heap->fail_countdown == 0) out_of_memory(heap, size, tsrm_ls);
}

// ---- small blocks ----

mm_chunk *new_chunk(mm_heap *heap) {
  mm_chunk *c = static_cast<mm_chunk *>(malloc(MM_CHUNK_SIZE));
  if (!c) return nullptr;
  c->top = chunk_start(c);
  c->next = heap->chunks;
  heap->chunks = c;
  note_real(heap, MM_CHUNK_SIZE);
  return c;
}

// A fresh block of the class from the current chunk, or from a new chunk
// when the current one has no room left (its tail stays unused). NULL when
// malloc fails.
mm_block *carve(mm_heap *heap, size_t cls) {
  size_t stride = stride_of_class(cls);
  mm_chunk *c = heap->chunks;
  if (!c || (size_t)(chunk_end(c) - c->top) < stride) {
    c = new_chunk(heap);
    if (!c) return nullptr;
  }
  mm_block *b = reinterpret_cast<mm_block *>(c->top);
  c->top += stride;
  b->kind = MM_SMALL;
  return b;
}

inline mm_block *small_take(mm_heap *heap, size_t size) {
  size_t cls = class_of(size);
  mm_free *f = heap->free_lists[cls];
  if (f) {
    heap->free_lists[cls] = f->next;
    return block_of(f);
  }
  return carve(heap, cls);
}

inline void small_give(mm_heap *heap, mm_block *b) {
  size_t cls = class_of(b->size);
  mm_free *f = static_cast<mm_free *>(data_of(b));
  b->state = MM_FREE;
  f->next = heap->free_lists[cls];
  heap->free_lists[cls] = f;
}

// ---- big blocks ----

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

constexpr size_t MM_BIG_OVERHEAD = sizeof(mm_big) + sizeof(mm_block);

mm_block *big_take(mm_heap *heap, size_t size) {
  if (size > SIZE_MAX - MM_BIG_OVERHEAD) return nullptr;
  mm_big *g = static_cast<mm_big *>(malloc(MM_BIG_OVERHEAD + size));
  if (!g) return nullptr;
  big_link(heap, g);
  note_real(heap, MM_BIG_OVERHEAD + size);
  mm_block *b = block_of_big(g);
  b->kind = MM_BIG;
  return b;
}

void big_give(mm_heap *heap, mm_block *b) {
  mm_big *g = big_of(b);
  big_unlink(heap, g);
  heap->real_usage -= MM_BIG_OVERHEAD + b->size;
  free(g);
}

// Resizes a live big block with realloc, which may move it. NULL when
// realloc fails; the block is then unchanged.
mm_block *big_resize(mm_heap *heap, mm_block *b, size_t size) {
  if (size > SIZE_MAX - MM_BIG_OVERHEAD) return nullptr;
  mm_big *g = big_of(b);
  size_t old_size = b->size;
  big_unlink(heap, g);
  mm_big *moved = static_cast<mm_big *>(realloc(g, MM_BIG_OVERHEAD + size));
  if (!moved) {
    big_link(heap, g);
    return nullptr;
  }
  big_link(heap, moved);
  heap->real_usage -= MM_BIG_OVERHEAD + old_size;
  note_real(heap, MM_BIG_OVERHEAD + size);
  return block_of_big(moved);
}

// ---- taking and giving back ----

// A new live block of the size, counted; NULL when malloc fails.
inline void *take(mm_heap *heap, size_t size) {
  mm_block *b = is_small_size(size) ? small_take(heap, size) : big_take(heap, size);
  if (!b) return nullptr;
  b->size = size;
  b->state = heap->in_request ? MM_LIVE_REQUEST : MM_LIVE_OUTSIDE;
  count_alloc(heap, b);
  return data_of(b);
}

inline void give(mm_heap *heap, mm_block *b) {
  count_free(heap, b);
  if (b->kind == MM_SMALL)
    small_give(heap, b);
  else
    big_give(heap, b);
}

bool is_live(const mm_block *b) {
  return (b->kind == MM_SMALL || b->kind == MM_BIG) &&
         (b->state == MM_LIVE_REQUEST || b->state == MM_LIVE_OUTSIDE);
}

// Frees every block of the heap. With keep_chunk one chunk stays, emptied,
// for the next request to carve from.
void release_all(mm_heap *heap, bool keep_chunk) {
  while (heap->big_list) {
    mm_big *g = heap->big_list;
    heap->big_list = g->next;
    free(g);
  }
  mm_chunk *kept = keep_chunk ? heap->chunks : nullptr;
  mm_chunk *c = kept ? kept->next : heap->chunks;
  while (c) {
    mm_chunk *next = c->next;
    free(c);
    c = next;
  }
  heap->chunks = kept;
  if (kept) {
    kept->next = nullptr;
    kept->top = chunk_start(kept);
  }
  memset(heap->free_lists, 0, sizeof heap->free_lists);
  heap->usage = heap->peak = 0;
  heap->request_blocks = heap->request_bytes = 0;
  heap->real_usage = heap->real_peak = kept ? MM_CHUNK_SIZE : 0;
}

// ---- the per-thread record ----

void heap_ctor(void *record, void ***) {
  mm_heap *heap = static_cast<mm_heap *>(record);
  heap->limit = MM_DEFAULT_LIMIT;
}

// The thread leaves the engine: whatever its heap still holds goes.
void heap_dtor(void *record, void ***) { release_all(static_cast<mm_heap *>(record), false); }

// ---- the debug check ----

// Walks every chunk block by block. Adds the live blocks to *live_bytes,
// their request-tagged ones to *req_blocks / *req_bytes, and counts the free
// ones per class into free_count.
bool check_chunks(const mm_heap *heap, size_t *live_bytes, size_t *req_blocks, size_t *req_bytes,
                  size_t *free_count) {
  for (mm_chunk *c = heap->chunks; c; c = c->next) {
    char *p = chunk_start(c);
    if (c->top < p || c->top > chunk_end(c)) return false;
    while (p < c->top) {
      mm_block *b = reinterpret_cast<mm_block *>(p);
      if (b->kind != MM_SMALL || b->size > MM_SMALL_MAX) return false;
      size_t cls = class_of(b->size);
      if (b->state == MM_FREE) {
        free_count[cls]++;
      } else if (is_live(b)) {
        *live_bytes += b->size;
        if (b->state == MM_LIVE_REQUEST) {
          (*req_blocks)++;
          *req_bytes += b->size;
        }
      } else {
        return false;
      }
      p += stride_of_class(cls);
    }
    if (p != c->top) return false;
  }
  return true;
}

// Every free list holds exactly the free blocks of its class.
bool check_free_lists(const mm_heap *heap, const size_t *free_count) {
  for (size_t cls = 1; cls <= MM_CLASSES; cls++) {
    size_t n = 0;
    for (mm_free *f = heap->free_lists[cls]; f; f = f->next) {
      mm_block *b = block_of(f);
      if (b->kind != MM_SMALL || b->state != MM_FREE || class_of(b->size) != cls) return false;
      if (++n > free_count[cls]) return false;  // a block twice, or a cycle
    }
    if (n != free_count[cls]) return false;
  }
  return true;
}

bool check_big_list(const mm_heap *heap, size_t *live_bytes, size_t *req_blocks,
                    size_t *req_bytes) {
  mm_big *prev = nullptr;
  for (mm_big *g = heap->big_list; g; prev = g, g = g->next) {
    mm_block *b = block_of_big(g);
    if (g->prev != prev || b->kind != MM_BIG || !is_live(b)) return false;
    *live_bytes += b->size;
    if (b->state == MM_LIVE_REQUEST) {
      (*req_blocks)++;
      *req_bytes += b->size;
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
}

// ---- request memory ----

void *_emalloc(size_t size, void ***tsrm_ls) {
  mm_heap *heap = heap_of(tsrm_ls);
  admit(heap, size, size, tsrm_ls);
  void *p = take(heap, size);
  if (!p) out_of_memory(heap, size, tsrm_ls);
  return p;
}

void *_ecalloc(size_t nmemb, size_t size, void ***tsrm_ls) {
  // An overflowing product can never be allocated: the out-of-memory fatal,
  // naming the largest size.
  if (size && nmemb > SIZE_MAX / size) out_of_memory(heap_of(tsrm_ls), SIZE_MAX, tsrm_ls);
  void *p = _emalloc(nmemb * size, tsrm_ls);
  memset(p, 0, nmemb * size);
  return p;
}

void _efree(void *ptr, void ***tsrm_ls) {
  if (!ptr) return;
  mm_block *b = block_of(ptr);
  assert(is_live(b) && "efree of a block that is not live request memory");
  give(heap_of(tsrm_ls), b);
}

void *_erealloc(void *ptr, size_t size, void ***tsrm_ls) {
  if (!ptr) return _emalloc(size, tsrm_ls);
  mm_heap *heap = heap_of(tsrm_ls);
  mm_block *b = block_of(ptr);
  assert(is_live(b) && "erealloc of a block that is not live request memory");
  size_t old_size = b->size;
  admit(heap, size > old_size ? size - old_size : 0, size, tsrm_ls);
  if (b->kind == MM_SMALL && is_small_size(size) && class_of(size) == class_of(old_size)) {
    count_resize(heap, b, size);
    return ptr;
  }
  if (b->kind == MM_BIG) {
    mm_block *moved = big_resize(heap, b, size);
    if (!moved) out_of_memory(heap, size, tsrm_ls);
    count_resize(heap, moved, size);
    return data_of(moved);
  }
  // A small block that leaves its class moves; the old one stays intact
  // until the copy is made.
  void *p = take(heap, size);
  if (!p) out_of_memory(heap, size, tsrm_ls);
  memcpy(p, ptr, old_size < size ? old_size : size);
  give(heap, b);
  return p;
}

char *_estrndup(const char *s, zend_uint length, void ***tsrm_ls) {
  char *p = static_cast<char *>(_emalloc((size_t)length + 1, tsrm_ls));
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

char *_estrdup(const char *s, void ***tsrm_ls) {
  size_t length = strlen(s);
  char *p = static_cast<char *>(_emalloc(length + 1, tsrm_ls));
  memcpy(p, s, length + 1);
  return p;
}

char *zend_strndup(const char *s, zend_uint length, void ***) {
  char *p = static_cast<char *>(malloc((size_t)length + 1));
  if (!p) return nullptr;
  memcpy(p, s, length);
  p[length] = '\0';
  return p;
}

// ---- limit and usage ----

size_t zend_memory_limit(void ***tsrm_ls) { return heap_of(tsrm_ls)->limit; }

int zend_set_memory_limit(size_t memory_limit, void ***tsrm_ls) {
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
  size_t live_bytes = 0, req_blocks = 0, req_bytes = 0;
  size_t free_count[MM_CLASSES + 1] = {};
  if (!check_chunks(heap, &live_bytes, &req_blocks, &req_bytes, free_count)) return 0;
  if (!check_free_lists(heap, free_count)) return 0;
  if (!check_big_list(heap, &live_bytes, &req_blocks, &req_bytes)) return 0;
  return live_bytes == heap->usage && req_blocks == heap->request_blocks &&
         req_bytes == heap->request_bytes && heap->usage <= heap->peak;
}
