// The scan writers against a real clamd: task files under their frozen plans (live scans, reuse, skips and
// refusals), approval attachments and their deferred re-recording, and pre-scan records.
#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"
#include "support/clamd_suite.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace antivirus_scan_test {

using zulvas_test::ClamdDaemon;

namespace {

QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class AntivirusScanTest : public zulvas_test::ClamdSuite<SecurityTest>
{
  protected:
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        config_.antivirus = settings;
    }
    void SetUp() override
    {
        ClamdSuite::SetUp();
        if (HasFatalFailure())
            return;
        insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                            {QStringLiteral("tenant_id"), tenantId},
                                            {QStringLiteral("username"), QStringLiteral("alice")}});
        alice.userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
        alice.tenantId = tenantId;
        alice.corpId = QStringLiteral("corp-sec");
        alice.username = QStringLiteral("alice");
    }

    VyrnAntivirusService av() const { return VyrnAntivirusService(config_, db_); }

    // A frozen task file holding these bytes.
    void frozenContent(const QByteArray& bytes, qint64* taskPk, qint64* filePk, const QVariantMap& taskFields = {})
    {
        frozenFile(taskPk, filePk, taskFields);
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=?, sha256_client=? WHERE id=?"),
                       {qint64(bytes.size()), sha256Of(bytes), *filePk}),
                  QString());
    }

    struct Scan {
        bool ok = false;
        QString err;
        int status = 0;
    };
    Scan scanTask(qint64 taskPk, qint64 filePk, const QByteArray& bytes, const QString& sha = QString())
    {
        Scan s;
        s.ok = av().scanTaskFile(taskPk, filePk, writeFile(bytes), QStringLiteral("store/key"), sha, &s.err, &s.status);
        return s;
    }

    QVariantMap newestRecord(const QString& where = QStringLiteral("1"), const QVariantList& binds = {})
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT * FROM antivirus_scan_record WHERE %1 ORDER BY id DESC LIMIT 1").arg(where));
        for (const QVariant& b : binds)
            q.addBindValue(b);
        QVariantMap out;
        if (q.exec() && q.next()) {
            const QSqlRecord r = q.record();
            for (int i = 0; i < r.count(); ++i)
                out.insert(r.fieldName(i), r.value(i));
        }
        return out;
    }
    static QJsonObject detailsOf(const QVariantMap& row)
    {
        return QJsonDocument::fromJson(row.value(QStringLiteral("details_json")).toString().toUtf8()).object();
    }
    int count(const QString& sql, const QVariantList& binds = {}) { return value(sql, binds).toInt(); }
    QString epochOf(qint64 filePk)
    {
        return value(QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?"),
                     {filePk})
            .toString();
    }

    AuthUser alice;
};

