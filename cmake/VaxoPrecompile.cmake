# Precompiled headers. nlohmann::json and GoogleTest cost most of the time of every source that
# includes them, so each build tree parses them once: a target calls vaxo_precompile(<target>
# HOST|TEST|PIC) and reuses the header of one shared target of that kind instead of building its own.
#   HOST  code linked into programs: the JSON library and the standard headers the sources use
#   TEST  the same plus GoogleTest, for test programs and their support libraries
#   PIC   as HOST, for code built position independent (the engine and its loadable module)
# A reused header is only valid with the same compiler flags, so the kinds differ where the flags do.

set(vaxo_pch_host_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>)

function(vaxo_add_pch_target kind)
  set(target vaxo_pch_${kind})
  add_library(${target} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  if(kind STREQUAL "pic")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

function(vaxo_precompile target kind)
  string(TOLOWER "${kind}" kind)
  if(NOT TARGET vaxo_pch_${kind})
    if(kind STREQUAL "test")
      vaxo_add_pch_target(test ${vaxo_pch_host_headers} <gtest/gtest.h>)
      target_link_libraries(vaxo_pch_test PRIVATE GTest::gtest)
    else()
      vaxo_add_pch_target(${kind} ${vaxo_pch_host_headers})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM vaxo_pch_${kind})
  if(kind STREQUAL "pic")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
