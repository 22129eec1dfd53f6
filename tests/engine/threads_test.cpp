// Per-thread storage: a kind of record reaches every thread, those that exist
// when it is allocated and those that come later, through its constructor
// with that thread's context; each thread has its own record; freeing the id
// or the thread runs the destructor once for every record.
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace {

// The test kind's record: what its constructor saw.
struct probe_record {
  void ***owner;      // the context the constructor was given
  zend_bool zeroed;   // every byte was zero when the constructor ran
  long marker;   // written by the tests
  char padding[44];
};

// What the constructor and destructor were called with, in call order.
struct call_log {
  std::mutex mutex;
  std::vector<std::pair<void *, void ***>> made;
  std::vector<std::pair<void *, void ***>> destroyed;
};
call_log calls;

void probe_ctor(void *record, void ***tsrm_ls) {
  probe_record *r = static_cast<probe_record *>(record);
  const unsigned char *bytes = static_cast<const unsigned char *>(record);
  bool zeroed = true;
  for (size_t i = 0; i < sizeof(probe_record); i++) zeroed = zeroed && bytes[i] == 0;
  r->owner = tsrm_ls;
  r->zeroed = zeroed;
  std::lock_guard<std::mutex> lock(calls.mutex);
  calls.made.push_back({record, tsrm_ls});
}

void probe_dtor(void *record, void ***tsrm_ls) {
  std::lock_guard<std::mutex> lock(calls.mutex);
  calls.destroyed.push_back({record, tsrm_ls});
}

size_t made_count() {
  std::lock_guard<std::mutex> lock(calls.mutex);
  return calls.made.size();
}

size_t destroyed_count() {
  std::lock_guard<std::mutex> lock(calls.mutex);
  return calls.destroyed.size();
}

void ***join_engine() { return static_cast<void ***>(ts_resource_ex(0, nullptr)); }

// A thread that runs the steps it is given one at a time, each to its end
// before run() returns, so that a test can interleave steps on several
// threads in a fixed order.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void run(const std::function<void()> &step) {
    std::unique_lock<std::mutex> lock(mutex_);
    step_ = &step;
    wake_.notify_all();
    wake_.wait(lock, [this] { return step_ == nullptr; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || step_ != nullptr; });
      if (step_) {
        (*step_)();
        step_ = nullptr;
        wake_.notify_all();
        continue;
      }
      return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()> *step_ = nullptr;
  bool stopping_ = false;
  std::thread thread_;
};

class ThreadsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.made.clear();
    calls.destroyed.clear();
  }
};

// Every record made was destroyed exactly once, with the context it was made
// for. A freed record's address may come back for a later record (the Windows
// heap hands it out again at once), so each destruction takes one matching
// construction off the list of live records.
void expect_each_record_destroyed_once() {
  std::lock_guard<std::mutex> lock(calls.mutex);
  std::multimap<void *, void ***> live(calls.made.begin(), calls.made.end());
  for (const auto &[record, context] : calls.destroyed) {
    auto [first, last] = live.equal_range(record);
    ASSERT_TRUE(first != last) << "a record was destroyed twice, or never made";
    auto match = first;
    while (match != last && match->second != context) ++match;
    ASSERT_TRUE(match != last) << "the destructor got another thread's context";
    live.erase(match);
  }
  EXPECT_TRUE(live.empty()) << live.size() << " records were never destroyed";
}

