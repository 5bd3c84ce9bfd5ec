# What pages.cpp needs, for every program that builds it: poppler renders, qpdf lets the pages be
# rendered from their media boxes and measures page trees as the other PDF stand-ins do (qpdf 11:
# its std::shared_ptr interfaces only).
target_sources(${TW_TOOL_TARGET} PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../shared/pdf/pagetree.cpp")
pkg_check_modules(TW_PAGES_LIBS REQUIRED IMPORTED_TARGET poppler-cpp libqpdf)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_PAGES_LIBS)
target_compile_definitions(${TW_TOOL_TARGET} PRIVATE POINTERHOLDER_TRANSITION=4)
