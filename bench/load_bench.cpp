// Loading one data file at module startup: throughput and memory, on files
// of 1, 10 and 100 MiB in two shapes.
//
// The files are generated here, deterministically (the same bytes on every
// run and machine), as plain text in the engine's serialization format:
//
//   flat-M.data     a:N:{s:LEN:"kI";s:LEN:"TEXT";...}   N string elements,
//                   keys "k0", "k1", ..., texts of 8 to 40 letters, digits and
//                   spaces from a fixed pseudo-random sequence
//   records-M.data  a:N:{i:I;a:6:{s:2:"id";i:I;s:4:"name";s:LEN:"customer-I";
//                   s:5:"email";s:LEN:"customerI@example.com";
//                   s:7:"balance";d:B.25;s:6:"active";b:0|1;s:4:"note";N;}...}
//                   records of mixed scalars
//
// where M is the size in MiB: elements are added until the file holds at
// least M MiB. Other programs (the peers' side of scripts/bench.sh, which
// feeds the same files to PHP's unserialize(file_get_contents())) get the
// very same files with
//
//   load_bench --write_files=DIR      writes DIR/flat-1.data ... DIR/records-100.data
//
// and nothing else runs.
//
// BM_LoadDataFile/SHAPE/M times load_data_file (read, decode into request
// memory, persistent copy, release of the decoded value) in a loop, after an
// untimed first load; each copy is destroyed outside the timed part. The
// first load of a process pays for faulting its memory in (about 2.5 us per
// 4 KiB page on the machine this was written on), the later ones reuse it:
// startup_MBps below is the first kind, the loop the second. Its counters come from a separate
// child process per file that does what a server does: starts the engine,
// loads the module and runs module startup with vorel.data_path holding
// that one file, measuring around it (the fastest of three such startups):
//
//   startup_MBps       the file's size over the startup's wall time
//   peak_rss_MB        resident memory at the peak of the startup, above
//                      what the process held just before it
//   after_rss_MB       resident memory after startup, above the same base
//   store_per_byte     bytes the process allocator holds for the store
//                      after startup (as malloc counts them, its own headers
//                      included), per file byte
//   live_per_byte      the three structures that are live together at the
//                      peak, as their allocators count them: the file buffer
//                      (its size), the decoded value (the request
//                      allocator's peak, in requested bytes) and the store
//                      (as above), per file byte
//   peak_ratio         peak_rss_MB over those three structures' bytes
//   decoded_MB, copy_MB  the request allocator's peak; the copier's own
//                      count of the store's bytes (record layouts, no
//                      allocator headers)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#define LOAD_BENCH_CHILD 1
#endif

#include "frozenarray.h"
#include "globals.h"
#include "memory.h"
#include "sapi.h"
#include "threads.h"

