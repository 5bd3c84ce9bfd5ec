# qpdf joins and rewrites PDFs; the page pictures load their renderer when drawn; LibreOffice and
# tw-html-print are started as programs.
pkg_check_modules(TW_PDF_LIBS REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_PDF_LIBS)
# qpdf 11: its std::shared_ptr interfaces only.
target_compile_definitions(${TW_TOOL_TARGET} PRIVATE POINTERHOLDER_TRANSITION=4)
add_dependencies(${TW_TOOL_TARGET} tw-platform-tw-html-print)
include("${CMAKE_CURRENT_LIST_DIR}/../tw-pdf-pages/pages.cmake")
# The page pictures' encoders, from archives: no more libraries to load at every start.
set_target_properties(${TW_TOOL_TARGET} PROPERTIES TW_STATIC_CODECS ON)
