# alloc_count: the heap allocations of the capture loop while it takes 60 frames and writes their
# pictures (glibc: malloc is wrapped to count). A test in the test builds, a figure in make bench.
if(NOT TARGET alloc_count)
  add_executable(alloc_count ${PROJECT_SOURCE_DIR}/bench/alloc_count.cpp ${PROJECT_SOURCE_DIR}/src/capture/capture.cpp
                             ${PROJECT_SOURCE_DIR}/src/capture/frame_range.cpp)
  target_compile_options(alloc_count PRIVATE ${TARNWICK_WARNINGS} -fno-builtin-malloc -fno-builtin-calloc
                                             -fno-builtin-realloc -fno-builtin-free)
  target_link_libraries(alloc_count PRIVATE tarnwick_image libusb_headers)
  set_target_properties(alloc_count PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
