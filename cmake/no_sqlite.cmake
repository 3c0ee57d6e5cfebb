# Fails when the binary BIN is dynamically linked against libsqlite3, or
# when ldd cannot list its libraries at all.
execute_process(COMMAND ldd ${BIN} OUTPUT_VARIABLE libs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT libs MATCHES "libc\\.so")
  message(FATAL_ERROR "ldd ${BIN} failed (${rc}):\n${libs}")
endif()
if(libs MATCHES "libsqlite3")
  message(FATAL_ERROR "${BIN} links libsqlite3:\n${libs}")
endif()
message(STATUS "${BIN} does not link libsqlite3")
