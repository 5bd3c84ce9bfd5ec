pkg_check_modules(TW_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_LIBZIP)
