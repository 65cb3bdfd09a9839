# The token stand-in: a simulated SCSI port that answers like the USB key from a directory of
# token folders ($PELKO_UKEY_SIM_DIR). libPelkoUKey_sim.so is the library built on it (same 82
# exports); zulvas_pelkoukey is the same code as a static library for the unit tests, which also
# reach the internals. Nothing here is installed.
add_library(ukey_sim_port OBJECT ${CMAKE_CURRENT_LIST_DIR}/ukey_sim_port.cpp ${CMAKE_CURRENT_LIST_DIR}/ukey_sim_token.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ukey_sim_keys.cpp)
set_target_properties(ukey_sim_port PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      POSITION_INDEPENDENT_CODE ON AUTOMOC OFF)
target_compile_definitions(ukey_sim_port PRIVATE PELKO_UKEY_PIN_PREFIX="${PELKO_UKEY_PIN_PREFIX}")
target_link_libraries(ukey_sim_port PUBLIC Qt6::Core OpenSSL::Crypto)

add_library(PelkoUKey_sim SHARED $<TARGET_OBJECTS:pelkoukey_core> $<TARGET_OBJECTS:ukey_sim_port>)
set_target_properties(PelkoUKey_sim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pelkoukey)
target_link_libraries(PelkoUKey_sim PRIVATE Qt6::Core OpenSSL::Crypto Threads::Threads)
target_link_options(PelkoUKey_sim PRIVATE -Wl,--version-script=${PELKO_UKEY_EXPORTS} -Wl,--no-undefined)
set_property(TARGET PelkoUKey_sim APPEND PROPERTY LINK_DEPENDS ${PELKO_UKEY_EXPORTS})

add_library(zulvas_pelkoukey STATIC $<TARGET_OBJECTS:pelkoukey_core> $<TARGET_OBJECTS:ukey_sim_port>)
target_include_directories(zulvas_pelkoukey PUBLIC ${ZULVAS_SOURCE_DIR}/pelkoukey/include
                           ${ZULVAS_SOURCE_DIR}/pelkoukey/src ${ZULVAS_SOURCE_DIR}/pelkoukey/components
                           ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zulvas_pelkoukey PUBLIC PELKO_UKEY_PIN_PREFIX="${PELKO_UKEY_PIN_PREFIX}")
target_link_libraries(zulvas_pelkoukey PUBLIC Qt6::Core OpenSSL::Crypto Threads::Threads)

# A separate process that drives one simulated token through libPelkoUKey_sim.so.
add_executable(ukey_sim_worker ${CMAKE_CURRENT_LIST_DIR}/ukey_sim_worker.cpp)
target_include_directories(ukey_sim_worker PRIVATE ${ZULVAS_SOURCE_DIR}/pelkoukey/include)
target_link_libraries(ukey_sim_worker PRIVATE PelkoUKey_sim)
set_target_properties(ukey_sim_worker PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pelkoukey AUTOMOC OFF)
