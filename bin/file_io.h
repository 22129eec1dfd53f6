// The files of pack and unpack: an input read whole, and an output written so
// that it is never left half-written and never replaces what is not a
// regular file. "-" is standard input or standard output.
//
// An output is written to a temporary file beside it (beside the target of
// a symbolic link), which is renamed over it once complete: a reader sees
// the old file or the new one, never a part. The temporary file takes the
// mode and owner of the file it replaces, and is removed when the writing
// fails, when the OutputFile goes without a commit, and when the program is
// interrupted (SIGINT, SIGTERM, SIGHUP). An output that exists and is not a
// regular file (a device such as /dev/stdout, a folder, a pipe) is refused,
// and so is a link to a file that a process holds open (/dev/stdout to a
// shell's redirection); any other symbolic link is written through: its
// target is replaced, the link stays.
#pragma once

#include <cstddef>
#include <string>

// "-" names standard input and output.
bool is_standard_stream(const std::string &path);

// The bytes of path (standard input for "-"); false, with the reason in
// *error ("cannot read this file: ..."), when it is missing, not a regular
// file or cannot be read.
bool read_input(const std::string &path, std::string *bytes, std::string *error);

class OutputFile {
 public:
  explicit OutputFile(const std::string &path);
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Checks the output and creates the temporary file beside it, before any
  // work: false, with the reason in *error, for an output that is refused
  // or a folder where no file can be made.
  bool open(std::string *error);
  // Writes the bytes, gives the file the replaced one's mode and owner and
  // renames it over the output (for "-", writes them to standard output).
  // False, with the reason in *error, when the output was left as it was.
  bool commit(const char *bytes, size_t size, std::string *error);

 private:
  void discard();

  std::string path_;       // as given
  std::string target_;     // the file to replace: path_, or the end of its links
  std::string temporary_;  // empty when there is none
  int fd_ = -1;
  bool replaces_ = false;  // target_ exists (a regular file)
};
