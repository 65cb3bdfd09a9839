# The architecture test: every area includes only areas on lower floors (the floors block of cpp/README.md), and the
# area libraries of CMakeLists.txt link only lower floors. The self-test runs the same check over made-up trees and
# fails unless each bad one fails.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME architecture_layers
         COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/architecture/check_layers.py --root ${ZULVAS_SOURCE_DIR})
set_tests_properties(architecture_layers PROPERTIES LABELS "unit;architecture" TIMEOUT 60)
add_test(NAME architecture_layers_self_test
         COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/tests/architecture/check_layers.py --self-test)
set_tests_properties(architecture_layers_self_test PROPERTIES LABELS "unit;architecture" TIMEOUT 60)