TEST_F(AntivirusScanTest, CleanFileIsScannedOnceAndIdenticalContentReusesTheVerdict)
{
    const QByteArray bytes = QByteArray(3000, 'q');
    qint64 taskPk = 0, filePk = 0;
    frozenContent(bytes, &taskPk, &filePk);
    const Scan s = scanTask(taskPk, filePk, bytes);
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    EXPECT_EQ(s.status, 200);

    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    EXPECT_EQ(r.value(QStringLiteral("target_type")).toString(), QStringLiteral("task_file"));
    EXPECT_EQ(r.value(QStringLiteral("target_id")).toString(), QString::number(filePk));
    EXPECT_EQ(r.value(QStringLiteral("policy_fingerprint")).toString(), epochOf(filePk));
    EXPECT_EQ(r.value(QStringLiteral("signature_version")).toString(), QStringLiteral("4242"));
    EXPECT_FALSE(r.value(QStringLiteral("engine_version")).toString().isEmpty());
    EXPECT_GT(r.value(QStringLiteral("signature_db_updated_at")).toLongLong(), 0);
    EXPECT_EQ(r.value(QStringLiteral("sha256")).toString(), sha256Of(bytes));
    EXPECT_EQ(r.value(QStringLiteral("storage_key")).toString(), QStringLiteral("store/key"));
    EXPECT_EQ(r.value(QStringLiteral("actor_type")).toString(), QStringLiteral("system"));
    const QJsonObject d = detailsOf(r);
    for (const char* key : {"contentSha256", "contentSize", "provider", "mode", "engineVersion", "signatureVersion",
                            "signatureDatabaseUpdatedAt", "configurationEpoch", "scanStatus", "canonicalResult",
                            "scanId", "publicReasonCode", "adminReasonCode", "policyFingerprint", "executorNodeId",
                            "executorProcessId", "scanner"})
        EXPECT_TRUE(d.contains(QLatin1String(key))) << key;
    EXPECT_EQ(d.value(QStringLiteral("scanId")).toInteger(), r.value(QStringLiteral("id")).toLongLong());
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.clean'")), 1);
    QString err;
    int status = 200;
    EXPECT_TRUE(av().checkTaskFileScanAllowed(filePk, &err, &status)) << err.toStdString();

    qint64 task2 = 0, file2 = 0;
    frozenContent(bytes, &task2, &file2);
    ASSERT_EQ(epochOf(file2), epochOf(filePk));
    const Scan again = scanTask(task2, file2, bytes, sha256Of(bytes).toUpper());
    ASSERT_TRUE(again.ok) << again.err.toStdString();
    const QVariantMap reused = newestRecord();
    EXPECT_EQ(reused.value(QStringLiteral("reason_code")).toString(), QStringLiteral("virus_scan_reused"));
    EXPECT_EQ(reused.value(QStringLiteral("reused_from_scan_id")).toLongLong(), r.value(QStringLiteral("id")).toLongLong());
    EXPECT_EQ(reused.value(QStringLiteral("actor_id")).toString(),
              value(QStringLiteral("SELECT t.task_id || ':' || f.file_id FROM task t JOIN task_file f ON f.task_pk=t.id "
                                   "WHERE f.id=?"),
                    {file2})
                  .toString());
    EXPECT_EQ(fact(task2, file2, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'virus.scan.%'")), 1);
}

// The claim is committed before a byte goes to clamd (another finalizer must see the live attempt) and the
// connection holds no transaction while the file streams; inside a caller's transaction nothing is committed on
// its behalf.
TEST_F(AntivirusScanTest, LiveAttemptIsVisibleWhileStreamingAndCallersTransactionsStayTheirs)
{
    const QString observerName = QStringLiteral("antivirus-observer");
    {
        QSqlDatabase observer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), observerName);
        observer.setDatabaseName(config_.dbPath);
        ASSERT_TRUE(observer.open()) << observer.lastError().text().toStdString();
    }
    struct Seen {
        QString record, fact;
        bool scannerInTransaction = true;
    };
    const auto observe = [&](qint64 filePk) {
        Seen seen;
        QSqlDatabase observer = QSqlDatabase::database(observerName);
        QSqlQuery q(observer);
        q.prepare(QStringLiteral("SELECT (SELECT GROUP_CONCAT(status) FROM antivirus_scan_record WHERE file_pk=?), "
                                 "(SELECT status FROM task_security_processing WHERE file_pk=? AND step_key='virus')"));
        q.addBindValue(filePk);
        q.addBindValue(filePk);
        if (q.exec() && q.next()) {
            seen.record = q.value(0).toString();
            seen.fact = q.value(1).toString();
        } else {
            ADD_FAILURE() << q.lastError().text().toStdString();
        }
        seen.scannerInTransaction = vyrnConnectionInTransaction(db_);
        return seen;
    };

    const QByteArray bytes = QByteArray(5000, 'v');
    qint64 taskPk = 0, filePk = 0;
    frozenContent(bytes, &taskPk, &filePk);
    std::vector<Seen> during;
    VyrnAntivirusService scanner(config_, db_);
    scanner.setLeaseHeartbeat([&] { during.push_back(observe(filePk)); });
    QString err;
    int status = 0;
    ASSERT_TRUE(
        scanner.scanTaskFile(taskPk, filePk, writeFile(bytes), QStringLiteral("store/key"), QString(), &err, &status))
        << err.toStdString();
    ASSERT_FALSE(during.empty());
    for (const Seen& seen : during) {
        EXPECT_EQ(seen.record, QStringLiteral("scanning"));
        EXPECT_EQ(seen.fact, QStringLiteral("active"));
        EXPECT_FALSE(seen.scannerInTransaction);
    }
    const Seen after = observe(filePk);
    EXPECT_EQ(after.record, QStringLiteral("clean"));
    EXPECT_EQ(after.fact, QStringLiteral("done"));
    EXPECT_FALSE(after.scannerInTransaction);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.clean'")), 1);

    // A live scan and a plan skip inside the caller's transaction: rolled back with it, and never seen outside.
    qint64 task2 = 0, file2 = 0, task3 = 0, file3 = 0;
    const QByteArray other = QByteArray(5000, 'w');
    frozenContent(other, &task2, &file2);
    frozenContent(other, &task3, &file3);
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='virus' "
                                  "AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE file_pk=?)"),
                   {file3}),
              QString());
    during.clear();
    scanner.setLeaseHeartbeat([&] { during.push_back(observe(file2)); });
    begin();
    EXPECT_TRUE(
        scanner.scanTaskFile(task2, file2, writeFile(other), QStringLiteral("store/key"), QString(), &err, &status))
        << err.toStdString();
    EXPECT_TRUE(
        scanner.scanTaskFile(task3, file3, writeFile(other), QStringLiteral("store/key"), QString(), &err, &status))
        << err.toStdString();
    EXPECT_TRUE(vyrnConnectionInTransaction(db_));
    ASSERT_FALSE(during.empty());
    for (const Seen& seen : during) {
        EXPECT_EQ(seen.record, QString());
        EXPECT_EQ(seen.fact, QStringLiteral("waiting"));  // as the frozen plan left it
    }
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk IN (?,?)"), {file2, file3}), 2);
    rollback();
    EXPECT_EQ(
        count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk IN (?,?)"), {file2, file3}), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk IN (?,?) "
                                   "AND status<>'waiting'"),
                    {file2, file3}),
              0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'virus.scan.%'")), 1);
    QSqlDatabase::removeDatabase(observerName);
}

