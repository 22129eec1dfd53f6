// Standard error written to a file for a while, for tests of what the
// engine writes there rather than reports (the INI parser's unbuffered
// errors).
#pragma once

#include <string>

class StderrCapture {
 public:
  // Sends standard error to the file at path (created or emptied).
  explicit StderrCapture(const std::string &path);
  // Puts standard error back, if stop() has not.
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Puts standard error back and returns what was written meanwhile.
  std::string stop();

 private:
  std::string path_;
  int saved_ = -1;
};
