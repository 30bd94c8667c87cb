# The fake recogniser (a program of ours that honours whisper-cli's command line) and
# the definitions that tests building their own resource folder need (test_resources.hpp).
include_guard(GLOBAL)

add_executable(fake_whisper_cli ${CMAKE_CURRENT_LIST_DIR}/fake_whisper_cli.cpp)
target_link_libraries(fake_whisper_cli PRIVATE nlohmann_json::nlohmann_json)

function(quilm_use_test_resources target)
  add_dependencies(${target} fake_whisper_cli quilm_whisper_tools)
  target_compile_definitions(${target} PRIVATE
    QUILM_FAKE_WHISPER_CLI="$<TARGET_FILE:fake_whisper_cli>"
    QUILM_WHISPER_BIN_DIR="${QUILM_WHISPER_RESOURCE_BIN_DIR}")
endfunction()
