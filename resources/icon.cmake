# Makes AppIcon.icns: tw-convert writes its output beside the input, so the picture is converted
# in a scratch folder of the build tree and the result moved into the bundle.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY_FILE "${PICTURE}" "${WORK}/AppIcon.png")
execute_process(COMMAND "${TW_CONVERT}" --to icns "${WORK}/AppIcon.png"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 AND EXISTS "${WORK}/AppIcon.icns")
  file(RENAME "${WORK}/AppIcon.icns" "${OUT}")
else()
  # Setup still works without it (its dialogs cannot show); the build goes on and tries again.
  message(WARNING "AppIcon.icns not made: tw-convert --to icns said: ${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
