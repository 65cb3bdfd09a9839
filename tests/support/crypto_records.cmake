# The crypto record tests run as their own binary so that they carry their own ctest label.
file(GLOB crypto_records_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/crypto_records/*.cpp)
if(crypto_records_srcs)
  add_executable(unit_crypto_records ${crypto_records_srcs} ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/lifecycle_fixture.cpp)
  target_include_directories(unit_crypto_records PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  zulvas_test_link_areas(unit_crypto_records DIRS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  target_link_libraries(unit_crypto_records PRIVATE GTest::gtest GTest::gmock zulvas_test_main)
  zulvas_test_pch(unit_crypto_records)
  zulvas_test_unity(unit_crypto_records)
  gtest_discover_tests(unit_crypto_records DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST unit_crypto_records_TESTS PROPERTIES TIMEOUT 300 LABELS crypto_records)
  zulvas_gtest_claim(unit_crypto_records_TESTS "cpu:90")
endif()
