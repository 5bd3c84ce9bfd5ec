pkg_check_modules(TW_HEIF REQUIRED IMPORTED_TARGET libheif)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_HEIF)
# What a desktop reads beyond the engine's formats: libvips with its loaders, LibRaw for camera raw.
pkg_check_modules(TW_SIPS_READERS REQUIRED IMPORTED_TARGET vips libraw)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_SIPS_READERS)
# libvips loads GLib as a shared library: the engine must share that one.
set_target_properties(${TW_TOOL_TARGET} PROPERTIES TW_SHARED_GLIB ON)