namespace {

const char *const kShapes[] = {"flat", "records"};
const int kSizes[] = {1, 10, 100};

// ---- the files ----

// A fixed pseudo-random sequence (a 64-bit LCG), the same everywhere.
struct sequence {
  uint64_t state = 0x2545f4914f6cdd1dull;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

void append_string(std::string *out, const std::string &text) {
  *out += "s:" + std::to_string(text.size()) + ":\"" + text + "\";";
}

void append_flat_element(std::string *out, size_t i, sequence *seq) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  append_string(out, "k" + std::to_string(i));
  std::string text(8 + seq->next() % 33, ' ');
  for (char &c : text) c = kLetters[seq->next() % (sizeof kLetters - 1)];
  append_string(out, text);
}

void append_record(std::string *out, size_t i) {
  std::string n = std::to_string(i);
  *out += "i:" + n + ";a:6:{s:2:\"id\";i:" + n + ";";
  *out += "s:4:\"name\";";
  append_string(out, "customer-" + n);
  *out += "s:5:\"email\";";
  append_string(out, "customer" + n + "@example.com");
  *out += "s:7:\"balance\";d:" + std::to_string(i % 100000) + ".25;";
  *out += std::string("s:6:\"active\";b:") + (i % 3 ? "1" : "0") + ";";
  *out += "s:4:\"note\";N;}";
}

std::string file_text(const std::string &shape, int megabytes) {
  size_t target = static_cast<size_t>(megabytes) << 20;
  std::string body;
  body.reserve(target + 256);
  sequence seq;
  size_t count = 0;
  while (body.size() + 32 < target) {
    if (shape == "flat")
      append_flat_element(&body, count, &seq);
    else
      append_record(&body, count);
    count++;
  }
  return "a:" + std::to_string(count) + ":{" + body + "}";
}

std::string file_name(const std::string &shape, int megabytes) {
  return shape + "-" + std::to_string(megabytes) + ".data";
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *out = fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
  return fclose(out) == 0 && ok;
}

// Each file in a folder of its own, so that a module startup on the folder
// loads that file alone.
std::string bench_dir() {
  return (std::filesystem::temp_directory_path() / "vorel-load-bench").string();
}

std::string file_dir(const std::string &shape, int megabytes) {
  return bench_dir() + "/" + shape + "-" + std::to_string(megabytes);
}

std::string file_path(const std::string &shape, int megabytes) {
  return file_dir(shape, megabytes) + "/" + file_name(shape, megabytes);
}

// ---- one startup in a child process ----

struct startup_figures {
  double seconds;
  double file_bytes;
  double peak_rss;   // bytes above the base
  double after_rss;  // bytes above the base
  double store;      // process allocator bytes after startup
  double decoded;    // the request allocator's peak
  bool ok;
};

std::map<std::string, startup_figures> figures;

#ifdef LOAD_BENCH_CHILD
// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes.
double status_bytes(const char *field) {
  FILE *in = fopen("/proc/self/status", "r");
  if (!in) return 0;
  char line[256];
  double kib = 0;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, in)) {
    if (strncmp(line, field, n) == 0 && line[n] == ':') kib = atof(line + n + 1);
  }
  fclose(in);
  return kib * 1024;
}

// The bytes malloc has handed out: from its heap, and the large blocks it
// maps on their own (a big table's slot array).
size_t malloc_bytes() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Starts the peak of resident memory afresh from what is resident now.
void reset_peak_rss() {
  FILE *out = fopen("/proc/self/clear_refs", "w");
  if (!out) return;
  fputs("5", out);
  fclose(out);
}

startup_figures measure_startup(const std::string &shape, int megabytes, const char *module) {
  startup_figures f = {};
  f.file_bytes = static_cast<double>(std::filesystem::file_size(file_path(shape, megabytes)));
  Host host("bench");
  host.configure("vorel.data_path", file_dir(shape, megabytes));
  host.configure("vorel.memory_limit", "2000M");
  std::string error;
  if (!host.load_module(module, &error)) return f;
  reset_peak_rss();
  double base = status_bytes("VmRSS");
  size_t malloc_before = malloc_bytes();
  auto start = std::chrono::steady_clock::now();
  bool started = host.startup();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_rss = status_bytes("VmHWM") - base;
  f.after_rss = status_bytes("VmRSS") - base;
  f.store = static_cast<double>(malloc_bytes() - malloc_before);
  f.decoded = static_cast<double>(zend_memory_peak_usage(0, host.context()));
  f.ok = started;
  return f;
}

