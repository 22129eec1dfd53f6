/*
 * Draws a throttled percentage on one line of standard error: update rewrites the line in place,
 * and clear, which the destructor also calls, erases it if one was drawn.
 */
#include "progress.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

const std::chrono::milliseconds QUIET_START(500);  // short work shows nothing
const std::chrono::milliseconds INTERVAL(100);     // at most ten lines a second

}  // namespace

Progress::Progress(const std::string &command)
    : command_(command),
      terminal_(isatty(fileno(stderr)) != 0),
      started_(std::chrono::steady_clock::now()),
      last_(started_) {}

Progress::~Progress() { clear(); }

void Progress::update(const char *stage, uint64_t done, uint64_t total) {
  if (!terminal_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - started_ < QUIET_START || now - last_ < INTERVAL) return;
  last_ = now;
  // A total of zero shows 0% instead of dividing by zero. With 21 done of 50, 2100 / 50 gives 42;
  // the print caps at 100 when done passes total.
  unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 0;
  fprintf(stderr, "\rvorel %s: %s %u%%\033[K", command_.c_str(), stage, percent > 100 ? 100 : percent);
  fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}