TEST_F(AntivirusScanTest, RefusedFilesAnswerWithTheirSafeReason)
{
    qint64 taskPk = 0, filePk = 0;
    frozenContent(ClamdDaemon::eicar(), &taskPk, &filePk);
    Scan s = scanTask(taskPk, filePk, ClamdDaemon::eicar());
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.status, 403);
    EXPECT_EQ(s.err, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(newestRecord().value(QStringLiteral("signature")).toString(), ClamdDaemon::eicarSignature());
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("failed"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.blocked' AND "
                                   "error_code='virus_scan_blocked'")),
              1);

    // An unreachable daemon, and a node that bypasses scanning, never let a file through.
    const std::vector<std::tuple<const char*, std::function<void(VyrnAntivirusConfig&)>, QString>> cases{
        {"clamd down", [](VyrnAntivirusConfig& a) { a.socketPath = QStringLiteral("/nonexistent/clamd.sock"); },
         "virus_scan_service_unavailable"},
        {"bypass", [](VyrnAntivirusConfig& a) { a.mode = QStringLiteral("bypass"); }, "virus_scan_error"},
        {"too large", [](VyrnAntivirusConfig& a) { a.maxFileBytes = 10; }, "virus_scan_error"}};
    const VyrnAntivirusConfig good = config_.antivirus;
    for (const auto& [what, change, err] : cases) {
        config_.antivirus = good;
        change(config_.antivirus);
        qint64 t = 0, f = 0;
        frozenContent(QByteArray(100, 'z'), &t, &f);
        s = scanTask(t, f, QByteArray(100, 'z'));
        EXPECT_FALSE(s.ok) << what;
        EXPECT_EQ(s.status, 409) << what;
        EXPECT_EQ(s.err, err) << what;
        EXPECT_EQ(fact(t, f, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
                  QStringLiteral("failed"))
            << what;
    }
}

