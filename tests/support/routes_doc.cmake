# The route listing printer: `build/zulvas-routes-doc > docs/routes.md`, and `--openapi > docs/openapi.json`.
# unit_gateway checks the committed files against the same rendering, so the tool only needs running when that check
# asks for it.
add_executable(zulvas-routes-doc ${CMAKE_CURRENT_LIST_DIR}/routes_doc/zulvas_routes_doc.cpp)
set_target_properties(zulvas-routes-doc PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
zulvas_test_link_areas(zulvas-routes-doc)
