# The tool pages and the library files they load, laid into the panel app's editors folder.
set(TW_EDITORS_SRC "${CMAKE_CURRENT_LIST_DIR}")
set(TW_EDITORS_OUT "${TW_CONTENTS}/Helpers/Tarnwick.app/Contents/Resources/editors")
set(TW_NPM "${TW_EDITORS_SRC}/node_modules")

file(GLOB TW_EDITOR_FILES CONFIGURE_DEPENDS RELATIVE "${TW_EDITORS_SRC}"
  "${TW_EDITORS_SRC}/*.html" "${TW_EDITORS_SRC}/*.css" "${TW_EDITORS_SRC}/lib/*.js" "${TW_EDITORS_SRC}/app/*.js")

# Library file in node_modules -> its name in the bundle. Modules get a .js name so that the
# page server gives them a JavaScript type.
set(TW_EDITOR_VENDOR
  "@cantoo/pdf-lib/dist/pdf-lib.esm.min.js=vendor/pdf-lib.js"
  "pdfjs-dist/legacy/build/pdf.min.mjs=vendor/pdfjs/pdf.min.js"
  "pdfjs-dist/legacy/build/pdf.worker.min.mjs=vendor/pdfjs/pdf.worker.min.js"
  "xlsx/xlsx.mjs=vendor/xlsx.js"
  "marked/lib/marked.esm.js=vendor/marked.js"
  "docx/dist/index.mjs=vendor/docx.js"
  "jszip/dist/jszip.min.js=vendor/jszip.min.js"
  "mammoth/mammoth.browser.min.js=vendor/mammoth.browser.min.js"
  "pptxgenjs/dist/pptxgen.es.js=vendor/pptxgen.js"
  "@ffmpeg/core/dist/esm/ffmpeg-core.js=vendor/ffmpeg/ffmpeg-core.js"
  "@ffmpeg/core/dist/esm/ffmpeg-core.wasm=vendor/ffmpeg/ffmpeg-core.wasm")

# The pages are copied folder by folder behind one stamp, so another rule that copies some of
# the same files into the bundle does not clash with these.
set(TW_EDITOR_OUTPUTS "${CMAKE_CURRENT_BINARY_DIR}/editors-pages.stamp")
set(TW_EDITOR_COPIES)
foreach(dir "" "lib/" "app/")
  set(group)
  foreach(f IN LISTS TW_EDITOR_FILES)
    get_filename_component(d "${f}" DIRECTORY)
    if((dir STREQUAL "" AND d STREQUAL "") OR (NOT dir STREQUAL "" AND "${d}/" STREQUAL dir))
      list(APPEND group "${TW_EDITORS_SRC}/${f}")
    endif()
  endforeach()
  if(group)
    list(APPEND TW_EDITOR_COPIES COMMAND ${CMAKE_COMMAND} -E make_directory "${TW_EDITORS_OUT}/${dir}"
                                 COMMAND ${CMAKE_COMMAND} -E copy_if_different ${group} "${TW_EDITORS_OUT}/${dir}")
  endif()
endforeach()
list(TRANSFORM TW_EDITOR_FILES PREPEND "${TW_EDITORS_SRC}/" OUTPUT_VARIABLE TW_EDITOR_SOURCES)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/editors-pages.stamp" ${TW_EDITOR_COPIES}
  COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_CURRENT_BINARY_DIR}/editors-pages.stamp"
  DEPENDS ${TW_EDITOR_SOURCES} VERBATIM)
if(EXISTS "${TW_NPM}")
  foreach(pair IN LISTS TW_EDITOR_VENDOR)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    list(APPEND TW_EDITOR_OUTPUTS "${TW_EDITORS_OUT}/${to}")
    add_custom_command(OUTPUT "${TW_EDITORS_OUT}/${to}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TW_NPM}/${from}" "${TW_EDITORS_OUT}/${to}"
      DEPENDS "${TW_NPM}/${from}" VERBATIM)
  endforeach()
else()
  message(WARNING "resources/editors/node_modules is missing: run scripts/install-deps for the tool pages' libraries")
endif()
add_custom_target(tw-editors ALL DEPENDS ${TW_EDITOR_OUTPUTS})

# The page logic with the real libraries on small inputs made by the tests.
find_program(TW_NODE node)
if(TW_NODE AND EXISTS "${TW_NPM}")
  add_test(NAME editors-node
    COMMAND ${TW_NODE} --test test/
    WORKING_DIRECTORY "${TW_EDITORS_SRC}")
  set_tests_properties(editors-node PROPERTIES LABELS cli TIMEOUT 600)
endif()

# Every page once through the real tool window, under Xvfb.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_NODE AND TW_XVFB_RUN AND EXISTS "${TW_NPM}" AND TARGET tarnwick-drevel)
  add_test(NAME editors-window
    COMMAND ${CMAKE_COMMAND} -E env "TW_DREVEL=$<TARGET_FILE:tarnwick-drevel>"
            ${TW_XVFB_RUN} -a ${TW_NODE} --test window/
    WORKING_DIRECTORY "${TW_EDITORS_SRC}")
  set_tests_properties(editors-window PROPERTIES LABELS cli TIMEOUT 900)
endif()
