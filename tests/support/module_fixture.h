// What every module test needs: a Host with the vorel module loaded, the
// reports it made, and requests that are checked for leaked request memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "sapi.h"

// The module built with the tests, and the folder of fixture modules.
std::string module_path();
std::string fixture_module_path(const std::string &name);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the host; settings given here are system-level configuration.
  void make_host(const std::vector<std::pair<std::string, std::string>> &settings = {},
                 const std::string &sapi = "cli");
  // make_host, load the module and start up; fails the test on any error.
  void start(const std::vector<std::pair<std::string, std::string>> &settings = {},
             const std::string &sapi = "cli");

  // One request on this thread; expects it to leak nothing. False when a
  // fatal error ended it.
  template <typename Fn>
  bool request(Fn &&fn) {
    bool completed = host_->request(std::forward<Fn>(fn));
    memory_leaks leaks = host_->last_leaks();
    EXPECT_EQ(leaks.blocks, 0u) << "the request leaked " << leaks.bytes << " bytes";
    return completed;
  }

  // Reports made since the last call; text() gives them as "Level: message"
  // lines.
  std::vector<Report> reports() { return log_.take(); }
  std::string report_text() { return log_.text(); }

  std::unique_ptr<Host> host_;
  ReportLog log_;
};
