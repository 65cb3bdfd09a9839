# The simulated key-service client library (libxqm_sim.so) for the crypto unit tests and
# bench_xqm. Behaviour is chosen by environment variables at run time; nothing here is installed.
add_library(xqm_sim SHARED ${CMAKE_CURRENT_LIST_DIR}/xqm_sim/xqm_sim.cpp)
set_target_properties(xqm_sim PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/xqm_sim)
target_link_libraries(xqm_sim PRIVATE OpenSSL::Crypto Threads::Threads)

if(TARGET unit_crypto)
  target_compile_definitions(unit_crypto PRIVATE ZULVAS_XQM_SIM="$<TARGET_FILE:xqm_sim>")
  add_dependencies(unit_crypto xqm_sim)
endif()
if(TARGET integration_tests)
  target_compile_definitions(integration_tests PRIVATE ZULVAS_XQM_SIM="$<TARGET_FILE:xqm_sim>")
  add_dependencies(integration_tests xqm_sim)
endif()
if(TARGET unit_modules)
  target_compile_definitions(unit_modules PRIVATE ZULVAS_XQM_SIM="$<TARGET_FILE:xqm_sim>")
  add_dependencies(unit_modules xqm_sim)
endif()
