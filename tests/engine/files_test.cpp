// File access: examining and opening files, directory listings in byte
// order with every entry, and the bounded text helpers.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "files.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty directory named after the test, so the exact contents of a listing are
// known and tests don't see each other's files.
class FilesTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    dir_ = fs::path(::testing::TempDir()) /
           ("vorel_files_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run may have left behind. It does nothing when the directory doesn't
    // exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The directory goes before the engine is torn down, the reverse of the order in SetUp.
    fs::remove_all(dir_);
    EngineTest::TearDown();
  }

  // Binary mode and a std::string keep the bytes as given, zero bytes included. With the default
  // argument the file is created empty.
  void touch(const std::string &name, const std::string &bytes = "") {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  // The names of a listing, which is freed the way its callers free it.
  static std::vector<std::string> take_names(struct dirent **list, int count) {
    // The entries and the array are separate allocations, so each is freed on its own. A name is
    // copied before its entry goes.
    std::vector<std::string> names;
    for (int i = 0; i < count; i++) {
      names.push_back(list[i]->d_name);
      free(list[i]);
    }
    free(list);
    return names;
  }

  std::string dir() const { return dir_.string(); }

  fs::path dir_;
};

// A selector keeps an entry by returning nonzero. The length is tested first because "." and ".."
// reach this function too, and for them n - 4 would point before the start of the name. The match
// respects case, so "C.INI" would not be kept.
int keep_ini(const struct dirent *d) {
  size_t n = strlen(d->d_name);
  return n >= 4 && strcmp(d->d_name + n - 4, ".ini") == 0;
}

}  // namespace

TEST_F(FilesTest, ListingHasEveryEntryInByteOrder) {
  // No two names differ by letter case alone: Windows would take them for one.
  for (const char *name : {"b.ini", "a.ini", "c.txt", "C.INI", ".hidden", "a.b.ini"}) touch(name);
  // A directory is listed like a file, whatever its name ends in.
  fs::create_directory(dir_ / "d.ini");
  // Plain byte order decides: "a.b.ini" comes before "a.ini" because their third characters are
  // 'b' and 'i', and ".hidden" comes before "C.INI" because '.' is below the letters.
  std::vector<std::string> expected = {".",     "..",    ".hidden", "C.INI", "a.b.ini",
                                       "a.ini", "b.ini", "c.txt",   "d.ini"};
#ifndef _WIN32
  // Windows hands narrow names through its code page; elsewhere bytes above
  // 127 are names as they stand, and sort after ASCII.
  touch("\xc3\xa9t\xc3\xa9.ini");
  expected.push_back("\xc3\xa9t\xc3\xa9.ini");
#endif

  struct dirent **list = nullptr;
  int count = php_scandir(dir().c_str(), &list, nullptr, php_alphasort);
  ASSERT_EQ(count, (int)expected.size());
  EXPECT_EQ(take_names(list, count), expected) << "capitals sort before small letters";
}

TEST_F(FilesTest, SelectorKeepsEntriesAndUnsortedListingHasTheSameSet) {
  for (const char *name : {"z.ini", "m.txt", "a.ini"}) touch(name);
  struct dirent **list = nullptr;
  int count = php_scandir(dir().c_str(), &list, keep_ini, php_alphasort);
  // Of five entries the selector drops "m.txt", "." and "..".
  ASSERT_EQ(count, 2);
  EXPECT_EQ(take_names(list, count), (std::vector<std::string>{"a.ini", "z.ini"}));

  count = php_scandir(dir().c_str(), &list, nullptr, nullptr);
  ASSERT_EQ(count, 5);
  std::vector<std::string> names = take_names(list, count);
  // Without a comparison function the order is whatever the directory gives, so the names are
  // sorted here before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.ini", "m.txt", "z.ini"}));

  // list still holds the pointer freed by take_names, so finding null afterwards shows that the
  // call set it.
  count = php_scandir(dir().c_str(), &list, [](const struct dirent *) { return 0; }, php_alphasort);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr) << "nothing kept, nothing to free";
}

