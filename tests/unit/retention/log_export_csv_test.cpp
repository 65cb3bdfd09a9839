// The task-log CSV file: header and line ends, the task columns, quoting, the summary row of a task without
// timeline, the keyset pages and their boundaries, the snapshot bounds through the real ledger, the result
// object, and the failures that must leave no file behind.
#include "retention_fixture.h"

#include "admin/vyrn_task_log_filter.h"
#include "db/vyrn_sql_forms.h"
#include "retention/vyrn_export_jobs.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

namespace log_export_csv_test {

namespace
{

// The 21 columns fall into two groups. Indexes 0 to 8 describe the task and are repeated on each
// of its rows; 9 to 20 describe one timeline entry, except that 19 holds the hashes of the task's
// files. The tests address fields by these indexes, so a column added in the middle shifts them.
const char kHeader[] = "任务编号,序号,任务时间,发送地址,接收方,接收地址,标题,文件数量,总大小,事件序号,事件时间,操作者,"
                       "记录类别,事件,状态,来源,文件编号,说明,原因,哈希,对象投递作业编号";

// "abc" and "" in SHA-256 hex.
const char kHashA[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kHashB[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The highest ids an export may read, one for each source, as they stood when the job was queued.
// The ids are texts, while the creation time is a number. Sources without an argument get 1000000,
// far above the ids these tests insert, and so are not limited.
QJsonObject snapshotUpTo(qint64 task, qint64 taskFile = 1000000, qint64 taskEvent = 1000000)
{
    const QString big = QStringLiteral("1000000");
    return QJsonObject{{QStringLiteral("taskHighWaterId"), QString::number(task)},
                       {QStringLiteral("taskFileHighWaterId"), QString::number(taskFile)},
                       {QStringLiteral("securityHighWaterId"), big},
                       {QStringLiteral("approvalRequestHighWaterId"), big},
                       {QStringLiteral("approvalStepHighWaterId"), big},
                       {QStringLiteral("approvalEventHighWaterId"), big},
                       {QStringLiteral("taskEventHighWaterId"), QString::number(taskEvent)},
                       {QStringLiteral("archiveHighWaterId"), big},
                       {QStringLiteral("auditHighWaterId"), big},
                       {QStringLiteral("snapshotCreatedAt"), 1700000000}};
}

// A timeline entry as the ledger returns it. Its sourceText fills the source column and is also
// what the result's sourceCounts are counted by.
QJsonObject entry(const QString& title, const QString& source, const QString& message = QString())
{
    return QJsonObject{{QStringLiteral("time"), QStringLiteral("2026-01-02T03:04:05")},
                       {QStringLiteral("actor"), QStringLiteral("alice")},
                       {QStringLiteral("category"), QStringLiteral("任务")},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("status"), QStringLiteral("成功")},
                       {QStringLiteral("sourceText"), source},
                       {QStringLiteral("fileId"), QStringLiteral("F1")},
                       {QStringLiteral("message"), message},
                       {QStringLiteral("reasonCode"), 7},  // not a text: empty
                       {QStringLiteral("jobId"), QStringLiteral("J9")}};
}

// Splits the file's bytes into CSV records of fields (quoted fields may span lines).
QList<QStringList> parseCsv(const QByteArray& bytes)
{
    // A small state machine that accepts only CR LF as a line end. Text after the last CR LF is
    // dropped, so a file whose final row is not ended yields one record fewer, and the record
    // counts in the tests notice it.
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> records;
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                // Inside quotes a doubled quote stands for one, and the second is skipped; a
                // single quote ends the quoted part. Commas and line breaks met before that are
                // plain text of the field.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields << field;
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
            // The field under way has no comma after it, so it is added here before the record is
            // closed.
            fields << field;
            records << fields;
            fields.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return records;
}

}  // namespace

class LogExportCsv : public RetentionTest
{
  protected:
    void TearDown() override
    {
        // The ledger override is static and outlives the test. One test's override holds a
        // reference to a local counter, which must not be called once that test is over.
        VyrnRetentionService::setTaskLedgerForTesting(nullptr);
        RetentionTest::TearDown();
    }

