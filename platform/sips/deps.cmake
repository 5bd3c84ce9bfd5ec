pkg_check_modules(TW_HEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_HEIF)
