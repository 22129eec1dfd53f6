// Requests and the Host.
#include "sapi.h"

#include <thread>

#include "constants.h"
#include "errors.h"
#include "exceptions.h"
#include "objects.h"
#include "files.h"
#include "ini_parser.h"
#include "values.h"

sapi_module_struct sapi_module = {"cli", "Command Line Interface"};

// Resets what the thread's previous request may have left in the executor globals before any
// module is activated. Request memory is opened first here and closed last in
// php_request_shutdown.
int php_request_startup(void ***tsrm_ls) {
  memory_request_start(tsrm_ls);
  EG(in_request) = 1;
  EG(fatal_in_request) = 0;
  EG(exception) = nullptr;
  EG(fake_scope) = nullptr;
  // A level left above 0 would make the script calls treat an uncaught exception as one inside a
  // try and leave it pending instead of ending the request.
  EG(script_try_level) = 0;
  zend_activate_modules(tsrm_ls);
  return SUCCESS;
}

void php_request_shutdown(void *dummy) {
  (void)dummy;
  TSRMLS_FETCH();
  // Call frames can live on the C stack, as in script_unserialize, and a fatal error jumps past
  // the line that unlinks them, so the pointer may be stale here.
  EG(current_call) = nullptr;
  // An exception still pending (thrown where no statement looked) goes
  // before the objects it may hold.
  zend_clear_exception(tsrm_ls);
  EG(fake_scope) = nullptr;
  EG(script_try_level) = 0;
  zend_deactivate_modules(tsrm_ls);
  zend_ini_deactivate(tsrm_ls);
  zend_constants_request_end(tsrm_ls);
  // The store's slots point into request memory, which goes next.
  zend_objects_store_free_object_storage(&EG(objects_store), tsrm_ls);
  zend_objects_store_destroy(&EG(objects_store));
  gc_request_end(tsrm_ls);
  EG(in_request) = 0;
  memory_request_end(tsrm_ls);
}

Host::Host(const std::string &sapi_name) : sapi_name_(sapi_name) {
  // Only the pointer is stored, so the name is borrowed from this Host; the destructor puts a
  // literal back before the string goes.
  sapi_module.name = sapi_name_.c_str();
}

Host::~Host() {
  shutdown();
  // Tested apart from started_, because context() can start the engine without startup() ever
  // being called.
  if (engine_started_) zend_engine_shutdown();
  sapi_module.name = "cli";
}

// The engine starts on first use, so that configuration given before then
// reaches the engine's own settings too.
void ***Host::context() {
  if (!engine_started_) {
    engine_started_ = true;
    zend_engine_startup();
  }
  // The result belongs to the calling thread, so each thread has to fetch its own.
  return static_cast<void ***>(ts_resource_ex(0, nullptr));
}

void Host::configure(const std::string &name, const std::string &value) {
  zend_config_set(name.c_str(), value.c_str());
  // Before the engine runs, the value is only stored; afterwards it is also applied at once.
  if (engine_started_) zend_ini_apply_configuration(context());
}

static void on_config_entry(zval *key, zval *value, zval *offset, int callback_type, void *arg,
                            void ***tsrm_ls) {
  (void)offset, (void)arg, (void)tsrm_ls;
  // Sections and array entries configure nothing here.
  if (callback_type != ZEND_INI_PARSER_ENTRY) return;
  zend_config_set(Z_STRVAL_P(key), value ? Z_STRVAL_P(value) : "");
}

bool Host::load_config_file(const std::string &path, std::string *error) {
  void ***tsrm_ls = context();
  FILE *stream = virtual_fopen(path.c_str(), "r", tsrm_ls);
  if (!stream) {
    if (error) *error = "cannot open configuration file '" + path + "'";
    return false;
  }
  zend_file_handle handle = {};
  handle.type = ZEND_HANDLE_FP;
  handle.filename = path.c_str();
  handle.handle.fp = stream;
  zend_parse_ini_file(&handle, 1, ZEND_INI_SCANNER_NORMAL, on_config_entry, nullptr, tsrm_ls);
  // The parser callback only stores entries, so they are applied together once the file has been
  // read.
  zend_ini_apply_configuration(tsrm_ls);
  return true;
}

bool Host::load_module(const std::string &path, std::string *error) {
  char reason[512] = "";
  if (zend_load_module(path.c_str(), reason, sizeof reason, context())) return true;
  if (error) *error = reason;
  return false;
}

bool Host::startup() {
  void ***tsrm_ls = context();
  int result = zend_startup_modules(tsrm_ls);
  // From here on a fatal report ends the request that made it.
  zend_set_fatal_bails_out(1);
  // Set even when a module fails to start, so that shutdown() still runs the module shutdown.
  started_ = true;
  return result == SUCCESS;
}

void Host::shutdown() {
  if (!started_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit one, does nothing.
  started_ = false;
  zend_set_fatal_bails_out(0);
  zend_shutdown_modules(context());
}

// Startup and body run under separate guards: if startup fails the body is skipped, but
// php_request_shutdown runs either way. The result is true only when both completed.
bool Host::request(void (*body)(void *arg, void ***tsrm_ls), void *arg) {
  void ***tsrm_ls = context();
  zend_thread_startup(tsrm_ls);
  bool completed = guarded(tsrm_ls, [&] { php_request_startup(tsrm_ls); });
  if (completed) completed = guarded(tsrm_ls, [&] { body(arg, tsrm_ls); });
  php_request_shutdown(NULL);
  return completed;
}

int Host::request_on_threads(int threads, int requests_per_thread,
                             const std::function<void(void ***tsrm_ls)> &body) {
  std::vector<std::thread> workers;
  // Each worker writes only its own slot, and the sum reads a slot after joining that worker, so
  // no lock is needed. With 3 threads and counts {2, 0, 1} the result is 3.
  std::vector<int> failures(threads, 0);
  for (int t = 0; t < threads; t++)
    workers.emplace_back([this, t, requests_per_thread, &body, &failures] {
      for (int i = 0; i < requests_per_thread; i++)
        if (!request([&](void ***tsrm_ls) { body(tsrm_ls); })) failures[t]++;
      ts_free_thread();
    });
  int failed = 0;
  for (int t = 0; t < threads; t++) {
    workers[t].join();
    failed += failures[t];
  }
  return failed;
}

// Runs fn on a fresh thread without opening a request. Joining before the return keeps the
// captured reference to fn valid.
void Host::on_thread(const std::function<void(void ***tsrm_ls)> &fn) {
  std::thread worker([&fn] {
    void ***tsrm_ls = static_cast<void ***>(ts_resource_ex(0, nullptr));
    zend_thread_startup(tsrm_ls);
    fn(tsrm_ls);
    ts_free_thread();
  });
  worker.join();
}

memory_leaks Host::last_leaks() { return memory_last_leaks(context()); }
