// A threaded host over the engine's embed library: THREADS threads, each with
// its own engine context, serve REQUESTS requests of one script at the same
// time, as a threaded web server does.
//
// usage: mthost [--module PATH] [-d NAME=VALUE]... SCRIPT THREADS REQUESTS
//
// --module loads an extension module ourselves (dlopen without
// RTLD_DEEPBIND, which sanitizer runtimes refuse) and hands its entry to
// module startup as an additional module. -d lines become the host's settings.
//
// Each request first sets $thread and $request, then runs SCRIPT.
// A request passed when its output is "done 0\n"; output made of "mismatch:"
// lines ending in "done K\n" is a request that ran to its end and found K
// values wrong; any other output (a fatal error, a stray notice, nothing) is
// a failed request. Exit status 0 only when no request failed and nothing
// mismatched.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "sapi/embed/php_embed.h"
}

namespace {

// Settings every run needs: no time limit (the engine's limit is one timer
// for the whole process), errors shown in the output where the host sees them.
const char kBaseSettings[] =
    "html_errors=0\n"
    "display_errors=1\n"
    "log_errors=0\n"
    "error_reporting=-1\n"
    "output_buffering=0\n"
    "implicit_flush=1\n"
    "max_execution_time=0\n"
    "max_input_time=-1\n";

const int kReportedProblems = 20;  // outputs of bad requests shown in full

struct options {
  const char *module_path = nullptr;
  std::string settings = kBaseSettings;
  const char *script = nullptr;
  int threads = 0;
  int requests = 0;
};

// What one request's output says.
struct request_result {
  bool failed;
  long mismatches;
};

std::atomic<long> completed_requests(0), failed_requests(0), mismatches(0);
std::atomic<int> reported_problems(0);
std::mutex report_mutex;

// The running request's output on this thread; the engine appends to it.
thread_local std::string request_output;

sapi_module_struct host_module;

// The engine is built thread-safe only, so its callbacks take the context.
int host_ub_write(const char *text, unsigned int length, void *** /* tsrm_ls */) {
  request_output.append(text, length);
  return length;
}

void host_log_message(char *message, void *** /* tsrm_ls */) { fprintf(stderr, "engine log: %s\n", message); }

bool starts_with(const std::string &text, size_t at, const char *prefix) {
  return text.compare(at, strlen(prefix), prefix) == 0;
}

// Every line but the last must be a "mismatch:" line; the last is "done K".
request_result classify(const std::string &output) {
  size_t line = 0;
  while (line < output.size() && starts_with(output, line, "mismatch: ")) {
    size_t end = output.find('\n', line);
    if (end == std::string::npos) return {true, 0};
    line = end + 1;
  }
  if (!starts_with(output, line, "done ")) return {true, 0};
  char *end = nullptr;
  long count = strtol(output.c_str() + line + 5, &end, 10);
  if (end == output.c_str() + line + 5 || strcmp(end, "\n") != 0) return {true, 0};
  return {false, count};
}

void report(int thread, int request, const char *what, const std::string &output) {
  if (reported_problems++ >= kReportedProblems) return;
  std::lock_guard<std::mutex> lock(report_mutex);
  fprintf(stderr, "thread %d request %d: %s\n%s", thread, request, what, output.c_str());
  if (!output.empty() && output.back() != '\n') fputc('\n', stderr);
}

// Runs the script once. Between request startup and shutdown only plain C
// data lives on this frame: a fatal error longjmps to the engine's guard,
// past any C++ destructor.
bool serve_request(const options &opts, int thread, int request TSRMLS_DC) {
  request_output.clear();
  SG(options) |= SAPI_OPTION_NO_CHDIR;
  if (php_request_startup(TSRMLS_C) == FAILURE) return false;
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;
  char prelude[64];
  char prelude_name[] = "mthost prelude";
  int length = snprintf(prelude, sizeof prelude, "$thread=%d;$request=%d;", thread, request);
  zend_first_try {
    if (zend_eval_stringl(prelude, length, NULL, prelude_name TSRMLS_CC) == SUCCESS) {
      zend_file_handle script;
      memset(&script, 0, sizeof script);
      script.type = ZEND_HANDLE_FILENAME;
      script.filename = opts.script;
      php_execute_script(&script TSRMLS_CC);
    }
  }
  zend_end_try();
  php_request_shutdown(NULL);
  return true;
}

void count_request(const options &opts, int thread, int request TSRMLS_DC) {
  if (!serve_request(opts, thread, request TSRMLS_CC)) {
    failed_requests++;
    report(thread, request, "request startup failed", "");
    return;
  }
  request_result result = classify(request_output);
  if (result.failed) {
    failed_requests++;
    report(thread, request, "failed; output:", request_output);
    return;
  }
  if (result.mismatches > 0) report(thread, request, "mismatches:", request_output);
  mismatches += result.mismatches;
  completed_requests++;
}

// One serving thread: its own engine context for all its requests.
void serve_thread(const options &opts, int thread) {
  void ***tsrm_ls = (void ***)ts_resource(0);
  for (int request = 0; request < opts.requests; request++)
    count_request(opts, thread, request TSRMLS_CC);
  ts_free_thread();
}

void usage(const char *program) {
  fprintf(stderr, "usage: %s [--module PATH] [-d NAME=VALUE]... SCRIPT THREADS REQUESTS\n",
          program);
}

bool parse_count(const char *text, int *count) {
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end || value < 1 || value > 1000000) return false;
  *count = (int)value;
  return true;
}

