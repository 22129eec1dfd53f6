dnl consumer: a small extension that reaches the FrozenArray class of the
dnl vorel module through the two functions that the module exports for other
dnl extensions. Its configure needs the module's folder on the include path:
dnl CPPFLAGS=-I.../ext/vorel (run.sh does this).
PHP_ARG_ENABLE(consumer, whether to enable consumer,
[  --enable-consumer       Enable the FrozenArray consumer test extension])

if test "$PHP_CONSUMER" != "no"; then
  PHP_REQUIRE_CXX()
  PHP_ADD_LIBRARY(stdc++, 1, CONSUMER_SHARED_LIBADD)
  PHP_SUBST(CONSUMER_SHARED_LIBADD)
  dnl Warnings on, but for what the engine's headers do that C++ frowns upon
  dnl ("register", string literals in "char *" fields, qualified return
  dnl values, clang's doubt about LONG_MAX as a double), and the parameters
  dnl that every engine function signature carries.
  CONSUMER_CXXFLAGS="-std=c++17 -Wall -Wextra -Wno-unused-parameter -Wno-register -Wno-write-strings -Wno-ignored-qualifiers -Wno-implicit-const-int-float-conversion"
  PHP_NEW_EXTENSION(consumer, consumer.cpp, $ext_shared,, $CONSUMER_CXXFLAGS, cxx)
fi
