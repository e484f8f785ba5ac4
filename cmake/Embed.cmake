# Embeds the local page (frontend/) and the configuration files (config/) into a generated
# C++ source, at build time.
#
# Included from the project, it defines tovi_embed_context(<target> [OBJECT]): a static
# library (or an object library, whose definition then takes the place of the static one
# in the program it is linked into) holding tovi::framework::generated_context_data(),
# made with the settings as they stand where it is called. Run as a script (cmake -P) with
# TOVI_EMBED_GENERATE set, it writes that source:
#   - every frontend file Brotli-compressed (brotli CLI), with its request path, content
#     type and decompressed size; "/connection.json" gets the build settings substituted;
#   - the global script hash: "'sha256-<base64>'" of TOVI_EMBED_GLOBAL_SCRIPT's bytes, and
#     "/index.html" as the one document with its own (empty) hash list;
#   - every config file with the build settings substituted;
#   - the default window icon (PNG), when icons/ has one.

# Base64 (standard alphabet, padded) of a lowercase hex string.
function(tovi_hex_to_base64 hex out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_count "${hex_len} / 2")
  set(result "")
  set(pos 0)
  while(pos LESS byte_count)
    math(EXPR remaining "${byte_count} - ${pos}")
    set(chunk_bytes 3)
    if(remaining LESS 3)
      set(chunk_bytes ${remaining})
    endif()
    math(EXPR hex_pos "${pos} * 2")
    math(EXPR hex_count "${chunk_bytes} * 2")
    string(SUBSTRING "${hex}" ${hex_pos} ${hex_count} chunk)
    # Pad the group to three bytes with zeros.
    if(chunk_bytes EQUAL 1)
      string(APPEND chunk "0000")
    elseif(chunk_bytes EQUAL 2)
      string(APPEND chunk "00")
    endif()
    math(EXPR value "0x${chunk}")
    math(EXPR c0 "(${value} >> 18) & 63")
    math(EXPR c1 "(${value} >> 12) & 63")
    math(EXPR c2 "(${value} >> 6) & 63")
    math(EXPR c3 "${value} & 63")
    string(SUBSTRING "${alphabet}" ${c0} 1 s0)
    string(SUBSTRING "${alphabet}" ${c1} 1 s1)
    string(SUBSTRING "${alphabet}" ${c2} 1 s2)
    string(SUBSTRING "${alphabet}" ${c3} 1 s3)
    if(chunk_bytes EQUAL 1)
      string(APPEND result "${s0}${s1}==")
    elseif(chunk_bytes EQUAL 2)
      string(APPEND result "${s0}${s1}${s2}=")
    else()
      string(APPEND result "${s0}${s1}${s2}${s3}")
    endif()
    math(EXPR pos "${pos} + 3")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

