/*
 * Points the descriptor beneath stderr at a file and keeps a duplicate of the old one in saved_. A
 * negative saved_ means that nothing is being captured, so stop() then returns "" and the
 * destructor can call it again.
 */
#include "stderr_capture.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <io.h>
namespace {
int duplicate(int fd) { return _dup(fd); }
int duplicate_to(int fd, int to) { return _dup2(fd, to); }
int close_fd(int fd) { return _close(fd); }
int fd_of(FILE *f) { return _fileno(f); }
}  // namespace
#else
#include <unistd.h>
namespace {
int duplicate(int fd) { return dup(fd); }
int duplicate_to(int fd, int to) { return dup2(fd, to); }
int close_fd(int fd) { return close(fd); }
int fd_of(FILE *f) { return fileno(f); }
}  // namespace
#endif

StderrCapture::StderrCapture(const std::string &path) : path_(path) {
  // Text buffered earlier must go to the old destination, not into the file.
  fflush(stderr);
  FILE *sink = fopen(path.c_str(), "wb");
  if (!sink) return;
  saved_ = duplicate(fd_of(stderr));
  duplicate_to(fd_of(sink), fd_of(stderr));
  // The duplicate made above keeps the file open.
  fclose(sink);
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::stop() {
  if (saved_ < 0) return "";
  fflush(stderr);
  duplicate_to(saved_, fd_of(stderr));
  close_fd(saved_);
  saved_ = -1;
  std::ifstream in(path_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
