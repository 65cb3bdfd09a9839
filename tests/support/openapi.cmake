# docs/openapi.json through a real OpenAPI validator (@apidevtools/swagger-parser, pinned in package.json and
# installed into the checkout's node_modules by `npm ci`), and the same validator run shown refusing broken copies
# of it. Both skip (77) without node or without the installed package; unit_gateway checks the file is current.
set(zulvas_openapi_node
    "command -v node >/dev/null 2>&1 || { echo 'skipped: node is not installed'; exit 77; }; exec node \"$@\"")
add_test(NAME openapi_description_valid
         COMMAND sh -c "${zulvas_openapi_node}" sh ${CMAKE_CURRENT_LIST_DIR}/openapi/validate.js ${ZULVAS_SOURCE_DIR}
                 ${ZULVAS_SOURCE_DIR}/docs/openapi.json)
add_test(NAME openapi_validator_refuses_broken
         COMMAND sh -c "${zulvas_openapi_node}" sh ${CMAKE_CURRENT_LIST_DIR}/openapi/refuses_broken.js
                 ${ZULVAS_SOURCE_DIR})
set_tests_properties(openapi_description_valid openapi_validator_refuses_broken PROPERTIES
                     LABELS docs SKIP_RETURN_CODE 77 TIMEOUT 120)