if(NOT TOVI_EMBED_GENERATE)

  function(tovi_embed_context target)
    cmake_parse_arguments(EMBED "OBJECT" "" "" ${ARGN})
    # The settings substituted into config files and "/connection.json", passed to the script.
    set(TOVI_EMBED_SETTINGS
      TOVI_PRODUCT_NAME TOVI_VERSION TOVI_IDENTIFIER TOVI_PLATFORM TOVI_CLOUD_HOST TOVI_CLOUD_APP_URL
      TOVI_RELEASE_HOST TOVI_UPDATE_PUBKEY TOVI_WORKER_NAME TOVI_KEYSEAL_NAME)
    find_program(TOVI_BROTLI_EXECUTABLE brotli REQUIRED)
    set(frontend_dir ${CMAKE_SOURCE_DIR}/frontend)
    set(config_dir ${CMAKE_SOURCE_DIR}/config)
    set(icons_dir ${CMAKE_SOURCE_DIR}/icons)
    file(GLOB_RECURSE frontend_files CONFIGURE_DEPENDS ${frontend_dir}/*)
    file(GLOB_RECURSE config_files CONFIGURE_DEPENDS ${config_dir}/*.json ${config_dir}/*.pub)
    file(GLOB icon_files CONFIGURE_DEPENDS ${icons_dir}/128x128.png ${icons_dir}/32x32.png)

    set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
    if(NOT target STREQUAL "tovi_embedded_context")
      set(out_dir ${CMAKE_BINARY_DIR}/generated/${target})
    endif()
    set(out ${out_dir}/context_data.cpp)
    set(setting_args "")
    foreach(name ${TOVI_EMBED_SETTINGS})
      list(APPEND setting_args "-D${name}=${${name}}")
    endforeach()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DTOVI_EMBED_GENERATE=ON
        -DTOVI_EMBED_FRONTEND_DIR=${frontend_dir} -DTOVI_EMBED_CONFIG_DIR=${config_dir}
        -DTOVI_EMBED_ICONS_DIR=${icons_dir} -DTOVI_EMBED_WORK_DIR=${out_dir}/work
        -DTOVI_EMBED_OUTPUT=${out} -DTOVI_BROTLI_EXECUTABLE=${TOVI_BROTLI_EXECUTABLE}
        -DTOVI_EMBED_GLOBAL_SCRIPT=/assets/index--5HcYnqA.js
        ${setting_args}
        -P ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
      DEPENDS ${frontend_files} ${config_files} ${icon_files} ${CMAKE_SOURCE_DIR}/cmake/Embed.cmake
      COMMENT "Embedding frontend/ and config/"
      VERBATIM)
    if(EMBED_OBJECT)
      add_library(${target} OBJECT ${out})
    else()
      add_library(${target} STATIC ${out})
    endif()
    # Only the aggregate types of framework/config/context.h are used: headers, no link.
    target_include_directories(${target} PRIVATE ${TOVI_SRC_ROOT})
    target_link_libraries(${target} PRIVATE tovi_expected nlohmann_json::nlohmann_json)
  endfunction()

  return()
endif()

# ---- script mode: write the generated source ------------------------------------------

function(tovi_content_type path out_var)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  if(ext STREQUAL ".html" OR ext STREQUAL ".htm")
    set(type "text/html")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript")
  elseif(ext STREQUAL ".css")
    set(type "text/css")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain")
  endif()
  set(${out_var} "${type}" PARENT_SCOPE)
endfunction()

# "{0x.., 0x..}" of a file's bytes, and its size.
function(tovi_byte_array file out_var size_var)
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    set(${out_var} "{0}" PARENT_SCOPE)  # an empty array is not valid C++; size says 0
  else()
    file(READ "${file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    set(${out_var} "{${bytes}}" PARENT_SCOPE)
  endif()
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()

function(tovi_cxx_string text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out_var} "\"${text}\"" PARENT_SCOPE)
endfunction()

if(TOVI_UPDATE_PUBKEY STREQUAL "")
  file(READ "${TOVI_EMBED_CONFIG_DIR}/release-signing.pub" pub_hex HEX)
  tovi_hex_to_base64("${pub_hex}" TOVI_UPDATE_PUBKEY_BASE64)
else()
  set(TOVI_UPDATE_PUBKEY_BASE64 "${TOVI_UPDATE_PUBKEY}")
endif()

file(REMOVE_RECURSE "${TOVI_EMBED_WORK_DIR}")
file(MAKE_DIRECTORY "${TOVI_EMBED_WORK_DIR}")

set(source "// Generated by cmake/Embed.cmake from frontend/ and config/; do not edit.\n")
string(APPEND source "#include \"framework/config/context.h\"\n\nnamespace tovi::framework {\nnamespace {\n\n")

# Frontend assets.
file(GLOB_RECURSE frontend_files LIST_DIRECTORIES false "${TOVI_EMBED_FRONTEND_DIR}/*")
list(SORT frontend_files)
set(asset_rows "")
set(index 0)
set(global_hashes "")
foreach(file ${frontend_files})
  file(RELATIVE_PATH rel "${TOVI_EMBED_FRONTEND_DIR}" "${file}")
  set(request_path "/${rel}")
  set(input "${file}")
  if(request_path STREQUAL "/connection.json")
    file(READ "${file}" text)
    string(CONFIGURE "${text}" text @ONLY)
    set(input "${TOVI_EMBED_WORK_DIR}/configured_${index}")
    file(WRITE "${input}" "${text}")
  endif()
  if(request_path STREQUAL TOVI_EMBED_GLOBAL_SCRIPT)
    file(SHA256 "${input}" digest)
    tovi_hex_to_base64("${digest}" digest_b64)
    set(global_hashes "'sha256-${digest_b64}'")
  endif()
  set(compressed "${TOVI_EMBED_WORK_DIR}/asset_${index}.br")
  execute_process(
    COMMAND "${TOVI_BROTLI_EXECUTABLE}" --quality=11 --force --output=${compressed} -- ${input}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${input}: ${rc}")
  endif()
  file(SIZE "${input}" raw_size)
  tovi_byte_array("${compressed}" bytes compressed_size)
  tovi_content_type("${request_path}" type)
  string(APPEND source "constexpr std::uint8_t asset_${index}[] = ${bytes};\n")
  tovi_cxx_string("${request_path}" path_literal)
  string(APPEND asset_rows
    "    {${path_literal}, \"${type}\", std::span<const std::uint8_t>(asset_${index}, ${compressed_size}), ${raw_size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(global_hashes STREQUAL "")
  message(WARNING "Embed: ${TOVI_EMBED_GLOBAL_SCRIPT} is not in frontend/; the global script hash list is empty")
endif()

if(asset_rows STREQUAL "")
  string(APPEND source "const EmbeddedAsset* const assets = nullptr;\nconstexpr std::size_t asset_count = 0;\n")
else()
  string(APPEND source "const EmbeddedAsset assets[] = {\n${asset_rows}};\n")
  string(APPEND source "constexpr std::size_t asset_count = std::size(assets);\n")
endif()

# Script hashes.
if(global_hashes STREQUAL "")
  string(APPEND source "const std::string_view* const global_hashes = nullptr;\nconstexpr std::size_t global_hash_count = 0;\n")
else()
  string(APPEND source "constexpr std::string_view global_hashes[] = {\"${global_hashes}\"};\n")
  string(APPEND source "constexpr std::size_t global_hash_count = std::size(global_hashes);\n")
endif()
string(APPEND source "const GeneratedDocumentHashes document_hashes[] = {{\"/index.html\", {}}};\n\n")

# Config files.
file(GLOB_RECURSE config_files LIST_DIRECTORIES false
  "${TOVI_EMBED_CONFIG_DIR}/*.json" "${TOVI_EMBED_CONFIG_DIR}/*.pub")
list(SORT config_files)
set(config_rows "")
set(index 0)
foreach(file ${config_files})
  file(RELATIVE_PATH rel "${TOVI_EMBED_CONFIG_DIR}" "${file}")
  file(READ "${file}" text)
  string(CONFIGURE "${text}" text @ONLY)
  set(configured "${TOVI_EMBED_WORK_DIR}/config_${index}")
  file(WRITE "${configured}" "${text}")
  tovi_byte_array("${configured}" bytes size)
  string(APPEND source "constexpr char config_${index}[] = ${bytes};\n")
  tovi_cxx_string("${rel}" name_literal)
  string(APPEND config_rows "    {${name_literal}, std::string_view(config_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND source "const GeneratedFile config_files[] = {\n${config_rows}};\n\n")

# Default window icon.
set(icon_file "")
foreach(candidate 128x128.png 32x32.png)
  if(icon_file STREQUAL "" AND EXISTS "${TOVI_EMBED_ICONS_DIR}/${candidate}")
    set(icon_file "${TOVI_EMBED_ICONS_DIR}/${candidate}")
  endif()
endforeach()
if(icon_file STREQUAL "")
  string(APPEND source "const std::uint8_t* const icon = nullptr;\nconstexpr std::size_t icon_size = 0;\n")
else()
  tovi_byte_array("${icon_file}" bytes size)
  string(APPEND source "constexpr std::uint8_t icon[] = ${bytes};\nconstexpr std::size_t icon_size = ${size};\n")
endif()

string(APPEND source "
const GeneratedContextData data{
    std::span<const EmbeddedAsset>(assets, asset_count),
    std::span<const std::string_view>(global_hashes, global_hash_count),
    std::span<const GeneratedDocumentHashes>(document_hashes),
    std::span<const GeneratedFile>(config_files),
    std::span<const std::uint8_t>(icon, icon_size),
};

}  // namespace

const GeneratedContextData& generated_context_data() { return data; }

}  // namespace tovi::framework
")

file(WRITE "${TOVI_EMBED_OUTPUT}" "${source}")
