// Error reporting and bailout.
//
// zend_error formats a report and hands it, with its level, to the callback
// that the host installed. A fatal report (levels 1, 16, 64, 256) made while
// the engine serves requests does not return: it jumps to the innermost
// bailout guard, which for a script is the guard around its request. During
// module startup a fatal report returns, and the caller decides whether to
// stop or to bail out itself.
//
// Bailout guards form a chain on the stack: each guard saves the thread's
// current target (EG(bailout)), installs its own jump buffer and puts the
// saved one back on every exit. Locals changed after the jump buffer is set
// must be volatile, and no C++ object with a destructor may live across the
// jump.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <cstdarg>
#include <type_traits>
}

#include "globals.h"

#define E_ERROR 1
#define E_WARNING 2
#define E_PARSE 4
#define E_NOTICE 8
#define E_CORE_ERROR 16
#define E_CORE_WARNING 32
#define E_COMPILE_ERROR 64
#define E_COMPILE_WARNING 128
#define E_USER_ERROR 256
#define E_USER_WARNING 512
#define E_USER_NOTICE 1024
#define E_STRICT 2048
#define E_RECOVERABLE_ERROR 4096
#define E_DEPRECATED 8192
#define E_USER_DEPRECATED 16384
#define E_ALL 32767
#define E_FATAL_ERRORS (E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR)

// The host's receiver of reports: the level and the formatted message. It
// runs on the thread that made the report and must not bail out itself.
typedef void (*zend_error_callback)(int type, const char *message);

BEGIN_EXTERN_C()

// Reports at a level. Like every variadic call of the engine it finds the
// calling thread's context itself. Does not return for a fatal level while
// requests are served (see above).
ZEND_API void zend_error(int type, const char *format, ...);
ZEND_API void zend_verror(int type, const char *format, va_list args);

// Jumps to the innermost bailout guard. Without one the process ends: a
// bailout that nobody catches is a fault of the caller.
[[noreturn]] ZEND_API void _zend_bailout(const char *filename, zend_uint lineno);

// The host installs its receiver; NULL drops every report. Returns the
// receiver it replaces, so that a host can listen for a while and put it back.
ZEND_API zend_error_callback zend_set_error_callback(zend_error_callback callback);
// Whether a fatal report bails out: set by the host once module startup is
// over, cleared again before module shutdown. Returns the setting it
// replaces.
ZEND_API zend_bool zend_set_fatal_bails_out(zend_bool on);

// Runs fn(arg) under a bailout guard of its own. Returns 1 when fn returned,
// 0 when a bailout ended it.
ZEND_API int zend_guarded_call(void (*fn)(void *arg), void *arg, void ***tsrm_ls);

END_EXTERN_C()

#define zend_bailout() _zend_bailout(__FILE__, __LINE__)

// The guard as a block: zend_try { ... } zend_catch { ... } zend_end_try();
#define zend_try                                     \
  {                                                  \
    jmp_buf *const zend_saved_bailout = EG(bailout); \
    jmp_buf zend_bailout_target;                     \
    EG(bailout) = &zend_bailout_target;              \
    if (_setjmp(zend_bailout_target) == 0) {
#define zend_catch                  \
  }                                 \
  else {                            \
    EG(bailout) = zend_saved_bailout;
#define zend_end_try()            \
  }                               \
  EG(bailout) = zend_saved_bailout; \
  }

extern "C++" {
// A C++ callable under a guard, for hosts and tests: returns true when it ran
// to its end. The callable's frame is left by a jump on a bailout, so it must
// hold no object with a destructor.
template <typename Fn>
inline bool guarded(void ***tsrm_ls, Fn &&fn) {
  using Callable = std::remove_reference_t<Fn>;
  return zend_guarded_call([](void *p) { (*static_cast<Callable *>(p))(); },
                           const_cast<void *>(static_cast<const void *>(&fn)), tsrm_ls) != 0;
}
}  // extern "C++"
