// Progress of long work on standard error, for an operator at a terminal:
// "vorel pack: reading 42%" on one line that is rewritten in place. Nothing
// at all is written when standard error is not a terminal, nor for work
// that ends within the first half second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
 public:
  explicit Progress(const std::string &command);
  ~Progress();  // clears the line, if one was written
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // done of total units of the stage; cheap enough to call often.
  void update(const char *stage, uint64_t done, uint64_t total);

 private:
  void clear();

  std::string command_;
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_, last_;
};
