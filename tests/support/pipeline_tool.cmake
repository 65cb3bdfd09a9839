# The security pipeline test driver: runs one pipeline operation on a configured database and prints one JSON line.
# Built into build/tests/; nothing here is installed.
add_executable(pipeline_tool ${CMAKE_CURRENT_LIST_DIR}/pipeline_tool/pipeline_tool.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/pipeline_tool/pipeline_tool_antivirus.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/pipeline_tool/pipeline_tool_finalize.cpp)
set_target_properties(pipeline_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
zulvas_test_link_areas(pipeline_tool)

if(TARGET unit_security)
  target_compile_definitions(unit_security PRIVATE ZULVAS_PIPELINE_TOOL="$<TARGET_FILE:pipeline_tool>")
  add_dependencies(unit_security pipeline_tool zulvas-drogon)
endif()
if(TARGET unit_upload)
  target_compile_definitions(unit_upload PRIVATE ZULVAS_PIPELINE_TOOL="$<TARGET_FILE:pipeline_tool>")
  add_dependencies(unit_upload pipeline_tool)
endif()
