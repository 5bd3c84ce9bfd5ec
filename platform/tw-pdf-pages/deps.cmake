# Poppler renders; the file writing is osascript's.
set(TW_OSA "${CMAKE_CURRENT_LIST_DIR}/../osascript")
target_sources(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}/output.cpp")
target_include_directories(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}")
pkg_check_modules(TW_POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_POPPLER)
