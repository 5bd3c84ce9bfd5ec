# Code that tw-convert loads only when a command needs it, kept beside the helper tools.
add_library(twqr MODULE ${CMAKE_CURRENT_LIST_DIR}/zxing.cpp)
target_link_libraries(twqr PRIVATE PkgConfig::TW_ZXING)
set_target_properties(twqr PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}" CXX_VISIBILITY_PRESET hidden)
add_dependencies(twengine twqr)
