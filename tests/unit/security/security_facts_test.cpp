/*
 * Drives the security pipeline against a real database and reads the rows of
 * task_security_processing back, to pin down when a step's fact may change and what it then holds.
 * The tests freeze a file plan through the fixture, put a fact into a chosen state with plain SQL,
 * call the pipeline, and compare status, reason, details and times. A write dropped by the
 * progress rules still returns true, so the tests judge acceptance by the stored row; bad input
 * and inapplicable stages return false and log a warning. Ledger evidence, retries on a locked
 * database, waits and reruns are checked the same way.
 */
#include "security_fixture.h"

#include "support/test_sql.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlQuery>

#include <mutex>
#include <vector>

namespace {

// The warnings logged while a scope is alive.
class WarningCapture {
public:
    // Qt's message handler is a plain function pointer for the whole process, so the collected
    // texts live in static storage instead of in the object. The list is emptied before the
    // handler goes in, so warnings left by an earlier capture are not counted in this one.
    WarningCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        messages().clear();
        previous_ = qInstallMessageHandler(&WarningCapture::handler);
    }
    // Puts back the handler found at construction. Two captures alive together share one list and
    // have to end in reverse order, or the wrong handler stays installed.
    ~WarningCapture() { qInstallMessageHandler(previous_); }
    // Hands over what was collected so far and leaves the shared list empty. The capture stays
    // active, so later warnings start a new list.
    std::vector<QString> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return std::move(messages());
    }

private:
    // The mutex and the list are function-local statics, built on first use, so they exist no
    // matter which thread logs first.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<QString>& messages()
    {
        static std::vector<QString> m;
        return m;
    }
    // Qt calls this on the thread that logs, hence the lock. Messages of other types are dropped
    // while a capture is alive; they are not passed on to the previous handler.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        if (type != QtWarningMsg)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        messages().push_back(msg);
    }
    QtMessageHandler previous_ = nullptr;
};

// What a time column must hold after the write: the value set up before, a time between the clock
// readings around the call, or SQL NULL.
enum class At { Stored, Now, Null };

// One row of the rule table: the fact before the write, the write itself, and the expected result.
struct UpsertCase {
    const char* name;
    const char* step;
    // Stored fact; an empty status means none.
    const char* storedStatus;
    // Takes part in the rule for failed virus facts: virus_scan_timeout lets a newer scan restart
    // the step, virus_scan_blocked does not.
    const char* storedReason;
    int storedScanId;  // < 0: no scanId member
    qint64 storedStarted;  // 0: NULL
    qint64 storedFinished;
    // The write.
    const char* status;
    // Negative leaves the scanId member out of the new details, as for the stored ones.
    int scanId;
    // Outcome.
    bool accepted;
    // Expected separately from the finish, because an accepted write may keep the start (active to
    // done) or set a new one (a restart after a failed scan).
    At started;
    At finished;
};

class UpsertStepRule : public SecurityTest, public ::testing::WithParamInterface<UpsertCase> {};

// The marker shows whose details ended up in the row, even where the stored and the new status
// would read alike.
QJsonObject scanDetails(int scanId, const char* marker)
{
    QJsonObject d{{QStringLiteral("marker"), QString::fromLatin1(marker)}};
    if (scanId >= 0)
        d.insert(QStringLiteral("scanId"), scanId);
    return d;
}

