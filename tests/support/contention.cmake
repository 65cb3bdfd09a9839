# The contention test (tests/contention/contention_test.cpp): the real server behind nginx, many clients sending
# files beside an administrator's exports and clean-ups, every answer compared with the database afterwards. The
# short run is a test (label contention, skipped with 77 without nginx); a longer one is the same program with
# --seconds, e.g. build/tests/contention_test --seconds 60 (see the program's head for its options).
add_executable(contention_test ${CMAKE_CURRENT_SOURCE_DIR}/contention/contention_test.cpp)
zulvas_test_link_areas(contention_test)
target_link_libraries(contention_test PRIVATE GTest::gtest)
add_dependencies(contention_test zulvas-drogon)
add_test(NAME contention_answers COMMAND contention_test --seconds 8)
set_tests_properties(contention_answers PROPERTIES LABELS contention SKIP_RETURN_CODE 77 TIMEOUT 300)
