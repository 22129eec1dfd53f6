// Per-thread storage. Each thread that calls into the engine has one entry:
// an array of record pointers, indexed by id - 1, whose address is the
// thread's context. Entries live on a process-wide list so that an id
// allocated later reaches every thread, and ts_free_id every record.
#include "threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct resource_type {
  size_t size;
  ts_allocate_ctor ctor;
  ts_allocate_dtor dtor;
  bool freed;
};

struct thread_entry {
  void **storage;  // first member: its address is the thread's context
  int count;       // records in storage
  THREAD_T thread_id;
  thread_entry *next;
};

std::mutex tsrm_mutex;
std::vector<resource_type> resource_types;
thread_entry *thread_list = nullptr;
std::atomic<THREAD_T> last_thread_id{0};
// The engine's library is loaded with the program, never opened later, so
// its thread-locals can sit in the threads' static blocks: read with one
// instruction instead of a call to the dynamic linker on every lookup.
#if defined(__ELF__)
#define ENGINE_TLS thread_local __attribute__((tls_model("initial-exec")))
#else
#define ENGINE_TLS thread_local
#endif
ENGINE_TLS thread_entry *current_entry = nullptr;
// Shutdown frees every thread's entry, but can clear current_entry only on
// its own thread: a thread that outlives it would keep a freed entry. Each
// shutdown starts a new generation, and an entry remembered from an older
// one is looked up again.
std::atomic<unsigned> storage_generation{0};
ENGINE_TLS unsigned current_generation = 0;
ENGINE_TLS THREAD_T current_thread_id = 0;

void ***context_of(thread_entry *entry) { return reinterpret_cast<void ***>(&entry->storage); }

void *alloc_record(size_t size) {
  void *record = calloc(1, size ? size : 1);
  if (!record) {
    fputs("Out of memory\n", stderr);
    exit(1);
  }
  return record;
}

// Gives the entry a record for every live id it lacks. Called with the mutex
// held.
void fill_entry(thread_entry *entry) {
  int wanted = static_cast<int>(resource_types.size());
  if (entry->count < wanted) {
    void **grown = static_cast<void **>(realloc(entry->storage, sizeof(void *) * wanted));
    if (!grown) {
      fputs("Out of memory\n", stderr);
      exit(1);
    }
    for (int i = entry->count; i < wanted; i++) grown[i] = nullptr;
    entry->storage = grown;
    entry->count = wanted;
  }
  for (int i = 0; i < wanted; i++) {
    const resource_type &type = resource_types[i];
    if (type.freed || entry->storage[i]) continue;
    entry->storage[i] = alloc_record(type.size);
    if (type.ctor) type.ctor(entry->storage[i], context_of(entry));
  }
}

void free_record(thread_entry *entry, int index) {
  if (index >= entry->count || !entry->storage[index]) return;
  const resource_type &type = resource_types[index];
  if (type.dtor) type.dtor(entry->storage[index], context_of(entry));
  free(entry->storage[index]);
  entry->storage[index] = nullptr;
}

// Destroys an entry's records, newest id first, so that a kind allocated
// later (and possibly using an earlier one) goes first.
void free_entry(thread_entry *entry) {
  for (int i = entry->count - 1; i >= 0; i--) free_record(entry, i);
  free(entry->storage);
  free(entry);
}

THREAD_T own_thread_id() {
  if (!current_thread_id) current_thread_id = ++last_thread_id;
  return current_thread_id;
}

thread_entry *find_entry(THREAD_T id) {
  for (thread_entry *e = thread_list; e; e = e->next)
    if (e->thread_id == id) return e;
  return nullptr;
}

thread_entry *new_entry(THREAD_T id) {
  thread_entry *entry = static_cast<thread_entry *>(alloc_record(sizeof(thread_entry)));
  entry->thread_id = id;
  entry->next = thread_list;
  thread_list = entry;
  fill_entry(entry);
  return entry;
}

}  // namespace

ts_rsrc_id ts_allocate_id(ts_rsrc_id *rsrc_id, size_t size, ts_allocate_ctor ctor,
                          ts_allocate_dtor dtor) {
  std::lock_guard<std::mutex> lock(tsrm_mutex);
  resource_types.push_back({size, ctor, dtor, false});
  *rsrc_id = static_cast<ts_rsrc_id>(resource_types.size());
  for (thread_entry *e = thread_list; e; e = e->next) fill_entry(e);
  return *rsrc_id;
}

void ts_free_id(ts_rsrc_id id) {
  std::lock_guard<std::mutex> lock(tsrm_mutex);
  if (id < 1 || id > static_cast<ts_rsrc_id>(resource_types.size())) return;
  for (thread_entry *e = thread_list; e; e = e->next) free_record(e, id - 1);
  resource_types[id - 1].freed = true;
}

void *ts_resource_ex(ts_rsrc_id id, THREAD_T *th_id) {
  thread_entry *entry;
  if (!th_id && current_entry && current_generation == storage_generation.load()) {
    entry = current_entry;
  } else {
    std::lock_guard<std::mutex> lock(tsrm_mutex);
    THREAD_T wanted = th_id ? *th_id : own_thread_id();
    entry = find_entry(wanted);
    if (!entry) entry = new_entry(wanted);
    if (wanted == own_thread_id()) {
      current_entry = entry;
      current_generation = storage_generation.load();
    }
  }
  if (id == 0) return context_of(entry);
  return entry->storage[id - 1];
}

THREAD_T tsrm_thread_id(void) { return own_thread_id(); }

void ts_free_thread(void) {
  std::lock_guard<std::mutex> lock(tsrm_mutex);
  THREAD_T id = own_thread_id();
  for (thread_entry **link = &thread_list; *link; link = &(*link)->next) {
    if ((*link)->thread_id != id) continue;
    thread_entry *entry = *link;
    *link = entry->next;
    free_entry(entry);
    break;
  }
  current_entry = nullptr;
}

void tsrm_startup(void) {
  std::lock_guard<std::mutex> lock(tsrm_mutex);
  resource_types.clear();
}

void tsrm_shutdown(void) {
  std::lock_guard<std::mutex> lock(tsrm_mutex);
  while (thread_list) {
    thread_entry *entry = thread_list;
    thread_list = entry->next;
    free_entry(entry);
  }
  resource_types.clear();
  current_entry = nullptr;
  ++storage_generation;
}
