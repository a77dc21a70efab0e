# Engine tests: Keccak-256 and the proof-of-work digest, the text codecs, the engine record,
# the mining run, the statistics and the benchmark.
tarsel_add_unit_test(engine_tests LABEL engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_digest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_codecs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_stats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_benchmark_test.cpp
  LIBS tarsel_pow)
target_include_directories(engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
