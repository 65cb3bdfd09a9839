// A database initialised once for all processes of a test program (ctest runs each test as a process of its own)
// and kept in the build folder, for fixtures that copy it into each test's own folder: a fresh schema costs far
// more than a file copy.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <mutex>

struct VyrnConfig;

namespace zulvas_test {

class TemplateDatabase {
public:
    using ConfigFor = VyrnConfig (*)(const QString& root);

    // The initialised database file, made on the first call with the configuration configFor gives for a folder
    // of its own; empty when the schema could not be applied (the failure is added to the running test).
    QString path(ConfigFor configFor);

private:
    QTemporaryDir dir_;
    QString path_;
    std::once_flag once_;
};

} // namespace zulvas_test
