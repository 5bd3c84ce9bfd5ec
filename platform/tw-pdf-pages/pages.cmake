# The page pictures, for every program that draws them: pages.cpp encodes and writes them with
# osascript's output.cpp (which the program builds too); the module libtwpages.so, loaded when a
# page is drawn, draws them with poppler's renderer.
set(TW_PAGES_DIR "${CMAKE_CURRENT_LIST_DIR}")
target_sources(${TW_TOOL_TARGET} PRIVATE "${TW_PAGES_DIR}/pages.cpp")
target_include_directories(${TW_TOOL_TARGET} PRIVATE "${TW_PAGES_DIR}" "${TW_PAGES_DIR}/../osascript")
if(NOT TARGET twpages)
  pkg_check_modules(TW_POPPLER REQUIRED IMPORTED_TARGET poppler)
  add_library(twpages MODULE "${TW_PAGES_DIR}/poppler.cpp")
  target_link_libraries(twpages PRIVATE PkgConfig::TW_POPPLER)
  set_target_properties(twpages PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}" CXX_VISIBILITY_PRESET hidden)
endif()
add_dependencies(${TW_TOOL_TARGET} twpages)
# Page trees are measured as the other PDF stand-ins measure them (qpdf 11: its std::shared_ptr
# interfaces only), so one file gets one answer on every road.
target_sources(${TW_TOOL_TARGET} PRIVATE "${TW_PAGES_DIR}/../shared/pdf/pagetree.cpp")
pkg_check_modules(TW_PAGETREE_LIBS REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_PAGETREE_LIBS)
target_compile_definitions(${TW_TOOL_TARGET} PRIVATE POINTERHOLDER_TRANSITION=4)
