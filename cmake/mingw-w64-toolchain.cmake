# Cross-builds the Windows program and its tests with Debian's mingw-w64 (the
# posix thread model, which std::thread and std::mutex need), and runs the tests
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: a test binary runs under Wine without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The one place that says how a cross-built program is run here. Wine's 64-bit
# loader is not on Debian's PATH.
find_program(KEYTRACE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KEYTRACE_WINE)
  find_program(KEYTRACE_WINE NAMES wine64 wine)
endif()
if(KEYTRACE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYTRACE_WINE})
endif()
