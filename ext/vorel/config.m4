dnl The vorel module, built with the engine's own extension build:
dnl phpize && ./configure --enable-vorel && make && make test
PHP_ARG_ENABLE(vorel, whether to enable vorel,
[  --enable-vorel          Enable vorel: typed constants and shared read-only data])

if test "$PHP_VOREL" != "no"; then
  if test "$PHP_THREAD_SAFETY" = "no"; then
    AC_MSG_WARN([vorel is meant for a thread-safe engine (--enable-maintainer-zts)])
  fi
  PHP_REQUIRE_CXX()
  PHP_ADD_LIBRARY(stdc++, 1, VOREL_SHARED_LIBADD)
  PHP_SUBST(VOREL_SHARED_LIBADD)
  dnl Warnings on, but for what the engine's C headers do that C++ frowns
  dnl upon: "register" variables, string literals in "char *" fields of the
  dnl records that its macros fill, qualified return values; and every engine
  dnl callback signature carries parameters that a given callback has no use for.
  VOREL_CXXFLAGS="-std=c++17 -Wall -Wextra -Wno-unused-parameter -Wno-register -Wno-write-strings -Wno-ignored-qualifiers -Wno-implicit-const-int-float-conversion"
  PHP_NEW_EXTENSION(vorel, vorel.cpp frozenarray.cpp digest.cpp, $ext_shared,, $VOREL_CXXFLAGS, cxx)
fi
