# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix
# threading flavour, which has std::thread and std::mutex).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The tests run under wine: CTest starts every test executable through
# CMAKE_CROSSCOMPILING_EMULATOR. scripts/test-windows.sh sets up the wine
# prefix and server that this needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Headers and libraries come from the Windows sysroot only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ run time, libgcc and winpthreads are linked into every executable
# and DLL, so that nothing but the project's own DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Wine runs with the kernel's address randomisation turned off. Debian's wine
# has no preloader to hold its fixed addresses free before the loader starts,
# and the kernel places the loader's heap anywhere up to 1 GB above it: now
# and then the heap covers the page that wine must map at 0x7ffe0000, and the
# process exits with status 1 before the program starts (about one start in
# five thousand). Without randomisation the heap starts right after the
# loader, far below that page.
execute_process(COMMAND setarch x86_64 -R true RESULT_VARIABLE VOREL_SETARCH_RESULT
  OUTPUT_QUIET ERROR_QUIET)
if(VOREL_SETARCH_RESULT EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR setarch x86_64 -R /usr/lib/wine/wine64)
else()
  message(WARNING "setarch -R is refused here: wine runs with address randomisation, "
    "and about one process start in five thousand fails")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
