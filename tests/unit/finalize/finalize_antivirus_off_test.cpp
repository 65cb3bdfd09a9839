// With the antivirus switched off in the configuration, a file whose frozen plan asks for its scan cannot be
// processed: the scan is refused ("virus_scan_error"), and the file ends in the one pass that found it so, with the
// code in its row and in its file read. Nothing takes it up again: no further run, no further scan record, however
// many passes follow. A library upload ends the same way, its library row saying the scan failed.
#include "finalize_fixture.h"

#include "task/vyrn_lifecycle.h"

#include <QJsonArray>

#include <vector>

using namespace finalize_test;

class FinalizeAntivirusOffTest : public FinalizeTest {
protected:
    QString pass()
    {
        QString err;
        const bool ok = tasks().processPendingFinalizations(&err);
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        return err;
    }
    int scanRecords(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt();
    }
    QString outcome(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT status || '/' || COALESCE(error_code,'') FROM task_file WHERE id=?"),
                     {filePk})
            .toString();
    }
    QString fileReadErrorCode(qint64 taskPk) const
    {
        QString err;
        const QJsonArray files = taskFileListJson(tasks(), taskPk, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return files.isEmpty() ? QString() : files.at(0).toObject().value(QStringLiteral("errorCode")).toString();
    }
};

TEST_F(FinalizeAntivirusOffTest, EveryUploadKindEndsInOnePassWithItsReasonAndIsNotRunAgain)
{
    struct Case {
        const char* name;
        QJsonObject taskFields;
        bool library;
    };
    const std::vector<Case> cases{
        {"a send to a user", {}, false},
        {"a library upload", {{QStringLiteral("dstType"), QStringLiteral("library")}}, true},
    };
    const qint64 userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.antivirus.enabled = true;  // as the task was made; switched off before its files are finalized
        const SeededTask task =
            seed({FileSpec{patternBytes(5000, 71), 4096, QStringLiteral("whole-sha256-v0")}}, c.taskFields);
        const qint64 filePk = task.files.at(0).filePk;
        const QString fileId = task.files.at(0).fileId;
        if (c.library) {
            ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                          "owner_username, name, size, status, created_at, updated_at) "
                                          "VALUES(?,?,?,?,'alice','f.bin',5000,'uploading',1,1)"),
                           {config_.tenant.corpId, tenantId_, fileId, userId}),
                      QString());
        }
        config_.antivirus.enabled = false;

        EXPECT_EQ(pass(), QStringLiteral("virus_scan_error"));
        EXPECT_EQ(outcome(filePk), QStringLiteral("E/virus_scan_error"));
        EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
        EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("failed/virus_scan_error"));
        EXPECT_EQ(fileReadErrorCode(task.taskPk), QStringLiteral("virus_scan_error"));
        EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
        EXPECT_EQ(scanRecords(filePk), 1);
        EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM antivirus_scan_record WHERE file_pk=?"), {filePk})
                      .toString(),
                  QStringLiteral("antivirus_module_off"));
        if (c.library) {
            EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {fileId}).toString(),
                      QStringLiteral("scan_failed"));
        }
        // The claim is no run's any more: neither the next passes nor the stale pass take the file up again.
        EXPECT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=1 WHERE id=? "
                                      "AND finalize_started_at IS NOT NULL"),
                       {filePk}),
                  QString());
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pass(), QString());
            QString err;
            EXPECT_TRUE(tasks().processStaleFinalizations(&err)) << err.toStdString();
        }
        EXPECT_EQ(scanRecords(filePk), 1);
        EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
        EXPECT_EQ(outcome(filePk), QStringLiteral("E/virus_scan_error"));
        if (c.library) {
            EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {fileId}).toString(),
                      QStringLiteral("scan_failed"));
        }
    }
}

// A failed file always names its cause: one failed without a code gets the general one, and a row left without a
// code by an older version reads as its task's code.
TEST_F(FinalizeAntivirusOffTest, AFailedFileAlwaysHasAnErrorCode)
{
    const SeededTask task = seed({FileSpec{patternBytes(3000, 72), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    QString err;
    ASSERT_TRUE(VyrnLifecycleService(db()).markFileAndTaskError(task.taskPk, filePk, QString(), &err))
        << err.toStdString();
    EXPECT_EQ(outcome(filePk), QStringLiteral("E/task_file_error"));
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(error_code,'') FROM task WHERE id=?"), {task.taskPk}).toString(),
              QStringLiteral("task_file_error"));
    EXPECT_EQ(fileReadErrorCode(task.taskPk), QStringLiteral("task_file_error"));

    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET error_code=NULL WHERE id=?"), {filePk}), QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET error_code='hash_mismatch' WHERE id=?"), {task.taskPk}), QString());
    EXPECT_EQ(fileReadErrorCode(task.taskPk), QStringLiteral("hash_mismatch"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET error_code=NULL WHERE id=?"), {task.taskPk}), QString());
    EXPECT_EQ(fileReadErrorCode(task.taskPk), QStringLiteral("task_file_error"));
}
