/*
 * Runs a child process with its three standard streams tied to files, then reads the results back.
 * run_program makes the files' folder and calls run(), which has one form for Windows and one for
 * POSIX; both block until the child ends and return -1 when they have no exit status to give.
 * Files instead of pipes mean that a child with much output cannot stall on a full pipe while the
 * parent waits.
 */
#include "program.h"

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "temp_dir.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef _WIN32

// Drops a carriage return only directly before a line feed: "a\r\r\nb" becomes "a\r\nb", and a
// lone one stays.
std::string without_carriage_returns(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// One argument as the run-time library of the child splits its command line
// again: quoted, with the backslashes before a quote doubled.
std::string quoted(const std::string &argument) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
    return argument;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes are special only before a quote, so the count waits for the next character. For
    // a\"b one is pending at the quote: 1 * 2 + 1 = 3 are written, then the quote, which the child
    // reads as one backslash and a literal quote. Before another character they are written
    // unchanged.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// A handle the child inherits; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE inheritable(const std::string &path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, NULL);
}

int run(const std::string &program, const std::vector<std::string> &arguments,
        const std::string &input, const std::string &output, const std::string &errors) {
  std::string command = quoted(program);
  for (const std::string &argument : arguments) command += " " + quoted(argument);
  HANDLE in = inheritable(input.empty() ? "NUL" : input, GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(output, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(errors, GENERIC_WRITE, CREATE_ALWAYS);
  // Stays -1 unless the child starts and its exit code can be read.
  int status = -1;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
      CreateProcessA(program.c_str(), command.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                     &process)) {
    DWORD code = 0;
    WaitForSingleObject(process.hProcess, INFINITE);
    if (GetExitCodeProcess(process.hProcess, &code)) status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The parent's copies are closed on success and failure alike; an open one could keep TempDir
  // from removing the files.
  for (HANDLE h : {in, out, err})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return status;
}

#else

int run(const std::string &program, const std::vector<std::string> &arguments,
        const std::string &input, const std::string &output, const std::string &errors) {
  std::vector<char *> argv;
  // By convention the first entry is the program itself. The casts only satisfy the C signature,
  // and the pointers stay valid because the strings outlive the call.
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  // These opens take place in the child, so the parent's own streams are untouched.
  posix_spawn_file_actions_addopen(&streams, 0, input.empty() ? "/dev/null" : input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&streams, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&streams, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &streams, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&streams);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace

std::string host_program_path() {
#ifdef _WIN32
  return std::string(VOREL_BUILD_DIR) + "/vorel.exe";
#else
  return std::string(VOREL_BUILD_DIR) + "/vorel";
#endif
}

ProgramRun run_program(const std::string &program, const std::vector<std::string> &arguments,
                       const std::string &input) {
  // Removed with its files on return, after both have been read into the result.
  TempDir streams;
  std::string output = streams.file("stdout.txt"), errors = streams.file("stderr.txt");
  std::string input_file = input.empty() ? "" : streams.write("stdin.txt", input);
  // A braced list is evaluated from left to right, so the child has ended before its output is
  // read.
  ProgramRun result = {run(program, arguments, input_file, output, errors), read_file(output),
                       read_file(errors)};
#ifdef _WIN32
  result.output = without_carriage_returns(result.output);
  result.errors = without_carriage_returns(result.errors);
#endif
  return result;
}
