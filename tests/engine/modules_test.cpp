// Modules: the loader refuses libraries that are not modules of this engine
// and leaves nothing loaded; accepted modules get numbers from 1 in load
// order, their functions are callable during requests, and their callbacks
// run in order: module startup once, request startup and shutdown around
// every request on whichever thread serves it, module shutdown at the end.
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "script.h"
#include "test_module.h"
#include "values.h"

namespace {

// Probe's request callbacks end their messages with the serving thread's id in this form. The text
// is taken on the thread that runs the test, so it matches only requests served on that thread.
std::string main_thread() { return std::to_string(tsrm_thread_id()); }

// Each test begins with a host that is made but not started, because modules have to be loaded or
// registered before startup() for their startup callbacks to run in it.
class ModulesTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    make_host();
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so later lines of the
  // test still run. The helper has to return void for ASSERT to compile.
  void load(const char *name) {
    std::string error;
    ASSERT_TRUE(host_->load_module(fixture_module_path(name), &error)) << name << ": " << error;
  }

  // The messages reported since the last call, in order.
  std::vector<std::string> messages() {
    // Reading drains the reports, so tests also call messages() as a bare statement to drop the
    // startup lines before the part they compare.
    std::vector<std::string> out;
    for (const Report &r : reports()) out.push_back(r.message);
    return out;
  }

  // The count starts at -1, a value no list has, so a call that left it unwritten could not pass
  // for an empty list.
  int module_count() {
    int count = -1;
    zend_modules(&count);
    return count;
  }
};

// A script's string value as text; releases the value.
std::string take_string(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  // The length comes from the value and not from a terminator, so embedded zero bytes survive. A
  // value of another type gives a fixed text that fails the comparison readably.
  std::string out = Z_TYPE_P(value) == IS_STRING ? std::string(Z_STRVAL_P(value), Z_STRLEN_P(value))
                                                 : "(not a string)";
  // The text has to be copied out first, since this may free the value. The caller's own pointer
  // must not be used afterwards.
  zval_ptr_dtor(&value);
  return out;
}

// Like take_string, this releases the value. A result that is not an integer becomes -1, which no
// expected request count equals, as those start at 1.
long take_long(zval *value, void ***tsrm_ls) {
  (void)tsrm_ls;
  long out = Z_TYPE_P(value) == IS_LONG ? Z_LVAL_P(value) : -1;
  zval_ptr_dtor(&value);
  return out;
}

TEST_F(ModulesTest, RefusedLibrariesLeaveNothingLoaded) {
  struct Case {
    std::string path;
    std::vector<std::string> reason;  // pieces the error must name
  };
  // The missing library's error must hold the whole path, while the other cases look for the
  // library's name or a reason inside the message.
  const std::string missing = fixture_module_path("missing");
  const Case cases[] = {
      {fixture_module_path("old_api"), {"old_api", "20100525", "20121212"}},
      {fixture_module_path("no_zts"), {"no_zts", "thread safety"}},
      {fixture_module_path("no_get_module"), {"get_module", "no_get_module"}},
      {fixture_module_path("null_entry"), {"null_entry", "no module entry"}},
      {missing, {"Unable to load", missing}},
  };
  // The cases share one host, so an entry left behind by one refusal would also spoil the module
  // count of the next.
  for (const Case &c : cases) {
    std::string error;
    EXPECT_FALSE(host_->load_module(c.path, &error)) << c.path;
    for (const std::string &piece : c.reason)
      EXPECT_NE(error.find(piece), std::string::npos) << c.path << ": '" << error << "'";
    EXPECT_EQ(module_count(), 0) << c.path;
  }
  EXPECT_EQ(zend_find_module("old_api"), nullptr);
  EXPECT_EQ(zend_find_module("no_zts"), nullptr);

  // The refusals took no module number, and none of their callbacks ran.
  load("probe");
  // The list compared below has a single element, so a message from any refused library, at load
  // time or during startup, would fail it.
  ASSERT_TRUE(host_->startup());
  EXPECT_EQ(zend_find_module("probe")->module_number, 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"probe: minit 1"});
}

