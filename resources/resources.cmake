# The main bundle's resources: the three scripts as they are, and AppIcon.icns made from icon.png
# by the project's own tw-convert.
set(TW_RESOURCE_FILES)
foreach(script quick-actions.sh run.sh update.sh)
  set(out "${TW_CONTENTS}/Resources/${script}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_LIST_DIR}/${script}" "${out}"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/${script}" VERBATIM)
  list(APPEND TW_RESOURCE_FILES "${out}")
endforeach()

set(TW_ICON "${TW_CONTENTS}/Resources/AppIcon.icns")
add_custom_command(OUTPUT "${TW_ICON}"
  COMMAND ${CMAKE_COMMAND} -DTW_CONVERT=$<TARGET_FILE:tw-convert> -DPICTURE=${CMAKE_CURRENT_LIST_DIR}/icon.png
          -DWORK=${CMAKE_BINARY_DIR}/icon-work -DOUT=${TW_ICON} -P ${CMAKE_CURRENT_LIST_DIR}/icon.cmake
  DEPENDS tw-convert "${CMAKE_CURRENT_LIST_DIR}/icon.png" "${CMAKE_CURRENT_LIST_DIR}/icon.cmake" VERBATIM)
list(APPEND TW_RESOURCE_FILES "${TW_ICON}")

add_custom_target(tw-resources ALL DEPENDS ${TW_RESOURCE_FILES})
if(TARGET tw-platform)
  add_dependencies(tw-resources tw-platform)
endif()