TEST_P(UpsertStepRule, AcceptsOnlyWritesThatMoveTheFactOn)
{
    const UpsertCase& c = GetParam();
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    const QString step = QString::fromLatin1(c.step);
    // Without a stored fact the row is deleted, so the write under test has to insert it.
    // Otherwise the UPDATE below needs a row for the step to be there already, since an UPDATE
    // that matches nothing reports no SQL error.
    if (QByteArray(c.storedStatus).isEmpty()) {
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM task_security_processing WHERE file_pk=? AND step_key=?"),
                       {filePk, step}),
                  QString());
    } else {
        // An updated_at of 50 lies far from the current clock, so a row that was touched can be
        // told from one left alone. Times of 0 in the table are bound as typed null values and
        // stored as NULL.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status=?, reason_code=?, details_json=?, "
                                      "started_at=?, finished_at=?, updated_at=50 WHERE file_pk=? AND step_key=?"),
                       {QString::fromLatin1(c.storedStatus), QString::fromLatin1(c.storedReason),
                        compactText(scanDetails(c.storedScanId, "stored")),
                        c.storedStarted ? QVariant(c.storedStarted) : QVariant(QMetaType::fromType<qint64>()),
                        c.storedFinished ? QVariant(c.storedFinished) : QVariant(QMetaType::fromType<qint64>()),
                        filePk, step}),
                  QString());
    }
    // The two readings enclose the call. Stored times count whole seconds, so the checks accept
    // any value from one reading to the other instead of one exact second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // True is expected for every row of the table, also where the write is dropped: a late or
    // repeated report is a normal outcome for the caller, not an error.
    EXPECT_TRUE(pipeline().upsertStep(taskPk, filePk, step, QString::fromLatin1(c.status),
                                      QStringLiteral("new_reason"), scanDetails(c.scanId, "new")));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const QVariantMap row = fact(taskPk, filePk, step);
    ASSERT_FALSE(row.isEmpty());
    EXPECT_EQ(row.value(QStringLiteral("status")).toString(),
              QString::fromLatin1(c.accepted ? c.status : c.storedStatus));
    EXPECT_EQ(QJsonDocument::fromJson(row.value(QStringLiteral("details_json")).toByteArray())
                  .object()
                  .value(QStringLiteral("marker"))
                  .toString(),
              QString::fromLatin1(c.accepted ? "new" : "stored"));
    // Compares one time column with its expectation. The column name is streamed into the failure
    // text because the same lambda serves three columns.
    auto check = [&](const char* column, At expected, qint64 stored) {
        const QVariant v = row.value(QLatin1String(column));
        switch (expected) {
        case At::Stored:
            EXPECT_EQ(v.toLongLong(), stored) << column;
            break;
        case At::Null:
            EXPECT_TRUE(v.isNull()) << column;
            break;
        case At::Now:
            EXPECT_GE(v.toLongLong(), before) << column;
            EXPECT_LE(v.toLongLong(), after) << column;
            break;
        }
    };
    check("started_at", c.started, c.storedStarted);
    check("finished_at", c.finished, c.storedFinished);
    // updated_at moves only together with an accepted write; a dropped one must leave the 50 from
    // the setup.
    if (c.accepted)
        check("updated_at", At::Now, 0);
    else
        check("updated_at", At::Stored, 50);
    // A fact that starts and finishes in one write must take both times from one reading. The
    // range checks alone would let them differ when a second passes in between.
    if (c.started == At::Now && c.finished == At::Now) {
        EXPECT_EQ(row.value(QStringLiteral("started_at")), row.value(QStringLiteral("finished_at")));
    }
}

// For the virus step the scan ids decide. A fact that failed with virus_scan_timeout at scan 7 is
// restarted by "active" with scan 8: new start, finish NULL. Scan 7 again changes nothing, and
// neither does scan 8 when the reason was virus_scan_blocked. An active fact at scan 9 drops
// "done" from scan 8 but takes it from scan 9. The hash step with the same 9 and 8 accepts the
// write, because ids are compared for virus only. The name becomes part of the test name, so it
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, UpsertStepRule,
    ::testing::Values(
        UpsertCase{"ActiveThenWaitingStaysActive", "hash", "active", "", -1, 100, 0, "waiting", -1, false, At::Stored,
                   At::Null},
        UpsertCase{"DoneThenFailedKeepsTheFirstFinish", "hash", "done", "hash_verified", -1, 100, 200, "failed", -1,
                   false, At::Stored, At::Stored},
        UpsertCase{"ActiveThenDoneKeepsTheStart", "crypto", "active", "", -1, 100, 0, "done", -1, true, At::Stored,
                   At::Now},
        UpsertCase{"WaitingThenActiveStarts", "crypto", "waiting", "security_stage_waiting", -1, 0, 0, "active", -1,
                   true, At::Now, At::Null},
        UpsertCase{"FirstWriteDoneStartsAndFinishesTogether", "integrity", "", "", -1, 0, 0, "done", -1, true, At::Now,
                   At::Now},
        UpsertCase{"RetryableVirusFailureRestartsForANewerScan", "virus", "failed", "virus_scan_timeout", 7, 100, 200,
                   "active", 8, true, At::Now, At::Null},
        UpsertCase{"RetryableVirusFailureIgnoresTheSameScan", "virus", "failed", "virus_scan_timeout", 7, 100, 200,
                   "active", 7, false, At::Stored, At::Stored},
        UpsertCase{"VirusFailureForAnotherReasonIsFinal", "virus", "failed", "virus_scan_blocked", 7, 100, 200,
                   "active", 8, false, At::Stored, At::Stored},
        UpsertCase{"RestartNeedsAPositiveScan", "virus", "failed", "virus_scan_error", -1, 100, 200, "active", -1,
                   false, At::Stored, At::Stored},
        UpsertCase{"OlderScanResultIsDropped", "virus", "active", "", 9, 100, 0, "done", 8, false, At::Stored,
                   At::Null},
        UpsertCase{"SameScanResultIsTaken", "virus", "active", "", 9, 100, 0, "done", 9, true, At::Stored, At::Now},
        UpsertCase{"OtherStepsIgnoreScanIds", "hash", "active", "", 9, 100, 0, "done", 8, true, At::Stored, At::Now}),
    [](const ::testing::TestParamInfo<UpsertCase>& info) { return std::string(info.param.name); });

