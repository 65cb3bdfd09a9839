// Registration of all the files of a task at once against registration file after file: two twin tasks, one
// registered each way, must end with the same ledger and file rows, column by column with their SQL types, and a
// failing statement must give the same code.
#include "ledger_fixture.h"

#include "storage/vyrn_task_content_registration.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace content_ledger_task_files_test {

namespace
{

// files() gives this hash to one file in three, beside files whose hash is null or empty.
const QString kSha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

// One task set-up, built twice. The fill function runs once per twin and must write the same rows
// each time, because a difference between the twins is read as a difference between the two ways
// of registering.
struct TwinCase {
    const char* name;
    QVariantMap task;  // columns over the fixture's defaults
    // Extra set-up of one twin (its task row id): recipients, files, earlier registrations.
    std::function<void(class TaskFilesRegistration*, qint64)> fill;
};

// Turns the rows of each twin into comparable text and checks the two lists against each other.
// The inherited helpers are made public because free functions and lambdas call them through a
// pointer, which protected members would not allow.
class TaskFilesRegistration : public LedgerTest, public ::testing::WithParamInterface<TwinCase>
{
  public:
    // For the set-up functions of the cases.
    using LedgerTest::addFile;
    using LedgerTest::addRecipient;
    using LedgerTest::exec;
    using LedgerTest::ledger;
    using LedgerTest::value;

    // The rows a task owns in the ledger and its file rows, in row-id order, each column as "name=type:value".
    // Row ids become their position among the task's rows of that table (so the twins compare), the task id text
    // becomes "<task>", generated ledger ids are checked for their form and dropped, and times between `from` and
    // `to` (the moment of registration) become "<now>".
    QStringList rowsOf(qint64 taskPk, qint64 from, qint64 to)
    {
        const QString taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {taskPk}).toString();
        // These two queries are spliced into the conditions below as subqueries, so the objects
        // and artifacts are found through the task's files.
        const QString files = QStringLiteral("SELECT id FROM task_file WHERE task_pk=%1").arg(taskPk);
        const QString objects = QStringLiteral("SELECT content_object_id FROM task_file WHERE task_pk=%1").arg(taskPk);
        // The order matters: task_file comes first because the later tables show their file_pk and
        // origin_key as a position among the file rows, and a position is known once the row has
        // been visited.
        const std::pair<const char*, QString> tables[] = {
            {"task_file", QStringLiteral("task_pk=%1").arg(taskPk)},
            {"content_object", QStringLiteral("id IN (%1)").arg(objects)},
            {"content_artifact", QStringLiteral("file_pk IN (%1)").arg(files)},
            {"content_reference", QStringLiteral("task_pk=%1 OR file_pk IN (%2)").arg(taskPk).arg(files)}};
        std::map<QString, std::map<qint64, int>> ordinal;  // table -> row id -> position
        // Gives -1 for a row not visited, so a reference to a file of another task shows up as
        // "file #-1" and does not pass for one of the task's own.
        auto position = [&](const QString& table, qint64 id) {
            auto& ids = ordinal[table];
            const auto found = ids.find(id);
            return found == ids.end() ? -1 : found->second;
        };
        // The form of a generated id: C, then O, A or R, then 32 uppercase hex digits.
        const QRegularExpression generated(QStringLiteral("^C[OAR][0-9A-F]{32}$"));
        QStringList out;
        for (const auto& [table, where] : tables) {
            QSqlQuery q(conn());
            EXPECT_TRUE(
                q.exec(QStringLiteral("SELECT * FROM %1 WHERE %2 ORDER BY id").arg(QString::fromLatin1(table), where)));
            auto& ids = ordinal[QString::fromLatin1(table)];
            while (q.next()) {
                const QSqlRecord r = q.record();
                const qint64 id = q.value(QStringLiteral("id")).toLongLong();
                // Taken before the row is added, so the first row of a table gets 0 and the second
                // 1.
                const int at = int(ids.size());
                ids[id] = at;
                QStringList columns{QStringLiteral("%1 #%2").arg(table).arg(at)};
                for (int i = 0; i < r.count(); ++i) {
                    const QString column = r.fieldName(i);
                    const QVariant v = q.value(i);
                    // The type name is part of the text, so a number stored as text differs from
                    // the same number stored as an integer. NULL has its own text, distinct from
                    // an empty string.
                    QString text =
                        v.isNull() ? QStringLiteral("NULL") : QStringLiteral("%1:%2").arg(v.typeName(), v.toString());
                    if (column == QLatin1String("id"))
                        continue;
                    if (column == QLatin1String("object_id") || column == QLatin1String("artifact_id") ||
                        column == QLatin1String("reference_id")) {
                        // The ids are random and differ between the twins, so their form is
                        // checked here and the value is left out of the comparison.
                        EXPECT_TRUE(generated.match(v.toString()).hasMatch()) << v.toString().toStdString();
                        continue;
                    }
                    // Object positions are counted in SQL, because the file rows that name an
                    // object are read before the object rows: with objects 20, 21 and 22 the value
                    // 21 has one smaller id and becomes "object #1". Another task's id keeps its
                    // number and so shows as a difference. Times count as "now" just inside the
                    // window, so the fixed times of files(), such as 1500, stay visible.
                    if (column == QLatin1String("task_pk") && !v.isNull())
                        text = v.toLongLong() == taskPk ? QStringLiteral("<task pk>") : text;
                    else if (column == QLatin1String("file_pk") && !v.isNull())
                        text = QStringLiteral("file #%1").arg(position(QStringLiteral("task_file"), v.toLongLong()));
                    else if (column == QLatin1String("content_object_id") && !v.isNull())
                        text = QStringLiteral("object #%1")
                                   .arg(value(QStringLiteral(
                                                  "SELECT COUNT(*) FROM content_object WHERE id<? AND id IN (%1)")
                                                  .arg(objects),
                                              {v})
                                            .toInt());
                    else if (column == QLatin1String("origin_key"))
                        text = QStringLiteral("origin file #%1")
                                   .arg(position(QStringLiteral("task_file"), v.toString().toLongLong()));
                    else if (v.typeId() == QMetaType::LongLong && v.toLongLong() >= from && v.toLongLong() <= to)
                        text = QStringLiteral("<now>");
                    // The task id also sits inside longer values such as the chunk path, so it is
                    // replaced in the finished text and not by column.
                    text.replace(taskId, QStringLiteral("<task>"));
                    columns << column + QLatin1Char('=') + text;
                }
                out << columns.join(QStringLiteral(", "));
            }
        }
        return out;
    }
};

