# The window host's logic without a window, and start-up's failure exits.
if(TARGET tarsel_host_gtk)
  tarsel_add_unit_test(host_tests LABEL host
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/host_invoke_key_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_gate_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/host_os_thread_test.cpp
    LIBS tarsel_host_gtk)
endif()
