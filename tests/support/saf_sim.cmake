# Wires the key-service client tests to the library and the SAF service stand-in beside it.
if(TARGET unit_xqmapi)
  # The clear default PIN, for the tests only (the library carries it obfuscated).
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/xqm_test/xqm_test_settings.h
       CONTENT "#pragma once\n#define XQM_TEST_DEFAULT_PIN \"@XQM_DEFAULT_PIN@\"\n" @ONLY)
  target_compile_definitions(unit_xqmapi PRIVATE XQM_LIBRARY_PATH="$<TARGET_FILE:XqmApi>")
  target_include_directories(unit_xqmapi PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/xqm_test)
  target_link_libraries(unit_xqmapi PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(unit_xqmapi XqmApi)
endif()
if(TARGET integration_tests AND TARGET XqmApi)
  target_compile_definitions(integration_tests PRIVATE ZULVAS_XQM_LIBRARY="$<TARGET_FILE:XqmApi>")
  add_dependencies(integration_tests XqmApi)
endif()
