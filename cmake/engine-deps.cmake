# The codec and document libraries the engine links. One place, so that every part finds them.
pkg_check_modules(TW_CODECS REQUIRED IMPORTED_TARGET
  libjpeg libpng libwebp libwebpdemux libtiff-4 zlib libdeflate imagequant libqrencode)
find_library(TW_GIF_LIB gif REQUIRED)
find_library(TW_LAME_LIB mp3lame REQUIRED)

# tw-convert runs once per drag (--targets): every shared library it loads costs start-up time,
# so it takes the C codecs as archives. Programs that also load GTK keep the shared ones.
set(TW_CODEC_ARCHIVES tiff webpdemux webp Lerc jbig zstd lzma jpeg deflate png16 z imagequant gif mp3lame)
set(TW_CODEC_ARCHIVE_PATHS)
foreach(name IN LISTS TW_CODEC_ARCHIVES)
  find_library(TW_ARCHIVE_${name} lib${name}.a REQUIRED)
  list(APPEND TW_CODEC_ARCHIVE_PATHS ${TW_ARCHIVE_${name}})
endforeach()
# The palette quantiser's archive was built by GCC with OpenMP and calls GNU's runtime; Clang links
# that runtime as a plain library.
add_library(tw_openmp INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_link_libraries(tw_openmp INTERFACE gomp)
else()
  find_package(OpenMP REQUIRED)
  target_link_libraries(tw_openmp INTERFACE OpenMP::OpenMP_CXX)
endif()
pkg_check_modules(TW_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(TW_ZXING REQUIRED IMPORTED_TARGET zxing)
# The PNG writer's deflate; Debian ships it shared only, a small library without dependencies.
pkg_check_modules(TW_ISAL REQUIRED IMPORTED_TARGET libisal)
add_library(tw_codecs_static INTERFACE)
target_link_libraries(tw_codecs_static INTERFACE ${TW_CODEC_ARCHIVE_PATHS} PkgConfig::TW_QRENCODE
  PkgConfig::TW_ISAL tw_openmp Threads::Threads m)
add_library(tw_codecs_shared INTERFACE)
target_link_libraries(tw_codecs_shared INTERFACE PkgConfig::TW_CODECS PkgConfig::TW_ISAL ${TW_GIF_LIB} ${TW_LAME_LIB})

target_link_libraries(twengine PUBLIC
  $<IF:$<BOOL:$<TARGET_PROPERTY:TW_STATIC_CODECS>>,tw_codecs_static,tw_codecs_shared>)
target_include_directories(twengine PUBLIC ${TW_CODECS_INCLUDE_DIRS})
# The resampler's and the PNG filters' inner loops, and the rows the encoders take from a raster,
# need the full vectoriser.
set_source_files_properties(src/engine/resize.cpp src/engine/formats/png.cpp src/engine/formats/support.cpp
  PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
