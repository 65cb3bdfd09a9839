# The crash test (tests/crash/crash_test.py) kills the server at random moments of the upload road and checks its
# recovery. It runs for minutes, so ctest only skips it unless asked: ZULVAS_CRASH_TEST=1 ctest -L crash. The
# two-server run kills one of two servers on the one database behind the one nginx each time.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME crash_recovery
           COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/crash/crash_test.py --from-ctest
                   --build ${CMAKE_BINARY_DIR} --kills 100)
  add_test(NAME crash_recovery_two_servers
           COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/crash/crash_test.py --from-ctest
                   --build ${CMAKE_BINARY_DIR} --kills 100 --servers 2)
  set_tests_properties(crash_recovery crash_recovery_two_servers PROPERTIES LABELS crash SKIP_RETURN_CODE 77
                       TIMEOUT 3600)
endif()
