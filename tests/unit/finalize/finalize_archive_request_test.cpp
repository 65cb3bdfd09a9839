// The archive request of a finished task is part of the finalize commit: when the database is busy while the request
// writes, the commit is tried again with it, so what the request settles is not left as it was.
#include "finalize_fixture.h"

#include "db/vyrn_db_native.h"

#include <sqlite3.h>

using namespace finalize_test;

namespace
{

// busy_once(): answers SQLITE_BUSY while its counter is above zero (counting it down), NULL afterwards.
void busyOnce(sqlite3_context* ctx, int, sqlite3_value**)
{
    int* left = static_cast<int*>(sqlite3_user_data(ctx));
    if (*left > 0) {
        --*left;
        sqlite3_result_error_code(ctx, SQLITE_BUSY);
        return;
    }
    sqlite3_result_null(ctx);
}

}  // namespace

// The file's archive record, captured before the plain file went, is settled by the request: the tenant archives
// nothing, so it ends skipped. The request's first write finds the database busy.
TEST_F(FinalizeTest, AnArchiveRequestMetByABusyDatabaseIsNotLost)
{
    const SeededTask task = seed({FileSpec{patternBytes(5000, 77), 4096, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, "
                                  "task_id, file_id, file_name, src_node, archive_root, status, created_at, "
                                  "updated_at) SELECT 'A-' || t.task_id, t.corp_id, t.tenant_id, t.id, f.id, "
                                  "t.task_id, f.file_id, f.name, t.src_node, '/archive', 'captured', 1, 1 "
                                  "FROM task t JOIN task_file f ON f.task_pk=t.id WHERE f.id=?"),
                   {filePk}),
              QString());

    static int busyLeft = 0;
    busyLeft = 1;
    ASSERT_EQ(sqlite3_create_function_v2(vyrnSqliteHandle(db()), "busy_once", 0, SQLITE_UTF8, &busyLeft, busyOnce,
                                         nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER archive_record_busy BEFORE UPDATE ON main.file_archive_record "
                                  "BEGIN SELECT busy_once(); END")),
              QString());

    QString err;
    ASSERT_TRUE(tasks().finalizePendingFile(task.taskPk, filePk, &err)) << err.toStdString();
    EXPECT_EQ(busyLeft, 0) << "the archive request never wrote";
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task.taskPk}).toString(),
              QStringLiteral("F"));
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || COALESCE(error_code,'') || '/' || "
                                   "COALESCE(trigger_reason,'') FROM file_archive_record WHERE file_pk=?"),
                    {filePk})
                  .toString(),
              QStringLiteral("skipped/archive_frozen_not_applicable/finalize"));
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.archive_record_busy")), QString());
}
