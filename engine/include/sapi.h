// The host side of the engine: the host's identity (sapi_module), requests,
// and Host, which drives the engine the way a web server or a command-line
// host does: configure, load modules, start up, serve requests on the
// calling thread or on worker threads, shut down.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <functional>
#include <string>
#include <vector>
}

#include "memory.h"
#include "modules.h"

typedef struct _sapi_module_struct {
  const char *name;         // "cli" for the command-line host
  const char *pretty_name;
} sapi_module_struct;

BEGIN_EXTERN_C()
extern ZEND_API sapi_module_struct sapi_module;

// A request on the calling thread: request memory, request startup of every
// module; and the reverse, which also undoes run-time setting changes and
// frees what the request left (see memory_last_leaks).
ZEND_API int php_request_startup(void ***tsrm_ls);
ZEND_API void php_request_shutdown(void *dummy);
END_EXTERN_C()

extern "C++" {
// One engine per process: a Host starts it on first use (after the
// configuration it was given) and stops it when destroyed. Only one Host may
// exist at a time.
class ZEND_API Host {
 public:
  explicit Host(const std::string &sapi_name = "cli");
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // System-level configuration, before anything else (the -d of the host
  // program).
  void configure(const std::string &name, const std::string &value);
  // Reads system-level configuration from an INI file, as the engine's own
  // host does with -c; false with the reason in *error. Values given with
  // configure() afterwards win.
  bool load_config_file(const std::string &path, std::string *error);
  // Loads a module library; false with the reason in *error.
  bool load_module(const std::string &path, std::string *error);
  // Module startup of every loaded module, then serving may begin.
  bool startup();
  // Module shutdown on the calling thread; the destructor does it if needed.
  void shutdown();
  bool started() const { return started_; }

  // One request on the calling thread. The body runs under the request's
  // bailout guard; its frame is left by a jump on a fatal error, so it must
  // hold no object with a destructor. False when a fatal error ended the
  // request.
  bool request(void (*body)(void *arg, void ***tsrm_ls), void *arg);
  template <typename Fn>
  bool request(Fn &&fn) {
    using Callable = std::remove_reference_t<Fn>;
    return request([](void *p, void ***tsrm_ls) { (*static_cast<Callable *>(p))(tsrm_ls); },
                   const_cast<void *>(static_cast<const void *>(&fn)));
  }
  // Runs requests_per_thread requests on each of `threads` worker threads at
  // once; each thread starts serving and leaves the engine cleanly. Returns
  // how many requests a fatal error ended.
  int request_on_threads(int threads, int requests_per_thread,
                         const std::function<void(void ***tsrm_ls)> &body);
  // Runs fn on a new thread that has joined the engine (for module shutdown
  // on another thread, say) and waits for it.
  void on_thread(const std::function<void(void ***tsrm_ls)> &fn);

  // What the last request on the calling thread left allocated.
  memory_leaks last_leaks();
  void ***context();

 private:
  std::string sapi_name_;
  bool engine_started_ = false;
  bool started_ = false;
};
}  // extern "C++"
