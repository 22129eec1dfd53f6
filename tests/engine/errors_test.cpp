// Error reporting and bailout: reports reach the host's receiver formatted and
// with their level; fatal ones jump to the innermost guard only while fatal
// reports bail out; guards chain and put the outer target back on every exit;
// a bailout nobody catches ends the process with status 255.
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace {

// Raises reports and bailouts under guards and checks what was delivered and where control went
// on. guarded() runs a body and returns true if it ended normally, false if a bailout cut it
// short; EG(bailout) holds the current jump target and is null outside any guard. The fatal
// setting is shared by all threads, while each thread has its own target. Tests that turn the
// setting on rely on TearDown to turn it off.
class ErrorsTest : public EngineTest {
 protected:
  void TearDown() override {
    zend_set_fatal_bails_out(0);
    EXPECT_EQ(EG(bailout), nullptr) << "a guard left its target installed";
    EngineTest::TearDown();
  }
};

TEST_F(ErrorsTest, ReportsReachTheCallbackFormattedWithTheirLevel) {
  zend_error(E_WARNING, "%s() expects %d %s", "f", 2, "things");
  zend_error(E_NOTICE, "plain text");
  zend_error(E_DEPRECATED, "%u%%", 100u);
  // %5.2f pads 3.14 on the left to five characters, and %-3d pads 7 on the right to three.
  zend_error(E_CORE_WARNING, "%c|%5.2f|%-3d|", 'x', 3.14159, 7);
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, E_WARNING);
  EXPECT_EQ(got[0].message, "f() expects 2 things");
  EXPECT_EQ(got[1].type, E_NOTICE);
  EXPECT_EQ(got[1].message, "plain text");
  EXPECT_EQ(got[2].type, E_DEPRECATED);
  EXPECT_EQ(got[2].message, "100%");
  EXPECT_EQ(got[3].type, E_CORE_WARNING);
  EXPECT_EQ(got[3].message, "x| 3.14|7  |");
}

TEST_F(ErrorsTest, AnOverlongReportIsCutNotOverrun) {
  std::string huge(10000, 'a');
  zend_error(E_WARNING, "%s!", huge.c_str());
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].message.size(), 1000u);
  EXPECT_LT(got[0].message.size(), huge.size());
  // The message is one unbroken run of the letter a, so the cut came before the exclamation mark
  // and no stray bytes follow.
  EXPECT_EQ(got[0].message, std::string(got[0].message.size(), 'a'));
}

// The callback is a plain function without a context argument, so it finds the test's vector
// through this pointer, which must be set before count_report is installed.
std::vector<std::string> *counted = nullptr;
void count_report(int type, const char *message) {
  counted->push_back(std::to_string(type) + " " + message);
}

TEST_F(ErrorsTest, WithoutAReceiverReportsAreDroppedAndANewReceiverTakesOver) {
  std::vector<std::string> seen;
  counted = &seen;
  zend_set_error_callback(nullptr);
  zend_error(E_WARNING, "nobody hears this");
  EXPECT_EQ(zend_set_error_callback(count_report), nullptr) << "the receiver it replaced";
  zend_error(E_NOTICE, "heard");
  EXPECT_EQ(zend_set_error_callback(nullptr), count_report);
  ReportLog().install();  // the fixture's receiver again
  zend_error(E_NOTICE, "fixture");
  // E_NOTICE is 8. The reports before and after count_report was installed are not in the list.
  EXPECT_EQ(seen, std::vector<std::string>{"8 heard"});
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "fixture");
  // The vector it points to ends with this test.
  counted = nullptr;
}

TEST_F(ErrorsTest, FatalLevelsReturnWhileFatalReportsDoNotBailOut) {
  for (int level : {E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR}) {
    volatile bool returned = false;
    // The guard is here to show that no jump happens: it has to report normal completion, and the
    // line after zend_error has to run.
    EXPECT_TRUE(guarded(tsrm_ls, [&] {
      zend_error(level, "fatal at level %d", level);
      returned = true;
    })) << "level " << level;
    EXPECT_TRUE(returned) << "level " << level;
    std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 1u) << "level " << level;
    EXPECT_EQ(got[0].type, level);
    EXPECT_EQ(got[0].message, "fatal at level " + std::to_string(level));
  }
}

TEST_F(ErrorsTest, FatalLevelsJumpToTheGuardWhileFatalReportsBailOut) {
  EXPECT_FALSE(zend_set_fatal_bails_out(1)) << "the setting it replaced";
  struct Case {
    int level;
    bool bails;
  };
  // Four levels bail out. E_RECOVERABLE_ERROR is not one of them: it is delivered and zend_error
  // returns.
  const Case cases[] = {
      {E_ERROR, true},          {E_CORE_ERROR, true},     {E_COMPILE_ERROR, true},
      {E_USER_ERROR, true},     {E_WARNING, false},       {E_NOTICE, false},
      {E_CORE_WARNING, false},  {E_USER_WARNING, false},  {E_RECOVERABLE_ERROR, false},
      {E_STRICT, false},        {E_DEPRECATED, false},
  };
  for (const Case &c : cases) {
    volatile bool returned = false;
    bool completed = guarded(tsrm_ls, [&] {
      zend_error(c.level, "report");
      returned = true;
    });
    EXPECT_EQ(completed, !c.bails) << "level " << c.level;
    EXPECT_EQ(returned, !c.bails) << "level " << c.level;
    // The report is delivered before the jump.
    std::vector<Report> got = reports();
    ASSERT_EQ(got.size(), 1u) << "level " << c.level;
    EXPECT_EQ(got[0].type, c.level);
    // After a jump as after a normal end, the guard must leave no target, or the next round would
    // start with a stale one.
    EXPECT_EQ(EG(bailout), nullptr) << "level " << c.level;
  }
}

