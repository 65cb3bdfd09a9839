# The unit tests of route files link the routes library, which no area library links (only app does).
foreach(t unit_gateway unit_admin unit_auth unit_org unit_library unit_approval)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE zulvas_routes)
  endif()
endforeach()
