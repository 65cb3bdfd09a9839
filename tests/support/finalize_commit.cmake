# The finalize commit support tests run as their own binary so that they carry their own ctest label.
file(GLOB finalize_commit_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/finalize_commit/*.cpp)
if(finalize_commit_srcs)
  add_executable(unit_finalize_commit ${finalize_commit_srcs} ${CMAKE_CURRENT_SOURCE_DIR}/unit/task/lifecycle_fixture.cpp)
  target_include_directories(unit_finalize_commit PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  zulvas_test_link_areas(unit_finalize_commit DIRS ${CMAKE_CURRENT_SOURCE_DIR}/unit/task)
  target_link_libraries(unit_finalize_commit PRIVATE GTest::gtest GTest::gmock zulvas_test_main)
  zulvas_test_pch(unit_finalize_commit)
  zulvas_test_unity(unit_finalize_commit)
  gtest_discover_tests(unit_finalize_commit DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_LIST unit_finalize_commit_TESTS PROPERTIES TIMEOUT 300 LABELS finalize_commit_support)
  zulvas_gtest_claim(unit_finalize_commit_TESTS ${ZULVAS_TEST_CPU_UNIT})
endif()
