# Copies the whisper tools from SOURCE_DIR into TARGET_DIR when they have been built;
# otherwise says how to build them. The models folder is made empty: no model ships
# with the build (see the README).
file(MAKE_DIRECTORY ${TARGET_DIR} ${MODELS_DIR})
set(missing "")
foreach(tool whisper-cli whisper-stream whisper-quantize)
  if(EXISTS ${SOURCE_DIR}/${tool})
    file(COPY_FILE ${SOURCE_DIR}/${tool} ${TARGET_DIR}/${tool} ONLY_IF_DIFFERENT)
  else()
    list(APPEND missing ${tool})
  endif()
endforeach()
if(missing)
  message(WARNING "whisper tools not found in ${SOURCE_DIR} (${missing}): run scripts/build-whisper")
endif()
