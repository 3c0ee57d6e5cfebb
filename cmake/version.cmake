# Writes the build number (commit count) and the short commit id into
# OUT, touching the file only when they changed.
execute_process(COMMAND git rev-list --count HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc1 ERROR_QUIET)
execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc2 ERROR_QUIET)
if(NOT rc1 EQUAL 0 OR NOT build MATCHES "^[0-9]+$")
  set(build 0)
endif()
if(NOT rc2 EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit 00000000)
endif()
set(content "namespace kelvo::version {\nextern const char* const Build;\nextern const char* const Commit;\nconst char* const Build = \"${build}\";\nconst char* const Commit = \"${commit}\";\n}  // namespace kelvo::version\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
