# The command-line client (clients/zulvas) on the real local stack; skipped (77) when nginx or clamd is missing.
add_test(NAME cli_client_stack
         COMMAND bash ${ZULVAS_SOURCE_DIR}/tests/stack/cli_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(cli_client_stack PROPERTIES LABELS "cli;stack" SKIP_RETURN_CODE 77 TIMEOUT 900)
