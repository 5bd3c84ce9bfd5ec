# qpdf joins and rewrites PDFs; LibreOffice, tw-pdf-pages and tw-html-print are started as programs.
target_sources(${TW_TOOL_TARGET} PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../shared/pdf/pagetree.cpp")
pkg_check_modules(TW_PDF_LIBS REQUIRED IMPORTED_TARGET libqpdf)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_PDF_LIBS)
# qpdf 11: its std::shared_ptr interfaces only.
target_compile_definitions(${TW_TOOL_TARGET} PRIVATE POINTERHOLDER_TRANSITION=4)
add_dependencies(${TW_TOOL_TARGET} tw-platform-tw-html-print tw-platform-tw-pdf-pages)
