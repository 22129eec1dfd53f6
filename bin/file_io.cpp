#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const int BINARY = O_BINARY;
#else
const int BINARY = 0;
#endif

// ---- interruption ----

// The temporary file that a signal must remove: its name is copied here
// while it exists, so that the handler needs nothing but unlink.
char pending_temporary[4096];
volatile sig_atomic_t temporary_pending = 0;

void remove_pending_and_die(int signal_number) {
  if (temporary_pending) unlink(pending_temporary);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void watch_for_interruption(const std::string &temporary) {
  size_t length = std::min(temporary.size(), sizeof pending_temporary - 1);
  memcpy(pending_temporary, temporary.data(), length);
  pending_temporary[length] = '\0';
  temporary_pending = 1;
  std::signal(SIGINT, remove_pending_and_die);
  std::signal(SIGTERM, remove_pending_and_die);
#ifndef _WIN32
  std::signal(SIGHUP, remove_pending_and_die);
#endif
}

void stop_watching() { temporary_pending = 0; }

// ---- paths ----

// Whether the link at path is one of a process's open files (/proc/PID/fd/N,
// which /dev/stdout and /dev/fd/N lead to): it stands for what the process
// has open, and the path it shows is no place to put a new file (for a
// shell's redirection, the shell would go on writing to the file replaced).
bool is_open_file_link(const fs::path &link) {
  std::error_code failure;
  fs::path folder = fs::canonical(link.parent_path(), failure);
  return !failure && folder.filename() == "fd" && folder.string().rfind("/proc/", 0) == 0;
}

// path, or the file that its chain of symbolic links ends at (which need
// not exist). False for a chain that does not end; *open_file tells whether
// it passes through a link to an open file.
bool end_of_links(const std::string &path, std::string *target, bool *open_file) {
  fs::path current = path;
  *open_file = false;
  for (int hops = 0; hops < 40; hops++) {
    std::error_code failure;
    if (!fs::is_symlink(fs::symlink_status(current, failure))) {
      *target = current.string();
      return true;
    }
    if (is_open_file_link(current)) *open_file = true;
    fs::path next = fs::read_symlink(current, failure);
    if (failure) return false;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return false;
}

std::string errno_text() { return strerror(errno); }

bool write_all(int fd, const char *bytes, size_t size) {
  size_t written = 0;
  while (written < size) {
    size_t chunk = std::min<size_t>(size - written, 1 << 30);
    auto n = write(fd, bytes + written, static_cast<unsigned>(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// The replaced file's mode and owner onto the temporary file.
bool keep_mode_and_owner(int fd, const std::string &target, std::string *error) {
#ifdef _WIN32
  (void)fd;
  (void)target;
  (void)error;
  return true;
#else
  struct stat old_file, new_file;
  if (stat(target.c_str(), &old_file) != 0 || fstat(fd, &new_file) != 0) {
    *error = "cannot read the mode of " + target + ": " + errno_text();
    return false;
  }
  if ((old_file.st_uid != new_file.st_uid || old_file.st_gid != new_file.st_gid) &&
      fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
    *error = "cannot keep the owner of " + target + " (" + std::to_string(old_file.st_uid) + ":" +
             std::to_string(old_file.st_gid) + "): " + errno_text() + "; it is left as it was";
    return false;
  }
  if (fchmod(fd, old_file.st_mode & 07777) != 0) {
    *error = "cannot keep the mode of " + target + ": " + errno_text();
    return false;
  }
  return true;
#endif
}

}  // namespace

bool is_standard_stream(const std::string &path) { return path == "-"; }

bool read_input(const std::string &path, std::string *bytes, std::string *error) {
  FILE *in = stdin;
  if (is_standard_stream(path)) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
  } else {
    std::error_code failure;
    fs::file_status status = fs::status(path, failure);
    if (!fs::exists(status)) {
      *error = "cannot read this file: it does not exist";
      return false;
    }
    if (!fs::is_regular_file(status)) {
      *error = "cannot read this file: it is not a regular file";
      return false;
    }
    in = fopen(path.c_str(), "rb");
    if (!in) {
      *error = "cannot read this file: " + errno_text();
      return false;
    }
    // The file's size at once, straight into place; then whatever a file
    // that grows meanwhile adds.
    uintmax_t size = fs::file_size(path, failure);
    if (!failure && size > 0) {
      bytes->resize(static_cast<size_t>(size));
      bytes->resize(fread(&(*bytes)[0], 1, bytes->size(), in));
    }
  }
  char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) bytes->append(chunk, n);
  bool failed = ferror(in) != 0;
  if (failed) *error = "cannot read this file: " + errno_text();
  if (in != stdin) fclose(in);
  return !failed;
}

OutputFile::OutputFile(const std::string &path) : path_(path) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (temporary_.empty()) return;
  std::error_code failure;
  fs::remove(temporary_, failure);
  stop_watching();
  temporary_.clear();
}

bool OutputFile::open(std::string *error) {
  if (is_standard_stream(path_)) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return true;
  }
  // What the system itself finds at the path, links followed: some links
  // (/dev/stdout, /proc/self/fd/N) name no path that could be replaced.
  std::error_code failure;
  fs::file_status found = fs::status(path_, failure);
  if (fs::exists(found) && !fs::is_regular_file(found)) {
    *error = path_ + " is not a regular file: pack writes only regular files (- for standard output)";
    return false;
  }
  bool open_file = false;
  if (!end_of_links(path_, &target_, &open_file)) {
    *error = path_ + ": the symbolic links do not end";
    return false;
  }
  if (open_file) {
    *error = path_ + " is a file that a process holds open, not one that pack can replace (- for "
                     "standard output)";
    return false;
  }
  fs::file_status status = fs::status(target_, failure);
  replaces_ = fs::exists(status);
  if (replaces_ && !fs::is_regular_file(status)) {
    std::string named = target_ == path_ ? path_ : path_ + " (a link to " + target_ + ")";
    *error = named + " is not a regular file: pack writes only regular files (- for standard output)";
    return false;
  }
  std::string temporary = target_ + ".partial-" + std::to_string(getpid());
  // Watched before it exists: an interruption in between removes nothing
  // that is not there.
  watch_for_interruption(temporary);
  fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | BINARY, 0644);
  if (fd_ < 0) {
    *error = "cannot create " + temporary + ": " + errno_text();
    stop_watching();
    return false;
  }
  temporary_ = temporary;
  return true;
}

bool OutputFile::commit(const char *bytes, size_t size, std::string *error) {
  if (is_standard_stream(path_)) {
    bool written = fwrite(bytes, 1, size, stdout) == size && fflush(stdout) == 0;
    if (!written) *error = "cannot write to standard output: " + errno_text();
    return written;
  }
  if (!write_all(fd_, bytes, size)) {
    *error = "cannot write " + temporary_ + ": " + errno_text();
    discard();
    return false;
  }
  if (replaces_ && !keep_mode_and_owner(fd_, target_, error)) {
    discard();
    return false;
  }
  int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) {
    *error = "cannot write " + temporary_ + ": " + errno_text();
    discard();
    return false;
  }
  // The output may have changed since open: check again just before.
  std::error_code failure;
  fs::file_status status = fs::status(target_, failure);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    *error = target_ + " is no longer a regular file: it is left as it is";
    discard();
    return false;
  }
  fs::rename(temporary_, target_, failure);
  if (failure) {
    *error = "cannot rename " + temporary_ + " to " + target_ + ": " + failure.message();
    discard();
    return false;
  }
  stop_watching();
  temporary_.clear();
  return true;
}
