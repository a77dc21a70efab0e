# The command layer: JSON records, argument taking, the dispatcher with the engine, the runtime.
tarsel_add_unit_test(commands_unit_tests LABEL commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/commands_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_dispatch.cpp
  LIBS tarsel_commands)
