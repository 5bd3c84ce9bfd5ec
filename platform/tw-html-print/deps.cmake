# The web view that prints pages for osascript: GTK and WebKitGTK, with GLib as a shared library.
pkg_check_modules(TW_WEB_LIBS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
target_link_libraries(${TW_TOOL_TARGET} PRIVATE PkgConfig::TW_WEB_LIBS)
set_target_properties(${TW_TOOL_TARGET} PROPERTIES TW_SHARED_GLIB ON)
