# The host's asset responder and page-request permission check: pure logic, no GUI.
add_library(tarsel_host_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/asset_responder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permission_check.cpp
)
target_include_directories(tarsel_host_web PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarsel_host_web PUBLIC tarsel_manifest PRIVATE tarsel_warnings)
