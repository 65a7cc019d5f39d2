# The folder a Windows machine runs the program from, laid out as windeployqt
# lays it out: keytrace.exe, the Qt libraries it links, the plugins Qt loads
# (the platform and the style), and the compiler's runtime. Built with the
# program into <build>/keytrace-windows. Included from src/checker, where the
# keytrace target lives.
if(NOT WIN32 OR NOT TARGET keytrace)
  return()
endif()

set(KEYTRACE_WINDOWS_FOLDER ${PROJECT_BINARY_DIR}/keytrace-windows)

# gcc's own folder (12-posix) holds its runtime; winpthread comes with the
# mingw-w64 libraries. The compiler says where each one is.
set(runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(path "${path}" REALPATH)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler's runtime ${dll} is missing (${path})")
  endif()
  list(APPEND runtime_dlls "${path}")
endforeach()

add_custom_target(keytrace_windows_folder ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KEYTRACE_WINDOWS_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEYTRACE_WINDOWS_FOLDER}/platforms ${KEYTRACE_WINDOWS_FOLDER}/styles
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:keytrace>
          $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
          ${runtime_dlls} ${KEYTRACE_WINDOWS_FOLDER}/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> ${KEYTRACE_WINDOWS_FOLDER}/platforms/
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${KEYTRACE_WINDOWS_FOLDER}/styles/
  COMMENT "The program's Windows folder: ${KEYTRACE_WINDOWS_FOLDER}"
  VERBATIM)
add_dependencies(keytrace_windows_folder keytrace)
