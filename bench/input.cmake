# The input path: driver callback -> ring -> TakeEvent, on the fake driver.
# It reads the notification pipe directly, so POSIX only.
if(NOT WIN32)
  find_package(Threads REQUIRED)
  add_executable(bench_midi_input ${CMAKE_CURRENT_LIST_DIR}/bench_midi_input.cpp)
  target_link_libraries(bench_midi_input PRIVATE keytrace_midi keytrace_fake_driver benchmark::benchmark
                                                 Threads::Threads)
endif()
