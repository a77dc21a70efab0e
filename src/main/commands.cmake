# The command layer without a window: the JSON answer records, argument taking, the dispatcher
# and the nine commands. Linked by the program and by the headless driver.
add_library(tarsel_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
)
target_include_directories(tarsel_commands PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarsel_commands PUBLIC tarsel_pow tarsel_host_core)
# The host's non-GUI UTF-8 repair (in its asset responder), so that there is one such rule.
target_link_libraries(tarsel_commands PRIVATE tarsel_host_web)
target_link_libraries(tarsel_commands PRIVATE tarsel_warnings)
