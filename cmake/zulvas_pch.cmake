# Precompiled headers: the Qt headers most of the areas' sources include, built once and shared by every area
# library, and GoogleTest with the same Qt headers for the test programs. Boost.Beast stays out: a single source of
# cpp/http/ includes it, and a precompiled Beast costs more to make than that one source saves.
option(ZULVAS_PCH "Precompile the common Qt (and, for the tests, GoogleTest) headers" ON)

# The Qt headers included by the most sources under cpp/.
set(ZULVAS_PCH_QT_HEADERS
  <QString> <QByteArray> <QStringList> <QVariant> <QDateTime> <QHash> <QList> <QSet> <QMutex> <QMutexLocker>
  <QFile> <QFileInfo> <QDir> <QUuid> <QCryptographicHash>
  <QJsonObject> <QJsonArray> <QJsonDocument> <QJsonValue>
  <QSqlDatabase> <QSqlQuery> <QSqlError>)

# ccache hashes a precompiled header by its contents and compiles against it only with these relaxations.
if(ZULVAS_PCH AND CCACHE_PROGRAM)
  set(_zulvas_ccache ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_zulvas_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_zulvas_ccache})
endif()

# The area libraries share one precompiled header, made by a library of no sources of its own with their flags.
function(zulvas_area_pch target)
  if(NOT ZULVAS_PCH)
    return()
  endif()
  if(NOT TARGET zulvas_pch_areas)
    add_library(zulvas_pch_areas STATIC ${ZULVAS_SOURCE_DIR}/cmake/empty.cpp)
    set_target_properties(zulvas_pch_areas PROPERTIES AUTOMOC OFF)
    target_link_libraries(zulvas_pch_areas PRIVATE Qt6::Core Qt6::Network Qt6::Sql)
    target_precompile_headers(zulvas_pch_areas PRIVATE ${ZULVAS_PCH_QT_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM zulvas_pch_areas)
endfunction()

# The test programs (position-independent executables, so not the libraries' header) share a second one; the tests
# of the libraries beside the server that use no Qt (the key-service client) compile without it.
function(zulvas_test_pch target)
  get_target_property(areas ${target} ZULVAS_TESTED_AREAS)
  get_target_property(support ${target} ZULVAS_TEST_SUPPORT)
  if(NOT ZULVAS_PCH OR NOT (areas OR support))
    return()
  endif()
  if(NOT TARGET zulvas_pch_tests)
    add_executable(zulvas_pch_tests ${ZULVAS_SOURCE_DIR}/cmake/pch_main.cpp)
    set_target_properties(zulvas_pch_tests PROPERTIES AUTOMOC OFF)
    target_link_libraries(zulvas_pch_tests PRIVATE Qt6::Core Qt6::Network Qt6::Sql GTest::gtest GTest::gmock)
    target_precompile_headers(zulvas_pch_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${ZULVAS_PCH_QT_HEADERS})
  endif()
  # The header holds Qt Sql and Network, which a program of a low area alone (http) would not see otherwise.
  target_link_libraries(${target} PRIVATE Qt6::Core Qt6::Network Qt6::Sql)
  target_precompile_headers(${target} REUSE_FROM zulvas_pch_tests)
endfunction()
