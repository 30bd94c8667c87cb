# Precompiled headers (QUILM_PCH): the standard library headers most files include, fmt and
# nlohmann-json, and for the tests GoogleTest, are parsed once per build folder instead of
# once per file. Included at the end of the top CMakeLists.txt, once every target exists.
#
# GCC takes a precompiled header only where the macros it tests are defined as when it was
# made; elsewhere it reads the headers themselves, slower but to the same effect. Hence two
# header targets, with GoogleTest (for the tests) and without, and every file that uses
# one is compiled with _REENTRANT defined, as GTK's and PulseAudio's flags (-pthread,
# -D_REENTRANT) define it for some: glibc, which g++ gives _GNU_SOURCE, ignores it. Each
# target that links fmt (every module does, through quilm_core) reuses the one that fits.

set(quilm_pch_headers
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <expected> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string>
    <string_view> <system_error> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
set(quilm_pch_test_headers ${quilm_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)

# quilm_pch_usage(<target> <out>): what of the above the target's compile sees, as a list of
# words: fmt (FMT_SHARED), gtest. Follows the usage requirements of the libraries it links,
# as CMake does; link-only dependencies carry none.
function(quilm_pch_usage target out)
  set(usage)
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending)
  endif()
  if("GTest::gtest" IN_LIST pending)
    list(APPEND usage gtest)
  endif()
  set(seen)
  while(pending)
    list(POP_FRONT pending item)
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
    if(definitions AND "FMT_SHARED" IN_LIST definitions)
      list(APPEND usage fmt)
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES usage)
  set(${out} ${usage} PARENT_SCOPE)
endfunction()

# The header targets: quilm_pch and quilm_pch_test.
set(quilm_pch_source ${PROJECT_BINARY_DIR}/pch/quilm_pch.cpp)
file(CONFIGURE OUTPUT ${quilm_pch_source}
     CONTENT "// The precompiled headers' own file: it holds nothing else.\n")
add_library(quilm_pch OBJECT EXCLUDE_FROM_ALL ${quilm_pch_source})
target_link_libraries(quilm_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(quilm_pch PRIVATE ${quilm_pch_headers})
add_library(quilm_pch_test OBJECT EXCLUDE_FROM_ALL ${quilm_pch_source})
target_link_libraries(quilm_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest
                      GTest::gmock)
target_precompile_headers(quilm_pch_test PRIVATE ${quilm_pch_test_headers})
foreach(header IN ITEMS quilm_pch quilm_pch_test)
  target_compile_definitions(${header} PRIVATE _REENTRANT)
endforeach()

# Every C++ target of the project's folders that links fmt reuses the header target that
# fits it.
quilm_targets_below(${PROJECT_SOURCE_DIR} quilm_pch_targets)
foreach(target IN LISTS quilm_pch_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^quilm_pch")
    continue()
  endif()
  quilm_pch_usage(${target} usage)
  if(NOT "fmt" IN_LIST usage)
    continue()
  endif()
  if("gtest" IN_LIST usage)
    target_precompile_headers(${target} REUSE_FROM quilm_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM quilm_pch)
  endif()
  target_compile_definitions(${target} PRIVATE _REENTRANT)
endforeach()
