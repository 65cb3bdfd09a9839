# The command-line client (clients/zulvas) on the real local stack; skipped (77) when nginx or clamd is missing.
add_test(NAME cli_client_stack
         COMMAND bash ${ZULVAS_SOURCE_DIR}/tests/stack/cli_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(cli_client_stack PROPERTIES LABELS "cli;stack" SKIP_RETURN_CODE 77 TIMEOUT 900)
# The client against a stand-in front with chosen answers: the server's refusals put in words, a refused client
# certificate's exit code, the origin rule. No stack; a few seconds.
add_test(NAME cli_client_replies
         COMMAND python3 ${ZULVAS_SOURCE_DIR}/tests/stack/cli_replies_test.py ${ZULVAS_SOURCE_DIR})
set_tests_properties(cli_client_replies PROPERTIES LABELS cli TIMEOUT 120)
