# The tests that need a PostgreSQL server run as their own binary with the label "postgresql": each makes a
# throw-away cluster (support/postgres_cluster.h) and skips only when PostgreSQL is not installed.
file(GLOB postgresql_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/db/postgresql/*.cpp)
if(postgresql_srcs)
  add_executable(unit_db_postgresql ${postgresql_srcs})
  zulvas_test_link_areas(unit_db_postgresql)
  target_link_libraries(unit_db_postgresql PRIVATE GTest::gtest GTest::gmock zulvas_test_main)
  zulvas_test_pch(unit_db_postgresql)
  zulvas_test_unity(unit_db_postgresql)
  # Most cases make a cluster first: up to 8 s, a second in the middle (measured). The COST puts them before the unit
  # tests of a fraction of a second: a case named with its parameter ("  # GetParam() = ...") keeps no measured cost,
  # and ctest would start those last, a tail of cases of seconds on an otherwise idle machine.
  gtest_discover_tests(unit_db_postgresql DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST unit_db_postgresql_TESTS PROPERTIES TIMEOUT 300 LABELS postgresql COST 4)
  zulvas_gtest_claim(unit_db_postgresql_TESTS ${ZULVAS_TEST_CPU_POSTGRESQL})
endif()

# The real server binary on a throw-away cluster.
file(GLOB postgresql_integration_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/integration/postgresql/*.cpp)
if(postgresql_integration_srcs)
  add_executable(integration_postgresql ${postgresql_integration_srcs})
  zulvas_test_link_areas(integration_postgresql)
  target_link_libraries(integration_postgresql PRIVATE GTest::gtest GTest::gmock zulvas_test_main)
  zulvas_test_pch(integration_postgresql)
  add_dependencies(integration_postgresql zulvas-drogon)
  # gtest_discover_tests passes its properties on as one flat list, in which a list value (two labels) would split
  # into names and values and take the claim with it: both are set on the discovered tests once ctest has them.
  gtest_discover_tests(integration_postgresql DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/integration_postgresql_properties.cmake
"if(integration_postgresql_TESTS)
  set_tests_properties(\${integration_postgresql_TESTS} PROPERTIES LABELS \"postgresql;integration\"
                       RESOURCE_GROUPS ${ZULVAS_TEST_CPU_POSTGRESQL})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/integration_postgresql_properties.cmake)
endif()