TEST_F(ThreadsTest, AnIdReachesExistingAndLaterThreadsThroughTheConstructor) {
  Worker early_a, early_b, later;
  void ***ctx_a = nullptr, ***ctx_b = nullptr, ***ctx_later = nullptr;
  early_a.run([&] { ctx_a = join_engine(); });
  early_b.run([&] { ctx_b = join_engine(); });

  ts_rsrc_id id = 0;
  ASSERT_EQ(ts_allocate_id(&id, sizeof(probe_record), probe_ctor, probe_dtor), id);
  ASSERT_GE(id, 1);

  // At once, before any of them asks: one record for each thread that exists.
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    std::set<void ***> owners;
    for (const auto &made : calls.made) owners.insert(made.second);
    EXPECT_EQ(calls.made.size(), 3u);
    EXPECT_EQ(owners, (std::set<void ***>{tsrm_ls, ctx_a, ctx_b}));
  }

  later.run([&] { ctx_later = join_engine(); });
  EXPECT_EQ(made_count(), 4u) << "a thread that joins later gets its record at once";

  // Each thread finds its own record, both ways, made for its own context.
  std::set<void *> records;
  auto check_own_record = [&](void ***expected_ctx) {
    void ***ctx = join_engine();
    EXPECT_EQ(ctx, expected_ctx);
    probe_record *record = static_cast<probe_record *>(ts_resource_ex(id, nullptr));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, (*ctx)[id - 1]);
    EXPECT_EQ(record->owner, ctx);
    EXPECT_TRUE(record->zeroed);
    records.insert(record);
  };
  check_own_record(tsrm_ls);
  early_a.run([&] { check_own_record(ctx_a); });
  early_b.run([&] { check_own_record(ctx_b); });
  later.run([&] { check_own_record(ctx_later); });
  EXPECT_EQ(records.size(), 4u) << "two threads share a record";

  // One thread leaves before the id is freed, the others after.
  early_a.run([] { ts_free_thread(); });
  EXPECT_EQ(destroyed_count(), 1u);
  ts_free_id(id);
  EXPECT_EQ(destroyed_count(), 4u);
  early_b.run([] { ts_free_thread(); });
  later.run([] { ts_free_thread(); });
  EXPECT_EQ(destroyed_count(), 4u) << "a thread leaving destroyed a freed id's record again";
  expect_each_record_destroyed_once();
}

TEST_F(ThreadsTest, ARecordOfAnotherThreadIsFoundByItsThreadId) {
  ts_rsrc_id id = 0;
  ts_allocate_id(&id, sizeof(probe_record), probe_ctor, probe_dtor);
  Worker worker;
  THREAD_T worker_id = 0;
  void ***worker_ctx = nullptr;
  worker.run([&] {
    worker_ctx = join_engine();
    worker_id = tsrm_thread_id();
    static_cast<probe_record *>(ts_resource_ex(id, nullptr))->marker = 41;
  });
  probe_record *seen = static_cast<probe_record *>(ts_resource_ex(id, &worker_id));
  EXPECT_EQ(seen, (*worker_ctx)[id - 1]);
  EXPECT_EQ(seen->marker, 41);
  EXPECT_EQ(static_cast<probe_record *>(ts_resource_ex(id, nullptr))->marker, 0)
      << "the main thread's record is its own";
  EXPECT_EQ(ts_resource_ex(0, nullptr), tsrm_ls) << "asking for another thread moved this one";
  worker.run([] { ts_free_thread(); });
  ts_free_id(id);
  expect_each_record_destroyed_once();
}