TEST_F(SecurityTest, UpsertRefusesBadInputAndUnplannedStagesWithTheirWarnings)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);  // no archive policy: the archive stage does not apply
    // Added after the plan was frozen and given none of its own, so no stage can be found for it.
    const qint64 planless = addFile(taskPk);
    struct Case {
        qint64 task;
        qint64 file;
        const char* step;
        const char* status;
        const char* warning;
    };
    // The first text also covers a task of 0 and an empty step, not just a bad status. Both
    // prefixes stop at "task=", so the comparison does not depend on the row ids of this run.
    const char* kStatus = "security pipeline fact rejected because the status is not canonical task=";
    const char* kStage = "security pipeline fact rejected because the frozen stage is missing or inapplicable task=";
    // Status names are case-sensitive: "Done" is refused where "done" is valid. The last entry
    // pairs a planned file with another task number and gets the stage warning, so a plan counts
    // only for the task and file it was frozen for.
    const std::vector<Case> cases{
        {taskPk, filePk, "hash", "Done", kStatus},     {taskPk, filePk, "hash", "", kStatus},
        {0, filePk, "hash", "done", kStatus},          {taskPk, filePk, "", "done", kStatus},
        {taskPk, filePk, "archive", "done", kStage},   {taskPk, planless, "hash", "done", kStage},
        {taskPk, filePk, "sanitize", "done", kStage},  {taskPk + 1, filePk, "hash", "done", kStage},
    };
    // A snapshot of the facts as one string. A refused call that still added a fact or changed a
    // status would make the text at the end differ.
    const QString untouched = value(QStringLiteral("SELECT group_concat(step_key || status || updated_at) FROM "
                                                   "task_security_processing"))
                                  .toString();
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one below belongs to this call alone.
        WarningCapture capture;
        EXPECT_FALSE(pipeline().upsertStep(c.task, c.file, QString::fromLatin1(c.step), QString::fromLatin1(c.status),
                                           QString(), {}))
            << c.step << "/" << c.status;
        const std::vector<QString> warnings = capture.take();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].startsWith(QLatin1String(c.warning))) << warnings[0].toStdString();
        EXPECT_TRUE(warnings[0].contains(QStringLiteral("step=%1").arg(QLatin1String(c.step))));
    }
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(step_key || status || updated_at) FROM "
                                   "task_security_processing"))
                  .toString(),
              untouched);
}

TEST_F(SecurityTest, ProviderComesFromTheDetailsAndAnEmptyReasonIsNull)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // The provider column is filled from the "provider" member of the details; there is no
    // argument for it. The reason is passed as an empty string and must arrive as NULL.
    ASSERT_TRUE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("crypto"), QString(),
                                          {{QStringLiteral("provider"), QStringLiteral("yvok")}}));
    QVariantMap row = fact(taskPk, filePk, QStringLiteral("crypto"));
    EXPECT_EQ(row.value(QStringLiteral("provider")).toString(), QStringLiteral("yvok"));
    EXPECT_TRUE(row.value(QStringLiteral("reason_code")).isNull());
    EXPECT_TRUE(row.value(QStringLiteral("message")).isNull());
    // An accepted update takes the new provider, even none.
    ASSERT_TRUE(pipeline().markStepFailed(taskPk, filePk, QStringLiteral("crypto"), QStringLiteral("xqm_client_failed"),
                                          {{QStringLiteral("provider"), 7}}));
    // The provider 7 is a number, not a string, so the column becomes NULL and does not keep
    // "yvok". The details text still holds the 7 as given.
    row = fact(taskPk, filePk, QStringLiteral("crypto"));
    EXPECT_TRUE(row.value(QStringLiteral("provider")).isNull());
    EXPECT_EQ(row.value(QStringLiteral("reason_code")).toString(), QStringLiteral("xqm_client_failed"));
    EXPECT_EQ(row.value(QStringLiteral("details_json")).toString(), QStringLiteral(R"({"provider":7})"));
    EXPECT_EQ(row.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
}

