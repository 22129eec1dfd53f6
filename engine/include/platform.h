// The platform layer: what differs between the Windows target and the Linux
// build that the project also runs on.
//
// The target is 64-bit Windows, where the path separator is the backslash and
// the run-time library spells some names with a leading underscore. On Linux
// those names are mapped to their POSIX equivalents here, so that the module
// and the engine use one spelling everywhere.
#pragma once

// Standard headers keep C++ linkage when a module includes this one
// inside extern "C".
extern "C++" {
#include <csetjmp>
#include <cstring>
}

// PHP_DIR_SEPARATOR separates the folders of a path; ZEND_PATH_SEPARATOR
// the paths of a list of them, as in the engine's include_path.
#ifdef _WIN32
extern "C++" {
#include <io.h>
}
#define PHP_WIN32 1
#define PHP_DIR_SEPARATOR '\\'
#define PHP_DIR_SEPARATOR_TEXT "\\"
#define ZEND_PATH_SEPARATOR ';'
#else
extern "C++" {
#include <unistd.h>
}
#define PHP_DIR_SEPARATOR '/'
#define PHP_DIR_SEPARATOR_TEXT "/"
#define ZEND_PATH_SEPARATOR ':'
#define _access access
#define _strdup strdup
#endif

// Jump buffers of the bailout guards. The engine keeps a pointer to the
// innermost one; _setjmp does not save the signal mask, which is all a guard
// needs.
#if defined(__MINGW32__) && !defined(_setjmp)
// mingw-w64's _setjmp takes a second argument, the frame that longjmp unwinds
// to. None (NULL) makes longjmp a plain jump, as on Linux: no cleanup of the
// frames in between runs.
#define _setjmp(buf) _setjmp((buf), NULL)
#elif defined(_WIN32) && !defined(_setjmp)
#define _setjmp setjmp
#endif

// Symbols that the engine's shared library exports to the module, the host
// program and the tests.
#ifdef _WIN32
#ifdef ENGINE_BUILD
#define ZEND_API __declspec(dllexport)
#else
#define ZEND_API __declspec(dllimport)
#endif
#define ZEND_DLEXPORT __declspec(dllexport)
#else
#define ZEND_API __attribute__((visibility("default")))
#define ZEND_DLEXPORT __attribute__((visibility("default")))
#endif

// A function the compiler inlines wherever it is called.
#if defined(__GNUC__)
#define zend_always_inline inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define zend_always_inline __forceinline
#else
#define zend_always_inline inline
#endif

#define BEGIN_EXTERN_C() extern "C" {
#define END_EXTERN_C() }
