# Writes OUT, a C++ source holding the role-wake payload files and the
# shipped-digest list of DIR as byte arrays (g++ 12 has no #embed).
# Invoked at build time whenever one of the files changes.
set(names role-wake-tick.sh role-wake.sh systemd/role-wake.service
          systemd/role-wake.timer wake-role.sh shipped-digests.txt)
set(content "// Generated from tooling/role-wake by cmake/embed_rolewake.cmake. Do not edit.\n")
string(APPEND content "#include <cstddef>\n\n#include \"rolewake/embedded.h\"\n\nnamespace kelvo::rolewake::internal {\n\n")
set(index 0)
set(table "")
foreach(name ${names})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing 0 keeps the array non-empty for an empty file.
  string(APPEND content "static const unsigned char kData${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND content "\nconst EmbeddedFile kEmbedded[] = {\n${table}};\n")
string(APPEND content "const std::size_t kEmbeddedCount = ${index};\n\n}  // namespace kelvo::rolewake::internal\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