TEST_F(SecurityTest, LedgerFactCarriesAHashThatItsReaderCanRecompute)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // Mixed case on purpose: the evidence must carry the hash text exactly as passed in.
    const QString sha = QStringLiteral("ABCdef0123");
    ASSERT_TRUE(pipeline().recordLocalLedgerFact(taskPk, filePk, sha));
    const QVariantMap row = fact(taskPk, filePk, QStringLiteral("ledger"));
    EXPECT_EQ(row.value(QStringLiteral("status")).toString(), QStringLiteral("done"));
    EXPECT_EQ(row.value(QStringLiteral("provider")).toString(), QStringLiteral("local_verifiable_ledger"));
    EXPECT_EQ(row.value(QStringLiteral("reason_code")).toString(), QStringLiteral("local_ledger_recorded"));
    const QString stored = row.value(QStringLiteral("details_json")).toString();
    QJsonObject details = QJsonDocument::fromJson(stored.toUtf8()).object();
    // Five members of evidence plus evidenceHash. A member added to the evidence changes this
    // count and the hashed text.
    EXPECT_EQ(details.size(), 6);
    // The ids are decimal strings, so a reader that parses JSON numbers as doubles cannot lose
    // digits of a large 64-bit id.
    EXPECT_EQ(details.value(QStringLiteral("taskPk")), QJsonValue(QString::number(taskPk)));
    EXPECT_EQ(details.value(QStringLiteral("filePk")), QJsonValue(QString::number(filePk)));
    EXPECT_EQ(details.value(QStringLiteral("fileSha256")), QJsonValue(sha));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(details.value(QStringLiteral("recordedAt")).toString())
                    .hasMatch())
        << details.value(QStringLiteral("recordedAt")).toString().toStdString();
    // take() removes the hash from the object, and that must come first: the stored hash covers
    // the other members and cannot include itself. A reader checks a fact the same way, by
    // removing evidenceHash and hashing the compact JSON of the rest.
    const QString hash = details.take(QStringLiteral("evidenceHash")).toString();
    EXPECT_EQ(hash, jsonSha256Hex(details));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hash).hasMatch());

    // The ledger fact is already done, so the second hash is dropped although the call returns
    // true. Comparing the whole text, recordedAt and evidenceHash included, shows that nothing was
    // written again.
    ASSERT_TRUE(pipeline().recordLocalLedgerFact(taskPk, filePk, QStringLiteral("other")));
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("ledger")).value(QStringLiteral("details_json")).toString(), stored);
}

// The ledger facts of many files written at once are those recorded file by file: the same columns, each with the
// evidence of its own file, in the order of the files, and a stored done fact left as it is.
TEST_F(SecurityTest, LedgerFactsOfManyFilesAreThoseRecordedOneByOne)
{
    // Two tasks of the same shape, three files each: the first gets its facts one call at a time,
    // the second in one batch, and the resulting rows are compared.
    QList<qint64> tasks;
    QList<QList<qint64>> files;
    for (int t = 0; t < 2; ++t) {
        tasks << addTask();
        files << QList<qint64>();
        for (int f = 0; f < 3; ++f)
            files.last() << addFile(tasks.last());
        begin();
        for (qint64 filePk : files.last()) {
            QString err;
            ASSERT_TRUE(pipeline().freezeFilePlan(tasks.last(), filePk, tenantId, &err)) << err.toStdString();
        }
        commit();
        // The middle file of both tasks has a done fact before the main writes. Its "earlier" must
        // survive the later "bb", in the batch as well as in the single calls.
        ASSERT_TRUE(pipeline().recordLocalLedgerFact(tasks.last(), files.last().at(1), QStringLiteral("earlier")));
    }
    const QStringList shas{QStringLiteral("aa"), QStringLiteral("bb"), QStringLiteral("cc")};
    for (int f = 0; f < 3; ++f)
        ASSERT_TRUE(pipeline().recordLocalLedgerFact(tasks.at(0), files.at(0).at(f), shas.at(f)));
    QList<VyrnSecurityPipelineService::LedgerFactFile> batch;
    for (int f = 0; f < 3; ++f)
        batch.append({files.at(1).at(f), shas.at(f)});
    ASSERT_TRUE(pipeline().recordLocalLedgerFacts(tasks.at(1), batch, ClonePlanShared()));

    // Reads a task's ledger facts in a form that can be compared across tasks. Whatever must
    // differ (ids, recorded time, hash) is checked per row and then removed; the file pk is
    // replaced by its position in the task. Times are reduced to their SQL type, which still tells
    // a number from NULL, and quote() keeps a NULL message apart from an empty one.
    const auto rows = [&](int t) {
        QStringList out;
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT file_pk, status, provider, reason_code, quote(message), details_json, "
                                 "typeof(started_at), typeof(finished_at), typeof(updated_at) FROM "
                                 "task_security_processing WHERE task_pk=? AND step_key='ledger' ORDER BY id"));
        q.addBindValue(tasks.at(t));
        EXPECT_TRUE(q.exec());
        while (q.next()) {
            QJsonObject details = QJsonDocument::fromJson(q.value(5).toString().toUtf8()).object();
            // The hash has to be checked before the members below are taken out, because it covers
            // them too.
            const QString hash = details.take(QStringLiteral("evidenceHash")).toString();
            EXPECT_EQ(hash, jsonSha256Hex(details));
            EXPECT_EQ(details.take(QStringLiteral("taskPk")).toString(), QString::number(tasks.at(t)));
            EXPECT_EQ(details.take(QStringLiteral("filePk")).toString(), q.value(0).toString());
            EXPECT_FALSE(details.take(QStringLiteral("recordedAt")).toString().isEmpty());
            QStringList row{QString::number(files.at(t).indexOf(q.value(0).toLongLong())),
                            QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact))};
            // Columns 0 and 5 are left out here; they are already in the row as the file's
            // position and the reduced details.
            for (int i : {1, 2, 3, 4, 6, 7, 8})
                row << q.value(i).toString();
            out << row.join(u'|');
        }
        return out;
    };
    const QStringList single = rows(0);
    ASSERT_EQ(single.size(), 3) << single.join(u'\n').toStdString();
    // These two checks keep the comparison below from passing on rows that are equal but wrong:
    // the first file has its own hash, the middle one the earlier hash.
    EXPECT_TRUE(single.at(0).contains(QStringLiteral("\"fileSha256\":\"aa\"")));
    EXPECT_TRUE(single.at(1).contains(QStringLiteral("\"fileSha256\":\"earlier\"")));
    EXPECT_EQ(rows(1), single);

    // A file whose ledger stage does not apply refuses the whole batch.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='ledger' "
                                  "AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE file_pk=?)"),
                   {files.at(1).at(2)}),
              QString());
    // The facts from the first batch are removed, so any row found afterwards comes from the
    // refused call. Only the third file has lost its stage; an empty result therefore shows that
    // the first two were not written either.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM task_security_processing WHERE task_pk=? AND step_key='ledger'"),
                   {tasks.at(1)}),
              QString());
    EXPECT_FALSE(pipeline().recordLocalLedgerFacts(tasks.at(1), batch, ClonePlanShared()));
    EXPECT_TRUE(rows(1).isEmpty());
}

