# GTK brings GLib as a shared library.
pkg_check_modules(TW_DIALOG_LIBS REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_DIALOG_LIBS)
set_target_properties(${TW_TOOL_TARGET} PROPERTIES TW_SHARED_GLIB ON)
