# The local stack with two servers behind one nginx upstream (tests/stack/servers_test.py, label stack): a send
# through one server downloaded through the other, and a rolling restart under 64 connections of load. PROCESSORS
# tells ctest's scheduler what a case keeps busy on average with its servers, clamd, nginx and clients (measured: the
# send about 0.6 to 0.8 of a core, the rolling restart under load 2.3 to 3.3 with every process it starts counted;
# the processor claims in tests/CMakeLists.txt follow those figures). ctest starts a test of several processors
# only when that many are free at once, which behind a queue of one-processor tests is at the end of the run, so a
# test claims more than one only when it keeps more than one busy. The rolling case runs its load for
# ZULVAS_ROLLING_SECONDS (30 here); the long run, label stack_long, gives it the full 120 s and is skipped unless
# asked: ZULVAS_STACK_LONG=1 ctest -L stack_long.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(_zulvas_servers_test ${ZULVAS_SOURCE_DIR}/tests/stack/servers_test.py)
  add_test(NAME stack_servers_send
           COMMAND ${Python3_EXECUTABLE} ${_zulvas_servers_test} --build ${CMAKE_BINARY_DIR} --case send)
  add_test(NAME stack_servers_rolling_restart
           COMMAND ${CMAKE_COMMAND} -E env ZULVAS_ROLLING_SECONDS=30
                   ${Python3_EXECUTABLE} ${_zulvas_servers_test} --build ${CMAKE_BINARY_DIR} --case rolling)
  set_tests_properties(stack_servers_send stack_servers_rolling_restart PROPERTIES
                       LABELS stack SKIP_RETURN_CODE 77 TIMEOUT 1800)
  set_tests_properties(stack_servers_rolling_restart PROPERTIES PROCESSORS 2)
  add_test(NAME stack_servers_rolling_restart_long
           COMMAND sh -c "[ \"$ZULVAS_STACK_LONG\" = 1 ] || { echo 'skipped: set ZULVAS_STACK_LONG=1'; exit 77; }; ZULVAS_ROLLING_SECONDS=120 exec \"$1\" \"$2\" --build \"$3\" --case rolling"
                   sh ${Python3_EXECUTABLE} ${_zulvas_servers_test} ${CMAKE_BINARY_DIR})
  set_tests_properties(stack_servers_rolling_restart_long PROPERTIES
                       LABELS stack_long SKIP_RETURN_CODE 77 TIMEOUT 3600 PROCESSORS 2)
  # Two nodes of two servers each, every server pid 1 of a pid namespace of its own (tests/stack/
  # servers_pid_namespaces_test.py): each finalize, archive job and transfer runs once. Skipped (77) without root
  # or where unshare is refused. Its four servers mostly wait: about a third of a core on average (measured).
  add_test(NAME stack_servers_pid_namespaces
           COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/stack/servers_pid_namespaces_test.py
                   --build ${CMAKE_BINARY_DIR})
  set_tests_properties(stack_servers_pid_namespaces PROPERTIES
                       LABELS stack SKIP_RETURN_CODE 77 TIMEOUT 1800)
endif()