TEST_F(ModulesTest, CallbacksRunInOrderAroundEveryRequest) {
  load("probe");
  load("second");
  int count = 0;
  // The array is in load order. The count is asserted before indexing, so a short list ends the
  // test instead of being read past its end.
  zend_module_entry **loaded = zend_modules(&count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(loaded[0]->name, "probe");
  EXPECT_EQ(loaded[0]->module_number, 1);
  EXPECT_STREQ(loaded[1]->name, "second");
  EXPECT_EQ(loaded[1]->module_number, 2);
  EXPECT_TRUE(messages().empty()) << "a module started before startup";

  ASSERT_TRUE(host_->startup());
  // Two requests tell a callback that runs once per process from one that runs once per request.
  // The notice in the body marks where the script stands between request startup and shutdown.
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(request([](void ***tsrm_ls) {
      (void)tsrm_ls;
      zend_error(E_NOTICE, "body");
    }));
  host_->shutdown();

  const std::string on_main = " on thread " + main_thread();
  // Startup goes in load order and shutdown in reverse, so the first module loaded encloses the
  // second. Only probe's request messages name the thread.
  const std::vector<std::string> one_request = {
      "probe: rinit 1" + on_main, "second: rinit 2", "body", "second: rshutdown 2",
      "probe: rshutdown 1" + on_main};
  std::vector<std::string> expected = {"probe: minit 1", "second: minit 2"};
  // The full list has 14 messages: 2 module startups, 2 requests of 5 messages each, and 2 module
  // shutdowns in reverse order.
  for (int i = 0; i < 2; i++) expected.insert(expected.end(), one_request.begin(), one_request.end());
  expected.insert(expected.end(), {"second: mshutdown 2", "probe: mshutdown 1"});
  EXPECT_EQ(messages(), expected);
  EXPECT_EQ(module_count(), 0);
  EXPECT_EQ(zend_find_module("probe"), nullptr);
}

TEST_F(ModulesTest, AModulesFunctionsAreCallableDuringRequestsAndGoneAfterShutdown) {
  // The setting is given before the module is loaded and started, and probe_greeting later returns
  // it in place of whatever the module would use by itself.
  host_->configure("probe.greeting", "configured");
  load("probe");
  ASSERT_TRUE(host_->startup());
  // Results leave the request as C++ copies, because the script values they come from are released
  // inside it.
  std::string echoed, greeting;
  long first = 0, second = 0;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    // The test still owns the argument after the call and releases it itself. The result is a
    // separate value that take_string releases; missing either one would show as a leak in this
    // request.
    zval *text = script_string("round trip", tsrm_ls);
    echoed = take_string(script_call("probe_echo", {text}, tsrm_ls), tsrm_ls);
    zval_ptr_dtor(&text);
    // The name is written in capitals to show that function lookup ignores case.
    greeting = take_string(script_call("PROBE_GREETING", {}, tsrm_ls), tsrm_ls);
    // The counter outlives a request: this one reads 1 and the next one on the same thread reads
    // 2.
    first = take_long(script_call("probe_requests", {}, tsrm_ls), tsrm_ls);
  }));
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    second = take_long(script_call("probe_requests", {}, tsrm_ls), tsrm_ls);
  }));
  EXPECT_EQ(echoed, "round trip");
  EXPECT_EQ(greeting, "configured");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);

  // The lookup works outside a request through the host's context, and the entry found points back
  // to the module that brought it.
  const zend_internal_function *echo = zend_find_function("probe_echo", host_->context());
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->module, zend_find_module("probe"));
  host_->shutdown();
  for (const char *name : {"probe_echo", "probe_requests", "probe_greeting", "probe_fatal"})
    EXPECT_EQ(zend_find_function(name, host_->context()), nullptr) << name;
}

TEST_F(ModulesTest, AFatalErrorInAFunctionEndsTheRequestButRequestShutdownRuns) {
  load("probe");
  ASSERT_TRUE(host_->startup());
  // Drops probe's startup message, so the comparison below begins with the request.
  messages();
  // Not the leak-checked request: the jump leaves the call's frame and result
  // behind, and the request's end reclaims them.
  EXPECT_FALSE(host_->request([](void ***tsrm_ls) {
    // The fatal error jumps out of this call, so the two statements after it are not reached. If
    // the jump failed to happen, "body went on" would turn up in the messages.
    zval *result = script_call("probe_fatal", {}, tsrm_ls);
    zval_ptr_dtor(&result);
    zend_error(E_NOTICE, "body went on");
  }));
  const std::string on_main = " on thread " + main_thread();
  EXPECT_EQ(messages(), (std::vector<std::string>{"probe: rinit 1" + on_main, "probe: fatal",
                                                  "probe: rshutdown 1" + on_main}));
  // The request that died was counted too, since its startup callback had run. It was number 1, so
  // this one reads 2.
  long served = 0;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    served = take_long(script_call("probe_requests", {}, tsrm_ls), tsrm_ls);
  }));
  EXPECT_EQ(served, 2);
}