TEST_P(TaskFilesRegistration, WritesTheRowsOfRegistrationFileAfterFile)
{
    const TwinCase& c = GetParam();
    // Taken before the twins exist, and the end after both are registered, so the window covers
    // both ways even when the clock moves to the next second in between.
    const qint64 from = QDateTime::currentSecsSinceEpoch();
    qint64 twins[2];
    // Both twins are complete before either is registered as a whole, so the second one's set-up
    // does not depend on the outcome of the first.
    for (qint64& t : twins) {
        t = addTask(c.task);
        c.fill(this, t);
    }
    QString err;
    {
        // Row-id order is also the order in which rowsOf numbers the files. The enclosing block
        // ends this query before the other twin is registered on the same connection.
        QSqlQuery files(conn());
        ASSERT_TRUE(files.exec(QStringLiteral("SELECT id FROM task_file WHERE task_pk=%1 ORDER BY id").arg(twins[0])));
        while (files.next())
            ASSERT_TRUE(ledger().registerTaskFileContent(twins[0], files.value(0).toLongLong(), &err))
                << err.toStdString();
    }
    ASSERT_TRUE(registerTaskFilesContent(config(), conn(), twins[1], &err)) << err.toStdString();
    const qint64 to = QDateTime::currentSecsSinceEpoch();

    const QStringList fileByFile = rowsOf(twins[0], from, to);
    const QStringList atOnce = rowsOf(twins[1], from, to);
    // Keeps the comparison from passing on two empty lists: the case without files is the one that
    // may have no rows. The name is made a std::string because comparing two char pointers would
    // compare addresses.
    EXPECT_EQ(fileByFile.isEmpty(), std::string(c.name) == "noFiles");
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(atOnce.size(), fileByFile.size()) << atOnce.join('\n').toStdString();
    for (qsizetype i = 0; i < atOnce.size(); ++i)
        EXPECT_EQ(atOnce.at(i).toStdString(), fileByFile.at(i).toStdString());
}

