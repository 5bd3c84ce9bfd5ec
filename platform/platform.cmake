# The stand-ins for the macOS tools: every folder of platform/ with a main.cpp is one program of
# that name, put into the bundle's Platform folder. Code they share lives in platform/shared; a
# folder's own libraries go into its deps.cmake (it sees the target as TW_TOOL_TARGET).
file(GLOB TW_PLATFORM_SHARED CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/shared/*.cpp")
add_library(twplatform STATIC ${TW_PLATFORM_SHARED})
target_include_directories(twplatform PUBLIC "${CMAKE_CURRENT_LIST_DIR}/shared")
target_link_libraries(twplatform PUBLIC twengine)

add_custom_target(tw-platform ALL)
file(GLOB TW_PLATFORM_MAINS CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*/main.cpp")
foreach(main IN LISTS TW_PLATFORM_MAINS)
  get_filename_component(dir "${main}" DIRECTORY)
  get_filename_component(tool "${dir}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(TW_TOOL_TARGET "tw-platform-${tool}")
  add_executable(${TW_TOOL_TARGET} ${sources})
  target_link_libraries(${TW_TOOL_TARGET} PRIVATE twplatform)
  set_target_properties(${TW_TOOL_TARGET} PROPERTIES OUTPUT_NAME "${tool}" RUNTIME_OUTPUT_DIRECTORY "${TW_PLATFORM_DIR}")
  include("${dir}/deps.cmake" OPTIONAL)
  add_dependencies(tw-platform ${TW_TOOL_TARGET})
endforeach()
