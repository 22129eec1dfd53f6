// pack and unpack as an operator meets them: what they refuse, what they
// never replace, the standard streams, an interrupted pack, the fast path
// against the engine's encoder, and unpack against what a real startup
// serves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine_fixture.h"
#include "program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the host program as a child process and judges it from outside, by its exit status, its two
// output streams and the files it leaves behind. Most cases go through vorel(), which hands back
// status, output and errors in one ProgramRun; the cases that need a real descriptor or a signal
// call posix_spawn themselves and are left out on Windows. A refusal ends with status 1 and a
// message, a warning with status 0 and a message. Byte positions in the messages count from 0.
// Files live in a TempDir made by the test or the single case, so no test depends on another
// having run.
ProgramRun vorel(const std::vector<std::string> &arguments, const std::string &input = "") {
  return run_program(host_program_path(), arguments, input);
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty string, just as an empty file does, so a test that must tell the two apart has to check
// that the file exists.
std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names in a folder, "." and ".." aside.
std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Looks for ".partial-" anywhere in a name, so the test needs to know neither the target's name
// nor what follows the mark. If pack came to name its temporary files otherwise, the checks that
// none is left would pass without testing anything, and only the interrupted pack, which waits for
// one to show, would fail.
bool has_temporary_file(const std::string &folder) {
  for (const std::string &name : entries(folder))
    if (name.find(".partial-") != std::string::npos) return true;
  return false;
}

// Empty arrays inside each other: nested(2) is "[[]]". The opening bracket of level n is at byte n
// - 1, which is how the expected positions below are worked out.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- what pack refuses ----

TEST(PackTest, RefusesWhatItCannotWriteFaithfullyAndLeavesTheOutputAlone) {
  // The positions can be counted from the text. In nested(4097) the bracket one level too deep is
  // at byte 4096. The unfinished object is 11 bytes long, so byte 11 is its end. The lone
  // surrogate is noticed at the closing quote, byte 7. The text with a zero byte is built with its
  // length, 8, because a plain C string would end at that zero. In the last case the object around
  // nested(4096) is itself a level, which makes 4097.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {nested(4097), "byte 4096: arrays nested deeper than 4096 levels"},
      {nested(25000), "nested deeper than 4096 levels"},
      {"{\"a\": [1, 2", "not JSON: byte 11: the text ends inside a value"},
      {"{\"a\": 1} x", "not JSON: byte 9: something follows the value"},
      {"[1e400]", "not JSON: byte 1: a number too large for a float"},
      {"[01]", "not JSON: byte 2"},
      {"\"\\ud800\"", "not JSON: byte 7: a bad string"},
      {std::string("[1, \0 2]", 8), "not JSON: byte 4"},
      // The engine path, which a key that comes again takes, refuses the same.
      {"{\"k\": 1, \"k\": " + nested(4096) + "}", "nested deeper than 4096 levels"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // The output exists beforehand with a valid value in it, so a pack that emptied or replaced it
    // before finding the error would show.
    std::string output = dir.write("out.data", "i:1;");
    ProgramRun run = vorel({"pack", dir.write("in.json", c.json), output});
    EXPECT_EQ(run.status, 1) << c.message << "\n" << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.message << "\n" << run.errors;
    EXPECT_EQ(file_text(output), "i:1;") << c.message;
    // The two entries are in.json and out.data; a third would be a temporary file that the refusal
    // left.
    EXPECT_EQ(entries(dir.path()).size(), 2u) << "nothing left beside them: " << c.message;
  }
}

// The accepted side of the limit, one level below the refused nested(4097). Unpacking the result
// shows that the decoder takes the same depth, so pack does not write a file that cannot be read
// back.
TEST(PackTest, TheDeepestNestingTheDecoderReadsIsPacked) {
  TempDir dir;
  std::string output = dir.file("out.data");
  ProgramRun run = vorel({"pack", dir.write("in.json", nested(4096)), output});
  ASSERT_EQ(run.status, 0) << run.errors;
  ProgramRun unpacked = vorel({"unpack", output});
  EXPECT_EQ(unpacked.status, 0) << unpacked.errors;
}

TEST(PackTest, MissingInputCannotBeRead) {
  TempDir dir;
  // One input does not exist and the other is a folder, which exists but has no text to read. Both
  // must be reported as unreadable; the check for "not JSON" catches a pack that takes a failed
  // read for an empty document.
  for (const std::string &input : {dir.file("absent.json"), dir.make_dir("folder.json")}) {
    ProgramRun run = vorel({"pack", input, dir.file("out.data")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(input + ": cannot read this file"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("not JSON"), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(dir.file("out.data")));
  }
  ProgramRun unpack = vorel({"unpack", dir.file("absent.data")});
  EXPECT_EQ(unpack.status, 1);
  EXPECT_NE(unpack.errors.find("cannot read this file"), std::string::npos) << unpack.errors;
}

// ---- what pack writes to ----

TEST(PackTest, NeverReplacesWhatIsNotARegularFile) {
  TempDir dir;
  std::string input = dir.write("in.json", "[1]");
  // Each output is paired with the type it must still have afterwards. The helpers run in the
  // order written, so the fifo is made before the link that points to it.
  struct Case {
    std::string output;
    fs::file_type type;
  } cases[] = {
      {dir.make_dir("folder.data"), fs::file_type::directory},
      {dir.make_fifo("fifo.data"), fs::file_type::fifo},
      {dir.make_socket("socket.data"), fs::file_type::socket},
      {dir.make_link("link-to-fifo.data", dir.file("fifo.data")), fs::file_type::symlink},
  };
  for (const Case &c : cases) {
    if (c.output.empty()) continue;  // the platform cannot make it
    ProgramRun run = vorel({"pack", input, c.output});
    EXPECT_EQ(run.status, 1) << c.output;
    EXPECT_NE(run.errors.find("is not a regular file"), std::string::npos) << run.errors;
    // symlink_status looks at the path itself and does not follow it, so the last case proves that
    // the link is still a link and not that its target is still a fifo.
    EXPECT_EQ(fs::symlink_status(c.output).type(), c.type) << c.output;
    EXPECT_FALSE(has_temporary_file(dir.path())) << c.output;
  }
}

#ifndef _WIN32
// pack x.json /dev/stdout with standard output a pipe (or a terminal): a link
// to no file that could be replaced. Nothing comes down the pipe but an
// error on standard error.
TEST(PackTest, DevStdoutThatIsNoFileIsRefused) {
  TempDir dir;
  std::string input = dir.write("in.json", "[1]"), errors = dir.file("errors.txt");
  // Taken before the run and compared at the end, since the type of /dev/stdout depends on the
  // system.
  fs::file_type before = fs::symlink_status("/dev/stdout").type();
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  // In the child, descriptor 1 becomes the write end of the pipe, and the read end is closed
  // because only the parent reads. Standard error goes to a file, so that the two streams can be
  // checked apart.
  posix_spawn_file_actions_adddup2(&streams, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&streams, pipe_ends[0]);
  posix_spawn_file_actions_addopen(&streams, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = host_program_path();
  // posix_spawn wants pointers to non-const char and a null pointer at the end. The pointers lead
  // into program and input, so both strings must stay alive and unchanged until the spawn call.
  std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("pack"),
                              const_cast<char *>(input.c_str()), const_cast<char *>("/dev/stdout"),
                              nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &streams, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&streams);
  // The parent must give up its own write end before it reads. A pipe reports its end only when
  // every write end is closed, so the loop below would otherwise wait forever.
  close(pipe_ends[1]);
  ASSERT_EQ(spawned, 0);
  std::string through_pipe;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0) through_pipe.append(chunk, static_cast<size_t>(n));
  // The pipe is read to its end before waitpid. The other way round, a child that wrote more than
  // the pipe holds would block while the parent waited for it to exit.
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(through_pipe, "");
  EXPECT_NE(file_text(errors).find("/dev/stdout is not a regular file"), std::string::npos)
      << file_text(errors);
  // A pack that renamed its temporary file over /dev/stdout, which it could do when run as root,
  // would change the type of that entry for the whole system.
  EXPECT_EQ(fs::symlink_status("/dev/stdout").type(), before) << "the system's /dev/stdout is as it was";
}

// pack x.json /dev/stdout > out.data: /dev/stdout leads to the file that the
// shell opened, which pack must not replace under the shell's feet.
TEST(PackTest, DevStdoutThatIsAFileIsRefusedAndTheFileKept) {
  TempDir dir;
  std::string input = dir.write("in.json", "[1]"), output = dir.write("out.data", "before");
  std::string errors = dir.file("errors.txt");
  struct stat before;
  // The inode number is kept to tell a replaced file from one written in place.
  ASSERT_EQ(stat(output.c_str(), &before), 0);
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  // Opened for appending and without O_TRUNC, so that the spawn itself leaves "before" in the file
  // and any change must come from pack.
  posix_spawn_file_actions_addopen(&streams, 1, output.c_str(), O_WRONLY | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&streams, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = host_program_path();
  // Three names for the same open descriptor. The file actions are reused for each run, and
  // O_TRUNC on errors.txt makes it hold the messages of the latest run only.
  for (const char *through : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("pack"),
                                const_cast<char *>(input.c_str()), const_cast<char *>(through),
                                nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &streams, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << through;
    EXPECT_NE(file_text(errors).find(std::string(through) + " is a file that a process holds open"),
              std::string::npos)
        << file_text(errors);
    struct stat after;
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    // The inode and the text catch different mistakes: renaming a new file into place changes the
    // inode, while writing through the descriptor keeps the inode and changes the text.
    EXPECT_EQ(after.st_ino, before.st_ino) << through << ": the file was replaced";
    EXPECT_EQ(file_text(output), "before") << through;
    EXPECT_FALSE(has_temporary_file(dir.path())) << through;
  }
  posix_spawn_file_actions_destroy(&streams);
}

TEST(PackTest, SymbolicLinkIsWrittenThroughAndModeAndOwnerAreKept) {
  TempDir dir;
  std::string input = dir.write("in.json", "[1]");
  std::string real = dir.write("real.data", "i:0;");
  // Set with chmod, which the umask does not affect, to a mode that differs from the usual 0644
  // and 0600, so a newly made file would hardly have it by chance.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // Giving a file to another user generally takes root, so the owner and group are changed and
  // checked only then; other users still test the mode.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
  }
  std::string link = dir.make_link("link.data", "real.data");  // relative, as links often are
  ProgramRun run = vorel({"pack", input, link});
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays";
  // The link must keep its relative text as well. A link made anew with the resolved path would
  // still be a symbolic link but would fail here.
  EXPECT_EQ(fs::read_symlink(link), "real.data");
  EXPECT_EQ(file_text(real), "a:1:{i:0;i:1;}");
  struct stat info;
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  // A link to a file not there yet makes the file.
  std::string dangling = dir.make_link("new-link.data", dir.file("new.data"));
  ASSERT_EQ(vorel({"pack", input, dangling}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(file_text(dir.file("new.data")), "a:1:{i:0;i:1;}");
  EXPECT_FALSE(has_temporary_file(dir.path()));
}
#endif

TEST(PackTest, DashIsStandardInputAndOutput) {
  TempDir dir;
  // Objects and lists both become arrays. A list gets the keys 0, 1 and so on, so [1, "x"] turns
  // into a:2:{i:0;i:1;i:1;s:1:"x";}, where i:0; and the second i:1; are keys.
  ProgramRun both = vorel({"pack", "-", "-"}, "{\"a\": [1, \"x\"]}");
  EXPECT_EQ(both.status, 0) << both.errors;
  EXPECT_EQ(both.output, "a:1:{s:1:\"a\";a:2:{i:0;i:1;i:1;s:1:\"x\";}}");
  ProgramRun to_file = vorel({"pack", "-", dir.file("out.data")}, "[true]");
  EXPECT_EQ(to_file.status, 0) << to_file.errors;
  EXPECT_EQ(file_text(dir.file("out.data")), "a:1:{i:0;b:1;}");
  ProgramRun warned = vorel({"pack", "-", "-"}, "{\"a\": 1, \"a\": 2}");
  // With no path to name, messages call the input "standard input".
  EXPECT_NE(warned.errors.find("standard input: the key \"a\""), std::string::npos) << warned.errors;
  ProgramRun unpacked = vorel({"unpack", "-"}, "a:1:{s:1:\"k\";d:0.5;}");
  EXPECT_EQ(unpacked.status, 0) << unpacked.errors;
  // The JSON library reads a braced list of pairs that start with a string as an object, so this
  // is {"k": 0.5} and not a nested array.
  EXPECT_EQ(Json::parse(unpacked.output), Json({{"k", 0.5}}));
}

#ifndef _WIN32
// A pack that runs long enough to be interrupted while its temporary file
// is there: twenty million small integers.
TEST(PackTest, InterruptedPackRemovesItsTemporaryFile) {
  // Built once for both signals, as the text is about 40 MB: 20,000,000 times "1," and a last "1"
  // that avoids a trailing comma.
  std::string json = "[";
  for (int i = 0; i < 20000000; i++) json += "1,";
  json += "1]";
  for (int signal_number : {SIGTERM, SIGINT}) {
    // A new folder for each signal, so that no output or temporary file of the first run can be
    // taken for one of the second.
    TempDir dir;
    std::string input = dir.write("in.json", json), output = dir.file("out.data");
    std::string program = host_program_path();
    std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("pack"),
                                const_cast<char *>(input.c_str()),
                                const_cast<char *>(output.c_str()), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    bool seen = false;
    // Polls for the temporary file up to 20,000 times with a pause of 500 microseconds, so it
    // gives up after 10 seconds at the earliest.
    for (int i = 0; i < 20000 && !seen; i++) {
      seen = has_temporary_file(dir.path());
      if (!seen) usleep(500);
    }
    // The signal is sent only once the file has been seen, as an earlier one would end pack with
    // nothing to clean up. The child is waited for in either case, before the assertion on seen
    // can leave the test, so that no process is left behind.
    if (seen) kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "the temporary file never showed";
    if (WIFEXITED(status)) {
      // It finished first: the machine was faster than the test. It must
      // have left its output complete.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(fs::exists(output));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
      // Cleaning up must not hide the interruption: the process has to end by the very signal it
      // got, which is how a shell or a script learns of it.
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_FALSE(has_temporary_file(dir.path())) << "signal " << signal_number;
  }
}
#endif

// ---- what pack warns about ----

TEST(PackTest, WarnsAboutWhatChangesTheValue) {
  // A repeated key keeps its first place and takes its last value, so a, b, a gives a:3 before
  // b:2. "5" becomes the integer key 5 while "05" stays a string, so only the second "5" repeats a
  // key. 18446744073709551616 is 2^64 and becomes a float. 1e-400 becomes 0 with a warning,
  // whereas the too large 1e400 is refused. The last text is 15 bytes, 7 of JSON and 8 from the
  // zero byte on, and needs its length given because of that zero.
  struct Case {
    std::string json;
    std::string data;
    std::string warning;
  } cases[] = {
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "a:2:{s:1:\"a\";i:3;s:1:\"b\";i:2;}",
       "the key \"a\" at [a] is there already"},
      {"{\"5\": 1, \"05\": 2, \"5\": 3}", "a:2:{i:5;i:3;s:2:\"05\";i:2;}", "the key \"5\" at [5]"},
      {"[18446744073709551616]", "a:1:{i:0;d:1.8446744073709552E+19;}",
       "the integer 18446744073709551616 at [0] does not fit in 64 bits"},
      {"[-9223372036854775809]", "a:1:{i:0;d:-9.2233720368547758E+18;}", "does not fit in 64 bits"},
      {"{\"x\": 1e-400}", "a:1:{s:1:\"x\";d:0;}", "the number 1e-400 at [x] is too small for a float"},
      {std::string("{\"a\":1}\0garbage", 15), "a:1:{s:1:\"a\";i:1;}",
       "byte 7: a zero byte after the value; the 8 bytes from it on are not JSON"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ProgramRun run = vorel({"pack", dir.write("in.json", c.json), dir.file("out.data")});
    EXPECT_EQ(run.status, 0) << c.json << "\n" << run.errors;
    EXPECT_EQ(file_text(dir.file("out.data")), c.data) << c.json;
    EXPECT_NE(run.errors.find(c.warning), std::string::npos) << c.json << "\n" << run.errors;
  }
}

TEST(PackTest, WarnsAboutAFileThatNeedsMoreThanTheDefaultLimitToLoad) {
  TempDir dir;
  // An empty array costs startup about 180 bytes of request memory.
  std::string json = "[";
  // With the last "[]" this makes 1,600,001 empty arrays. At about 180 bytes each they come to
  // some 288 million bytes, above the 268,435,456 of 256M, so lowering the count much would
  // silence the warning.
  for (int i = 0; i < 1600000; i++) json += "[],";
  json += "[]]";
  std::string output = dir.file("out.data");
  ProgramRun run = vorel({"pack", dir.write("in.json", json), output});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.errors.find(output + ": startup needs about "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("more than the default vorel.memory_limit (256M)"), std::string::npos)
      << run.errors;
  // And startup does fail to load it under the default limit.
  ProgramRun load = vorel({"-d", "memory_limit=128M", "-d", "vorel.data_path=" + dir.path(), "items"});
  // vorel.memory_limit is not among the settings passed, so its default is the one that applies.
  EXPECT_NE(load.status, 0);
}

// The fast path writes what the engine's encoder writes. A key that comes
// again sends the whole file down the engine path, so {"x": 0, "x": DOC}
// gives a:1:{s:1:"x";TEXT} with TEXT the engine's encoding of DOC.
TEST(PackTest, TheFastPathWritesWhatTheEnginesEncoderWrites) {
  // Each document must keep its keys distinct within an object, or its first pack would leave the
  // fast path and the comparison would prove nothing. The second document sits on both sides of
  // the 32-bit limits and ends with 2^64 - 1, which a signed 64-bit integer cannot hold.
  const char *documents[] = {
      "[0.1, 1e25, 1e-5, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308, 3.0, 1e20, 0.30000000000000004]",
      "[2147483647, 2147483648, -2147483648, -2147483649, 9223372036854775807, 18446744073709551615]",
      // Keys that are integers, and keys that look like them but are not
      // (none the same key as another, or the engine path would take both).
      ("{\"5\": 1, \"-4\": 2, \"0\": 3, \"2147483647\": 4, \"-2147483648\": 5, "
       "\"2147483648\": 6, \"-2147483649\": 7, \"99999999999\": 8, \"9223372036854775807\": 9, "
       "\"9223372036854775808\": 10, \"-9223372036854775808\": 11, \"-9223372036854775809\": 12}"),
      ("{\"05\": 1, \"-0\": 2, \"\": 3, \"-\": 4, \"1a\": 5, \"00\": 6, \"+1\": 7, \" 1\": 8, "
       "\"1 \": 9, \"\\u0000base64:AA==\": 10, \"4e1\": 11, \"1.0\": 12}"),
      "{\"a\": {\"b\": [[], {}, [null, true, false]]}, \"c\": []}",
      "[[1, [2, [3, {\"a\": [4, []]}, []], 5], [[[[]]]], {}], [], {\"k\": {\"l\": {}}}, 6]",
      ("[\"h\\u00e9llo \\ud83d\\ude00\", \"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u0000base64:/wA=\", "
       "\"\\u0000float:INF\", \"\\u0000float:-INF\", \"\\u0000float:NAN\", \"\"]"),
      "\"top\"",
      "null",
      "-12",
  };
  // And floats of every magnitude, from random bit patterns (a fixed seed),
  // written as the shortest text that reads back.
  std::mt19937_64 random(20261226);
  Json floats = Json::array();
  // Counts the values kept, not those drawn. Infinities and NaN are skipped because JSON has no
  // number for them and dump() would write null.
  while (floats.size() < 20000) {
    uint64_t bits = random();
    double value;
    // Copying the bytes is the well-defined way to read an integer's bits as a double; a pointer
    // cast would break the aliasing rules.
    memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) floats.push_back(value);
  }
  std::string random_floats = floats.dump();
  std::vector<const char *> all(std::begin(documents), std::end(documents));
  // The list holds only pointers, so random_floats must outlive the loop and must not be changed
  // after this.
  all.push_back(random_floats.c_str());
  for (const char *document : all) {
    TempDir dir;
    ProgramRun fast = vorel({"pack", dir.write("fast.json", document), dir.file("fast.data")});
    ASSERT_EQ(fast.status, 0) << document << "\n" << fast.errors;
    ProgramRun engine = vorel({"pack", dir.write("engine.json", std::string("{\"x\": 0, \"x\": ") + document + "}"),
                               dir.file("engine.data")});
    ASSERT_EQ(engine.status, 0) << document << "\n" << engine.errors;
    // For the document -12, fast.data holds i:-12; and the wrapped text a:1:{s:1:"x";i:-12;} must
    // equal engine.data. The first x, with value 0, leaves no trace because the second replaces
    // it.
    EXPECT_EQ("a:1:{s:1:\"x\";" + file_text(dir.file("fast.data")) + "}", file_text(dir.file("engine.data")))
        << std::string(document).substr(0, 200);
  }
}

// ---- unpack ----

// What unpack shows is what a real startup serves: fetch of the item gives
// the same JSON; where that differs from the file, unpack says so.
TEST(UnpackTest, ShowsWhatStartupServesAndSaysWhereItDiffers) {
  // R:2; points to the second value counted from the outermost array, here the inner array at byte
  // 9. 18446744073709551617 is 2^64 + 1 and wraps to 1, as 2^32 + 1 does where integers have 32
  // bits, so it replaces the element that held the reference. The string key "7" and the integer
  // key 7 are one key, which leaves one element of two. An empty warning means that unpack must
  // print no message at all.
  struct Case {
    std::string data;
    std::string warning;
  } cases[] = {
      {"a:2:{i:0;a:1:{i:0;i:1;}i:1;R:2;}", "byte 9: the array is held as a reference (R:)"},
#if LONG_IS_32_BITS
      {"a:3:{i:0;a:0:{}i:1;a:1:{i:0;R:2;}i:4294967297;N;}",
       "byte 33: an integer key beyond 32 bits wraps to 1 and replaces the element"},
#else
      {"a:3:{i:0;a:0:{}i:1;a:1:{i:0;R:2;}i:18446744073709551617;N;}",
       "byte 33: an integer key beyond 64 bits wraps to 1 and replaces the element"},
#endif
      {"a:2:{i:0;s:5:\"first\";i:0;s:6:\"second\";}", "byte 0: the array holds 1 of the 2 elements"},
      {"a:2:{s:1:\"7\";i:1;i:7;i:2;}", "byte 0: the array holds 1 of the 2 elements"},
      {"a:1:{i:0;a:2:{i:0;i:1;i:0;i:2;}}", "byte 9: the array holds 1 of the 2 elements"},
      {"a:1:{s:1:\"a\";i:1;}", ""},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // The file name without .data is the item's name, which is why the fetch below asks for
    // "item".
    std::string file = dir.write("item.data", c.data);
    ProgramRun unpacked = vorel({"unpack", file});
    ASSERT_EQ(unpacked.status, 0) << c.data << "\n" << unpacked.errors;
    ProgramRun served = vorel({"-d", "vorel.data_path=" + dir.path(), "fetch", "item", "--json"});
    ASSERT_EQ(served.status, 0) << c.data << "\n" << served.errors;
    // Comparing parsed values ignores spacing, but ordered_json keeps the order of keys, so a
    // different order of elements in an object fails too.
    EXPECT_EQ(Json::parse(unpacked.output), Json::parse(served.output)) << c.data;
    if (c.warning.empty())
      EXPECT_EQ(unpacked.errors, "") << c.data;
    else
      EXPECT_NE(unpacked.errors.find(c.warning), std::string::npos) << c.data << "\n" << unpacked.errors;
  }
}

TEST(UnpackTest, ErrorsGiveTheByteWhereDecodingStopped) {
  // The byte is where the decoder stopped, which need not be the end of the text: the first case
  // points to the element count at byte 2, the second to the end at byte 13, the third to the 9 of
  // R:9; at byte 15 and the last to the 2 of b:2; at byte 11.
  struct Case {
    std::string data;
    std::string message;
  } cases[] = {
      {"a:2:{i:0;s", "byte 2: does not decode as a value: a length or element count runs past the end"},
      {"a:1:{i:0;i:1;", "byte 13: does not decode as a value: the file ends inside a value"},
      {"a:1:{s:1:\"a\";R:9;}", "byte 15: does not decode as a value: a reference to a value that does not exist"},
      {"a:1:{i:0;b:2;}", "byte 11: does not decode as a value"},
  };
  for (const Case &c : cases) {
    ProgramRun run = vorel({"unpack", "-"}, c.data);
    EXPECT_EQ(run.status, 1) << c.data;
    EXPECT_NE(run.errors.find("standard input: " + c.message), std::string::npos) << c.data << "\n" << run.errors;
    // Elements decoded before the error must not be printed, or a script reading the output could
    // take a part for the whole.
    EXPECT_EQ(run.output, "") << c.data;
  }
}

}  // namespace