TEST_F(ModulesTest, RequestsOnWorkerThreadsRunRequestStartupAndShutdownOnEachThread) {
  constexpr int kThreads = 4, kRequests = 3;
  host_->configure("probe.greeting", "for every thread");
  load("probe");
  ASSERT_TRUE(host_->startup());
  // Probe's module startup message names no thread, and the loop over messages() further down
  // requires a thread in each message it reads.
  messages();

  std::mutex mutex;
  std::map<THREAD_T, std::vector<long>> served;  // thread -> probe_requests() per request
  std::vector<std::string> problems;
  // The return value is the number of requests that failed. The body runs on several threads at
  // once, so it stores what it sees in shared containers for the test to compare after the call
  // returns.
  int failed = host_->request_on_threads(kThreads, kRequests, [&](void ***tsrm_ls) {
    // The previous request on this thread (if any) left nothing behind.
    size_t leaked = memory_last_leaks(tsrm_ls).blocks;
    // The script calls are made before the lock is taken, so the threads really run them side by
    // side. The lock covers just the two shared containers.
    long count = take_long(script_call("probe_requests", {}, tsrm_ls), tsrm_ls);
    std::string greeting = take_string(script_call("probe_greeting", {}, tsrm_ls), tsrm_ls);
    std::lock_guard<std::mutex> lock(mutex);
    served[tsrm_thread_id()].push_back(count);
    if (leaked) problems.push_back("a request leaked " + std::to_string(leaked) + " blocks");
    if (greeting != "for every thread") problems.push_back("greeting '" + greeting + "'");
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(problems, std::vector<std::string>{});

  // Four map keys mean four distinct threads served requests, and the next check makes sure that
  // the caller was not one of them.
  ASSERT_EQ(served.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(served.count(tsrm_thread_id()), 0u) << "a request ran on the calling thread";
  // Each thread counts its own requests from 1. With a counter shared by the threads, the 12
  // requests would instead have been numbered 1 to 12 across them.
  for (const auto &[thread, counts] : served)
    EXPECT_EQ(counts, (std::vector<long>{1, 2, 3})) << "thread " << thread;

  // On each thread, request startup and shutdown alternate, three of each.
  std::map<std::string, std::string> sequence;  // thread -> "SESESE"
  // Messages of different threads may interleave in any order, so they are sorted by thread first.
  // Within one thread the order is fixed and can be compared.
  for (const std::string &m : messages()) {
    size_t at = m.find(" on thread ");
    ASSERT_NE(at, std::string::npos) << m;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // message that is neither a request startup nor a shutdown fails the next line.
    bool start = m.rfind("probe: rinit 1", 0) == 0;
    EXPECT_TRUE(start || m.rfind("probe: rshutdown 1", 0) == 0) << m;
    // The separator " on thread " is 11 characters long, so what follows it is the thread's id,
    // used here as the key.
    sequence[m.substr(at + 11)] += start ? "S" : "E";
  }
  EXPECT_EQ(sequence.size(), static_cast<size_t>(kThreads));
  for (const auto &[thread, steps] : sequence) EXPECT_EQ(steps, "SESESE") << "thread " << thread;

  // A fatal error ends only the request that made it.
  EXPECT_EQ(host_->request_on_threads(2, 2, [](void ***tsrm_ls) {
    // Each call jumps out before the release below it. Two threads with two requests each give 4
    // failures, so a thread went on to its second request after the first had died.
    zval *result = script_call("probe_fatal", {}, tsrm_ls);
    zval_ptr_dtor(&result);
  }), 4);
}

TEST_F(ModulesTest, LoadingAModuleTwiceIsRefusedAndTheFirstStaysUsable) {
  load("probe");
  std::string error;
  // The same path is loaded again. The refusal must not undo what the first load registered, which
  // the count and the later call to probe_echo check.
  EXPECT_FALSE(host_->load_module(fixture_module_path("probe"), &error));
  EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
  EXPECT_EQ(module_count(), 1);
  ASSERT_TRUE(host_->startup());
  std::string echoed;
  EXPECT_TRUE(request([&](void ***tsrm_ls) {
    zval *arg = script_string("still here", tsrm_ls);
    echoed = take_string(script_call("probe_echo", {arg}, tsrm_ls), tsrm_ls);
    zval_ptr_dtor(&arg);
  }));
  EXPECT_EQ(echoed, "still here");
}

// Modules linked into the host, registered from memory.
int failing_startup(int, int, void ***) { return FAILURE; }
// One function fills several callback slots. Its fixed "failing:" prefix lets a test search the
// messages to prove that none of them ran.
int failing_request(int, int module_number, void ***) {
  zend_error(E_NOTICE, "failing: request callback %d", module_number);
  return SUCCESS;
}
// Never called by the tests; it only gives the table below something to register. The casts keep
// the unused parameters from raising warnings.
void zif_clash(INTERNAL_FUNCTION_PARAMETERS) {
  (void)ht, (void)return_value, (void)return_value_ptr, (void)this_ptr, (void)return_value_used,
      (void)tsrm_ls;
}
// The new name stands before the taken one, so registration has already accepted a function when
// it meets the duplicate and has to take it back. Probe_Echo differs from probe_echo in case
// alone, so the clash must be found without regard to case.
ZEND_BEGIN_ARG_INFO(arginfo_clash, 0)
ZEND_END_ARG_INFO()
const zend_function_entry clash_functions[] = {
    ZEND_FENTRY(clash_fresh, zif_clash, arginfo_clash, 0)
    ZEND_FENTRY(Probe_Echo, zif_clash, arginfo_clash, 0)
    PHP_FE_END};

TEST_F(ModulesTest, AModuleWhoseFunctionNameIsTakenIsRefusedWhole) {
  load("probe");
  zend_module_entry clash = test_module_entry("clash");
  clash.functions = clash_functions;
  // If the refused module were started after all, this callback would add a "failing:" message to
  // the exact list compared at the end.
  clash.module_startup_func = failing_request;
  char error[256] = "";
  EXPECT_EQ(zend_register_module(&clash, error, sizeof error, host_->context()), nullptr);
  EXPECT_NE(std::string(error).find("clash"), std::string::npos) << error;
  // This name was free and came first in the table, so its absence shows that a partial
  // registration is rolled back. The next line shows that the rollback left probe's function with
  // its owner.
  EXPECT_EQ(zend_find_function("clash_fresh", host_->context()), nullptr);
  EXPECT_EQ(zend_find_function("probe_echo", host_->context())->module, zend_find_module("probe"));
  EXPECT_EQ(zend_find_module("clash"), nullptr);
  load("second");
  EXPECT_EQ(zend_find_module("second")->module_number, 2) << "the refusal took a number";
  ASSERT_TRUE(host_->startup());
  // The duplicate is reported at registration, ahead of any startup, and with the name spelled as
  // in the refused table.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Function registration failed - duplicate name - Probe_Echo",
                            "probe: minit 1", "second: minit 2"}));
}

