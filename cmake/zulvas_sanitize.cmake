# Sanitizer builds: -DZULVAS_SANITIZE=thread, or address,undefined (either of the two alone too), in a build folder
# of their own (scripts/sanitize.sh uses build-tsan and build-asan). Every target compiles and links with the
# sanitizer; the executables also link the harness of tests/support/ that this platform needs (see
# tests/support/sanitizer_harness/README.md). Empty (the default) changes nothing.
set(ZULVAS_SANITIZE "" CACHE STRING "Sanitizers to build with: thread, or address,undefined")

if(ZULVAS_SANITIZE)
  string(REPLACE "," ";" _zulvas_sanitizers "${ZULVAS_SANITIZE}")
  list(REMOVE_DUPLICATES _zulvas_sanitizers)
  list(SORT _zulvas_sanitizers)
  set(_zulvas_sanitize_known "address,undefined" "address" "undefined" "thread")
  string(REPLACE ";" "," _zulvas_sanitize_sorted "${_zulvas_sanitizers}")
  if(NOT _zulvas_sanitize_sorted IN_LIST _zulvas_sanitize_known)
    message(FATAL_ERROR "ZULVAS_SANITIZE=${ZULVAS_SANITIZE} is not supported: use thread, or address,undefined "
                        "(address or undefined alone also work; thread does not combine with the others)")
  endif()
  set(ZULVAS_SANITIZE_FLAGS -fsanitize=${_zulvas_sanitize_sorted} -fno-omit-frame-pointer)
  add_compile_options(${ZULVAS_SANITIZE_FLAGS})
  add_link_options(${ZULVAS_SANITIZE_FLAGS})
  message(STATUS "Sanitizers: ${_zulvas_sanitize_sorted}")
endif()

# Called once every target exists: links the harness into each executable of the build.
function(zulvas_sanitize_executables)
  if(NOT ZULVAS_SANITIZE)
    return()
  endif()
  set(harness ${ZULVAS_SOURCE_DIR}/tests/support/sanitizer_harness)
  if(ZULVAS_SANITIZE STREQUAL "thread")
    add_library(zulvas_sanitizer_harness OBJECT ${harness}/tsan_clone.c ${harness}/tsan_qt_sync.cpp)
    target_link_libraries(zulvas_sanitizer_harness PRIVATE Qt6::Core)
    set_target_properties(zulvas_sanitizer_harness PROPERTIES AUTOMOC OFF)
    # Qt's library calls clone() through the dynamic symbol table: the executable's definition must be in it.
    target_link_options(zulvas_sanitizer_harness INTERFACE -Wl,--export-dynamic-symbol=clone)
    if(ZULVAS_TESTS)
      # Each hand-off the harness covers, checked under ThreadSanitizer (tests/support/sanitizer_harness/README.md).
      add_executable(sanitizer_harness_check ${harness}/harness_check.cpp)
      target_link_libraries(sanitizer_harness_check PRIVATE Qt6::Core)
      set_target_properties(sanitizer_harness_check PROPERTIES AUTOMOC OFF)
      add_test(NAME sanitizer_harness_check
               COMMAND bash ${harness}/run_check.sh $<TARGET_FILE:sanitizer_harness_check>
                       ${CMAKE_BINARY_DIR}/sanitizer-harness-check)
      set_tests_properties(sanitizer_harness_check PROPERTIES LABELS sanitizer TIMEOUT 300)
    endif()
  else()
    return()
  endif()
  set(dirs ${ZULVAS_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        # The property, not target_link_libraries: the targets use either signature.
        set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES zulvas_sanitizer_harness ${CMAKE_DL_LIBS})
      endif()
    endforeach()
  endwhile()
endfunction()