// The evidence text written without the JSON classes is byte for byte what QJsonDocument writes for the evidence
// object, also for values that need escaping or are not ASCII, and its hash covers the rest of the object.
TEST(LedgerEvidenceText, IsTheCompactJsonOfTheEvidence)
{
    struct Case {
        qint64 taskPk;
        qint64 filePk;
        QString sha;
        QString recordedAt;
    };
    // After an ordinary hash come the largest qint64 with a null string, and a negative id with
    // punctuation that needs no escaping. Then follow a quote, a backslash, control characters and
    // DEL, and last a time text with U+1F600, which is two UTF-16 units in a QString but one
    // character of four bytes in UTF-8.
    const Case cases[] = {
        {1, 2, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
         QStringLiteral("2026-12-18T00:34:43.123Z")},
        {9223372036854775807LL, 123456789012LL, QString(), QStringLiteral("1970-01-01T00:00:00.000Z")},
        {-5, 0, QStringLiteral("a/b~ {}[]:,'"), QStringLiteral("")},
        {7, 8, QStringLiteral("quote\"in"), QStringLiteral("2026-01-01T00:00:00.000Z")},
        {7, 8, QStringLiteral("back\\slash"), QStringLiteral("2026-01-01T00:00:00.000Z")},
        {7, 8, QStringLiteral("tab\tand\nline\x01"), QStringLiteral("2026-01-01T00:00:00.000Z")},
        {7, 8, QStringLiteral("del\x7f"), QStringLiteral("z\u00e9\u4e2d\U0001F600")},
    };
    for (const Case& c : cases) {
        const QJsonObject evidence =
            VyrnSecurityPipelineService::localLedgerEvidence(c.taskPk, c.filePk, c.sha, c.recordedAt);
        const QString text =
            VyrnSecurityPipelineService::localLedgerEvidenceText(c.taskPk, c.filePk, c.sha, c.recordedAt);
        // QJsonDocument serves as the reference, so member order, spacing and escapes of the
        // hand-written text must all agree with it. Otherwise a hash computed from the parsed
        // object would no longer match.
        EXPECT_EQ(text, QString::fromUtf8(QJsonDocument(evidence).toJson(QJsonDocument::Compact)))
            << c.sha.toStdString();
        // Reading the text back shows that the values survive, which equality of the two texts
        // alone would not: both could have lost the same character.
        QJsonObject parsed = QJsonDocument::fromJson(text.toUtf8()).object();
        EXPECT_EQ(parsed.value(QStringLiteral("fileSha256")).toString(), c.sha);
        EXPECT_EQ(parsed.value(QStringLiteral("taskPk")).toString(), QString::number(c.taskPk));
        const QString hash = parsed.take(QStringLiteral("evidenceHash")).toString();
        EXPECT_EQ(hash, jsonSha256Hex(parsed));
    }
}