// A stream begun ahead from the parts a file is being assembled from reads the same bytes as the assembled file: a
// signature split across two parts is found as in the whole file, clean parts are clean, and a part shorter or
// longer than its expected length, or missing, fails the stream instead of scanning other bytes.
TEST_F(AntivirusScanTest, AStreamOfAFilesPartsScansTheirBytesInOrder)
{
    const QByteArray eicar = ClamdDaemon::eicar();
    const QByteArray head = eicar.left(30), tail = eicar.mid(30);
    const QByteArray clean(300000, 'c');
    struct Case {
        const char* name;
        QList<QByteArray> parts;    // as written to disk
        QList<qint64> expected;     // the lengths the stream is told
        bool removeSecond;
        QString status;
        QString reason;
    };
    const QList<Case> cases = {
        {"signature across two parts", {head, tail}, {head.size(), tail.size()}, false, QStringLiteral("infected"), {}},
        {"three clean parts", {clean, clean, clean.left(17)}, {clean.size(), clean.size(), 17}, false,
         QStringLiteral("clean"), {}},
        {"a part shorter than told", {clean, clean.left(1000)}, {clean.size(), 2000}, false, QStringLiteral("error"),
         QStringLiteral("scan_source_read_failed")},
        {"a part longer than told", {clean, clean}, {1000, clean.size()}, false, QStringLiteral("error"),
         QStringLiteral("scan_source_read_failed")},
        {"a part missing", {head, tail}, {head.size(), tail.size()}, true, QStringLiteral("error"),
         QStringLiteral("scan_source_read_failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList paths;
        QByteArray whole;
        for (const QByteArray& part : c.parts) {
            paths << writeFile(part);
            whole += part;
        }
        if (c.removeSecond) {
            ASSERT_TRUE(QFile::remove(paths.at(1)));
        }
        const QString assembled = writeFile(whole);
        VyrnScanAhead ahead(config_.antivirus, assembled, paths, c.expected);
        const VyrnAntivirusScanResult taken = ahead.take([] { return true; });
        EXPECT_EQ(taken.status, c.status) << taken.reasonCode.toStdString();
        if (!c.reason.isEmpty()) {
            EXPECT_EQ(taken.reasonCode, c.reason);
            continue;
        }
        const VyrnAntivirusScanResult own = VyrnAntivirusService::scanFile(config_.antivirus, assembled);
        EXPECT_EQ(taken.status, own.status);
        EXPECT_EQ(taken.signature, own.signature);
    }
}

// A stream begun ahead of its caller's check of the bytes. Taken, it gives what a stream of the caller's own gives and
// is recorded as the live scan; a lease lost while it is waited for ends it as a lost lease. Left untaken while clamd
// does not answer, it stops when destroyed instead of waiting out clamd's timeout (ten minutes here, longer than the
// test may run).
TEST_F(AntivirusScanTest, AStreamBegunAheadIsTakenOrStopped)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool leaseHeld;
        QString status;
        QString reason;
    };
    const QByteArray clean = QByteArray(300000, 'c');
    for (const Case& c : {Case{"clean", clean, true, QStringLiteral("clean"), QString()},
                          Case{"signature", ClamdDaemon::eicar(), true, QStringLiteral("infected"), QString()},
                          Case{"lease lost", clean, false, QStringLiteral("error"),
                               QStringLiteral("antivirus_scan_lease_lost")}}) {
        SCOPED_TRACE(c.name);
        const QString path = writeFile(c.bytes);
        const VyrnAntivirusScanResult own = VyrnAntivirusService::scanFile(config_.antivirus, path);
        VyrnScanAhead ahead(config_.antivirus, path);
        int asked = 0;
        const VyrnAntivirusScanResult taken = ahead.take([&] {
            ++asked;
            return c.leaseHeld;
        });
        EXPECT_GE(asked, 1) << "the lease was never looked at";
        EXPECT_EQ(taken.status, c.status);
        if (c.reason.isEmpty()) {
            EXPECT_EQ(taken.status, own.status);
            EXPECT_EQ(taken.reasonCode, own.reasonCode);
            EXPECT_EQ(taken.signature, own.signature);
        } else {
            EXPECT_EQ(taken.reasonCode, c.reason);
        }
    }

    // Through scanTaskFile: the stream begun ahead is the live scan of the record.
    qint64 taskPk = 0, filePk = 0;
    frozenContent(ClamdDaemon::eicar(), &taskPk, &filePk);
    const QString path = writeFile(ClamdDaemon::eicar());
    VyrnScanAhead ahead(config_.antivirus, path);
    QString err;
    int status = 0;
    EXPECT_FALSE(av().scanTaskFile(taskPk, filePk, path, QStringLiteral("store/key"), sha256Of(ClamdDaemon::eicar()),
                                   &err, &status, &ahead));
    EXPECT_EQ(err, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(newestRecord().value(QStringLiteral("signature")).toString(), ClamdDaemon::eicarSignature());

    config_.antivirus.timeoutMs = 600000;
    daemon_->pause();
    {
        VyrnScanAhead stopped(config_.antivirus, writeFile(clean));
    }
    daemon_->resume();
}

TEST_F(AntivirusScanTest, PlanDecidesWhetherAFileIsScanned)
{
    // No frozen plan at all.
    const qint64 task = addTask();
    const qint64 unplanned = addFile(task);
    Scan s = scanTask(task, unplanned, QByteArray(10, 'a'));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(s.err, QStringLiteral("history_unscanned"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {unplanned}), 1);
    EXPECT_EQ(newestRecord().value(QStringLiteral("admin_reason_code")).toString(),
              QStringLiteral("missing_frozen_virus_policy"));
    EXPECT_EQ(newestRecord().value(QStringLiteral("policy_fingerprint")).toString(),
              antivirusPolicyFingerprint(config_.antivirus));

    // A frozen stage that does not apply: one skipped record, no fact, no audit.
    qint64 taskPk = 0, filePk = 0;
    frozenContent(QByteArray(10, 'a'), &taskPk, &filePk);
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='virus' "
                                  "AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE file_pk=?)"),
                   {filePk}),
              QString());
    const QVariantMap factBefore = fact(taskPk, filePk, QStringLiteral("virus"));
    s = scanTask(taskPk, filePk, QByteArray(10, 'a'));
    EXPECT_TRUE(s.ok) << s.err.toStdString();
    EXPECT_EQ(s.status, 200);
    const QVariantMap skipped = newestRecord();
    EXPECT_EQ(skipped.value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    EXPECT_EQ(skipped.value(QStringLiteral("admin_reason_code")).toString(),
              QStringLiteral("virus_scan_policy_inapplicable"));
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")), factBefore);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 0);
    QString err;
    int status = 200;
    EXPECT_TRUE(av().checkTaskFileScanAllowed(filePk, &err, &status)) << err.toStdString();
}

