# Builds the page into OUT_DIR with `node ui/build.mjs OUT_DIR`; while the page build does not
# exist yet, writes placeholder assets so the shell can be built and run.
# Variables: UI_DIR, OUT_DIR, NODE, STAMP.
set(paths
  index.html desktop-adapter.js preview/index.html assets/preview-Cw2Tu1wz.js
  vendor/litegraph.min.js vendor/litegraph.css vendor/LICENSE-litegraph.txt favicon.png)

file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}")
if(EXISTS "${UI_DIR}/build.mjs")
  execute_process(COMMAND "${NODE}" "${UI_DIR}/build.mjs" "${OUT_DIR}"
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "node ui/build.mjs failed (${rc})")
  endif()
else()
  message(STATUS "ui/build.mjs not found: embedding placeholder page assets")
  file(WRITE "${OUT_DIR}/index.html"
    "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>飞岩格式转换工具 · REDOVovaziviz</title>"
    "<script src=\"desktop-adapter.js\"></script></head><body><h1>飞岩格式转换工具</h1></body></html>\n")
  file(WRITE "${OUT_DIR}/desktop-adapter.js" "\"use strict\";\n")
  file(WRITE "${OUT_DIR}/preview/index.html"
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><script type=\"module\" src=\"../assets/preview-Cw2Tu1wz.js\"></script></head><body></body></html>\n")
  file(WRITE "${OUT_DIR}/assets/preview-Cw2Tu1wz.js" "export {};\n")
  file(WRITE "${OUT_DIR}/vendor/litegraph.min.js" "\"use strict\";\n")
  file(WRITE "${OUT_DIR}/vendor/litegraph.css" "\n")
  file(WRITE "${OUT_DIR}/vendor/LICENSE-litegraph.txt" "MIT License\n")
  if(EXISTS "${UI_DIR}/favicon.png")
    file(COPY_FILE "${UI_DIR}/favicon.png" "${OUT_DIR}/favicon.png")
  else()
    file(WRITE "${OUT_DIR}/favicon.png" "")
  endif()
endif()
foreach(path IN LISTS paths)
  if(NOT EXISTS "${OUT_DIR}/${path}")
    message(FATAL_ERROR "the page build did not write ${path}")
  endif()
endforeach()
file(WRITE "${STAMP}" "")
