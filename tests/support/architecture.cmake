# The architecture test: every area includes only areas on lower floors (the floors block of cpp/README.md), apart
# from the back edges tests/architecture/back_edges.txt still lists.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME architecture_layers
         COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/architecture/check_layers.py --root ${ZULVAS_SOURCE_DIR})
set_tests_properties(architecture_layers PROPERTIES LABELS "unit;architecture" TIMEOUT 60)