TEST_F(AntivirusScanTest, ModuleOffIsAnErrorWithAModuleEvent)
{
    qint64 taskPk = 0, filePk = 0;
    frozenContent(QByteArray(10, 'm'), &taskPk, &filePk);
    config_.antivirus.socketPath.clear();  // incomplete settings switch the module off
    const Scan s = scanTask(taskPk, filePk, QByteArray(10, 'm'));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(s.err, QStringLiteral("virus_scan_error"));
    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("antivirus_module_off"));
    EXPECT_EQ(r.value(QStringLiteral("admin_reason_code")).toString(), QStringLiteral("module_config_missing"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM module_audit_event WHERE "
                                   "event_type='antivirus.task_file_scan.blocked' AND status='failure'")),
              1);
    EXPECT_EQ(fact(taskPk, filePk, QStringLiteral("virus")).value(QStringLiteral("status")).toString(),
              QStringLiteral("failed"));
}

TEST_F(AntivirusScanTest, LibraryTasksRecordTheLibraryFile)
{
    qint64 taskPk = 0, filePk = 0;
    frozenContent(QByteArray(50, 'l'), &taskPk, &filePk, {{QStringLiteral("dst_type"), QStringLiteral("library")}});
    const Scan s = scanTask(taskPk, filePk, QByteArray(50, 'l'));
    ASSERT_TRUE(s.ok) << s.err.toStdString();
    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("target_type")).toString(), QStringLiteral("library_file"));
    EXPECT_EQ(r.value(QStringLiteral("target_id")).toString(),
              value(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {filePk}).toString());
    QString err;
    int status = 200;
    EXPECT_TRUE(av().checkTaskFileScanAllowed(filePk, &err, &status)) << err.toStdString();
}