TEST_F(ModulesTest, AModuleWhoseStartupFailsIsReportedAndNeverServes) {
  zend_module_entry failing = test_module_entry("failing");
  failing.module_startup_func = failing_startup;
  failing.request_startup_func = failing_request;
  failing.request_shutdown_func = failing_request;
  failing.module_shutdown_func = failing_request;
  char error[256] = "";
  // Registration succeeds and takes number 1, because the startup callback has not run yet. The
  // failure appears in startup() below.
  ASSERT_NE(zend_register_module(&failing, error, sizeof error, host_->context()), nullptr)
      << error;
  load("probe");
  EXPECT_FALSE(host_->startup());
  // The full reports are read here, not just their texts, because the type of the first one is
  // checked too.
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, E_CORE_ERROR);
  EXPECT_EQ(got[0].message, "Unable to start failing module");
  EXPECT_EQ(got[1].message, "probe: minit 2") << "a failed startup stopped the next module";
  // startup() returned false, yet the host still serves requests with the modules that did start.
  EXPECT_TRUE(request([](void ***) {}));
  host_->shutdown();
  for (const std::string &m : messages())
    EXPECT_EQ(m.find("failing:"), std::string::npos) << "a callback of the failed module ran: " << m;
}

// A linked module that bails out of the callback the test names.
const char *fatal_in = "";
// The notice comes before the fatal error, so the log shows that a callback was entered even when
// it does not return.
int grumpy_callback(const char *which, int module_number) {
  zend_error(E_NOTICE, "grumpy: %s %d", which, module_number);
  if (strcmp(fatal_in, which) == 0) zend_error(E_ERROR, "grumpy: fatal in %s", which);
  // A fatal error reported during startup returns to its caller, so this case has to make the jump
  // itself.
  if (strcmp(fatal_in, which) == 0 && strcmp(which, "minit") == 0) zend_bailout();
  return SUCCESS;
}
int grumpy_minit(int, int number, void ***) { return grumpy_callback("minit", number); }
int grumpy_mshutdown(int, int number, void ***) { return grumpy_callback("mshutdown", number); }
int grumpy_rinit(int, int number, void ***) { return grumpy_callback("rinit", number); }
int grumpy_rshutdown(int, int number, void ***) { return grumpy_callback("rshutdown", number); }

