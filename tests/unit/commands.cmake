# The command layer: JSON records, argument taking, the dispatcher with the engine, the runtime.
tarsel_add_unit_test(commands_unit_tests LABEL commands
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/commands_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_dispatch.cpp
  LIBS tarsel_commands)

# The same layer end to end through the headless driver, run as a separate process.
find_package(nlohmann_json 3 REQUIRED)
tarsel_add_unit_test(commands_driver_tests LABEL commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_driver.cpp
  LIBS nlohmann_json::nlohmann_json)
target_compile_definitions(commands_driver_tests PRIVATE TARSEL_DRIVER_PATH="$<TARGET_FILE:tarsel-driver>")
add_dependencies(commands_driver_tests tarsel-driver)

# The two asynchronous commands under failing allocations: its own program, since it replaces
# the allocator.
tarsel_add_unit_test(commands_exhaustion_tests LABEL commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_exhaustion_test.cpp
  LIBS tarsel_commands)
