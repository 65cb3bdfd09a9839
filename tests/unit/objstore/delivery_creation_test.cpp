// Delivery job creation inside the caller's transaction, and the pure rules it uses: safe file names, object keys,
// the positive-number reader of the snapshot, and the export-policy check.
#include "delivery_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace
{

// Refusal code shared by the part-size test and the repeated-call test. The refusal table further
// down spells out the same text for its own rows.
const QString kConflict = QStringLiteral("object_storage_delivery_snapshot_conflict");

// Each row goes through one call, and together they fix the order of effects: the path or drive
// part is dropped, outer spaces are trimmed, control characters become underscores, and a name
// with nothing left turns into "file". For long names the stem is cut to 180 and the suffix put
// back, so 296 letters plus ".pdf" end as 184 characters.
TEST(SafeObjectStorageFileName, KeepsTheLastComponentAndCutsLongNamesWithTheirSuffix)
{
    // The limit counts UTF-16 units and not bytes: this name takes 300 bytes but only 100 units,
    // so it must come back whole.
    const QString cjk(100, QChar(0x6587));  // 100 CJK characters, 300 UTF-8 bytes
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("../../etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("dir\\report.txt"), QStringLiteral("report.txt")},
        {QStringLiteral("C:report.txt"), QStringLiteral("report.txt")},
        {QStringLiteral(".."), QStringLiteral("file")},
        {QStringLiteral("   "), QStringLiteral("file")},
        {QStringLiteral("dir/"), QStringLiteral("file")},
        {QStringLiteral("a\tb.txt"), QStringLiteral("a_b.txt")},
        {QStringLiteral(" x\x7f.txt "), QStringLiteral("x_.txt")},
        {QStringLiteral("e\u0301.txt"), QStringLiteral("\u00e9.txt")},  // composed to NFC
        {QString(296, QLatin1Char('a')) + QStringLiteral(".pdf"),
         QString(180, QLatin1Char('a')) + QStringLiteral(".pdf")},
        {QString(300, QLatin1Char('b')), QString(180, QLatin1Char('b'))},
        {cjk, cjk},
        // A cut that would split a surrogate pair keeps the pair out instead of half of it.
        {QString(179, QLatin1Char('c')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QString(100, QLatin1Char('d')) +
             QStringLiteral(".pdf"),
         QString(179, QLatin1Char('c')) + QStringLiteral(".pdf")},
    };
    for (const auto& c : cases) {
        const QString got = safeObjectStorageFileName(c.in);
        EXPECT_EQ(got, c.out) << c.in.left(40).toStdString();
        // A lone surrogate does not survive the trip to UTF-8 and back, so this comparison fails
        // if a cut left half a pair. In the emoji row the pair takes units 180 and 181, and a
        // plain cut at 180 would keep just its first half.
        EXPECT_EQ(QString::fromUtf8(got.toUtf8()), got) << "not valid UTF-16: " << c.in.left(40).toStdString();
    }
}

// The file name goes through the same cleaning as above, so "../" cannot add levels to the key,
// while the space inside "a b.txt" stays.
TEST(ObjectStorageObjectKey, JoinsTrimmedPrefixTaskFileAndSafeName)
{
    EXPECT_EQ(objectStorageObjectKey(QStringLiteral(" exports "), QStringLiteral("T1"), QStringLiteral("F000001"),
                                     QStringLiteral("../a b.txt")),
              QStringLiteral("exports/T1/F000001/a b.txt"));
    // A prefix that is blank after trimming drops out together with its slash; otherwise the key
    // would start with "/".
    EXPECT_EQ(objectStorageObjectKey(QStringLiteral("  "), QStringLiteral("T1"), QStringLiteral("F000001"),
                                     QStringLiteral("x")),
              QStringLiteral("T1/F000001/x"));
}

TEST(JsonPositiveInt64OrDefault, AcceptsOnlyPositiveWholeNumbers)
{
    // The two large numbers lie on either side of the qint64 limit, about 9.22e18: 9.2e18 still
    // fits, 1e19 does not and has to be refused before any conversion.
    const QJsonObject o = QJsonDocument::fromJson(R"({"n":8388608,"big":9.2e18,"s":"8388608","f":1.5,"z":0,
        "neg":-3,"nul":null,"huge":1e19})")
                              .object();
    // Only a missing key takes the default of 77. A key that is there with null, a string, a
    // fraction, zero or a negative number is refused, not replaced by the default.
    const struct {
        const char* key;
        bool ok;
        qint64 out;
    } cases[] = {{"n", true, 8388608}, {"absent", true, 77}, {"big", true, 9200000000000000000LL},
                 {"s", false, -1},     {"f", false, -1},     {"z", false, -1},
                 {"neg", false, -1},   {"nul", false, -1},   {"huge", false, -1}};
    for (const auto& c : cases) {
        // Starts each case at -1, so the expected -1 in the refused rows shows that the output was
        // left untouched.
        qint64 out = -1;
        EXPECT_EQ(jsonPositiveInt64OrDefault(o, QString::fromLatin1(c.key), 77, &out), c.ok) << c.key;
        EXPECT_EQ(out, c.out) << c.key;
    }
    // The default has to pass the same rule: with the key absent and a default of 0 there is no
    // positive number to return, so the call fails and leaves the output alone.
    qint64 out = -1;
    EXPECT_FALSE(jsonPositiveInt64OrDefault(o, QStringLiteral("absent"), 0, &out));
    EXPECT_EQ(out, -1);
}

// Adds nothing to the shared fixture; it only gives the creation tests a suite name of their own.
class DeliveryCreationTest : public DeliveryTest
{
};

// Walks through one successful creation and checks the job row, then its file rows, then that
// nothing was logged beside them.
TEST_F(DeliveryCreationTest, CreatesOneQueuedJobWithOneRowPerFileInOrder)
{
    // Set here so that the job's max_attempts can be traced back to the configuration.
    config.objectStorageRecipients.maxRetryCount = 4;
    const qint64 task = addTask(QStringLiteral("T-NEW"), 0);
    // F000002 is added before F000001 on purpose: row id order and file id text order then differ,
    // and the checks below can tell which one the job follows.
    const qint64 second = addTaskFile(task, QStringLiteral("F000002"), QStringLiteral("dir\\Report.PDF"));
    // With the server hash NULL, the client hash is the only one left for this file, and it must
    // end up as the expected hash.
    const qint64 first = addTaskFile(task, QStringLiteral("F000001"), QStringLiteral("a.txt"),
                                     {{"sha256_server", QVariant()}, {"sha256_client", QString(64, QLatin1Char('e'))}});
    // Read back from the task row, so the job's copy is compared with the stored text itself and
    // not with a freshly built one.
    const QString snapshot =
        value(QStringLiteral("SELECT object_storage_recipient_snapshot_json FROM task WHERE id=?"), {task}).toString();
    // Taken after the tasks are set up, so any difference at the end can only come from the
    // creation call.
    const qint64 eventsBefore = count(QStringLiteral("SELECT COUNT(*) FROM task_event"));
    const qint64 auditsBefore = count(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    QString err;
    ASSERT_TRUE(create(task, &err)) << err.toStdString();

    const qint64 job = jobOf(task);
    const QVariantMap j = row(QStringLiteral("object_delivery_job"), job);
    // The prefix plus 32 upper-case hex digits, 35 characters in all; the anchors refuse dashes,
    // braces and lower case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ODJ[0-9A-F]{32}$")).match(j.value("job_id").toString()).hasMatch())
        << j.value("job_id").toString().toStdString();
    EXPECT_EQ(j.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(j.value("attempt_count").toInt(), 0);
    EXPECT_EQ(j.value("max_attempts").toInt(), 4);
    EXPECT_EQ(j.value("target_snapshot_json").toString(), snapshot);
    EXPECT_EQ(j.value("recipient_id").toString(), recipientId);
    // The job holds both the public recipient id and the numeric key of the recipient row, and the
    // two must point to the same recipient.
    EXPECT_EQ(j.value("recipient_pk").toLongLong(),
              value(QStringLiteral("SELECT id FROM object_storage_recipient WHERE recipient_id=?"), {recipientId})
                  .toLongLong());
    EXPECT_EQ(j.value("created_at").toLongLong(), now);
    // A new job has no retry time and no lease: both columns must be NULL, not zero or an empty
    // text.
    EXPECT_TRUE(j.value("next_retry_at").isNull());
    EXPECT_TRUE(j.value("lease_token").isNull());

    // Files in task-file id order, with the recipient's stored prefix "in".
    const QList<QVariantMap> files = filesOf(job);
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].value("file_pk").toLongLong(), second);
    // The key is built from the cleaned name, so "dir\" is gone, while the upper-case suffix stays
    // as it was sent.
    EXPECT_EQ(files[0].value("object_key").toString(), QStringLiteral("in/T-NEW/F000002/Report.PDF"));
    EXPECT_EQ(files[0].value("safe_file_name").toString(), QStringLiteral("Report.PDF"));
    // The remainder binds tighter than the plus, so this is 'a' + 1, or 64 times "b": the server
    // hash that the helper gave this file, as the test did not override it.
    EXPECT_EQ(files[0].value("expected_sha256").toString(), QString(64, QLatin1Char('a' + 1 % 6)).toLower());
    EXPECT_EQ(files[1].value("file_pk").toLongLong(), first);
    EXPECT_EQ(files[1].value("expected_sha256").toString(), QString(64, QLatin1Char('e')));
    for (const QVariantMap& f : files) {
        EXPECT_EQ(f.value("status").toString(), QStringLiteral("queued"));
        EXPECT_EQ(f.value("part_size").toLongLong(), config.objectStorageRecipients.multipartPartBytes);
        EXPECT_EQ(f.value("uploaded_bytes").toLongLong(), 0);
        EXPECT_EQ(f.value("created_at").toLongLong(), now);
    }
    // Creation itself writes no task event and no audit row, so both counts must stand where they
    // were before the call.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event")), eventsBefore);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), auditsBefore);
}

// The limits are inclusive: 5242880 (5 MiB) and 67108864 (64 MiB) pass, and one byte beyond either
// is refused. A present but bad value is a conflict and never falls back to the configured size.
TEST_F(DeliveryCreationTest, SnapshotPartSizeBoundsAndTheConfiguredDefault)
{
    const struct {
        const char* name;
        QJsonValue partBytes;  // undefined: key removed
        bool ok;
        // Read only for accepted rows; the zeros in the refused rows are fillers.
        qint64 partSize;
    } cases[] = {{"min", 5242880, true, 5242880},
                 {"max", 67108864, true, 67108864},
                 {"absent", QJsonValue(QJsonValue::Undefined), true, 6291456},
                 {"below", 5242879, false, 0},
                 {"above", 67108865, false, 0},
                 {"string", QStringLiteral("8388608"), false, 0},
                 {"fraction", 5242880.5, false, 0},
                 {"zero", 0, false, 0}};
    // 6 MiB lies inside the limits but equals neither, so the "absent" row can only get this
    // number from the configuration.
    config.objectStorageRecipients.multipartPartBytes = 6291456;
    int n = 0;
    for (const auto& c : cases) {
        // Starts from a full snapshot each time and changes one member, so a refusal can only be
        // about the part size.
        QJsonObject snapshot = QJsonDocument::fromJson(snapshotText().toUtf8()).object();
        if (c.partBytes.isUndefined())
            snapshot.remove(QStringLiteral("multipartPartBytes"));
        else
            snapshot.insert(QStringLiteral("multipartPartBytes"), c.partBytes);
        const qint64 task = addTask(QStringLiteral("T-PART-%1").arg(++n), 1,
                                    {{"object_storage_recipient_snapshot_json",
                                      QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact))}});
        QString err;
        EXPECT_EQ(create(task, &err), c.ok) << c.name << " " << err.toStdString();
        if (!c.ok) {
            EXPECT_EQ(err, kConflict) << c.name;
            // A refused task must have no job at all; jobOf() gives 0 in that case.
            EXPECT_EQ(jobOf(task), 0) << c.name;
            continue;
        }
        // value(0) gives an empty map when the list is empty, so a missing file row shows up as a
        // wrong part size instead of an out-of-range access.
        EXPECT_EQ(filesOf(jobOf(task)).value(0).value("part_size").toLongLong(), c.partSize) << c.name;
    }
}