// The entry is returned by value. The host keeps hold of the caller's copy once it is registered,
// so that copy must outlive the host or its shutdown.
zend_module_entry grumpy_module() {
  zend_module_entry module = test_module_entry("grumpy");
  module.module_startup_func = grumpy_minit;
  module.module_shutdown_func = grumpy_mshutdown;
  module.request_startup_func = grumpy_rinit;
  module.request_shutdown_func = grumpy_rshutdown;
  return module;
}

TEST_F(ModulesTest, AFatalErrorInARequestCallbackSkipsNoOtherModulesCallback) {
  struct Case {
    const char *fatal_in;
    bool completed;
    bool body_runs;
  };
  const Case cases[] = {
      {"rinit", false, false},    // the request never starts its body
      {"rshutdown", true, true},  // the body ran to its end
  };
  for (const Case &c : cases) {
    fatal_in = c.fatal_in;
    host_.reset();  // one Host at a time
    make_host();
    // Probe is loaded first, so its request shutdown comes after grumpy's. That is the callback a
    // fatal error in grumpy's shutdown could cut off.
    load("probe");
    zend_module_entry grumpy = grumpy_module();
    char error[256] = "";
    ASSERT_NE(zend_register_module(&grumpy, error, sizeof error, host_->context()), nullptr)
        << error;
    ASSERT_TRUE(host_->startup());
    messages();
    // The body holds nothing; the fatal error jumps out of a callback
    // whose frame holds nothing either, so nothing leaks.
    EXPECT_EQ(request([](void ***tsrm_ls) {
                (void)tsrm_ls;
                zend_error(E_NOTICE, "body");
              }),
              c.completed)
        << c.fatal_in;
    const std::string on_main = " on thread " + main_thread();
    // With "rinit" this gives 5 messages and no body, and grumpy's own request shutdown still runs
    // although its startup died. With "rshutdown" it gives 6, the body included.
    std::vector<std::string> expected = {"probe: rinit 1" + on_main, "grumpy: rinit 2"};
    if (strcmp(c.fatal_in, "rinit") == 0) expected.push_back("grumpy: fatal in rinit");
    if (c.body_runs) expected.push_back("body");
    expected.push_back("grumpy: rshutdown 2");
    if (strcmp(c.fatal_in, "rshutdown") == 0) expected.push_back("grumpy: fatal in rshutdown");
    expected.push_back("probe: rshutdown 1" + on_main);
    EXPECT_EQ(messages(), expected) << c.fatal_in;
    // The next request is whole again.
    fatal_in = "";
    EXPECT_TRUE(request([](void ***) {})) << "after a fatal error in " << c.fatal_in;
    host_.reset();  // before grumpy, which it holds, goes away
  }
}

TEST_F(ModulesTest, AModuleWhoseStartupBailsOutIsStillShutDown) {
  fatal_in = "minit";
  zend_module_entry grumpy = grumpy_module();
  char error[256] = "";
  ASSERT_NE(zend_register_module(&grumpy, error, sizeof error, host_->context()), nullptr)
      << error;
  load("second");
  EXPECT_FALSE(host_->startup());
  // This is state shared by the tests in this file, so it is put back as soon as startup is over.
  fatal_in = "";
  host_->shutdown();
  // A module that jumped out of its startup still gets its shutdown callback, in reverse load
  // order, unlike one whose startup returned FAILURE.
  EXPECT_EQ(messages(), (std::vector<std::string>{"grumpy: minit 1", "grumpy: fatal in minit",
                                                  "second: minit 2", "second: mshutdown 2",
                                                  "grumpy: mshutdown 1"}));
}

}  // namespace
