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

 private:
  std::string path_;
};
