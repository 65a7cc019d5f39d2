# Start-up time and memory of the program against a bare Qt Widgets window:
# the peer program, a launcher that stamps the moment of the start, and the
# harness startup/measure.sh that runs both the same way.
if(KEYTRACE_GUI AND NOT WIN32)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(bench_bare_window ${CMAKE_CURRENT_LIST_DIR}/startup/bare_window.cpp)
  target_include_directories(bench_bare_window PRIVATE ${PROJECT_SOURCE_DIR}/src/checker)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
  target_link_libraries(bench_bare_window PRIVATE Qt6::Widgets PkgConfig::JACK)
  add_executable(bench_startup_launch ${CMAKE_CURRENT_LIST_DIR}/startup/launch.cpp)
endif()
