# Wires the key-service client tests to the library and the SAF service stand-in beside it.
if(TARGET unit_xqmapi)
  target_compile_definitions(unit_xqmapi PRIVATE XQM_LIBRARY_PATH="$<TARGET_FILE:XqmApi>"
                             XQM_TEST_DEFAULT_PIN="${XQM_DEFAULT_PIN}")
  target_include_directories(unit_xqmapi PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(unit_xqmapi PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(unit_xqmapi XqmApi)
endif()
if(TARGET integration_tests AND TARGET XqmApi)
  target_compile_definitions(integration_tests PRIVATE ZULVAS_XQM_LIBRARY="$<TARGET_FILE:XqmApi>")
  add_dependencies(integration_tests XqmApi)
endif()
