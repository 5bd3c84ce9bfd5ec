# Tarnwick Drevel: the panel logic as a library, the executable inside the panel app bundle.
pkg_check_modules(TW_DREVEL_DEPS REQUIRED IMPORTED_TARGET
  gio-2.0 gtk+-3.0 webkit2gtk-4.1 x11 xcb xext xi xfixes libavformat libavcodec libswscale libavutil libqpdf imagequant nlohmann_json)
if(NOT TW_GIF_LIB)
  find_library(TW_GIF_LIB gif REQUIRED)
endif()

file(GLOB TW_DREVEL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/panel/*.cpp ${CMAKE_CURRENT_LIST_DIR}/pane/*.cpp ${CMAKE_CURRENT_LIST_DIR}/kit/*.cpp)
list(FILTER TW_DREVEL_SOURCES EXCLUDE REGEX "/panel/main\\.cpp$")
add_library(drevelcore STATIC ${TW_DREVEL_SOURCES})
target_include_directories(drevelcore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(drevelcore PUBLIC twengine PkgConfig::TW_DREVEL_DEPS ${TW_GIF_LIB})
target_compile_definitions(drevelcore PRIVATE POINTERHOLDER_TRANSITION=4)

set(TW_DREVEL_BUNDLE "${TW_CONTENTS}/Helpers/Tarnwick.app")
file(MAKE_DIRECTORY "${TW_DREVEL_BUNDLE}/Contents/MacOS" "${TW_DREVEL_BUNDLE}/Contents/Resources")
add_executable(tarnwick-drevel ${CMAKE_CURRENT_LIST_DIR}/panel/main.cpp)
target_link_libraries(tarnwick-drevel PRIVATE drevelcore)
set_target_properties(tarnwick-drevel PROPERTIES
  OUTPUT_NAME "Tarnwick Drevel"
  RUNTIME_OUTPUT_DIRECTORY "${TW_DREVEL_BUNDLE}/Contents/MacOS")
# The panel app finds tw-convert beside its bundle.
add_dependencies(tarnwick-drevel tw-convert)

# --- tests ------------------------------------------------------------------------------------
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
set(TW_DREVEL_TESTS ${CMAKE_SOURCE_DIR}/tests/drevel)

file(GLOB TW_DREVEL_UNIT CONFIGURE_DEPENDS ${TW_DREVEL_TESTS}/unit/*.cpp)
add_executable(drevel-unit ${TW_DREVEL_UNIT} ${CMAKE_SOURCE_DIR}/tests/support/support.cpp)
target_include_directories(drevel-unit PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(drevel-unit PRIVATE drevelcore GTest::gtest_main)
gtest_discover_tests(drevel-unit PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
# The sanitizer build makes tw-unit and runs every test labelled unit: build these with it.
cmake_language(DEFER CALL add_dependencies tw-unit drevel-unit)

file(GLOB TW_DREVEL_CLI CONFIGURE_DEPENDS ${TW_DREVEL_TESTS}/cli/*.cpp)
add_executable(drevel-cli ${TW_DREVEL_CLI} ${CMAKE_SOURCE_DIR}/tests/support/support.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/compositor.cpp)
target_include_directories(drevel-cli PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(drevel-cli PRIVATE drevelcore GTest::gtest_main)
target_compile_definitions(drevel-cli PRIVATE
  TW_CONVERT="${TW_CONTENTS}/Helpers/tw-convert"
  TW_DREVEL="$<TARGET_FILE:tarnwick-drevel>")
add_dependencies(drevel-cli tarnwick-drevel tw-convert drevel-dragsource)
# A GTK drag source that the real drag test presses on.
add_executable(drevel-dragsource ${TW_DREVEL_TESTS}/dragsource.cpp)
target_link_libraries(drevel-dragsource PRIVATE PkgConfig::TW_DREVEL_DEPS)
target_compile_definitions(drevel-cli PRIVATE TW_DRAGSOURCE="$<TARGET_FILE:drevel-dragsource>")
gtest_discover_tests(drevel-cli PROPERTIES LABELS cli TIMEOUT 300 DISCOVERY_TIMEOUT 60)

# GIO and GTK bring GLib as a shared library: the panel's programs use that one copy.
set_target_properties(tarnwick-drevel drevel-unit drevel-cli drevel-dragsource PROPERTIES TW_SHARED_GLIB ON)

# The panel page lies in the panel bundle's resources (the tool pages: resources/editors).
set(TW_DREVEL_PAGES ${CMAKE_SOURCE_DIR}/resources/drevel.html)
set(TW_DREVEL_PAGE_COPIES)
foreach(page ${TW_DREVEL_PAGES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/resources ${page})
  set(copy "${TW_DREVEL_BUNDLE}/Contents/Resources/${rel}")
  add_custom_command(OUTPUT ${copy} COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy} DEPENDS ${page} VERBATIM)
  list(APPEND TW_DREVEL_PAGE_COPIES ${copy})
endforeach()
add_custom_target(drevel-pages ALL DEPENDS ${TW_DREVEL_PAGE_COPIES})
add_dependencies(tarnwick-drevel drevel-pages)

# The panel page's layout on its own, in node.
find_program(TW_NODE node)
if(TW_NODE)
  add_test(NAME drevel-layout COMMAND ${TW_NODE} --test ${TW_DREVEL_TESTS}/page/)
  set_tests_properties(drevel-layout PROPERTIES LABELS unit TIMEOUT 120)
endif()

# The page helper: a module the web processes load, so tool pages read inputs and write saves
# through open files rather than through the scheme.
pkg_check_modules(TW_PAGE_DEPS REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(twpage MODULE ${CMAKE_CURRENT_LIST_DIR}/page/helper.cpp)
target_link_libraries(twpage PRIVATE PkgConfig::TW_PAGE_DEPS)
set_target_properties(twpage PROPERTIES PREFIX "lib" OUTPUT_NAME twpage
  LIBRARY_OUTPUT_DIRECTORY "${TW_DREVEL_BUNDLE}/Contents/PlugIns")
# It runs inside WebKit's processes, which carry no sanitizer runtime.
if(TW_SANITIZE)
  target_compile_options(twpage PRIVATE -fno-sanitize=all)
  target_link_options(twpage PRIVATE -fno-sanitize=all)
endif()
add_dependencies(tarnwick-drevel twpage)