// Varies the columns at different rhythms so that they mix: the hash is null, kSha or empty in
// turn, the scheme alternates, and every fifth file has a last activity. File 0 has no hash, the
// whole-file scheme and activity 1700; file 1 has kSha, the chunk scheme and no activity. The
// pattern repeats after 30 files.
void files(TaskFilesRegistration* t, qint64 task, int n)
{
    for (int i = 0; i < n; ++i)
        t->addFile(task, {{"size", 4096 * (i + 1)},
                          {"sha256_client", i % 3 == 0 ? QVariant() : QVariant(i % 3 == 1 ? kSha : QString())},
                          {"hash_scheme", i % 2 ? "chunk-merkle-v1" : "whole-sha256-v0"},
                          {"created_at", 1500 + i},
                          {"updated_at", 1600 + i},
                          {"last_chunk_activity_at", i % 5 == 0 ? QVariant(1700 + i) : QVariant()}});
}

// Recipients: a local account, a local name without an account, a person on a peer node, a non-person entry.
void mixedRecipients(TaskFilesRegistration* t, qint64 task)
{
    // Bob is inserted before Alice but has the higher ordinal, so reading recipients by row id
    // instead of by ordinal would give the references another order.
    t->addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"), {{"ordinal", 1}});
    t->addRecipient(task, QStringLiteral("alice"), QStringLiteral("node-a"), {{"ordinal", 0}});
    t->addRecipient(task, QStringLiteral("nobody"), QStringLiteral("node-a"), {{"ordinal", 2}});
    t->addRecipient(task, QStringLiteral("carol"), QStringLiteral("node-c"), {{"ordinal", 3}});
    t->addRecipient(task, QStringLiteral("lib"), QStringLiteral("node-a"), {{"ordinal", 4}, {"dst_type", "library"}});
}

// The last argument makes each case's name part of its test name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tasks, TaskFilesRegistration,
    ::testing::Values(
        // Received from a peer: no sender reference, receivers of this node with their accounts.
        TwinCase{"receivedFromPeer",
                 {{"src_node", "node-x"},
                  {"local_node", "node-a"},
                  {"approval_status", QVariant()},
                  {"dst_type", QVariant()}},
                 [](TaskFilesRegistration* t, qint64 task) {
                     mixedRecipients(t, task);
                     // Twelve files pass twice through the six pairings of hash and scheme.
                     files(t, task, 12);
                 }},
        // Sent from here, still awaiting approval: sender references expire, receivers stay inactive.
        TwinCase{"sentPending",
                 {{"incomplete_upload_days", 2}, {"pending_approval_file_days", 3}, {"completed_file_days", 4}},
                 [](TaskFilesRegistration* t, qint64 task) {
                     // The case sets 2, 3 and 4 days, all different, so a path that takes the
                     // wrong limit would give another expiry.
                     mixedRecipients(t, task);
                     files(t, task, 7);
                 }},
        TwinCase{"sentApproved",
                 {{"approval_status", "approved"}},
                 [](TaskFilesRegistration* t, qint64 task) {
                     mixedRecipients(t, task);
                     files(t, task, 5);
                 }},
        // A library upload has no sender reference and no receivers.
        TwinCase{
            "library", {{"dst_type", "library"}}, [](TaskFilesRegistration* t, qint64 task) { files(t, task, 3); }},
        // A file registered before only gets its references rewritten; the others are new.
        TwinCase{"someRegisteredBefore",
                 {{"approval_status", "approved"}},
                 [](TaskFilesRegistration* t, qint64 task) {
                     t->addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
                     files(t, task, 4);
                     QString err;
                     // Offset 1 picks the second of four files, so new files lie on both sides of
                     // the one already registered.
                     const qint64 second = t->value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? "
                                                                   "ORDER BY id LIMIT 1 OFFSET 1"),
                                                    {task})
                                               .toLongLong();
                     // Both twins use the single-file call here, also the one later registered at
                     // once. Its object is therefore the oldest of the task, so the second file
                     // shows "object #0" in either list.
                     EXPECT_TRUE(t->ledger().registerTaskFileContent(task, second, &err)) << err.toStdString();
                     // Puts the references into a revoked state that both ways have to treat
                     // alike. The values 5 and 9 lie far outside the time window, so one left in
                     // place appears as it is in the comparison.
                     EXPECT_EQ(t->exec(QStringLiteral("UPDATE content_reference SET active=0, revoked_at=5, "
                                                      "revoke_reason='gone', expires_at=9 WHERE file_pk=?"),
                                       {second}),
                               QString());
                 }},
        // Enough files for every size of statement the rows are written with.
        TwinCase{"manyFiles",
                 {{"approval_status", "approved"}},
                 [](TaskFilesRegistration* t, qint64 task) {
                     t->addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
                     // More than the 30 files after which the pattern of files() repeats, so each
                     // of its mixtures occurs.
                     files(t, task, 41);
                 }},
        TwinCase{"noFiles", {}, [](TaskFilesRegistration* t, qint64 task) { mixedRecipients(t, task); }}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// A way to break one statement of the registration. Renaming a column makes the statement that