// The rows follow the order of the checks: first the frozen target, then whether the task may be
// delivered, then whether it has files. Moving a check changes which code the caller sees.
TEST_F(DeliveryCreationTest, RefusalsInTheirOrderLeaveNothingBehind)
{
    // The recipient and version match the task here, so the foreign node id is the one thing left
    // to refuse.
    const QString other = QStringLiteral("{\"recipientId\":\"%1\",\"configVersion\":%2,\"nodeId\":\"node-b\"}")
                              .arg(recipientId)
                              .arg(recipientVersion);
    const struct {
        const char* name;
        QVariantMap task;
        // Number of good files the helper adds. It is 1 in all rows but the last, so that a
        // missing file cannot be the reason for an earlier refusal.
        int files;
        const char* code;
    } cases[] = {
        {"user destination", {{"dst_type", "user"}}, 1, "object_storage_delivery_snapshot_conflict"},
        {"no recipient id",
         {{"object_storage_recipient_id", QVariant()}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"version 0", {{"object_storage_recipient_version", 0}}, 1, "object_storage_delivery_snapshot_conflict"},
        {"version differs", {{"object_storage_recipient_version", 9}}, 1, "object_storage_delivery_snapshot_conflict"},
        {"empty snapshot",
         {{"object_storage_recipient_snapshot_json", ""}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"invalid snapshot",
         {{"object_storage_recipient_snapshot_json", "{"}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"array snapshot",
         {{"object_storage_recipient_snapshot_json", "[]"}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"other recipient in snapshot",
         {{"object_storage_recipient_snapshot_json", "{\"recipientId\":\"OSRX\"}"}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"other node",
         {{"object_storage_recipient_snapshot_json", other}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"empty corp", {{"corp_id", ""}}, 1, "object_storage_delivery_snapshot_conflict"},
        // The target is checked before eligibility: a user task is a conflict even when cancelled.
        {"cancelled user task",
         {{"dst_type", "user"}, {"cancelled_at", 5}},
         1,
         "object_storage_delivery_snapshot_conflict"},
        {"cancelled", {{"cancelled_at", 5}}, 1, "object_storage_delivery_not_eligible"},
        {"pending approval", {{"approval_status", "pending"}}, 1, "object_storage_delivery_not_eligible"},
        {"status C", {{"status", "C"}}, 1, "object_storage_delivery_not_eligible"},
        {"status E", {{"status", "E"}}, 1, "object_storage_delivery_not_eligible"},
        {"no files", {}, 0, "object_storage_delivery_files_missing"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const qint64 task = addTask(QStringLiteral("T-REF-%1").arg(++n), c.files, c.task);
        QString err;
        EXPECT_FALSE(create(task, &err)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
    }
    // Counted once after the whole loop: a row left behind by any of the cases would show here.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_file")), 0);

    QString err;
    // An id of 0 is refused as an invalid target, while a positive id without a row reports a
    // missing task, so callers can tell the two apart.
    EXPECT_FALSE(create(0, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_target_invalid"));
    EXPECT_FALSE(create(999999, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_delivery_task_missing"));
}

// One bad file refuses the whole job, whatever the other files look like. The "no hash" row clears
// only the server hash; the helper sets no client hash by default, so nothing is left to fall back
// on.
TEST_F(DeliveryCreationTest, EveryFileNeedsItsIdentity)
{
    const struct {
        const char* name;
        QVariantMap file;
    } cases[] = {{"no content object", {{"content_object_id", QVariant()}}},
                 {"negative size", {{"size", -1}}},
                 {"short hash", {{"sha256_server", QString(63, QLatin1Char('a'))}}},
                 {"no hash", {{"sha256_server", QVariant()}}},
                 {"empty file id", {{"file_id", ""}}}};
    int n = 0;
    for (const auto& c : cases) {
        // A good file first: its row is written, and the caller's rollback takes it away again.
        const qint64 task = addTask(QStringLiteral("T-ID-%1").arg(++n), 1);
        // Added after the good file and so with the higher row id, which means creation reaches it
        // second.
        addTaskFile(task, QStringLiteral("F000009"), QStringLiteral("bad.txt"), c.file);
        QString err;
        EXPECT_FALSE(create(task, &err)) << c.name;
        EXPECT_EQ(err, QStringLiteral("object_storage_delivery_file_identity_missing")) << c.name;
    }
    // Neither the good file's row nor the job may stay, since a job with only some of its files
    // would deliver an incomplete task.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_file")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job")), 0);
}

TEST_F(DeliveryCreationTest, RecipientRowDecidesNotItsState)
{
    // The recipient id is changed in the column and in the snapshot alike. If only one were
    // changed, the call would stop at the snapshot conflict and never look for the recipient row.
    const qint64 gone =
        addTask(QStringLiteral("T-GONE"), 1,
                {{"object_storage_recipient_id", "OSRGONE"},
                 {"object_storage_recipient_snapshot_json", snapshotText({{"recipientId", "OSRGONE"}})}});
    QString err;
    EXPECT_FALSE(create(gone, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_recipient_not_found"));

    // Disabled and changed since the send: the frozen target still goes.
    const qint64 disabled = addTask(QStringLiteral("T-DIS"), 1);
    // Makes the live row differ from the task in both ways, disabled and five versions ahead.
    // Creation must need only that the row exists, and take the target from the snapshot.
    value(QStringLiteral("UPDATE object_storage_recipient SET enabled=0, config_version=config_version+5"));
    EXPECT_TRUE(create(disabled, &err)) << err.toStdString();
}

// Creation can be repeated for a task: the existing job is compared with the task's current
// target, and the answer is either a success without writes or a conflict.
TEST_F(DeliveryCreationTest, SecondCallConfirmsTheSameTargetAndRefusesAnother)
{
    const qint64 task = addTask(QStringLiteral("T-TWICE"), 2);
    QString err;
    ASSERT_TRUE(create(task, &err)) << err.toStdString();
    const qint64 job = jobOf(task);
    // Whatever state the job is in, the same target is a success that writes nothing.
    setRow(QStringLiteral("object_delivery_job"), job, {{"status", "failed"}, {"updated_at", 5}});
    EXPECT_TRUE(create(task, &err)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_file")), 2);
    // The odd value 5 set above would be replaced by any update of the job, so finding it
    // unchanged shows that the second call left the row alone.
    EXPECT_EQ(row(QStringLiteral("object_delivery_job"), job).value("updated_at").toLongLong(), 5);

    // The same members in another text are another snapshot: compared byte for byte, never re-serialised.
    const QString text =
        value(QStringLiteral("SELECT object_storage_recipient_snapshot_json FROM task WHERE id=?"), {task}).toString();
    // Each case is a valid target in itself and differs only from the stored job. Spacing turns
    // each "," into ", ", which parses to the same object; version raises the column and the
    // snapshot together, so they still agree with each other.
    const struct {
        const char* name;
        QVariantMap task;
    } cases[] = {
        {"spacing", {{"object_storage_recipient_snapshot_json", QString(text).replace(u',', QStringLiteral(", "))}}},
        {"version",
         {{"object_storage_recipient_version", recipientVersion + 1},
          {"object_storage_recipient_snapshot_json", snapshotText({{"configVersion", recipientVersion + 1}})}}}};
    for (const auto& c : cases) {
        setRow(QStringLiteral("task"), task, c.task);
        EXPECT_FALSE(create(task, &err)) << c.name;
        EXPECT_EQ(err, kConflict) << c.name;
        // Puts both columns back, so that the next case differs from the job only by its own
        // change.
        setRow(
            QStringLiteral("task"), task,
            {{"object_storage_recipient_snapshot_json", text}, {"object_storage_recipient_version", recipientVersion}});
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job")), 1);
}

// Each row breaks one statement and leaves those before it working, in the order creation runs
// them. The job insert needs a trigger, because with its table renamed the earlier lookup for an
// existing job would fail first.
TEST_F(DeliveryCreationTest, FailedStatementsReportTheirStep)
{
    const struct {
        const char* name;
        const char* breakSql;
        const char* repairSql;
        const char* code;
    } cases[] = {
        {"task lookup", "ALTER TABLE task RENAME TO task_gone", "ALTER TABLE task_gone RENAME TO task",
         "object_storage_delivery_task_lookup_failed:"},
        {"recipient lookup", "ALTER TABLE object_storage_recipient RENAME TO recipient_gone",
         "ALTER TABLE recipient_gone RENAME TO object_storage_recipient",
         "object_storage_delivery_recipient_lookup_failed:"},
        {"existing job lookup", "ALTER TABLE object_delivery_job RENAME TO job_gone",
         "ALTER TABLE job_gone RENAME TO object_delivery_job", "object_storage_delivery_existing_lookup_failed:"},
        {"job insert",
         "CREATE TRIGGER no_job BEFORE INSERT ON object_delivery_job BEGIN SELECT RAISE(ABORT, 'no'); END",
         "DROP TRIGGER no_job", "object_storage_delivery_job_insert_failed:"},
        {"file lookup", "ALTER TABLE task_file RENAME TO task_file_gone",
         "ALTER TABLE task_file_gone RENAME TO task_file", "object_storage_delivery_file_lookup_failed:"},
        {"file insert",
         "CREATE TRIGGER no_file BEFORE INSERT ON object_delivery_file BEGIN SELECT RAISE(ABORT, 'no'); END",
         "DROP TRIGGER no_file", "object_storage_delivery_file_insert_failed:"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The task is added while the schema is still whole, since the helper needs the tables
        // that the next statement may rename.
        const qint64 task = addTask(QStringLiteral("T-SQL-%1").arg(++n), 1);
        seed.exec(QString::fromLatin1(c.breakSql));
        // Stops at once if the break did not take effect, as the case would then test an ordinary
        // creation.
        ASSERT_TRUE(seed.error().isEmpty()) << c.name << " " << seed.error().toStdString();
        QString err;
        EXPECT_FALSE(create(task, &err)) << c.name;
        // Only the start is compared: the code ends in a colon, and the text after it is the
        // detail of the failure.
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << c.name << " " << err.toStdString();
        seed.exec(QString::fromLatin1(c.repairSql));
        // A schema that stays broken would make the following cases fail for the wrong reason, so
        // the test ends here in that case.
        ASSERT_TRUE(seed.error().isEmpty()) << c.name << " " << seed.error().toStdString();
    }
    // This covers the failing file statements too: no job may remain without its files.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM object_delivery_job")), 0);
}

// Stores policy rows for one fixed task, T-EXP, and runs the check for its file F1. Rows for
// another file id serve as rows that must not match.
class ExportPolicyTest : public DeliveryTest
{
  protected:
    // Inserts a policy that allows download, with the caller's fields laid over the defaults. A
    // failed assertion in here leaves only this helper, not the test that called it.
    void policy(const QString& policyId, const QVariant& fileId, const QVariantMap& fields)
    {
        QVariantMap f{{"corp_id", "C1"},    {"tenant_id", tenantId}, {"policy_id", policyId},
                      {"task_id", "T-EXP"}, {"file_id", fileId},     {"permission_mode", "download"},
                      {"created_at", now},  {"updated_at", now}};
        // insert() replaces the value of a key that is already there, so a case can override a
        // default such as permission_mode as well as add new columns.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            f.insert(it.key(), it.value());
        QStringList marks;
        for (int i = 0; i < f.size(); ++i)
            marks << QStringLiteral("?");
        // keys() and values() of the map come in the same key order, so each value meets its own
        // column. Eight defaults plus two new fields, for example, give ten names, ten question
        // marks and ten values.
        seed.exec(QStringLiteral("INSERT INTO file_outbound_policy(%1) VALUES(%2)")
                      .arg(QStringList(f.keys()).join(u','), marks.join(u',')),
                  f.values());
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Expects the lookup itself to succeed: a refused export is still a true result, with the
    // reason in refusal, while err is only for a failed query.
    void check(QString* refusal, ObjectStorageExportPolicy* out)
    {
        QString err;
        ASSERT_TRUE(checkObjectStorageExportPolicy(db(), tenantId, QStringLiteral("T-EXP"), QStringLiteral("F1"), out,
                                                   refusal, &err))
            << err.toStdString();
    }
};

TEST_F(ExportPolicyTest, RefusalsInTheirOrder)
{
    ObjectStorageExportPolicy out;
    // Starts with old text to show that the check clears it. With no policy row at all the export
    // is allowed, and the policy id stays empty.
    QString refusal = QStringLiteral("stale");
    check(&refusal, &out);
    EXPECT_TRUE(refusal.isEmpty());
    EXPECT_TRUE(out.policyId.isEmpty());

    // The first row breaks two rules and must report the revocation, not the expiry. Not yet valid
    // and no longer valid share one code. The last row is allowed: an end of 0 sets no limit, a
    // NULL approval does not block, and a count limit is passed on to the caller.
    const struct {
        const char* name;
        QVariantMap fields;
        const char* refusal;
    } cases[] = {
        {"revoked and expired",
         {{"revoked_at", 1}, {"valid_until", now - 10}},
         "object_storage_export_policy_not_approved"},
        {"pending", {{"approval_status", "pending"}}, "object_storage_export_policy_not_approved"},
        {"not yet valid", {{"valid_from", now + 1}}, "object_storage_export_policy_expired"},
        {"expired", {{"valid_until", now - 1}}, "object_storage_export_policy_expired"},
        {"preview only", {{"permission_mode", "preview"}}, "object_storage_plain_export_forbidden"},
        {"extract code", {{"extract_code_hash", QByteArray("h")}}, "object_storage_export_code_not_supported"},
        {"open end and NULL approval",
         {{"valid_until", 0}, {"approval_status", QVariant()}, {"extract_count_limit", 3}},
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Leaves one policy per case, so that an earlier row cannot be picked instead.
        seed.exec(QStringLiteral("DELETE FROM file_outbound_policy"));
        policy(QStringLiteral("P%1").arg(++n), QStringLiteral("F1"), c.fields);
        check(&refusal, &out);
        EXPECT_EQ(refusal, QLatin1String(c.refusal)) << c.name;
        // A null and an empty QString compare equal, so the right side is true only for a real
        // refusal: the policy id must be empty exactly when the export is refused.
        EXPECT_EQ(out.policyId.isEmpty(), refusal != QString()) << c.name;
    }
    // The seventh and last case is the allowed one, so the output still holds its row here.
    EXPECT_EQ(out.policyId, QStringLiteral("P7"));
    EXPECT_EQ(out.corpId, QStringLiteral("C1"));
    EXPECT_EQ(out.extractCountLimit, 3);
}

TEST_F(ExportPolicyTest, TheFilesOwnRowBeatsANewerTaskWideRow)
{
    // The right row is the oldest of the three. Choosing by time alone would take P-OTHER, which
    // belongs to another file and is revoked, and among the rows that apply to F1 it would take
    // P-TASK, which forbids the export.
    policy(QStringLiteral("P-FILE"), QStringLiteral("F1"), {{"updated_at", now - 100}});
    policy(QStringLiteral("P-TASK"), QVariant(), {{"updated_at", now}, {"permission_mode", "preview"}});
    policy(QStringLiteral("P-OTHER"), QStringLiteral("F2"), {{"updated_at", now + 5}, {"revoked_at", 1}});
    ObjectStorageExportPolicy out;
    QString refusal;
    check(&refusal, &out);
    EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
    EXPECT_EQ(out.policyId, QStringLiteral("P-FILE"));

    // Without it the newest task-wide row (NULL or empty file id) applies.
    seed.exec(QStringLiteral("DELETE FROM file_outbound_policy WHERE policy_id='P-FILE'"));
    // One step older than P-TASK and allowing download: if it were chosen, the refusal would be
    // empty, so the code expected below shows that the newer row won.
    policy(QStringLiteral("P-TASK2"), QString(), {{"updated_at", now - 1}});
    check(&refusal, &out);
    EXPECT_EQ(refusal, QStringLiteral("object_storage_plain_export_forbidden"));

    // Only a failed lookup is an error.
    seed.exec(QStringLiteral("ALTER TABLE file_outbound_policy RENAME TO file_outbound_policy_gone"));
    QString err;
    // Called directly because check() asserts success, and here the missing table must make the
    // call return false.
    EXPECT_FALSE(checkObjectStorageExportPolicy(db(), tenantId, QStringLiteral("T-EXP"), QStringLiteral("F1"), &out,
                                                &refusal, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("object_storage_export_policy_lookup_failed:"))) << err.toStdString();
    seed.exec(QStringLiteral("ALTER TABLE file_outbound_policy_gone RENAME TO file_outbound_policy"));
}

}  // namespace
