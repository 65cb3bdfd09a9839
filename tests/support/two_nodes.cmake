# The two local stacks of scripts/run-two-nodes.sh with a send from node-a to node-b through them; skipped (77) when
# nginx or clamd is not installed.
add_test(NAME local_two_nodes
         COMMAND bash ${ZULVAS_SOURCE_DIR}/tests/stack/two_nodes_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(local_two_nodes PROPERTIES LABELS stack SKIP_RETURN_CODE 77 TIMEOUT 900)
