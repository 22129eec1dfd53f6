// Running a program of the build, such as the host program, with its own
// arguments (no shell in between, so no quoting): its exit status and what it
// wrote to standard output and standard error, each captured whole.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
  int status;          // the exit status; -1 when it did not start or did not exit
  std::string output;  // standard output
  std::string errors;  // standard error
};

// The host program built with the tests.
std::string host_program_path();

// Runs program with arguments and waits for it; its standard input is the
// bytes of input (empty by default).
// On Windows the run-time library writes line ends as CRLF: they come back as
// "\n" here, so that tests compare the same text on every platform.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input = "");
