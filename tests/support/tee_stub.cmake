# The TEE crypto library stand-in (one source, one shared library per behaviour) and the
# test-only yvok_tool, for the crypto unit tests. Nothing here is installed.
set(_tee_src ${CMAKE_CURRENT_LIST_DIR}/tee_stub/tee_stub.c)
set(_tee_variants
  "ok|"
  "nohash|TEE_STUB_NO_HASH"
  "enczero|TEE_STUB_ENC_ZERO_LENGTH"
  "encbuflen|TEE_STUB_ENC_BUFFER_LENGTH"
  "encoverlong|TEE_STUB_ENC_OVERLONG"
  "decoverlong|TEE_STUB_DEC_OVERLONG"
  "failrandom|TEE_STUB_FAIL_RANDOM=-7"
  "failhmac|TEE_STUB_FAIL_HMAC=5"
  "failhash|TEE_STUB_FAIL_HASH=0x1234")
set(_tee_defs "")
set(_tee_targets "")
foreach(v ${_tee_variants})
  string(REPLACE "|" ";" parts "${v}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(target tee_stub_${name})
  add_library(${target} SHARED ${_tee_src})
  set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tee_stub)
  if(n GREATER 1)
    list(GET parts 1 def)
    if(def)
      target_compile_definitions(${target} PRIVATE ${def})
    endif()
  endif()
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto Threads::Threads)
  string(TOUPPER ${name} upper)
  list(APPEND _tee_defs ZULVAS_TEE_STUB_${upper}="$<TARGET_FILE:${target}>")
  list(APPEND _tee_targets ${target})
endforeach()

add_executable(yvok_tool ${CMAKE_CURRENT_LIST_DIR}/tee_stub/yvok_tool.cpp)
target_link_libraries(yvok_tool PRIVATE zulvas_crypto zulvas_core)
list(APPEND _tee_defs ZULVAS_YVOK_TOOL="$<TARGET_FILE:yvok_tool>")

if(TARGET unit_crypto)
  target_compile_definitions(unit_crypto PRIVATE ${_tee_defs})
  add_dependencies(unit_crypto ${_tee_targets} yvok_tool)
endif()
# The crypto probes of the real binary run on the stand-in too.
if(TARGET integration_tests)
  target_compile_definitions(integration_tests PRIVATE ${_tee_defs})
  add_dependencies(integration_tests ${_tee_targets})
endif()