TEST_F(FilesTest, ListingAMissingDirectoryOrAFileFails) {
  touch("plain.txt");
  // Starts as a non-null pointer that is never followed, so the null check proves that a failing
  // call clears it.
  struct dirent **list = reinterpret_cast<struct dirent **>(&list);
  EXPECT_EQ(php_scandir((dir() + "/missing").c_str(), &list, nullptr, php_alphasort), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(php_scandir((dir_ / "plain.txt").string().c_str(), &list, nullptr, php_alphasort), -1);
}

TEST_F(FilesTest, StatAndOpenTellFilesDirectoriesAndMissingPaths) {
  // The explicit length 7 is needed: built from the literal alone, the string would stop at the
  // zero byte after "abc".
  touch("data.bin", std::string("abc\0def", 7));
  struct stat st;
  ASSERT_EQ(virtual_stat((dir_ / "data.bin").string().c_str(), &st, tsrm_ls), 0);
  // The mask keeps the file type bits of st_mode and drops the permissions, which differ between
  // systems.
  EXPECT_EQ(st.st_mode & 0xF000, 0x8000) << "a regular file";
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(virtual_stat(dir().c_str(), &st, tsrm_ls), 0);
  EXPECT_EQ(st.st_mode & 0xF000, 0x4000) << "a directory";
  EXPECT_EQ(virtual_stat((dir_ / "none").string().c_str(), &st, tsrm_ls), -1);

  FILE *f = virtual_fopen((dir_ / "data.bin").string().c_str(), "rb", tsrm_ls);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  // Eight bytes are asked for and seven arrive, so the file holds nothing beyond them.
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
  EXPECT_EQ(std::string(buf, 7), std::string("abc\0def", 7));
  fclose(f);
  EXPECT_EQ(virtual_fopen((dir_ / "none").string().c_str(), "r", tsrm_ls), nullptr);
}

// Unlike the standard snprintf, the result is the number of characters written, not the number
// needed. The full text has 12 characters: size 13 holds it with its terminator, while size 12
// cuts it to 11.
TEST(FilesText, SnprintfCutsAtTheBufferAndReturnsWhatItWrote) {
  const struct {
    size_t len;
    const char *expected;
    int result;
  } cases[] = {{16, "dir/name.ini", 12}, {13, "dir/name.ini", 12}, {12, "dir/name.in", 11},
               {5, "dir/", 4},           {1, "", 0}};
  for (const auto &c : cases) {
    char buf[32];
    // The fill makes any byte written at or beyond the given size visible.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ap_php_snprintf(buf, c.len, "%s%c%s", "dir", '/', "name.ini"), c.result) << c.len;
    EXPECT_STREQ(buf, c.expected) << c.len;
    EXPECT_EQ(buf[c.len], 'x') << "nothing written past the buffer, size " << c.len;
  }
  char untouched = 'x';
  // With size 0 there is no room even for the terminator, so the byte must stay as it was.
  EXPECT_EQ(ap_php_snprintf(&untouched, 0, "%s", "abc"), 0);
  EXPECT_EQ(untouched, 'x');

  // A path of 300 bytes in the scanner's 260-byte buffer keeps 259 of them.
  std::string longdir(290, 'd');
  char path[260];
  // 92 is the character code of a backslash. The cut falls within the run of 'd', before the
  // separator is reached.
  EXPECT_EQ(ap_php_snprintf(path, sizeof path, "%s%c%s", longdir.c_str(), 92, "x.ini"), 259);
  EXPECT_EQ(std::string(path), longdir.substr(0, 259));
}

// The result is the source length even when the copy was cut, so a result of siz or more means
// truncation: "hello" into 5 stores "hell" and returns 5, while into 6 it fits and also returns 5.
TEST(FilesText, StrlcpyCopiesWhatFitsAndReturnsTheSourceLength) {
  const struct {
    const char *src;
    size_t siz;
    const char *expected;
  } cases[] = {{"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
               {"hello", 1, ""},       {"", 4, ""}};
  for (const auto &c : cases) {
    char dst[16];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(php_strlcpy(dst, c.src, c.siz), strlen(c.src)) << c.src << " into " << c.siz;
    EXPECT_STREQ(dst, c.expected) << c.src << " into " << c.siz;
    EXPECT_EQ(dst[c.siz], 'x') << "nothing written past siz " << c.siz;
  }
  char untouched = 'x';
  // Nothing is stored for size 0, but the source length is still returned.
  EXPECT_EQ(php_strlcpy(&untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched, 'x');
}