// Runs measure_startup in a child, so that every file starts from a fresh
// process, and reads its figures back through a pipe.
startup_figures startup_in_child(const std::string &shape, int megabytes, const char *module) {
  startup_figures f = {};
  int fds[2];
  if (pipe(fds) != 0) return f;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    startup_figures mine = measure_startup(shape, megabytes, module);
    ssize_t written = write(fds[1], &mine, sizeof mine);
    _exit(written == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  if (pid > 0 && read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.ok = false;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return f;
}

// The fastest of kStartups startups, each in a fresh child: on a machine
// that others share, the slower ones measure them.
const int kStartups = 3;

startup_figures best_startup(const std::string &shape, int megabytes, const char *module) {
  startup_figures best = {};
  for (int i = 0; i < kStartups; i++) {
    startup_figures f = startup_in_child(shape, megabytes, module);
    if (f.ok && (!best.ok || f.seconds < best.seconds)) best = f;
  }
  return best;
}
#endif

// ---- the timed loop ----

void ***tsrm_ls;

void set_counters(benchmark::State &state, const startup_figures &f, uint64_t copy_bytes) {
  const double mb = 1 << 20;
  double live = f.file_bytes + f.decoded + f.store;
  state.counters["file_MB"] = f.file_bytes / mb;
  state.counters["startup_MBps"] = f.seconds > 0 ? f.file_bytes / mb / f.seconds : 0;
  state.counters["peak_rss_MB"] = f.peak_rss / mb;
  state.counters["after_rss_MB"] = f.after_rss / mb;
  state.counters["store_per_byte"] = f.store / f.file_bytes;
  state.counters["live_per_byte"] = live / f.file_bytes;
  state.counters["peak_ratio"] = f.peak_rss / live;
  state.counters["decoded_MB"] = f.decoded / mb;
  state.counters["copy_MB"] = static_cast<double>(copy_bytes) / mb;
}

// One load; NULL when the file does not load. counter, when given, gets the
// copier's count.
zval *load_once(const std::string &path, uint64_t *counter) {
  data_load *load = new_data_load();
  zval *value = load_data_file(path.c_str(), load, counter, (size_t)-1, NULL, tsrm_ls);
  free_data_load(load, tsrm_ls);
  return value;
}

void BM_LoadDataFile(benchmark::State &state, const std::string &shape, int megabytes) {
  std::string path = file_path(shape, megabytes);
  double file_bytes = static_cast<double>(std::filesystem::file_size(path));
  // An untimed load first, which also counts the copy: the timed ones then
  // reuse the memory it touched, as a loop of the peers' decoding does.
  uint64_t copy_bytes = 0;
  zval *warm = load_once(path, &copy_bytes);
  if (!warm) {
    state.SkipWithError("the file did not load");
    return;
  }
  destroy_value(&warm, COPY_PERSISTENT);
  for (auto _ : state) {
    zval *value = load_once(path, NULL);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    if (!value) {
      state.SkipWithError("the file did not load");
      break;
    }
    destroy_value(&value, COPY_PERSISTENT);
    state.ResumeTiming();
  }
  double bytes = static_cast<double>(state.iterations()) * file_bytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  auto found = figures.find(path);
  if (found != figures.end() && found->second.ok)
    set_counters(state, found->second, copy_bytes);
  else
    state.counters["file_MB"] = file_bytes / (1 << 20);
}

// --write_files=DIR: writes the files there and returns true.
bool write_files_flag(int argc, char **argv, int *status) {
  const char *flag = "--write_files=";
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], flag, strlen(flag)) != 0) continue;
    std::string dir = argv[i] + strlen(flag);
    std::filesystem::create_directories(dir);
    *status = 0;
    for (const char *shape : kShapes)
      for (int mb : kSizes) {
        std::string path = dir + "/" + file_name(shape, mb);
        if (!write_file(path, file_text(shape, mb))) {
          fprintf(stderr, "cannot write %s\n", path.c_str());
          *status = 1;
        }
      }
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (write_files_flag(argc, argv, &status)) return status;
  for (const char *shape : kShapes)
    for (int mb : kSizes) {
      std::filesystem::create_directories(file_dir(shape, mb));
      if (!write_file(file_path(shape, mb), file_text(shape, mb))) {
        fprintf(stderr, "cannot write %s\n", file_path(shape, mb).c_str());
        return 1;
      }
#ifdef LOAD_BENCH_CHILD
      figures[file_path(shape, mb)] = best_startup(shape, mb, VOREL_BUILD_DIR "/vorel.so");
#endif
      benchmark::RegisterBenchmark(("BM_LoadDataFile/" + std::string(shape) + "/" +
                                    std::to_string(mb)).c_str(),
                                   BM_LoadDataFile, std::string(shape), mb)
          ->Unit(benchmark::kMillisecond);
    }

  zend_engine_startup();
  tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
  zend_set_memory_limit(static_cast<size_t>(-1));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  zend_engine_shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
