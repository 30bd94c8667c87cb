# Copies the whisper tools from SOURCE_DIR into TARGET_DIR when they have been built, and
# the speech model MODEL_SOURCE into MODELS_DIR when scripts/fetch-model has made it;
# otherwise says which script makes what is missing. A model already beside the program
# stays when the cache has none.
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

get_filename_component(model_name ${MODEL_SOURCE} NAME)
set(model_target ${MODELS_DIR}/${model_name})
if(EXISTS ${MODEL_SOURCE})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${MODEL_SOURCE} ${model_target}
                  RESULT_VARIABLE model_differs OUTPUT_QUIET ERROR_QUIET)
  if(model_differs)
    # Under a temporary name first, so a build stopped halfway never leaves half a model.
    file(COPY_FILE ${MODEL_SOURCE} ${model_target}.part)
    file(RENAME ${model_target}.part ${model_target})
  endif()
elseif(NOT EXISTS ${model_target})
  message(NOTICE "speech model not found at ${MODEL_SOURCE}: run scripts/fetch-model")
endif()