// The recorded time is the text QDateTime writes for the same instant: leap days, century years, the ends of days
// and years, times before 1970 and the far ends of four-digit years.
TEST(LedgerEvidenceText, RecordedTimeIsQtsIsoText)
{
    // Milliseconds in a day. The values around multiples of it check the split into date and time
    // of day. For -1 the answer is the last millisecond of 1969-12-31, so the division has to
    // round down and not towards zero.
    const qint64 day = 86400000;
    QList<qint64> times{0,
                        1,
                        999,
                        day - 1,
                        -1,
                        -day,
                        -day - 1,
                        951782400000,     // 2000-02-29
                        951868799999,     // 2000-02-29 23:59:59.999
                        4107542400000,    // 2100-03-01
                        1798761599999,    // 2026-12-31 23:59:59.999
                        1798761600000,    // 2027-01-01
                        -62135596800000,  // 0001-01-01
                        253402300799999,  // 9999-12-31 23:59:59.999
                        -62135596800001,  // before year 1
                        253402300800000,  // year 10000
                        QDateTime::currentMSecsSinceEpoch()};
    // The step is 90 days and a little under 30 minutes, so the time of day shifts along with the
    // date. The sweep runs from 1874 to 2128 and so crosses 1900 and 2100, which are not leap
    // years, as well as 2000, which is.
    for (qint64 t = -3000000000000; t < 5000000000000; t += 7777777777)
        times << t;
    for (const qint64 t : times)
        EXPECT_EQ(VyrnSecurityPipelineService::ledgerRecordedAt(t),
                  QDateTime::fromMSecsSinceEpoch(t, Qt::UTC).toString(Qt::ISODateWithMs))
            << t;
}

TEST_F(SecurityTest, LockedDatabaseIsRetriedTwentyTimesOnlyOutsideATransaction)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    std::vector<int> sleeps;
    // Records the requested waits instead of sleeping. The twenty waits expected below would add
    // up to 9.75 seconds.
    VyrnSecurityPipelineService::setBusySleepForTesting([&sleeps](int ms) { sleeps.push_back(ms); });
    // Turns off SQLite's own waiting on this connection, so a locked database is reported at once
    // and the waits seen are those of the pipeline.
    ASSERT_EQ(exec(QStringLiteral("PRAGMA busy_timeout=0")), QString());
    zulvas_test::TestSql other(config_.dbPath);
    QString otherErr;
    // IMMEDIATE takes the write lock right away. A plain BEGIN would take no lock until its first
    // write and the pipeline's write would go through.
    other.exec(QStringLiteral("BEGIN IMMEDIATE"), {}, &otherErr);
    ASSERT_TRUE(otherErr.isEmpty()) << otherErr.toStdString();

    WarningCapture capture;
    EXPECT_FALSE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("hash"), QString(), {}));
    // The wait grows by 50 ms each time and stops growing at 750: the 15th is 15 * 50 = 750, and
    // the last five stay there.
    const std::vector<int> expected{50,  100, 150, 200, 250, 300, 350, 400, 450, 500,
                                    550, 600, 650, 700, 750, 750, 750, 750, 750, 750};
    EXPECT_EQ(sleeps, expected);

    // Inside the caller's transaction: one attempt and no sleep.
    sleeps.clear();
    // A plain BEGIN succeeds although the other connection holds the write lock, because it takes
    // no lock itself. The lock is met by the pipeline's write inside it.
    ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
    EXPECT_FALSE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("hash"), QString(), {}));
    EXPECT_TRUE(sleeps.empty());
    // Ends the transaction, so that the last call below runs outside one again.
    rollback();
    const std::vector<QString> warnings = capture.take();
    // One warning per failed call, not one per attempt: the first call went through twenty waits
    // and still logged once.
    ASSERT_EQ(warnings.size(), 2u);
    for (const QString& w : warnings)
        EXPECT_TRUE(w.startsWith(QStringLiteral("security pipeline upsert failed ")) &&
                    w.toLower().contains(QStringLiteral("locked")))
            << w.toStdString();

    // With the lock gone the same call succeeds at its first attempt, so the earlier failures came
    // from the lock and not from the fact's state.
    other.exec(QStringLiteral("ROLLBACK"));
    sleeps.clear();
    EXPECT_TRUE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("hash"), QString(), {}));
    EXPECT_TRUE(sleeps.empty());
}

}  // namespace

