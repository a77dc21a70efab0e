# Start-up and the program `tarsel-miner`. The start-up code is a library so that test
# programs can run the very same steps with one of them made to fail.
add_library(tarsel_startup STATIC ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(tarsel_startup PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarsel_startup PUBLIC tarsel_host_gtk tarsel_commands tarsel_manifest tarsel_pow)
target_link_libraries(tarsel_startup PRIVATE tarsel_warnings)

add_executable(tarsel-miner ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tarsel-miner PRIVATE tarsel_startup tarsel_warnings)
