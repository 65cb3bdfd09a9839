# The smart-token unit tests load the built libraries and start the worker process.
if(TARGET unit_pelkoukey)
  target_compile_definitions(unit_pelkoukey PRIVATE
    PELKO_UKEY_SO="$<TARGET_FILE:PelkoUKey>"
    PELKO_UKEY_SIM_SO="$<TARGET_FILE:PelkoUKey_sim>"
    PELKO_UKEY_WORKER="$<TARGET_FILE:ukey_sim_worker>")
  add_dependencies(unit_pelkoukey PelkoUKey PelkoUKey_sim ukey_sim_worker)
endif()
