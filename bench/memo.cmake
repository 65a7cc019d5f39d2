# Appending to BOX A at length: the window's memo against a plain
# QPlainTextEdit, with the event loop painting between bursts.
if(KEYTRACE_GUI)
  add_executable(bench_memo ${CMAKE_CURRENT_LIST_DIR}/bench_memo.cpp)
  target_link_libraries(bench_memo PRIVATE keytrace_checker keytrace_fake_driver)
endif()