TEST_F(ThreadsTest, ConcurrentThreadsHaveDistinctIdsAndTheirOwnRecords) {
  constexpr int kThreads = 8;
  ts_rsrc_id id = 0;
  ts_allocate_id(&id, sizeof(probe_record), probe_ctor, probe_dtor);
  std::vector<THREAD_T> first(kThreads), second(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::latch all_joined(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      first[t] = tsrm_thread_id();
      void ***ctx = join_engine();
      probe_record *record = static_cast<probe_record *>(ts_resource_ex(id, nullptr));
      if (record != (*ctx)[id - 1] || record->owner != ctx) mismatches[t]++;
      // Each thread writes its own marker and waits until all have written
      // theirs: a shared record would show another thread's marker.
      record->marker = t + 1;
      all_joined.arrive_and_wait();
      for (int i = 0; i < 1000; i++)
        if (static_cast<probe_record *>(ts_resource_ex(id, nullptr))->marker != t + 1)
          mismatches[t]++;
      second[t] = tsrm_thread_id();
      ts_free_thread();
    });
  for (std::thread &thread : threads) thread.join();

  std::set<THREAD_T> ids{tsrm_thread_id()};
  EXPECT_NE(tsrm_thread_id(), 0u);
  for (int t = 0; t < kThreads; t++) {
    EXPECT_NE(first[t], 0u) << "thread " << t;
    EXPECT_EQ(first[t], second[t]) << "thread " << t << ": its id changed";
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    ids.insert(first[t]);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1)) << "two threads share an id";
  EXPECT_EQ(made_count(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(destroyed_count(), static_cast<size_t>(kThreads));
  ts_free_id(id);
  expect_each_record_destroyed_once();
}

TEST_F(ThreadsTest, AThreadThatLeavesAndComesBackGetsAFreshRecord) {
  ts_rsrc_id id = 0;
  ts_allocate_id(&id, sizeof(probe_record), probe_ctor, probe_dtor);
  Worker worker;
  worker.run([&] {
    join_engine();
    static_cast<probe_record *>(ts_resource_ex(id, nullptr))->marker = 7;
    ts_free_thread();
  });
  EXPECT_EQ(destroyed_count(), 1u);
  worker.run([&] {
    void ***ctx = join_engine();
    probe_record *record = static_cast<probe_record *>(ts_resource_ex(id, nullptr));
    EXPECT_EQ(record->owner, ctx);
    EXPECT_TRUE(record->zeroed);
    EXPECT_EQ(record->marker, 0) << "the record of the earlier visit came back";
    ts_free_thread();
  });
  EXPECT_EQ(made_count(), 3u);  // the main thread's and two visits
  ts_free_id(id);
  expect_each_record_destroyed_once();
}

// Regression: a thread that joined before an engine shutdown and did not
// leave kept its freed entry, and found it again after the next startup.
TEST_F(ThreadsTest, AThreadThatOutlivesAnEngineRestartGetsAFreshContext) {
  Worker worker;
  worker.run([] { join_engine(); });
  memory_request_end(tsrm_ls);
  zend_engine_shutdown();
  zend_engine_startup();
  tsrm_ls = join_engine();
  memory_request_start(tsrm_ls);

  ts_rsrc_id id = 0;
  ts_allocate_id(&id, sizeof(probe_record), probe_ctor, probe_dtor);
  worker.run([&] {
    void ***remembered = join_engine();
    THREAD_T own = tsrm_thread_id();
    void ***listed = static_cast<void ***>(ts_resource_ex(0, &own));
    ASSERT_EQ(remembered, listed) << "the thread kept its entry from before the restart";
    probe_record *record = static_cast<probe_record *>(ts_resource_ex(id, nullptr));
    EXPECT_EQ(record->owner, listed);
    ts_free_thread();
  });
  ts_free_id(id);
  expect_each_record_destroyed_once();
}

TEST_F(ThreadsTest, EachAllocationGetsANewIdAndAZeroFilledRecordWithoutAConstructor) {
  ts_rsrc_id first = 0, second = 0;
  ts_allocate_id(&first, 16, nullptr, nullptr);
  ts_allocate_id(&second, 16, nullptr, nullptr);
  EXPECT_NE(first, second);
  for (ts_rsrc_id engine_id : {executor_globals_id, core_globals_id})
    EXPECT_NE(engine_id, first) << "a new id took one of the engine's";
  for (ts_rsrc_id id : {first, second}) {
    const unsigned char *bytes = static_cast<const unsigned char *>(ts_resource_ex(id, nullptr));
    for (int i = 0; i < 16; i++) EXPECT_EQ(bytes[i], 0) << "id " << id << " byte " << i;
  }
  ts_free_id(second);
  ts_free_id(first);
}

}  // namespace
