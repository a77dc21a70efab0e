# The window host's logic without a window, and start-up's failure exits.
if(TARGET tarsel_host_gtk)
  tarsel_add_unit_test(host_tests LABEL host
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/host_invoke_key_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_gate_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_main_loop_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_os_thread_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_transport_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_envelope_reader_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_body_reader_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_web_policy_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_stopped_page_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_keychain_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_page_scripts_test.cpp
    LIBS tarsel_host_gtk)
  target_compile_definitions(host_tests PRIVATE TARSEL_HOST_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/src/host/gtk/scripts")

  # The page scripts are JavaScript files of their own: each must at least parse.
  find_program(TARSEL_NODE node)
  if(TARSEL_NODE)
    foreach(script bridge relay opener)
      tarsel_add_script_test(host_page_script_syntax_${script} LABEL host
        COMMAND ${TARSEL_NODE} --check ${PROJECT_SOURCE_DIR}/src/host/gtk/scripts/${script}.js)
    endforeach()
  endif()
endif()

# The memory that refusing a relayed message takes: its own program, since it replaces the
# allocator with a counting one.
if(TARGET tarsel_host_gate)
  tarsel_add_unit_test(host_relay_memory_tests LABEL host
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_relay_memory_test.cpp
    LIBS tarsel_host_gate)
endif()

# The runtime under failing allocations: its own program, since it replaces the allocator.
if(TARGET tarsel_host_core)
  tarsel_add_unit_test(host_exhaustion_tests LABEL host
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_exhaustion_test.cpp
    LIBS tarsel_host_core)
endif()

if(TARGET tarsel_startup AND TARGET tarsel-miner)
  # The same start-up code as the program, with one step replaced by a failing one.
  add_executable(tarsel-startup-failure ${CMAKE_CURRENT_LIST_DIR}/host_startup_failure_main.cpp)
  target_link_libraries(tarsel-startup-failure PRIVATE tarsel_startup tarsel_warnings)

  tarsel_add_unit_test(host_startup_tests LABEL host
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_startup_test.cpp)
  target_compile_definitions(host_startup_tests PRIVATE
    TARSEL_STARTUP_FAILURE_BIN="$<TARGET_FILE:tarsel-startup-failure>"
    TARSEL_PROGRAM_BIN="$<TARGET_FILE:tarsel-miner>")
  add_dependencies(host_startup_tests tarsel-startup-failure tarsel-miner)
endif()
