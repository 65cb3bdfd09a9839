# The antivirus tests build zip archives in process.
if(TARGET unit_security)
  target_link_libraries(unit_security PRIVATE ZLIB::ZLIB)
endif()
