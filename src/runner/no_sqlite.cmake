# Fails when the binary BINARY loads SQLite: the worker side must run on
# machines without it and never reach the coordinator's database code.
execute_process(COMMAND ldd ${BINARY} RESULT_VARIABLE rc OUTPUT_VARIABLE libs
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${BINARY} failed (${rc}): ${err}")
endif()
if(libs MATCHES "libsqlite3")
  message(FATAL_ERROR "${BINARY} links SQLite:\n${libs}")
endif()
message(STATUS "${BINARY} does not link SQLite")
