# Nonce-search variants against the reference digest and against each other (every variant the
# test machine runs, found at run time).
tarsel_add_unit_test(nonce_search_tests LABEL engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nonce_search_test.cpp
  LIBS tarsel_pow)

# The engine tests once more per variant this machine runs, with that variant forced through
# TARSEL_POW_VARIANT (tests named "<test>/<variant>"). The machine is read from /proc/cpuinfo at
# configure time, which lists only what the kernel enables.
set(tarsel_pow_machine_variants scalar)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo tarsel_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  string(REGEX REPLACE "^flags[ \t]*:[ \t]*" "" tarsel_cpu_flags "${tarsel_cpu_flags}")
  string(REPLACE " " ";" tarsel_cpu_flags "${tarsel_cpu_flags}")
  if("avx2" IN_LIST tarsel_cpu_flags AND "bmi1" IN_LIST tarsel_cpu_flags
     AND "bmi2" IN_LIST tarsel_cpu_flags)
    list(APPEND tarsel_pow_machine_variants avx2)
    if("avx512f" IN_LIST tarsel_cpu_flags AND "avx512bw" IN_LIST tarsel_cpu_flags
       AND "avx512vl" IN_LIST tarsel_cpu_flags)
      list(APPEND tarsel_pow_machine_variants avx512vl avx512)
    endif()
  endif()
endif()

if(TARGET engine_tests)
  target_sources(engine_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/variant_environment.cpp)
  foreach(variant IN LISTS tarsel_pow_machine_variants)
    gtest_discover_tests(engine_tests
      TEST_SUFFIX "/${variant}"
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS engine TIMEOUT 600 ENVIRONMENT "TARSEL_POW_VARIANT=${variant}")
  endforeach()
endif()
