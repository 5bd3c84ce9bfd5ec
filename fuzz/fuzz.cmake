# One executable for each fuzz/*_fuzz.cpp. With clang: libFuzzer (configure with
# -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address for coverage in the engine too); with any
# other compiler: the replay-and-mutate driver, best built with -DTW_SANITIZE=ON.
file(GLOB TW_FUZZ_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp")
foreach(src IN LISTS TW_FUZZ_SOURCES)
  get_filename_component(name "${src}" NAME_WE)
  string(REPLACE "_" "-" name "${name}")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} EXCLUDE_FROM_ALL "${src}")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} EXCLUDE_FROM_ALL "${src}" "${CMAKE_CURRENT_LIST_DIR}/driver.cpp")
  endif()
  target_link_libraries(${name} PRIVATE twmain)
endforeach()