TEST_F(AntivirusScanTest, ApprovalAttachments)
{
    QString err;
    int status = 0;
    VyrnAntivirusScanResult outcome;
    EXPECT_FALSE(av().scanApprovalAttachment(alice, QStringLiteral("MAT1"), QStringLiteral("send"),
                                             QStringLiteral("task"), QStringLiteral("T-77"), QStringLiteral("e.com"),
                                             ClamdDaemon::eicar(), &err, &status, &outcome));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(outcome.status, QStringLiteral("infected"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.blocked' AND "
                                   "task_id='T-77' AND file_id='MAT1'")),
              1);
    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("target_type")).toString(), QStringLiteral("approval_material"));
    EXPECT_EQ(r.value(QStringLiteral("material_id")).toString(), QStringLiteral("MAT1"));
    EXPECT_EQ(r.value(QStringLiteral("actor_type")).toString(), QStringLiteral("user"));
    EXPECT_EQ(r.value(QStringLiteral("actor_id")).toString(), QString::number(alice.userId));

    EXPECT_TRUE(av().scanApprovalAttachment(alice, QStringLiteral("MAT2"), QStringLiteral("send"),
                                            QStringLiteral("task"), QStringLiteral("T-77"), QStringLiteral("ok.txt"),
                                            QByteArray("fine"), &err, &status, &outcome));
    EXPECT_EQ(status, 200);
    status = 200;
    EXPECT_TRUE(av().checkApprovalMaterialScanAllowed(tenantId, QStringLiteral("MAT2"), &err, &status));

    // A kept outcome recorded again after the caller's rollback keeps its verdict and loses its scan id.
    DeferredApprovalMaterialScan item{QStringLiteral("MAT2"), QStringLiteral("ok.txt"), 4, outcome};
    ASSERT_TRUE(outcome.details.contains(QStringLiteral("scanId")));
    EXPECT_TRUE(av().persistDeferredApprovalMaterialScan(alice, QStringLiteral("send"), QStringLiteral("task"),
                                                         QStringLiteral("T-77"), item, &err, &status))
        << err.toStdString();
    const QVariantMap again = newestRecord();
    const QJsonObject d = detailsOf(again);
    EXPECT_EQ(again.value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    EXPECT_TRUE(d.value(QStringLiteral("deferredAfterOuterRollback")).toBool());
    EXPECT_FALSE(d.contains(QStringLiteral("scanId")));
    EXPECT_EQ(again.value(QStringLiteral("sha256")).toString(), sha256Of("fine"));
    item.outcome.status.clear();
    EXPECT_FALSE(av().persistDeferredApprovalMaterialScan(alice, QStringLiteral("send"), QStringLiteral("task"),
                                                          QStringLiteral("T-77"), item, &err, &status));
    EXPECT_EQ(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
    EXPECT_EQ(status, 500);

    config_.antivirus.mode = QStringLiteral("bypass");
    EXPECT_FALSE(av().scanApprovalAttachment(alice, QStringLiteral("MAT3"), QStringLiteral("send"),
                                             QStringLiteral("task"), QStringLiteral("T-77"), QStringLiteral("b.txt"),
                                             QByteArray("fine"), &err, &status, &outcome));
    EXPECT_EQ(status, 409);

    config_.antivirus.mode = QStringLiteral("localSocket");
    config_.antivirus.socketPath.clear();
    status = 0;
    EXPECT_TRUE(av().scanApprovalAttachment(alice, QStringLiteral("MAT4"), QStringLiteral("send"),
                                            QStringLiteral("task"), QStringLiteral("T-77"), QStringLiteral("s.txt"),
                                            QByteArray("fine"), &err, &status, &outcome));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(outcome.status, QStringLiteral("skipped"));
    const QVariantMap skipped = newestRecord();
    EXPECT_EQ(skipped.value(QStringLiteral("status")).toString(), QStringLiteral("skipped"));
    EXPECT_EQ(skipped.value(QStringLiteral("reason_code")).toString(), QStringLiteral("module_config_missing"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM module_audit_event WHERE "
                                   "event_type='antivirus.approval_material_scan.skipped'")),
              1);
    status = 200;
    EXPECT_TRUE(av().checkApprovalMaterialScanAllowed(tenantId, QStringLiteral("MAT4"), &err, &status));
}

