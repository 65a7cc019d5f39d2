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

# With the window (preset windows-qt): the Qt that tools/build-qt-mingw.sh
# cross-builds into its cache folder, and the host Qt's tools (moc, uic, rcc).
# Qt's DLLs use the compiler's shared runtime, and so does the program, whose
# folder carries that runtime beside it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEYTRACE_QT_MINGW_DIR)
if(DEFINED KEYTRACE_QT_MINGW_DIR)
  if(KEYTRACE_QT_MINGW_DIR STREQUAL "")
    set(KEYTRACE_QT_MINGW_DIR /var/cache/keytrace/qt6-mingw-3)
  endif()
  # A build folder first configured against another Qt folder (an older
  # recipe's) would go on finding that Qt through its cached package folders,
  # and mix its DLLs with the ones the tests run against.
  get_cmake_property(keytrace_cached CACHE_VARIABLES)
  foreach(var IN LISTS keytrace_cached)
    if(var MATCHES "^Qt6.*_DIR$" AND "${${var}}" MATCHES "/lib/cmake/Qt6")
      string(FIND "${${var}}" "${KEYTRACE_QT_MINGW_DIR}/qt/" at)
      if(NOT at EQUAL 0)
        unset(${var} CACHE)
      endif()
    endif()
  endforeach()
  list(APPEND CMAKE_FIND_ROOT_PATH ${KEYTRACE_QT_MINGW_DIR}/qt)
  list(APPEND CMAKE_PREFIX_PATH ${KEYTRACE_QT_MINGW_DIR}/qt)
  set(QT_HOST_PATH /usr CACHE PATH "The host Qt, whose tools generate code")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The host Qt's CMake packages")
else()
  # Static: a test binary runs under Wine without the compiler's DLLs beside it.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# The one place that says how a cross-built program is run here. Wine's 64-bit
# loader is not on Debian's PATH.
find_program(KEYTRACE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KEYTRACE_WINE)
  find_program(KEYTRACE_WINE NAMES wine64 wine)
endif()
if(KEYTRACE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYTRACE_WINE})
endif()
