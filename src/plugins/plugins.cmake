# Code that tw-convert loads only when a command needs it, kept beside the helper tools.
add_library(twqr MODULE ${CMAKE_CURRENT_LIST_DIR}/zxing.cpp)
target_link_libraries(twqr PRIVATE PkgConfig::TW_ZXING)
set_target_properties(twqr PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}" CXX_VISIBILITY_PRESET hidden)
add_dependencies(twengine twqr)

pkg_check_modules(TW_LIBZIP_MODULE REQUIRED IMPORTED_TARGET libzip)
add_library(twzip MODULE ${CMAKE_CURRENT_LIST_DIR}/zip.cpp)
target_link_libraries(twzip PRIVATE PkgConfig::TW_LIBZIP_MODULE)
set_target_properties(twzip PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}" CXX_VISIBILITY_PRESET hidden)
add_dependencies(twengine twzip)

pkg_check_modules(TW_QPDF_MODULE REQUIRED IMPORTED_TARGET libqpdf)
add_library(twpdf MODULE ${CMAKE_CURRENT_LIST_DIR}/pdf.cpp)
target_link_libraries(twpdf PRIVATE PkgConfig::TW_QPDF_MODULE)
# qpdf 11: its std::shared_ptr interfaces only.
target_compile_definitions(twpdf PRIVATE POINTERHOLDER_TRANSITION=4)
set_target_properties(twpdf PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}" CXX_VISIBILITY_PRESET hidden)
add_dependencies(twengine twpdf)
