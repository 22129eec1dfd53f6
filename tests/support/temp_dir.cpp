/*
 * Makes a uniquely named folder under the system's temporary folder and creates entries in it. The
 * other methods build their paths with file(), and the destructor removes the whole tree. The
 * special entries have POSIX forms and Windows stubs that return "".
 */
#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "platform.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

TempDir::TempDir() {
  static int serial = 0;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path candidate =
        base / ("vorel-test-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(++serial));
    std::error_code error;
    // False when the name is already taken, so that an existing folder is never adopted; the next
    // round tries a new name.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string TempDir::file(const std::string &name) const {
  return path_ + PHP_DIR_SEPARATOR_TEXT + name;
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
  std::string where = file(name);
  std::ofstream out(where, std::ios::binary);
  out << content;
  return where;
}

std::string TempDir::make_dir(const std::string &name) const {
  std::string where = file(name);
  // Missing parents are made too, and a folder that already exists is accepted.
  std::filesystem::create_directories(where);
  return where;
}

#ifdef _WIN32
std::string TempDir::make_fifo(const std::string &) const { return ""; }
std::string TempDir::make_socket(const std::string &) const { return ""; }
std::string TempDir::make_link(const std::string &, const std::string &) const { return ""; }
#else
std::string TempDir::make_fifo(const std::string &name) const {
  std::string where = file(name);
  return mkfifo(where.c_str(), 0600) == 0 ? where : "";
}

// The socket file stays in the folder after its descriptor is closed.
std::string TempDir::make_socket(const std::string &name) const {
  std::string where = file(name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero: with the 108 bytes of Linux, 107 characters fit
  // and 108 give "".
  if (where.size() >= sizeof address.sun_path) return "";
  memcpy(address.sun_path, where.c_str(), where.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return "";
  // It is bind that creates the entry in the folder.
  bool bound = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(s);
  return bound ? where : "";
}

std::string TempDir::make_link(const std::string &name, const std::string &target) const {
  std::string where = file(name);
  // The target need not exist, so a dangling link can be made.
  return symlink(target.c_str(), where.c_str()) == 0 ? where : "";
}
#endif