bool parse_options(int argc, char **argv, options *opts) {
  int at = 1;
  for (; at + 1 < argc; at += 2) {
    if (strcmp(argv[at], "--module") == 0)
      opts->module_path = argv[at + 1];
    else if (strcmp(argv[at], "-d") == 0)
      opts->settings += std::string(argv[at + 1]) + "\n";
    else
      break;
  }
  if (argc - at != 3) return false;
  opts->script = argv[at];
  return parse_count(argv[at + 1], &opts->threads) && parse_count(argv[at + 2], &opts->requests);
}

// The module's entry, from a module file loaded here; null after a message.
// The file stays loaded for the life of the process.
zend_module_entry *load_module(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return nullptr;
  }
  typedef zend_module_entry *(*get_module_function)(void);
  get_module_function get_module = (get_module_function)dlsym(handle, "get_module");
  if (!get_module) {
    fprintf(stderr, "%s has no get_module\n", path);
    return nullptr;
  }
  return get_module();
}

// Starts the engine on this thread with the host's settings and the module.
// host_module.ini_entries is process memory that main frees after shutdown.
bool start_engine(const options &opts, zend_module_entry *module, void ****tsrm_ls_out) {
  tsrm_startup(opts.threads + 1, 1, 0, NULL);
  void ***tsrm_ls = (void ***)ts_resource(0);
  *tsrm_ls_out = tsrm_ls;
  host_module = php_embed_module;
  host_module.ub_write = host_ub_write;
  host_module.log_message = host_log_message;
  host_module.php_ini_ignore = 1;
  sapi_startup(&host_module);
  host_module.ini_entries = strdup(opts.settings.c_str());
  return php_module_startup(&host_module, module, module ? 1 : 0) == SUCCESS;
}

void stop_engine(void ***tsrm_ls) {
  php_module_shutdown(TSRMLS_C);
  sapi_shutdown();
  tsrm_shutdown();
  free(host_module.ini_entries);
  host_module.ini_entries = nullptr;
}

void serve_all(const options &opts) {
  std::vector<std::thread> pool;
  for (int thread = 0; thread < opts.threads; thread++)
    pool.emplace_back(serve_thread, std::cref(opts), thread);
  for (std::thread &worker : pool) worker.join();
}

}  // namespace

int main(int argc, char **argv) {
  options opts;
  if (!parse_options(argc, argv, &opts)) {
    usage(argv[0]);
    return 2;
  }
  zend_module_entry *module = nullptr;
  if (opts.module_path && !(module = load_module(opts.module_path))) return 1;
  void ***tsrm_ls = nullptr;
  if (!start_engine(opts, module, &tsrm_ls)) {
    fprintf(stderr, "module startup failed\n");
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  serve_all(opts);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  stop_engine(tsrm_ls);
  printf("%d threads x %d requests in %.2f s: %ld completed, %ld failed requests, %ld mismatches\n",
         opts.threads, opts.requests, elapsed.count(), completed_requests.load(),
         failed_requests.load(), mismatches.load());
  return failed_requests.load() == 0 && mismatches.load() == 0 ? 0 : 1;
}
