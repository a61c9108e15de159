# Writes a C++ source that holds the built-in setup catalog: every file of
# the catalog data directory, in the given order, as (path, bytes) pairs for
# embedded_catalog_files(). Run with cmake -P:
#   -DDATA_DIR=<catalog root> -DFILES=<path|path|...> -DOUTPUT=<file.cpp>
# Every byte is written as a \xNN escape, so any content (quotes, NUL bytes,
# non-ASCII text) survives unchanged and no escape can run into the next one.
cmake_minimum_required(VERSION 3.25)

set(out "// Generated from the catalog data directory; edit those files, not this one.\n")
string(APPEND out "#include \"provider_v3/info/provider_descriptor.hpp\"\n\nnamespace vss {\nnamespace {\n\n")
string(REPLACE "|" ";" FILES "${FILES}")
set(index 0)
set(table "")
foreach(path IN LISTS FILES)
  file(READ "${DATA_DIR}/${path}" hex HEX)
  # One line of the literal per 32 bytes.
  string(LENGTH "${hex}" hex_length)
  set(escaped "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    if(offset GREATER 0)
      string(APPEND escaped "\"\n    \"")
    endif()
    string(APPEND escaped "${chunk}")
    math(EXPR offset "${offset} + 64")
  endwhile()
  math(EXPR size "${hex_length} / 2")
  string(APPEND out "// ${path}\nconstexpr char file_${index}[] =\n    \"${escaped}\";\n")
  string(APPEND out "static_assert(sizeof(file_${index}) == ${size} + 1);\n\n")
  string(APPEND table "    EmbeddedFile{\"${path}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "constexpr std::array<EmbeddedFile, ${index}> files{\n${table}};\n\n}  // namespace\n\n")
string(APPEND out "std::span<const EmbeddedFile> embedded_catalog_files() { return files; }\n\n}  // namespace vss\n")

# Rewrite only on change, so an unchanged catalog rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
