# pyflakes over the command-line client and the Python tests and scripts: an unused import or variable, a name
# that is never defined, a redefinition. Debian's pyflakes3 runs under the system interpreter, which need not be the
# one the other Python tests use. The folders are walked, so a new .py file (or a script with a python3 first line)
# is read without a change here.
find_program(ZULVAS_PYFLAKES NAMES pyflakes3 pyflakes)
set(pyflakes_folders clients tests scripts bench deploy)
if(ZULVAS_PYFLAKES)
  add_test(NAME python_pyflakes COMMAND ${ZULVAS_PYFLAKES} ${pyflakes_folders}
           WORKING_DIRECTORY ${ZULVAS_SOURCE_DIR})
else()
  add_test(NAME python_pyflakes
           COMMAND sh -c "echo 'pyflakes3 is missing: run scripts/install-deps.sh' >&2; exit 1")
endif()
set_tests_properties(python_pyflakes PROPERTIES LABELS "unit;architecture" TIMEOUT 120)
