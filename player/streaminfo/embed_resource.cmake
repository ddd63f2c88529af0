# Writes a C++ source that defines a file's bytes as exported data:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol [-DTEXT=ON] -P embed_resource.cmake
# With TEXT the data is a NUL-terminated text (one final line break dropped)
# and the length does not count the NUL.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
if(TEXT AND _hex MATCHES "0a$")
  string(REGEX REPLACE "0a$" "" _hex "${_hex}")
  math(EXPR _size "${_size} - 1")
endif()
# A text's bytes are ASCII, so they fit a char as they are.
if(TEXT)
  set(_hex "${_hex}00")
  set(_type "char")
else()
  set(_type "unsigned char")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 _line)
string(REGEX REPLACE "(${_line})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"ZelvoResource.h\"\n"
  "extern \"C\" {\n"
  "const ${_type} ${NAME}[] = {\n${_bytes}\n};\n"
  "const int32_t ${NAME}_len = ${_size};\n"
  "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