TEST_F(ErrorsTest, NestedGuardsPutTheOuterTargetBackOnEveryExit) {
  zend_set_fatal_bails_out(1);
  // The -1 stands for "never assigned", so a skipped inner guard cannot pass for a result of 0
  // (bailed out) or 1 (completed).
  volatile int inner_bailed = -1, inner_returned = -1, after_inner = 0;
  jmp_buf *volatile outer_target = nullptr;
  jmp_buf *volatile after_bailout = nullptr;
  jmp_buf *volatile after_return = nullptr;
  bool outer = guarded(tsrm_ls, [&] {
    // Inside the outer guard this is its own target; both inner guards must restore exactly this
    // pointer, one after a jump and one after a normal return.
    outer_target = EG(bailout);
    inner_bailed = guarded(tsrm_ls, [&] { zend_error(E_ERROR, "inner"); });
    after_bailout = EG(bailout);
    inner_returned = guarded(tsrm_ls, [&] {});
    after_return = EG(bailout);
    after_inner = 1;
    // The next bailout must land in the outer guard, not a stale inner one.
    zend_bailout();
  });
  EXPECT_FALSE(outer);
  ASSERT_NE(outer_target, nullptr);
  EXPECT_EQ(inner_bailed, 0);
  EXPECT_EQ(inner_returned, 1);
  EXPECT_EQ(after_bailout, outer_target);
  EXPECT_EQ(after_return, outer_target);
  EXPECT_EQ(after_inner, 1);
  EXPECT_EQ(EG(bailout), nullptr);
  // The one report is the inner E_ERROR; a bare zend_bailout under a guard reports nothing.
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ErrorsTest, TryCatchBlocksRunTheCatchWithTheOuterTargetBack) {
  // These locals change between the setjmp and the jump back in the same function; without
  // volatile their values would be indeterminate afterwards.
  volatile int caught = 0, reached_end = 0;
  // Starts as a non-null marker, so a null at the end proves that the catch block ran and read
  // EG(bailout).
  jmp_buf *volatile in_catch = reinterpret_cast<jmp_buf *>(1);
  zend_try {
    zend_bailout();
    reached_end = 1;
  }
  zend_catch {
    caught = 1;
    in_catch = EG(bailout);
  }
  zend_end_try();
  EXPECT_EQ(caught, 1);
  EXPECT_EQ(reached_end, 0);
  EXPECT_EQ(in_catch, nullptr);

  // Only caught needs a reset: reached_end is still 0, since the bailout skipped its assignment.
  caught = 0;
  zend_try { reached_end = 1; }
  zend_catch { caught = 1; }
  zend_end_try();
  EXPECT_EQ(caught, 0);
  EXPECT_EQ(reached_end, 1);
}

TEST_F(ErrorsTest, AFatalReportOnAWorkerJumpsToThatThreadsOwnGuard) {
  zend_set_fatal_bails_out(1);
  volatile bool main_completed = false;
  // Both worker flags start with the opposite of the expected outcome where it counts: true turns
  // false only if the worker's own guard caught the jump.
  bool worker_completed = true;
  bool worker_returned = false;
  // This guard is active while the worker fails, so a target shared between threads would send the
  // worker's jump into this thread's stack.
  main_completed = guarded(tsrm_ls, [&] {
    std::thread worker([&] {
      void ***ctx = static_cast<void ***>(ts_resource_ex(0, nullptr));
      worker_completed = guarded(ctx, [&] {
        zend_error(E_ERROR, "worker fatal");
        worker_returned = true;
      });
      ts_free_thread();
    });
    worker.join();
  });
  EXPECT_TRUE(main_completed) << "the worker's bailout reached the main thread's guard";
  EXPECT_FALSE(worker_completed);
  EXPECT_FALSE(worker_returned);
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "worker fatal");
}

using ErrorsDeathTest = ErrorsTest;

TEST_F(ErrorsDeathTest, ABailoutWithoutAGuardEndsTheProcessWith255) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, not in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(zend_bailout(), ::testing::ExitedWithCode(255), "without a guard");
}

TEST_F(ErrorsDeathTest, AFatalReportWithoutAGuardEndsTheProcessWith255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setting is changed inside the statement, so it takes effect in the child process and the
  // parent keeps its own.
  EXPECT_EXIT(
      {
        zend_set_fatal_bails_out(1);
        zend_error(E_ERROR, "no guard");
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
