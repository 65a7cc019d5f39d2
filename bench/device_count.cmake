# Device counts with a JACK server running: the platform driver, macOS's driver
# (the service driver over RtMidi), and jack_get_ports alone. Run it through bench/run_device_count.sh.
if(NOT WIN32 AND NOT APPLE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
  add_executable(bench_device_count ${CMAKE_CURRENT_LIST_DIR}/bench_device_count.cpp)
  target_link_libraries(bench_device_count PRIVATE keytrace_platform_driver keytrace_rtmidi_service
                                                   benchmark::benchmark PkgConfig::JACK)
endif()
