// A folder of its own for one test, removed with everything in it when the
// test ends.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + separator + name.
  std::string file(const std::string &name) const;
  // Writes a file (binary, exactly these bytes); returns its path.
  std::string write(const std::string &name, const std::string &content) const;
  std::string make_dir(const std::string &name) const;
  // Things in a folder that are not files: a FIFO, a bound local socket, and
  // a symbolic link to target. Each returns its path, or "" where the
  // platform (Windows) cannot make it.
  std::string make_fifo(const std::string &name) const;
  std::string make_socket(const std::string &name) const;
  std::string make_link(const std::string &name, const std::string &target) const;

 private:
  std::string path_;
};
