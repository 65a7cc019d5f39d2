# End to end over JACK: a JACK client of the harness sends paced note messages
# into the real window (RtMidi driver, notification glue, LogMessage), with
# jack_midi_dump on the same port as the peer. Run it through bench/run_e2e.sh,
# which starts a private JACK server.
if(KEYTRACE_GUI AND NOT WIN32)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
  add_executable(bench_e2e ${CMAKE_CURRENT_LIST_DIR}/bench_e2e.cpp)
  target_link_libraries(bench_e2e PRIVATE keytrace_checker PkgConfig::JACK Threads::Threads)
endif()
