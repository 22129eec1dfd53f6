// Paths on Windows, written out with the backslash itself: the module builds
// file paths as directory, backslash, name (whatever separator the directory
// text itself uses), names a data item after the last backslash, and looks
// for constant files in "\vorel" by default; the host program finds the
// module beside itself. The other suites build their expected paths with the
// platform separator; these cases pin the character.
#ifdef _WIN32

#include <string>

#include "module_fixture.h"
#include "program.h"
#include "script.h"
#include "temp_dir.h"

namespace {

class WindowsPathsTest : public ModuleTest {};

std::string redefined_x_in(const std::string &path) {
  return "Notice: Constant X already defined\nNotice: Constant 'X' redefined in " + path +
         " line 1\n\n";
}

// The same folder in forward slashes, which Windows accepts as well.
std::string forward_slashes(std::string path) {
  for (char &c : path)
    if (c == '\\') c = '/';
  return path;
}

TEST_F(WindowsPathsTest, TheDefaultConstantFolderIsBackslashVorel) {
  start();
  request([&](void ***tsrm_ls) {
    zval *value = script_ini_get("vorel.ini_path", tsrm_ls);
    ASSERT_EQ(Z_TYPE_P(value), IS_STRING);
    EXPECT_EQ(std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)), "\\vorel");
    zval_ptr_dtor(&value);
  });
}

// a.ini defines X and b.ini redefines it: the notice shows the path the scan
// built for b.ini.
TEST_F(WindowsPathsTest, TheScanJoinsDirectoryAndNameWithOneBackslash) {
  TempDir dir;
  dir.write("a.ini", "X = 1\n");
  dir.write("b.ini", "X = 2\n");
  const struct {
    std::string folder;
    std::string expected;
    const char *why;
  } cases[] = {
      {dir.path(), dir.path() + "\\b.ini", "one backslash between folder and name"},
      {dir.path() + "\\", dir.path() + "\\\\b.ini", "a trailing backslash gives two in a row"},
      {forward_slashes(dir.path()), forward_slashes(dir.path()) + "\\b.ini",
       "the joint is a backslash even in a folder written with '/'"},
  };
  for (const auto &c : cases) {
    start({{"vorel.ini_path", c.folder}});
    EXPECT_EQ(report_text(), redefined_x_in(c.expected)) << c.why;
    host_.reset();
  }
}

// The data folder in forward slashes: only the backslash that the scan added
// ends the folder, so the item is "cfg", not "data\cfg" or "data/cfg".
TEST_F(WindowsPathsTest, ADataItemIsNamedAfterTheLastBackslash) {
  TempDir dir;
  dir.make_dir("data");
  dir.write("data\\cfg.data", "i:5;");
  const std::string folders[] = {forward_slashes(dir.file("data")), dir.file("data") + "\\"};
  for (const std::string &folder : folders) {
    start({{"vorel.ini_path", dir.path()}, {"vorel.data_path", folder}});
    request([&](void ***tsrm_ls) {
      zval *key = script_string("cfg", tsrm_ls);
      zval *thaw = script_bool(true, tsrm_ls);
      zval *item = script_call("vorel_fetch", {key, thaw}, tsrm_ls);
      EXPECT_EQ(Z_TYPE_P(item), IS_LONG) << folder;
      if (Z_TYPE_P(item) == IS_LONG) {
        EXPECT_EQ(Z_LVAL_P(item), 5) << folder;
      }
      for (zval *z : {key, thaw, item}) zval_ptr_dtor(&z);
    });
    EXPECT_EQ(report_text(), "") << folder;
    host_.reset();
  }
}

// Without --module the host program loads the vorel.dll in its own folder,
// found through its own path, which Windows gives with backslashes.
TEST(WindowsHostTest, TheHostProgramLoadsTheModuleBesideItself) {
  ProgramRun run = run_program(host_program_path(), {"settings"});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_NE(run.output.find("vorel.ini_path => \\vorel\n"), std::string::npos) << run.output;
}

}  // namespace

#endif  // _WIN32