// A wait is taken over an open fact only, and its start is kept while the same wait repeats.
TEST_F(SecurityTest, AStepWaitsOnlyWhileItIsOpenAndKeepsWhenTheWaitBegan)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    struct Case {
        const char* stored;
        bool accepted;
    };
    for (const Case& c : {Case{"waiting", true}, Case{"active", true}, Case{"done", false}, Case{"failed", false}}) {
        // Sets the row anew for each case, so the result of one does not carry into the next. The
        // reason 'r' is not one the pipeline is given here, so finding it afterwards means the row
        // was left alone.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status=?, reason_code='r', "
                                      "details_json='{}', updated_at=50 WHERE file_pk=? AND step_key='crypto'"),
                       {QString::fromLatin1(c.stored), filePk}),
                  QString());
        // As with upsertStep, true is returned for done and failed facts too, although the wait is
        // not stored over them.
        EXPECT_TRUE(pipeline().markStepWaiting(taskPk, filePk, QStringLiteral("crypto"),
                                               QString::fromLatin1(kWaitingForStorage), {}))
            << c.stored;
        const QVariantMap row = fact(taskPk, filePk, QStringLiteral("crypto"));
        EXPECT_EQ(row.value(QStringLiteral("status")).toString(),
                  QString::fromLatin1(c.accepted ? "waiting" : c.stored))
            << c.stored;
        EXPECT_EQ(row.value(QStringLiteral("reason_code")).toString(),
                  QString::fromLatin1(c.accepted ? kWaitingForStorage : "r"))
            << c.stored;
    }

    // The same wait again keeps its start; another wait, or the step moving on, starts the clock again.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status='waiting', "
                                  "reason_code='waiting_for_storage', details_json='{\"waitSince\":1000}' "
                                  "WHERE file_pk=? AND step_key='crypto'"),
                   {filePk}),
              QString());
    // The new details carry no waitSince. The 1000 read back below was therefore taken over from
    // the stored fact, because the reason code is the same.
    ASSERT_TRUE(pipeline().markStepWaiting(taskPk, filePk, QStringLiteral("crypto"),
                                           QString::fromLatin1(kWaitingForStorage), {{QStringLiteral("attempt"), 2}}));
    QString err;
    // One entry per waiting file, keyed by file pk, with the step, the reason code and the
    // waitSince of the details.
    auto waits = pipeline().fileWaits(taskPk, &err);
    ASSERT_EQ(err, QString());
    ASSERT_TRUE(waits.contains(filePk));
    EXPECT_EQ(waits.value(filePk).since, 1000);
    EXPECT_EQ(waits.value(filePk).stepKey, QStringLiteral("crypto"));
    EXPECT_EQ(waits.value(filePk).code, QString::fromLatin1(kWaitingForStorage));

    // The stored start of 1000 lies far before this reading, so the check fails if the start of
    // the storage wait is kept for the key service wait.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(pipeline().markStepWaiting(taskPk, filePk, QStringLiteral("crypto"),
                                           QString::fromLatin1(kWaitingForKeyService), {}));
    waits = pipeline().fileWaits(taskPk, &err);
    EXPECT_GE(waits.value(filePk).since, before);
    EXPECT_EQ(waits.value(filePk).code, QString::fromLatin1(kWaitingForKeyService));

    // A step that moves on is no longer reported, so the file drops out of the result.
    ASSERT_TRUE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("crypto"), QString(), {}));
    EXPECT_FALSE(pipeline().fileWaits(taskPk, &err).contains(filePk));
}

TEST_F(SecurityTest, AWaitNeedsAWaitCodeAndAnApplicableStage)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);  // no archive policy: the archive stage does not apply
    WarningCapture capture;
    // security_stage_waiting is the reason of a step that has not begun yet, not a wait code, and
    // is refused even though the crypto stage applies. The second call has a valid code but a
    // stage that does not apply. Each logs one warning.
    EXPECT_FALSE(pipeline().markStepWaiting(taskPk, filePk, QStringLiteral("crypto"),
                                            QStringLiteral("security_stage_waiting"), {}));
    EXPECT_FALSE(pipeline().markStepWaiting(taskPk, filePk, QStringLiteral("archive"),
                                            QString::fromLatin1(kWaitingForStorage), {}));
    EXPECT_EQ(capture.take().size(), 2u);
    QString err;
    EXPECT_TRUE(pipeline().fileWaits(taskPk, &err).isEmpty());
    EXPECT_EQ(err, QString());
}

