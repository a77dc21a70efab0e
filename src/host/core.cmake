# The host's core without any GUI dependency: the request/reply interface, the managed-state map
# and the asynchronous runtime. The window host and the headless driver both build on it.
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
add_library(tarsel_host_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
)
target_include_directories(tarsel_host_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarsel_host_core PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
target_link_libraries(tarsel_host_core PRIVATE tarsel_warnings)