// An attachment clamd could not scan is refused for now (503), not for its content; the attempt is kept.
TEST_F(AntivirusScanTest, ApprovalAttachmentsClamdCouldNotScanAreRefusedRetryably)
{
    config_.antivirus.socketPath = writeFile(QByteArray()) + QStringLiteral(".gone");
    QString err;
    int status = 0;
    VyrnAntivirusScanResult outcome;
    EXPECT_FALSE(av().scanApprovalAttachment(alice, QStringLiteral("MAT5"), QStringLiteral("send"),
                                             QStringLiteral("task"), QStringLiteral("T-78"), QStringLiteral("a.txt"),
                                             QByteArray("fine"), &err, &status, &outcome));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(err, QStringLiteral("virus_scan_service_unavailable"));
    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("material_id")).toString(), QStringLiteral("MAT5"));
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(r.value(QStringLiteral("reason_code")).toString(), QStringLiteral("clamav_socket_unavailable"));

    // A task file scanned by a caller that does not wait for the scanner fails as before.
    qint64 taskPk = 0, filePk = 0;
    frozenContent(QByteArray(40, 'w'), &taskPk, &filePk);
    const Scan s = scanTask(taskPk, filePk, QByteArray(40, 'w'));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(s.err, QStringLiteral("virus_scan_service_unavailable"));
}

TEST_F(AntivirusScanTest, PreScanRecordsOncePerChunkIdentity)
{
    const QString digest = QStringLiteral("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD");
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk, {{QStringLiteral("sha256_client"), QStringLiteral(" not-hex ")}});
    QString err;
    const auto records = [&] {
        return count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk});
    };
    EXPECT_TRUE(av().recordPreScanContentUnavailable(taskPk, filePk, 0, 1, digest, &err)) << err.toStdString();
    EXPECT_TRUE(av().recordPreScanContentUnavailable(taskPk, filePk, 0, 1, QStringLiteral("  ") + digest.toLower(), &err));
    EXPECT_EQ(records(), 1);
    EXPECT_TRUE(av().recordPreScanContentUnavailable(taskPk, filePk, 0, 2, digest, &err));
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(av().recordPreScanContentUnavailable(taskPk, filePk, 0, 2, QString(64, QLatin1Char('e')), &err));
    EXPECT_EQ(records(), 3);

    const QVariantMap r = newestRecord();
    EXPECT_EQ(r.value(QStringLiteral("status")).toString(), QStringLiteral("error"));
    EXPECT_EQ(r.value(QStringLiteral("scan_mode")).toString(), QStringLiteral("pre_scan"));
    EXPECT_EQ(r.value(QStringLiteral("admin_reason_code")).toString(), QStringLiteral("pre_scan_content_unavailable"));
    EXPECT_TRUE(r.value(QStringLiteral("sha256")).isNull());
    EXPECT_FALSE(detailsOf(r).contains(QStringLiteral("contentSha256")));
    int status = 200;
    QJsonObject evidence;
    EXPECT_FALSE(av().checkTaskFileScanAllowed(filePk, &err, &status, &evidence));
    EXPECT_EQ(err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
    EXPECT_FALSE(isScanEvidenceSettled(evidence));

    const std::vector<std::tuple<qint64, qint64, int, qint64, QString>> bad{
        {taskPk, filePk, 0, 0, "antivirus_pre_scan_bad_identity"},
        {taskPk, filePk, -1, 1, "antivirus_pre_scan_bad_identity"},
        {0, filePk, 0, 1, "antivirus_pre_scan_bad_identity"},
        {taskPk, filePk + 100, 0, 1, "antivirus_pre_scan_identity_not_found"}};
    for (const auto& [t, f, idx, length, code] : bad) {
        EXPECT_FALSE(av().recordPreScanContentUnavailable(t, f, idx, length, digest, &err));
        EXPECT_EQ(err, code);
    }
    EXPECT_EQ(records(), 3);

    const qint64 libraryTask = addTask({{QStringLiteral("dst_type"), QStringLiteral("library")}});
    const qint64 libraryFile = addFile(libraryTask, {{QStringLiteral("sha256_client"), digest}});
    EXPECT_TRUE(av().recordPreScanContentUnavailable(libraryTask, libraryFile, 3, 9, digest, &err));
    const QVariantMap lib = newestRecord();
    EXPECT_EQ(lib.value(QStringLiteral("target_type")).toString(), QStringLiteral("library_file"));
    EXPECT_EQ(lib.value(QStringLiteral("sha256")).toString(), digest);
    EXPECT_EQ(detailsOf(lib).value(QStringLiteral("contentSha256")).toString(), digest);
}

}  // namespace

}  // namespace antivirus_scan_test
