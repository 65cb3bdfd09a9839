// Fixture of the finalize tests: a database made by the real --init-db, a configuration with encryption on (OpenSSL
// bulk provider, a local master key) and the antivirus pointed at a private clamd, tasks seeded through the test
// driver with files whose chunks are all in, and the task service on an in-process connection of the same database.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/clamd_fixture.h"
#include "support/server_process.h"
#include "task/vyrn_task.h"
#include "support/qstring_print.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <utility>

namespace finalize_test {

QString sha256Hex(const QByteArray& bytes);
QByteArray patternBytes(qint64 size, quint32 seed);

// One seeded file.
struct SeededFile {
    qint64 filePk = 0;
    QString fileId;
    QByteArray content;
};
struct SeededTask {
    qint64 taskPk = 0;
    QString taskId;
    QList<SeededFile> files;
};
// One file of a seed: its content, chunk size and scheme; ready means all chunks in (and committed for merkle).
struct FileSpec {
    FileSpec(QByteArray content, qint64 chunkSize, QString scheme, bool ready = true, QString declaredSha256 = {})
        : content(std::move(content)), chunkSize(chunkSize), scheme(std::move(scheme)), ready(ready),
          declaredSha256(std::move(declaredSha256))
    {
    }
    QByteArray content;
    qint64 chunkSize;
    QString scheme;
    bool ready;
    QString declaredSha256;  // empty: the content's own
};

}  // namespace finalize_test

class FinalizeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Changes to the configuration file before the database is made (crypto off, other intervals).
    virtual void adjustConfig(QJsonObject&) {}

    QSqlDatabase db() const { return handle_->database(); }
    VyrnTaskService tasks() const { return VyrnTaskService(config_, handle_->database()); }

    // One line of the test driver.
    QJsonObject tool(const QString& command, const QJsonObject& in = {});
    finalize_test::SeededTask seed(const QList<finalize_test::FileSpec>& files, const QJsonObject& taskFields = {});

    QVariant value(const QString& sql, const QVariantList& binds = {}) const;
    QString exec(const QString& sql, const QVariantList& binds = {}) const;  // empty on success

    QString fileDir(const finalize_test::SeededTask& task, int index) const;
    QString chunkPath(const finalize_test::SeededTask& task, int index, int chunk) const;
    QString finalPath(const finalize_test::SeededTask& task, int index) const;
    QString cipherPath(const finalize_test::SeededTask& task, int index) const;
    static QByteArray readAll(const QString& path);
    static bool writeAll(const QString& path, const QByteArray& bytes);

    // The newest fact of the step: "status/reason".
    QString fact(qint64 filePk, const QString& step) const;
    QJsonObject factDetails(qint64 filePk, const QString& step) const;
    // The file's "status/stage/error_code".
    QString fileState(qint64 filePk) const;
    QString taskStatus(qint64 taskPk) const;
    int eventCount(qint64 filePk, const QString& type) const;

    // The plain bytes of the file's cipher, decrypted with the content key unwrapped here from the master-key file
    // and the file's task_file_crypto row, sharing no code with the server's reader. Empty with *why on failure.
    QByteArray independentDecrypt(qint64 filePk, QString* why) const;
    // The same through outside tools only: the wrap's MAC checked and the content key unwrapped by the openssl
    // command, every frame's HMAC-SM3 checked by Python and its bytes decrypted by the openssl command.
    QByteArray toolDecrypt(qint64 filePk, QString* why) const;

    // The master key file's wrapping keys and the file's wrapped content key, as stored.
    struct WrappedKey {
        QByteArray encKey;
        QByteArray macKey;
        QByteArray iv;
        QByteArray wrapped;
        QByteArray wrappedMac;
        QString cipherRelPath;
    };
    bool wrappedKey(qint64 filePk, WrappedKey* out, QString* why) const;

    static zulvas_test::ClamdDaemon* daemon_;
    static std::string failure_;

    zulvas_test::ServerProcess server_;
    QString configPath_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    qint64 tenantId_ = 0;
    int contentFiles_ = 0;
};
