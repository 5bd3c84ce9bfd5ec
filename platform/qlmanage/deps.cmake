# Shares LibreOffice's runner with osascript, and the page pictures.
set(TW_OSA "${CMAKE_CURRENT_LIST_DIR}/../osascript")
target_sources(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}/office.cpp" "${TW_OSA}/output.cpp")
target_include_directories(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}")
include("${CMAKE_CURRENT_LIST_DIR}/../tw-pdf-pages/pages.cmake")
