# alloc_count: the heap allocations of the capture loop while it takes 60 frames from the fake USB and
# writes their pictures (glibc: malloc is wrapped to count). A test in the test builds, a figure in
# make bench.
if(NOT TARGET alloc_count)
  add_executable(alloc_count ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp)
  target_compile_options(alloc_count PRIVATE ${TARNWICK_WARNINGS} -fno-builtin-malloc -fno-builtin-calloc
                                             -fno-builtin-realloc -fno-builtin-free)
  target_include_directories(alloc_count PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(alloc_count PRIVATE tarnwick_capture fake_usb)
  set_target_properties(alloc_count PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