// uses it invalid, while a trigger lets it start and then aborts it with a known text.
struct FailureCase {
    const char* name;
    const char* setup;
    const char* code;  // the code, or the code, a colon and a text the driver's message contains
};

// Adds nothing to the fixture; it exists because a parameterized suite needs a class of its own
// for its parameter type.
class TaskFilesRegistrationFailure : public LedgerTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(TaskFilesRegistrationFailure, GivesTheCodeOfRegistrationFileAfterFile)
{
    const FailureCase& c = GetParam();
    const qint64 task = addTask({{"approval_status", "approved"}});
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"));
    addFile(task);
    addFile(task);
    // One file is enough for the file-by-file side, since that way would stop at its first error
    // anyway.
    const qint64 first = value(QStringLiteral("SELECT MIN(id) FROM task_file WHERE task_pk=?"), {task}).toLongLong();
    // Runs after the task, recipient and files are in place, so the breakage meets the
    // registration and not the fixture's own inserts.
    ASSERT_EQ(exec(QString::fromLatin1(c.setup)), QString());
    // Taken after the set-up, so that the comparison at the end covers what the two attempts did
    // and nothing else.
    const QString before = snapshot();

    QString fileByFile, atOnce;
    // ROLLBACK TO undoes the work but keeps the savepoint open, so both attempts start from the
    // same rows under one savepoint. RELEASE then closes it.
    ASSERT_EQ(exec(QStringLiteral("SAVEPOINT twin")), QString());
    EXPECT_FALSE(ledger().registerTaskFileContent(task, first, &fileByFile));
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
    EXPECT_FALSE(registerTaskFilesContent(config(), conn(), task, &atOnce));
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
    ASSERT_EQ(exec(QStringLiteral("RELEASE twin")), QString());

    const QString code = QString::fromLatin1(c.code);
    // For "content_object_insert_failed:boom" the part before the colon must start the error and
    // "boom" must occur in it. The lookup cases end at the colon, so for them the code alone
    // counts.
    EXPECT_TRUE(atOnce.startsWith(code.section(u':', 0, 0))) << atOnce.toStdString();
    if (code.contains(u':')) {
        EXPECT_TRUE(atOnce.contains(code.section(u':', 1))) << atOnce.toStdString();
    }
    // The same code; the driver's text may only be clearer (a failed prepare, file after file, reads as a
    // parameter mismatch).
    EXPECT_EQ(atOnce.section(u':', 0, 0).toStdString(), fileByFile.section(u':', 0, 0).toStdString());
    EXPECT_EQ(snapshot(), before);
}

