# Two-thread throughput of the event ring against well-known single-producer,
# single-consumer queues, and the cost of the driver callback that feeds it.
if(NOT WIN32)
  find_package(Threads REQUIRED)
  find_package(Boost REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)

  add_executable(bench_ring ${CMAKE_CURRENT_LIST_DIR}/bench_ring.cpp)
  target_link_libraries(bench_ring PRIVATE keytrace_midi benchmark::benchmark Boost::headers
                                           PkgConfig::JACK Threads::Threads)
endif()
