// What every engine test needs: the engine started on the test's thread, a
// request's worth of request memory, the reports that the engine made, and a
// check at the end that the test leaked no request memory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "globals.h"
#include "memory.h"
#include "threads.h"

// The engine's integer is long: 32 bits in the Windows build, 64 on Linux.
// A test of a rule that holds only at 32 bits (keys that wrap, integers
// that become floats, the 2147483647 limits) runs where long is 32 bits,
// guarded by LONG_IS_32_BITS; where the rule is merely wider on Linux, the
// expectation names both widths with by_long_width.
#define LONG_IS_32_BITS (SIZEOF_LONG == 4)
template <typename T>
constexpr T by_long_width(T narrow, T wide) {
  return LONG_IS_32_BITS ? narrow : wide;
}

struct Report {
  int type;
  std::string message;
};

// Collects every report made on any thread while it is installed.
class ReportLog {
 public:
  void install();
  void uninstall();
  std::vector<Report> take();
  // "Warning: ..." lines, one per report, for assertions that read well.
  std::string text();
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reports made since the last call (or since SetUp).
  std::vector<Report> reports() { return log_.take(); }

  void ***tsrm_ls = nullptr;

 private:
  ReportLog log_;
};
