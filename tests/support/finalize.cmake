# The finalize tests seed through the test driver, make their database with the server binary and, for the received
# files, load the simulated key-service library.
if(TARGET unit_finalize)
  target_compile_definitions(unit_finalize PRIVATE ZULVAS_PIPELINE_TOOL="$<TARGET_FILE:pipeline_tool>"
                                                   ZULVAS_XQM_SIM="$<TARGET_FILE:xqm_sim>")
  add_dependencies(unit_finalize pipeline_tool zulvas-drogon xqm_sim)
endif()
# The server test finds the driver in the build tree (ZULVAS_BUILD_DIR/tests).
if(TARGET integration_tests)
  add_dependencies(integration_tests pipeline_tool)
endif()
