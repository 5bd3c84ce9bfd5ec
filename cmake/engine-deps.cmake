# The codec and document libraries the engine links. One place, so that every part finds them.
pkg_check_modules(TW_CODECS REQUIRED IMPORTED_TARGET
  libjpeg libpng libwebp libwebpdemux libtiff-4 zlib libdeflate imagequant zxing libqrencode)
find_library(TW_GIF_LIB gif REQUIRED)
find_library(TW_LAME_LIB mp3lame REQUIRED)
target_link_libraries(twengine PUBLIC PkgConfig::TW_CODECS ${TW_GIF_LIB} ${TW_LAME_LIB})
# The resampler's inner loops need the full vectoriser.
set_source_files_properties(src/engine/resize.cpp PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
