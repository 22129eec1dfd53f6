#include "temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>

#include "platform.h"

TempDir::TempDir() {
  static int serial = 0;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (;;) {
    std::filesystem::path candidate =
        base / ("vorel-test-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(++serial));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string TempDir::file(const std::string &name) const {
  return path_ + ZEND_PATH_SEPARATOR_TEXT + name;
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
  std::string where = file(name);
  std::ofstream out(where, std::ios::binary);
  out << content;
  return where;
}

std::string TempDir::make_dir(const std::string &name) const {
  std::string where = file(name);
  std::filesystem::create_directories(where);
  return where;
}
