# The bench comparison's reading of figures: sample lines of the programs' outputs against the figures, directions
# and targets they must give (scripts/bench-compare.py --self-test).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME bench_compare_self_test
         COMMAND ${Python3_EXECUTABLE} ${ZULVAS_SOURCE_DIR}/scripts/bench-compare.py --self-test)
set_tests_properties(bench_compare_self_test PROPERTIES LABELS "unit" TIMEOUT 60)
