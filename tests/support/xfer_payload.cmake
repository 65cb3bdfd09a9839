# The transfer payload tests run as their own binary so that they carry their own ctest label.
file(GLOB xfer_payload_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/xfer_payload/*.cpp)
if(xfer_payload_srcs)
  add_executable(unit_xfer_payload ${xfer_payload_srcs} ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/lifecycle_fixture.cpp)
  target_include_directories(unit_xfer_payload PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  zulvas_test_link_areas(unit_xfer_payload DIRS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  target_link_libraries(unit_xfer_payload PRIVATE GTest::gtest GTest::gmock zulvas_test_main)
  zulvas_test_pch(unit_xfer_payload)
  zulvas_test_unity(unit_xfer_payload)
  gtest_discover_tests(unit_xfer_payload DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST unit_xfer_payload_TESTS PROPERTIES TIMEOUT 300 LABELS xfer_payload)
  zulvas_gtest_claim(unit_xfer_payload_TESTS ${ZULVAS_TEST_CPU_UNIT})
endif()