    // The caller picks the id, because the sort order and the snapshot bounds depend on it. The
    // extra map replaces sender and recipient columns; dst_type and dst_address are null unless
    // given. The file count of 2 and the total of 300 are fixed and do not follow from the
    // task_file rows.
    qint64 addTask(qint64 id, qint64 tenant, qint64 createdAt, const QString& subject = QStringLiteral("s"),
                   const QVariantMap& extra = {})
    {
        run(QStringLiteral(
                "INSERT INTO task(id, task_id, corp_id, tenant_id, display_no, src_user, src_node, dst_user, "
                "dst_node, dst_type, dst_address, subject, file_cnt, total_size, created_at, updated_at) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {id, QStringLiteral("T%1").arg(id), corpOf(tenant), tenant, QStringLiteral("No.%1").arg(id),
             extra.value(QStringLiteral("src_user"), QStringLiteral("alice")),
             extra.value(QStringLiteral("src_node"), QStringLiteral("n1")),
             extra.value(QStringLiteral("dst_user"), QStringLiteral("bob")),
             extra.value(QStringLiteral("dst_node"), QStringLiteral("n2")),
             extra.value(QStringLiteral("dst_type"), QVariant(QMetaType(QMetaType::QString))),
             extra.value(QStringLiteral("dst_address"), QVariant(QMetaType(QMetaType::QString))), subject, 2, 300,
             createdAt, createdAt});
        return id;
    }
    // The server hash comes first in the arguments but second in the statement, so the last two
    // bindings are swapped on purpose.
    void addFile(qint64 id, qint64 taskPk, const QVariant& server, const QVariant& client)
    {
        run(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_client, sha256_server, "
                           "chunk_size, chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                           "VALUES(?, ?, ?, 'f.txt', 1, ?, ?, 1, 1, x'00', 'U', 'F', 1, 1)"),
            {id, taskPk, QStringLiteral("F%1").arg(id), client, server});
    }
    // One ledger entry per task unless the table of timelines names the task.
    void fixedLedger(const QMap<qint64, QJsonArray>& timelines = {})
    {
        // The table is captured by value, because the function outlives this call. A task listed
        // with an empty array has no entries at all, which differs from a task that is not listed
        // and gets the default one.
        VyrnRetentionService::setTaskLedgerForTesting([timelines](qint64 pk, const QString&, QString*) {
            return QJsonObject{
                {QStringLiteral("timeline"),
                 timelines.value(pk, QJsonArray{entry(QStringLiteral("创建"), QStringLiteral("任务"))})}};
        });
    }
    // The corp is C1 whichever tenant is given.
    bool write(const VyrnTaskLogFilter& filter, const QJsonObject& snapshot, QString* path, QJsonObject* result,
               QString* err, qint64 tenant = 0)
    {
        return service().writeLogExportCsv(tenant ? tenant : tenant1, QStringLiteral("C1"), exportDir(), filter,
                                           snapshot, path, result, err);
    }
    QString exportDir() const
    {
        return dir.path() + QStringLiteral("/exports/log");
    }
    QByteArray readAll(const QString& path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll();
    }
    QStringList filesLeft() const
    {
        // Hidden files are listed too, so a temporary file with a leading dot would be noticed. A
        // directory that does not exist also gives an empty list.
        return QDir(exportDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(LogExportCsv, WritesTheTaskColumnsTimelineAndResult)
{
    const qint64 created = 1767225600;  // 2026-01-01 00:00:00 UTC
    // The title holds a comma and quotes, so it can be written correctly only as a quoted field
    // with the quotes doubled.
    addTask(1, tenant1, created, QStringLiteral("季度, \"终稿\""));
    // The newest of the three, and a mail task without dst_address: its address must come from
    // dst_user.
    addTask(2, tenant1, created + 10, QStringLiteral("第一行\n第二行"),
            {{QStringLiteral("dst_type"), QStringLiteral("email")},
             {QStringLiteral("dst_user"), QStringLiteral("carol@example.org")},
             {QStringLiteral("dst_node"), QVariant(QMetaType(QMetaType::QString))}});
    // This one has a dst_address, which is preferred to the default dst_user "bob".
    addTask(3, tenant1, created + 5, QStringLiteral("plain"),
            {{QStringLiteral("dst_type"), QStringLiteral("email")},
             {QStringLiteral("dst_address"), QStringLiteral("x@y.z")}});
    addTask(4, tenant2, created + 20);  // another tenant
    // Files 10 and 11 carry the same hash, once in upper case from the server and once in lower
    // case from the client.
    addFile(10, 1, QString::fromLatin1(kHashA).toUpper(), QVariant(QMetaType(QMetaType::QString)));
    addFile(11, 1, QString(), QString::fromLatin1(kHashA));  // same content: shown once
    addFile(12, 1, QString(), QString::fromLatin1(kHashB));
    addFile(13, 1, QString::fromLatin1(kHashB), QString());
    // Task 1 gets two entries, task 3 an empty timeline and task 2 the default entry. That makes 2
    // + 1 + 1 rows, the one of task 3 being its summary, and five records with the header.
    fixedLedger({{1, QJsonArray{entry(QStringLiteral("创建"), QStringLiteral("任务")),
                                entry(QStringLiteral("审批"), QStringLiteral("审批"), QStringLiteral("a\r\nb"))}},
                 {3, QJsonArray{}}});

    QString path;
    QJsonObject result;
    QString err;
    // The file bound is 12, so the row of file 13 lies beyond the snapshot.
    ASSERT_TRUE(write(VyrnTaskLogFilter(), snapshotUpTo(100, 12), &path, &result, &err)) << err.toStdString();
    const QByteArray bytes = readAll(path);
    ASSERT_TRUE(bytes.startsWith(QByteArray(kHeader) + "\r\n"));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    const QList<QStringList> records = parseCsv(bytes);
    ASSERT_EQ(records.size(), 5);
    // The header is checked along with the rows. A comma or a line break written without quotes
    // would change the number of fields.
    for (const QStringList& r : records)
        ASSERT_EQ(r.size(), 21);

    // Newest first: task 2, task 3 (summary row), task 1 with two entries.
    const QStringList& t2 = records[1];
    EXPECT_EQ(t2[0], QStringLiteral("T2"));
    EXPECT_EQ(t2[1], QStringLiteral("No.2"));
    // The expected text is made in local time, so the test holds in whatever time zone it runs,
    // and the export has to use local time as well.
    EXPECT_EQ(t2[2], QDateTime::fromSecsSinceEpoch(created + 10).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(t2[3], userNodeLabel(QStringLiteral("alice"), QStringLiteral("n1")));
    // For a mail task the recipient column says "邮箱" and not a node name, and the address column
    // holds the mail address.
    EXPECT_EQ(t2[4], QStringLiteral("邮箱"));
    EXPECT_EQ(t2[5], QStringLiteral("carol@example.org"));
    EXPECT_EQ(t2[6], QStringLiteral("第一行\n第二行"));
    EXPECT_EQ(t2[7], QStringLiteral("2"));
    EXPECT_EQ(t2[8], QStringLiteral("300"));
    // The index starts at 1 for each task. The reason column (18) is empty because the entry's
    // reason code is a number, and the hash column (19) because task 2 has no files.
    EXPECT_EQ(t2.mid(9), (QStringList{"1", "2026-01-02T03:04:05", "alice", "任务", "创建", "成功", "任务", "F1", "", "",
                                      "", "J9"}));

    const QStringList& t3 = records[2];
    EXPECT_EQ(t3[0], QStringLiteral("T3"));
    EXPECT_EQ(t3[5], QStringLiteral("x@y.z"));
    // The summary row keeps the export from losing a task without timeline. It has index 1 and
    // fixed texts for event, status and source, while time, actor and the rest stay empty.
    EXPECT_EQ(t3.mid(9), (QStringList{"1", "", "", "", "任务摘要", "已记录", "任务状态", "", "", "", "", ""}));

    EXPECT_EQ(records[3][0], QStringLiteral("T1"));
    // Task 1 has no dst_type, so the recipient is the node and the address is the label made of
    // user and node.
    EXPECT_EQ(records[3][4], QStringLiteral("n2"));
    EXPECT_EQ(records[3][5], userNodeLabel(QStringLiteral("bob"), QStringLiteral("n2")));
    EXPECT_EQ(records[3][6], QStringLiteral("季度, \"终稿\""));
    // Files above the snapshot (13) do not count; the upper-case server hash and the client copy are one.
    EXPECT_EQ(records[3][19], joinHashesBase58({QString::fromLatin1(kHashA), QString::fromLatin1(kHashB)}));
    // Two distinct hashes need one separator.
    EXPECT_EQ(records[3][19].count(QLatin1Char(';')), 1);
    // The second row of task 1: the index goes on counting within the task.
    EXPECT_EQ(records[4][9], QStringLiteral("2"));
    // The message contains the very characters that end a row, and comes back whole because the
    // field is quoted.
    EXPECT_EQ(records[4][17], QStringLiteral("a\r\nb"));
    // Checked on the raw bytes as well, so that this does not rest on the parser above: the field
    // is enclosed in quotes, and each quote inside is doubled.
    EXPECT_TRUE(bytes.contains("\"季度, \"\"终稿\"\"\""));

    EXPECT_EQ(result.value(QStringLiteral("fileName")).toString(), QFileInfo(path).fileName());
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    // The name is made of the corp, a date of 8 digits, a time of 6, three more digits and 8 hex
    // digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^vyr-log-C1-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}\\.csv$"))
                    .match(result.value(QStringLiteral("fileName")).toString())
                    .hasMatch());
    // Size and hash cover the file as it lies on disk, header included.
    EXPECT_EQ(result.value(QStringLiteral("size")).toString(), QString::number(bytes.size()));
    EXPECT_EQ(result.value(QStringLiteral("sha256")).toString(),
              QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    // The task count is a JSON number, while size and row count are texts; readers of the result
    // depend on the difference.
    EXPECT_TRUE(result.value(QStringLiteral("taskCount")).isDouble());
    EXPECT_EQ(result.value(QStringLiteral("taskCount")).toInt(), 3);
    EXPECT_EQ(result.value(QStringLiteral("rowCount")).toString(), QStringLiteral("4"));
    // Counted by row, so the sum is the row count of 4: "任务" from task 2 and the first entry of
    // task 1, "审批" from its second entry, and "任务状态" from the summary row of task 3.
    EXPECT_EQ(result.value(QStringLiteral("sourceCounts")).toObject(),
              (QJsonObject{{QStringLiteral("任务"), 2}, {QStringLiteral("审批"), 1}, {QStringLiteral("任务状态"), 1}}));
    EXPECT_EQ(result.value(QStringLiteral("filterSummary")).toObject(), taskLogFilterJson(VyrnTaskLogFilter()));
    // An unset begin time is written as the text "0".
    EXPECT_EQ(result.value(QStringLiteral("filterSummary")).toObject().value(QStringLiteral("beginAt")),
              QJsonValue(QStringLiteral("0")));
    EXPECT_EQ(result.value(QStringLiteral("snapshot")).toObject(), snapshotUpTo(100, 12));
    EXPECT_GT(result.value(QStringLiteral("completedAt")).toInteger(), 0);
    EXPECT_FALSE(result.contains(QStringLiteral("snapshotHighWaterId")));
    // The read transaction is over.
    EXPECT_TRUE(QSqlQuery(db()).exec(QStringLiteral("BEGIN IMMEDIATE")));
    // BEGIN IMMEDIATE fails inside an open transaction, which is what the check relies on. The one
    // it opened is ended here.
    QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
}

TEST_F(LogExportCsv, EmptySelectionsGiveTheHeaderOnly)
{
    addTask(1, tenant2, 100);
    addTask(2, tenant1, 100, QStringLiteral("report"));
    addTask(3, tenant1, 100);
    fixedLedger();
    struct Case {
        const char* name;
        VyrnTaskLogFilter filter;
        qint64 taskHighWater;
    };
    // In the first case the bound 0 lies below the lowest id. In the second the keyword alone
    // would find task 2, but "xyz" cannot be a hash, and such a condition must match nothing and
    // not be ignored.
    const Case cases[] = {
        {"snapshot before every task", VyrnTaskLogFilter(), 0},
        {"impossible hash", VyrnTaskLogFilter(QStringLiteral("report"), QStringLiteral("xyz"), {}, {}, {}), 100},
        {"keyword matches nothing", VyrnTaskLogFilter(QStringLiteral("nothing-like-this"), {}, {}, {}, {}), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString path;
        QJsonObject result;
        QString err;
        // An export that selects nothing is a success with a file, not an error.
        ASSERT_TRUE(write(c.filter, snapshotUpTo(c.taskHighWater), &path, &result, &err)) << err.toStdString();
        EXPECT_EQ(readAll(path), QByteArray(kHeader) + "\r\n");
        EXPECT_EQ(result.value(QStringLiteral("taskCount")), QJsonValue(0));
        EXPECT_EQ(result.value(QStringLiteral("rowCount")), QJsonValue(QStringLiteral("0")));
        EXPECT_EQ(result.value(QStringLiteral("sourceCounts")).toObject(), QJsonObject());
        EXPECT_EQ(result.value(QStringLiteral("filterSummary")).toObject(), taskLogFilterJson(c.filter));
    }
    // A keyword that matches: only that task of the tenant.
    QString path;
    QJsonObject result;
    QString err;
    ASSERT_TRUE(
        write(VyrnTaskLogFilter(QStringLiteral("report"), {}, {}, {}, {}), snapshotUpTo(100), &path, &result, &err));
    // Task 1 belongs to another tenant and task 3 has a different title, so one row is left below
    // the header.
    const QList<QStringList> records = parseCsv(readAll(path));
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1][0], QStringLiteral("T2"));
}

TEST_F(LogExportCsv, PagesKeepEveryTaskInOrderAcrossTheBoundary)
{
    // Equal creation times straddle the first page's end; counts around the page size.
    struct Case {
        int tasks;
        int ledgerCalls;
    };
    // The page size is 500: one task short of a page, exactly a page, one more, and two full pages
    // plus one.
    for (const Case c : {Case{499, 499}, Case{500, 500}, Case{501, 501}, Case{1001, 1001}}) {
        SCOPED_TRACE(c.tasks);
        run(QStringLiteral("DELETE FROM task"));
        // The rows go in as one transaction; otherwise each of up to 1001 inserts would be
        // committed by itself.
        QSqlQuery(db()).exec(QStringLiteral("BEGIN"));
        // With 1001 tasks the first page ends at id 502 and the next begins at 501. Both have 1000
        // + 71 as creation time, so a page that continued by time alone would skip or repeat
        // tasks. Continuing by time and id does not.
        for (int i = 1; i <= c.tasks; ++i)
            addTask(i, tenant1, 1000 + i / 7);  // runs of seven equal times
        QSqlQuery(db()).exec(QStringLiteral("COMMIT"));
        int calls = 0;
        // An object without a timeline gives each task one summary row, so the numbers of rows and
        // tasks are equal. The counter is captured by reference and read after the export.
        VyrnRetentionService::setTaskLedgerForTesting([&calls](qint64, const QString&, QString*) {
            ++calls;
            return QJsonObject();
        });
        QString path;
        QJsonObject result;
        QString err;
        ASSERT_TRUE(write(VyrnTaskLogFilter(), snapshotUpTo(1000000), &path, &result, &err)) << err.toStdString();
        const QList<QStringList> records = parseCsv(readAll(path));
        ASSERT_EQ(records.size(), c.tasks + 1);
        // Newest first, the higher id first among equal times: ids run down from the highest.
        for (int i = 1; i <= c.tasks; ++i)
            ASSERT_EQ(records[i][0], QStringLiteral("T%1").arg(c.tasks + 1 - i)) << "row " << i;
        // The ledger is asked once for each task, with no repeats at a page boundary.
        EXPECT_EQ(calls, c.ledgerCalls);
        EXPECT_EQ(result.value(QStringLiteral("taskCount")).toInt(), c.tasks);
        EXPECT_EQ(result.value(QStringLiteral("rowCount")).toString(), QString::number(c.tasks));
    }
}

TEST_F(LogExportCsv, TheSnapshotBoundsTasksAndTheirEventsThroughTheLedger)
{
    // No ledger override is set in this test, so the events have to pass through the real ledger.
    addTask(1, tenant1, 100);
    const auto addEvent = [this](qint64 id, const QString& message) {
        run(QStringLiteral("INSERT INTO task_event(id, task_pk, corp_id, tenant_id, task_id, event_type, message, "
                           "created_at) VALUES(?, 1, 'C1', ?, 'T1', 'task.note', ?, 150)"),
            {id, tenant1, message});
    };
    addEvent(5, QStringLiteral("before-queueing"));
    // The snapshot stops at task 1 and event 5. What is inserted after it gets higher ids: event 6
    // belongs to the included task 1 and must still be left out.
    const QJsonObject snapshot = snapshotUpTo(1, 1000000, 5);
    addTask(2, tenant1, 200);  // created after queueing
    addEvent(6, QStringLiteral("after-queueing"));

    QString path;
    QJsonObject result;
    QString err;
    ASSERT_TRUE(write(VyrnTaskLogFilter(), snapshot, &path, &result, &err)) << err.toStdString();
    const QString text = QString::fromUtf8(readAll(path));
    EXPECT_TRUE(text.contains(QStringLiteral("before-queueing"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("after-queueing")));
    EXPECT_FALSE(text.contains(QStringLiteral("T2")));
    const QList<QStringList> records = parseCsv(text.toUtf8());
    // The check above has found the text of event 5, so there is at least one row for this loop to
    // look at.
    for (int i = 1; i < records.size(); ++i)
        EXPECT_EQ(records[i][0], QStringLiteral("T1"));
    EXPECT_EQ(result.value(QStringLiteral("taskCount")).toInt(), 1);
}

TEST_F(LogExportCsv, FailuresLeaveNoFileAndEndTheReadTransaction)
{
    // The times are 101 to 103 and the newest is read first, so task 1 comes last, after tasks 3
    // and 2 have been handled.
    for (int i = 1; i <= 3; ++i)
        addTask(i, tenant1, 100 + i);
    // A ledger error on the last task read.
    VyrnRetentionService::setTaskLedgerForTesting([](qint64 pk, const QString&, QString* err) {
        if (pk == 1)
            *err = QStringLiteral("operation_log_chain_query_failed:task_event:disk I/O error");
        // The timeline is returned even for the failing task: the error text alone has to stop the
        // export.
        return QJsonObject{{QStringLiteral("timeline"), QJsonArray{entry(QStringLiteral("x"), QStringLiteral("y"))}}};
    });
    QString path;
    QJsonObject result;
    QString err;
    EXPECT_FALSE(write(VyrnTaskLogFilter(), snapshotUpTo(100), &path, &result, &err));
    // The ledger's error is passed on unchanged, with no prefix of the export's own.
    EXPECT_EQ(err, QStringLiteral("operation_log_chain_query_failed:task_event:disk I/O error"));
    EXPECT_TRUE(path.isEmpty());
    // Neither the finished file nor a temporary one may remain.
    EXPECT_EQ(filesLeft(), QStringList());
    EXPECT_TRUE(QSqlQuery(db()).exec(QStringLiteral("BEGIN"))) << "the failed export left its read transaction open";
    QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));

    // A page query that cannot run (the table is gone).
    VyrnRetentionService::setTaskLedgerForTesting(nullptr);
    run(QStringLiteral("PRAGMA foreign_keys=OFF"));
    // With the table renamed, the page query names a table that does not exist.
    run(QStringLiteral("ALTER TABLE task RENAME TO task_moved"));
    err.clear();
    EXPECT_FALSE(write(VyrnTaskLogFilter(), snapshotUpTo(100), &path, &result, &err));
    // Only the prefix is compared, as the text after it comes from the database.
    EXPECT_TRUE(err.startsWith(QStringLiteral("log_export_query_failed:"))) << err.toStdString();
    EXPECT_EQ(filesLeft(), QStringList());
    EXPECT_TRUE(QSqlQuery(db()).exec(QStringLiteral("BEGIN")));
    QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
    // The table gets its name back, so the next failure is due to the directory alone.
    run(QStringLiteral("ALTER TABLE task_moved RENAME TO task"));

    // An export directory that cannot be made (a file stands in its way).
    QFile blocker(dir.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // The file stays on disk after closing. A path that leads through a regular file cannot be
    // created as a directory.
    blocker.close();
    const QString blocked = dir.path() + QStringLiteral("/blocker/log");
    err.clear();
    EXPECT_FALSE(service().writeLogExportCsv(tenant1, QStringLiteral("C1"), blocked, VyrnTaskLogFilter(),
                                             snapshotUpTo(100), &path, &result, &err));
    EXPECT_EQ(err, QStringLiteral("log_export_dir_create_failed:") + blocked);
}

TEST_F(LogExportCsv, TheJobIdConditionReadsTheTenantTaskIndexOfAuditEvents)
{
    QString where;
    QVariantList binds;
    // Only the job id is set in the filter, so the condition tested is that one together with the
    // tenant's.
    buildTaskLogWhere(tenant1, VyrnTaskLogFilter({}, {}, {}, {}, QStringLiteral("JOB-1")), &where, &binds);
    QSqlQuery q(db());
    // The order and the limit repeat those of an export page, since they can influence which index
    // the planner picks. EXPLAIN QUERY PLAN describes the plan without running the query.
    ASSERT_TRUE(vyrnPrepare(q, QStringLiteral("EXPLAIN QUERY PLAN SELECT t.id FROM task t WHERE ") + where +
                          QStringLiteral(" AND t.id<=1000 ORDER BY t.created_at DESC, t.id DESC LIMIT 500")));
    // The values are bound by position, so they must come in the order in which the condition was
    // built.
    for (const QVariant& v : binds)
        q.addBindValue(v);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    QStringList plan;
    // Column 3 of the plan's rows holds the readable description of a step.
    while (q.next())
        plan << q.value(3).toString();
    const QString text = plan.join(QLatin1Char('\n'));
    // The index name is left open, but both tenant_id and task_id must be matched by equality. A
    // SCAN of ae, or a search by tenant alone, fails. The pattern ends without the closing
    // bracket, so an index with further matched columns passes, while the wording "USING COVERING
    // INDEX" would not.
    EXPECT_TRUE(text.contains(
        QRegularExpression(QStringLiteral("SEARCH ae USING INDEX \\S+ \\(tenant_id=\\? AND task_id=\\?"))))
        << text.toStdString();
}

}  // namespace log_export_csv_test