// A new run of a file opens what an earlier run ended, from its first step on: the new run's facts are then taken,
// while open facts, the steps before it and a done archive step stay as they are.
TEST_F(SecurityTest, ANewRunReopensTheEndedStepsFromItsFirstStep)
{
    qint64 taskPk = 0;
    qint64 filePk = 0;
    frozenFile(&taskPk, &filePk);
    // "step" holds the stored fact, "from" is the first step of the new run that is passed to the
    // pipeline; the rest is the fact before and after.
    struct Case {
        const char* step;
        const char* from;
        const char* storedStatus;
        const char* storedReason;
        const char* storedDetails;
        const char* status;  // after the reopen
        const char* reason;
        const char* details;
    };
    // A done hash fact goes back to waiting with empty details. The failed virus fact loses its
    // provider but keeps scanId 7, which later separates old scan results from new ones. A failed
    // integrity fact is reopened for a run from hash, yet stays failed for one from ledger, which
    // comes after it. Open facts, such as crypto waiting since 900, are left with reason and
    // details intact. Archive stays closed when done and is reopened when failed.
    const Case cases[] = {
        {"transfer", "hash", "done", "all_chunks_received", "{\"source\":\"ack\"}", "done", "all_chunks_received",
         "{\"source\":\"ack\"}"},
        {"transfer", "transfer", "failed", "chunk_pull_timeout", "{}", "waiting", "security_stage_waiting", "{}"},
        {"hash", "hash", "done", "hash_verified", "{\"sha256\":\"ab\"}", "waiting", "security_stage_waiting", "{}"},
        {"virus", "hash", "failed", "virus_scan_blocked", "{\"scanId\":7,\"provider\":\"clamd\"}", "waiting",
         "security_stage_waiting", "{\"scanId\":7}"},
        {"crypto", "hash", "waiting", "waiting_for_storage", "{\"waitSince\":900}", "waiting", "waiting_for_storage",
         "{\"waitSince\":900}"},
        {"integrity", "hash", "failed", "merge_open_chunk_failed:/srv/data/x/chunk/000001", "{}", "waiting",
         "security_stage_waiting", "{}"},
        {"integrity", "ledger", "failed", "merge_write_final_failed", "{}", "failed", "merge_write_final_failed", "{}"},
        {"ledger", "hash", "active", "ledger_started", "{}", "active", "ledger_started", "{}"},
        {"archive", "hash", "done", "archive_done", "{}", "done", "archive_done", "{}"},
        {"archive", "hash", "failed", "archive_capture_failed", "{}", "waiting", "security_stage_waiting", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " from " + c.from + " " + c.storedStatus);
        // Only an ended fact gets a finish time, 150 after a start of 100; open facts have NULL
        // there.
        const bool ended = QByteArray(c.storedStatus) == "done" || QByteArray(c.storedStatus) == "failed";
        // Only this case's step has ended.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET status='waiting' WHERE file_pk=?"), {filePk}),
                  QString());
        // An insert that turns into an update, because the archive stage does not apply to this
        // file and its fact may not exist yet, while other steps may already have a row.
        ASSERT_EQ(exec(QStringLiteral(
                           "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                           "reason_code, message, details_json, started_at, finished_at, updated_at) "
                           "VALUES(?, ?, ?, ?, NULL, ?, NULL, ?, 100, ?, 100) "
                           "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET status=excluded.status, "
                           "reason_code=excluded.reason_code, details_json=excluded.details_json, started_at=100, "
                           "finished_at=excluded.finished_at, updated_at=100"),
                       {taskPk, filePk, QString::fromLatin1(c.step), QString::fromLatin1(c.storedStatus),
                        QString::fromLatin1(c.storedReason), QString::fromLatin1(c.storedDetails),
                        ended ? QVariant(qint64(150)) : QVariant(QMetaType::fromType<qint64>())}),
                  QString());
        // Starts at -1, so a count that was not filled in cannot pass for 0 or 1.
        int reopened = -1;
        QString err;
        ASSERT_TRUE(pipeline().reopenStepsForRerun(taskPk, filePk, QString::fromLatin1(c.from), &reopened, &err))
            << err.toStdString();
        const QVariantMap row = fact(taskPk, filePk, QString::fromLatin1(c.step));
        // In this table a reopened fact always ends with another status than before, so a
        // differing status tells which cases must count one reopened step. QByteArray compares the
        // text, not the pointers.
        const bool changed = QByteArray(c.status) != c.storedStatus;
        EXPECT_EQ(reopened, changed ? 1 : 0);
        EXPECT_EQ(row.value(QStringLiteral("status")).toString(), QString::fromLatin1(c.status));
        EXPECT_EQ(row.value(QStringLiteral("reason_code")).toString(), QString::fromLatin1(c.reason));
        // Compared as parsed objects, so spacing and member order of the stored text do not
        // matter.
        EXPECT_EQ(QJsonDocument::fromJson(row.value(QStringLiteral("details_json")).toByteArray()).object(),
                  QJsonDocument::fromJson(QByteArray(c.details)).object());
        if (changed) {
            EXPECT_TRUE(row.value(QStringLiteral("started_at")).isNull());
            EXPECT_TRUE(row.value(QStringLiteral("finished_at")).isNull());
        } else {
            EXPECT_EQ(row.value(QStringLiteral("started_at")).toLongLong(), 100);
        }
    }

    // The reopened steps take the new run's facts; a result of the earlier scan does not overwrite the new one.
    ASSERT_TRUE(pipeline().markStepDone(taskPk, filePk, QStringLiteral("integrity"), QStringLiteral("finalized"), {}));
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("integrity")).value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));
    // The virus fact still carries scanId 7 from its reopening. Scan 6 is older and is dropped,
    // though the call returns true; scan 8 below is newer and starts the step.
    ASSERT_TRUE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("virus"), QStringLiteral("virus_scan_started"),
                                          {{QStringLiteral("scanId"), 6}}));
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("waiting"));
    ASSERT_TRUE(pipeline().markStepActive(taskPk, filePk, QStringLiteral("virus"), QStringLiteral("virus_scan_started"),
                                          {{QStringLiteral("scanId"), 8}}));
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("active"));

    QString err;
    // Step keys are case-sensitive, so "Hash" is refused with its own error code instead of being
    // treated as a run that reopens nothing. A file pk of 0 is refused as well.
    EXPECT_FALSE(pipeline().reopenStepsForRerun(taskPk, filePk, QStringLiteral("Hash"), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("security_step_reopen_bad_key"));
    EXPECT_FALSE(pipeline().reopenStepsForRerun(taskPk, 0, QStringLiteral("hash"), nullptr, &err));
}
