# Shares LibreOffice's runner with osascript and the page renderer with tw-pdf-pages.
set(TW_OSA "${CMAKE_CURRENT_LIST_DIR}/../osascript")
set(TW_PAGES "${CMAKE_CURRENT_LIST_DIR}/../tw-pdf-pages")
target_sources(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}/office.cpp" "${TW_PAGES}/pages.cpp" "${TW_OSA}/output.cpp"
 )
target_include_directories(${TW_TOOL_TARGET} PRIVATE "${TW_OSA}" "${TW_PAGES}")
include("${TW_PAGES}/pages.cmake")
pkg_check_modules(TW_QL_LIBS REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_QL_LIBS)
