# Turns the built page (ui/dist) into one C++ source: every file Brotli-compressed
# as a byte array under its path, plus the CSP hash source of each script.
# Run in script mode: cmake -DDIST=<dir> -DOUT=<file.cpp> -DBROTLI=<tool> -P embed_web_assets.cmake

if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The page is not built: ${DIST}/index.html is missing. Run `npm ci && npm run build` in ui/ first.")
endif()

# Standard base64 of a hexadecimal byte string (a CSP hash source needs it).
function(hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_count "${hex_len} / 2")
  set(result "")
  set(i 0)
  while(i LESS byte_count)
    set(chunk 0)
    set(n 0)
    foreach(k RANGE 0 2)
      math(EXPR idx "${i} + ${k}")
      if(idx LESS byte_count)
        math(EXPR pos "${idx} * 2")
        string(SUBSTRING "${hex}" ${pos} 2 byte_hex)
        math(EXPR byte "0x${byte_hex}")
        math(EXPR n "${n} + 1")
      else()
        set(byte 0)
      endif()
      math(EXPR chunk "(${chunk} << 8) | ${byte}")
    endforeach()
    foreach(k RANGE 0 3)
      if(k LESS_EQUAL n)
        math(EXPR shift "18 - 6 * ${k}")
        math(EXPR digit "(${chunk} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${digit} 1 c)
        string(APPEND result "${c}")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + 3")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
get_filename_component(out_dir "${OUT}" DIRECTORY)
set(scratch "${out_dir}/web_assets_br")
file(MAKE_DIRECTORY "${scratch}")

set(arrays "")
set(table "")
set(hashes "")
set(index 0)
foreach(rel IN LISTS files)
  set(src "${DIST}/${rel}")
  set(br "${scratch}/asset${index}.br")
  execute_process(COMMAND "${BROTLI}" -c -q 11 "${src}" OUTPUT_FILE "${br}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${src}")
  endif()
  file(READ "${br}" hex HEX)
  file(SIZE "${br}" stored)
  file(SIZE "${src}" served)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "alignas(8) const unsigned char kAsset${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${rel}\", kAsset${index}, ${stored}, ${served}},\n")
  if(rel MATCHES "\\.js$")
    file(SHA256 "${src}" digest)
    hex_to_base64("${digest}" b64)
    if(hashes)
      string(APPEND hashes " ")
    endif()
    string(APPEND hashes "'sha256-${b64}'")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from ui/dist at build time; do not edit.
#include \"startup/web_assets.h\"

namespace korvale::web_assets_detail {
namespace {
${arrays}}  // namespace

const EmbeddedAsset kEmbeddedAssets[] = {
${table}};
const std::size_t kEmbeddedAssetCount = ${index};
const char kScriptHashSources[] = \"${hashes}\";

}  // namespace korvale::web_assets_detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