// The cases break the lookup, the object insert, the update of the file row, the artifact, the
// reference and the recipient query. RAISE(ABORT) carries "boom" into the driver's message, which
// proves that the error comes from the statement meant.
INSTANTIATE_TEST_SUITE_P(
    Statements, TaskFilesRegistrationFailure,
    ::testing::Values(
        FailureCase{"lookup", "ALTER TABLE task RENAME COLUMN completed_file_days TO kept_days",
                    "content_task_file_lookup_failed:"},
        FailureCase{"object",
                    "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_object BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_object_insert_failed:boom"},
        FailureCase{"bind", "CREATE TEMP TRIGGER boom BEFORE UPDATE ON task_file BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_task_file_bind_failed:boom"},
        FailureCase{"artifact",
                    "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_artifact BEGIN SELECT RAISE(ABORT,'boom'); END",
                    "content_artifact_upsert_failed:boom"},
        FailureCase{"reference",
                    "CREATE TEMP TRIGGER boom BEFORE INSERT ON content_reference BEGIN SELECT RAISE(ABORT,'boom'); "
                    "END",
                    "content_reference_upsert_failed:boom"},
        FailureCase{"recipients", "ALTER TABLE task_recipient RENAME COLUMN ordinal TO place",
                    "content_recipient_lookup_failed:"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(LedgerTest, LedgerIdsMadeAheadAreTakenInOrderThenNewOnesAreMade)
{
    // Three files of a task sent from here to two receivers: three objects and artifacts, nine references (the
    // sender's and one per receiver, per file); two of each kind made ahead.
    const qint64 task = addTask();
    for (int i = 0; i < 3; ++i)
        addFile(task);
    addRecipient(task, QStringLiteral("bob"), QStringLiteral("node-a"), {{"ordinal", 0}});
    addRecipient(task, QStringLiteral("carol"), QStringLiteral("node-c"), {{"ordinal", 1}});
    // With their hyphens and lowercase letters these cannot match the pattern of a generated id,
    // so a row shows clearly which kind it received.
    const QStringList objects{"CO-ahead-1", "CO-ahead-2"}, artifacts{"CA-ahead-1", "CA-ahead-2"},
        references{"CR-ahead-1", "CR-ahead-2"};
    TaskContentIds ids(objects, artifacts, references);
    QString err;
    ASSERT_TRUE(registerTaskFilesContent(config(), conn(), task, &err, &ids)) << err.toStdString();

    // One kind of id: the query that lists the stored ones in row-id order, those made ahead, the
    // prefix of new ones and the number of rows expected.
    struct Kind {
        const char* sql;
        QStringList ahead;
        QString prefix;
        int rows;
    };
    const Kind kinds[] = {
        {"SELECT o.object_id FROM content_object o JOIN task_file f ON f.content_object_id=o.id WHERE f.task_pk=? "
         "ORDER BY o.id",
         objects, "CO", 3},
        {"SELECT a.artifact_id FROM content_artifact a JOIN task_file f ON f.id=a.file_pk WHERE f.task_pk=? "
         "ORDER BY a.id",
         artifacts, "CA", 3},
        {"SELECT reference_id FROM content_reference WHERE task_pk=? ORDER BY id", references, "CR", 9},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.sql);
        QSqlQuery q(conn());
        ASSERT_TRUE(q.prepare(QString::fromLatin1(k.sql)));
        q.addBindValue(task);
        ASSERT_TRUE(q.exec());
        QStringList stored;
        while (q.next())
            stored << q.value(0).toString();
        ASSERT_EQ(stored.size(), k.rows);
        // Row-id order is the order of insertion, so this checks both that the ids made ahead were
        // used first and that their sequence was kept.
        EXPECT_EQ(stored.mid(0, 2), k.ahead);
        const QRegularExpression made(QStringLiteral("^%1[0-9A-F]{32}$").arg(k.prefix));
        // The supply has run out here: one object, one artifact and 9 - 2 = 7 references need new
        // ids.
        for (const QString& id : stored.mid(2))
            EXPECT_TRUE(made.match(id).hasMatch()) << id.toStdString();
        // A set drops duplicates, so equal sizes mean that no id was given twice.
        EXPECT_EQ(QSet<QString>(stored.begin(), stored.end()).size(), stored.size());
    }
}

TEST_F(LedgerTest, TaskFilesOutsideTheDataRootAreRefused)
{
    // A task id that climbs out of the data root is refused as every artifact write refuses it.
    const qint64 task = addTask({{"task_id", "../../../../outside"}});
    // The chunk path is task, node, tenant and task id below the data root. Three of the four
    // steps up return to the root and the fourth leaves it.
    addFile(task);
    QString err;
    // The savepoint lets each way be tried on the same rows, whatever it wrote before it was
    // refused.
    ASSERT_EQ(exec(QStringLiteral("SAVEPOINT twin")), QString());
    EXPECT_FALSE(registerTaskFilesContent(config(), conn(), task, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_path_outside_managed_root");
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
    QString fileByFile;
    // The task has a single file, so the query yields the one to register.
    EXPECT_FALSE(ledger().registerTaskFileContent(
        task, value(QStringLiteral("SELECT id FROM task_file WHERE task_pk=?"), {task}).toLongLong(), &fileByFile));
    EXPECT_EQ(fileByFile.toStdString(), err.toStdString());
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
    ASSERT_EQ(exec(QStringLiteral("RELEASE twin")), QString());
}

TEST_F(LedgerTest, TaskFilesThroughSymbolicLinksAreJudgedWhereTheyLead)
{
    // The files' chunk directories exist; the second file's directory is a link, into the data root or out of it.
    struct Case {
        const char* what;
        QString target;
        bool inside;
    };
    // Both targets are reached through a path that looks as if it were below the data root, so a
    // check of the path text alone could not tell them apart.
    const Case cases[] = {{"link inside the root", root() + QStringLiteral("/data/elsewhere"), true},
                          {"link out of the root", root() + QStringLiteral("/outside"), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 task = addTask();
        const QString taskDir =
            QStringLiteral("%1/task/node-a/tenant-%2/%3")
                .arg(config().dataRoot)
                .arg(tenantId)
                .arg(value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {task}).toString());
        addFile(task);
        addFile(task);
        // Also creates the task directory, which must exist before the link can be placed in it.
        ASSERT_TRUE(QDir().mkpath(taskDir + QStringLiteral("/F000001/chunk")));
        // The target gets its own chunk directory, so the path through the link leads to something
        // that exists.
        ASSERT_TRUE(QDir().mkpath(c.target + QStringLiteral("/chunk")));
        // The target comes first and the name of the link second. The directory names F000001 and
        // F000002 have to match the file ids of the two files added above.
        ASSERT_TRUE(QFile::link(c.target, taskDir + QStringLiteral("/F000002")));

        QString atOnce, fileByFile, checkedAhead;
        ASSERT_EQ(exec(QStringLiteral("SAVEPOINT twin")), QString());
        EXPECT_EQ(registerTaskFilesContent(config(), conn(), task, &atOnce), c.inside) << atOnce.toStdString();
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
        // Checked ahead: the locators judged the same way, and one left out is judged again and refused.
        const QString taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {task}).toString();
        // Builds the path relative to the data root, the form in which insideChunkLocators returns
        // what it accepted.
        const auto locator = [&](const char* fileId) {
            return QStringLiteral("task/node-a/tenant-%1/%2/%3/chunk").arg(tenantId).arg(taskId, QLatin1String(fileId));
        };
        const QSet<QString> checked = insideChunkLocators(config(), QStringLiteral("node-a"), tenantId, taskId,
                                                          {QStringLiteral("F000001"), QStringLiteral("F000002")});
        // The first file has a plain directory and is expected in both cases; the second depends
        // on where its link leads.
        QSet<QString> expected{locator("F000001")};
        if (c.inside)
            expected.insert(locator("F000002"));
        EXPECT_EQ(checked, expected);
        // No ids are made ahead here, hence the null pointer; the set of checked paths is the one
        // difference from the first call.
        EXPECT_EQ(registerTaskFilesContent(config(), conn(), task, &checkedAhead, nullptr, &checked), c.inside);
        EXPECT_EQ(checkedAhead.toStdString(), atOnce.toStdString());
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
        QSqlQuery files(conn());
        ASSERT_TRUE(files.exec(QStringLiteral("SELECT id FROM task_file WHERE task_pk=%1 ORDER BY id").arg(task)));
        // Stops at the first refusal, so fileByFile keeps that error. With the link out of the
        // root the first file succeeds and the second ends the loop.
        bool allRegistered = true;
        while (allRegistered && files.next())
            allRegistered = ledger().registerTaskFileContent(task, files.value(0).toLongLong(), &fileByFile);
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO twin")), QString());
        ASSERT_EQ(exec(QStringLiteral("RELEASE twin")), QString());
        EXPECT_EQ(allRegistered, c.inside);
        // The texts must agree in both cases, and the exact code is checked where a refusal is
        // expected.
        EXPECT_EQ(atOnce.toStdString(), fileByFile.toStdString());
        if (!c.inside) {
            EXPECT_EQ(atOnce.toStdString(), "content_artifact_path_outside_managed_root");
        }
    }
}

}  // namespace

}  // namespace content_ledger_task_files_test
