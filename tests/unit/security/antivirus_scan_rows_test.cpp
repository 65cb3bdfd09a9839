// Every column of every row a scan leaves behind (the attempt, the virus step fact, the audit and module events),
// for each road a scan takes: the writes are spread over claim, move to scanning, verdict, facts and events, and a
// value bound to the wrong column, or NULL where text was written, shows up here as one differing column.
#include "core/vyrn_common.h"
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"
#include "support/clamd_suite.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <functional>
#include <string>
#include <vector>

using zulvas_test::ClamdDaemon;

namespace
{

// Gives the lowercase hex digest, 64 characters long, that is handed to scanTaskFile beside the
// path of the same bytes. The expected rows repeat it in the sha256 column and in contentSha256 of
// the details, so changing the bytes of a road means changing that digest in each of its rows.
QString sha256Of(const QByteArray& bytes)
{
    // toHex gives plain ASCII in lowercase, so fromLatin1 converts it without loss and the text
    // matches the spelling in the expected rows.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Runs scans against the suite's clamd daemon and turns the rows they add into comparable text.
// contentFile prepares the task file, rowsLeftBy brackets one scan with id marks and masks what
// changes between runs, and rowsAfter reads one table. The database, config_ and the daemon are
// shared by all roads of the test, so a road that changes config_ has to put it back.
class AntivirusScanRowsTest : public zulvas_test::ClamdSuite<SecurityTest>
{
  protected:
    // Takes the clamd settings from the suite and stores them where this fixture's services look
    // for them: each VyrnAntivirusService here is built from config_.
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        // The whole antivirus block is replaced, not single fields. The roads that change a
        // setting restore it the same way, from daemon_->settings().
        config_.antivirus = settings;
    }

    // A task file of these bytes; its plan frozen unless told otherwise.
    void contentFile(const QByteArray& bytes, qint64* taskPk, qint64* filePk, bool frozen = true,
                     const QVariantMap& taskFields = {})
    {
        // With frozen set, frozenFile fills both keys. Otherwise a bare task and file are added
        // and no plan is frozen; the "no plan" road uses this and expects status error with
        // missing_frozen_virus_policy and no virus step fact at all. taskFields reaches the task
        // in both branches, which is how the "library" road sets dst_type.
        if (frozen) {
            // Both keys are output parameters and are filled before the size update below, which
            // needs *filePk.
            frozenFile(taskPk, filePk, taskFields);
        } else {
            *taskPk = addTask(taskFields);
            *filePk = addFile(*taskPk);
        }
        // Makes the stored size agree with the bytes that will be scanned, for example 3000 for
        // the "clean" road. exec returns an error text, and an empty one means success. A failing
        // ASSERT leaves this helper alone, not its caller, which is also why the helper returns
        // void and hands the keys out through pointers.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=? WHERE id=?"), {qint64(bytes.size()), *filePk}),
                  QString());
    }

    // The rows of the table after the given id, one line each: every column by name, NULL apart from text.
    QString rowsAfter(const QString& table, const QString& where, qint64 afterId)
    {
        // Reads through the fixture's own connection, the same db_ that the scanned service is
        // given.
        QSqlQuery q(db_);
        // Table names and conditions cannot be bound as values, so the statement is put together
        // as text; the callers in this class pass fixed literals. The parentheses around the
        // condition keep an OR inside it from escaping the id limit. ORDER BY id gives the lines a
        // stable order. On an SQL error the error text is returned in place of rows, so it shows
        // up in the comparison instead of looking like a table without new rows.
        if (!q.exec(
                QStringLiteral("SELECT * FROM %1 WHERE id>%2 AND (%3) ORDER BY id").arg(table).arg(afterId).arg(where)))
            return q.lastError().text();
        // Stays empty when the scan added nothing to the table. An absent row is therefore checked
        // too: the "reuse" road expects no audit_event line, and an unexpected one would make the
        // texts differ.
        QString out;
        // SELECT * together with the record passes on whatever columns the table has, so a column
        // added to the schema changes the text and the expected rows must follow.
        while (q.next())
            out += rowLine(table, q.record(), QStringLiteral("id"));
        // The id column is named to rowLine and does not appear in the expected lines. Ids still
        // show where other columns or the details refer to them, such as scanId, task_pk and
        // reused_from_scan_id.
        return out;
    }

    // Marks the end of a table before a scan, so that rowsAfter can pick out what came later.
    qint64 maxId(const QString& table)
    {
        // MAX over an empty table is NULL, and COALESCE turns that into 0. The condition id>0 then
        // takes in every row with a positive id, which is what the first road needs on tables that
        // are still empty.
        return value(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM %1").arg(table)).toLongLong();
    }

    // What one scan left: its rows with the times of this run, this process's lease owner, the fixture's own keys
    // and the clamd build replaced by fixed marks.
    QString rowsLeftBy(const std::function<void()>& scan)
    {
        // The four marks are taken before scan() runs. For the "reuse" road the attempt mark is 1,
        // left by "clean", so only attempt 2 is read back. The task, file and plan are also
        // created inside scan(), after the marks, so a virus fact already present when the scan
        // itself starts is still reported: "stage inapplicable" shows one with status waiting.
        const qint64 attempts = maxId(QStringLiteral("antivirus_scan_record"));
        const qint64 audits = maxId(QStringLiteral("audit_event"));
        const qint64 events = maxId(QStringLiteral("module_audit_event"));
        // The marks select by id, so a row that existed before this point and is merely updated by
        // the scan would not be listed. Each road works on a file of its own, which keeps its fact
        // row new.
        const qint64 facts = maxId(QStringLiteral("task_security_processing"));
        // Lower end of the time window, in whole seconds and read before the scan, so that no time
        // written by the scan lies before it.
        const qint64 from = QDateTime::currentSecsSinceEpoch();
        // A road that changes config_ restores it before it returns, so the lines below see the
        // daemon's settings again.
        scan();
        // The upper end lies two lease lengths after the scan, which leaves room for times written
        // ahead of the clock, such as a lease expiry. With a lease of 60 seconds and a scan
        // running from second 1000 to 1003, the window would be 1000 to 1123. The expected
        // attempts all end with lease_expires_at=NULL, so a lease left behind would still show as
        // a difference.
        const qint64 to = QDateTime::currentSecsSinceEpoch() + 2 * scanLeaseSeconds(config_.antivirus.timeoutMs);
        // The tables are joined in a fixed order: attempts, virus facts, audit events, module
        // events. The expected texts must list their lines in this order, whatever order the scan
        // wrote them in. The facts are limited to the virus step because a file may have facts of
        // other steps that are not under test here.
        QString text =
            rowsAfter(QStringLiteral("antivirus_scan_record"), QStringLiteral("1"), attempts) +
            rowsAfter(QStringLiteral("task_security_processing"), QStringLiteral("step_key='virus'"), facts) +
            rowsAfter(QStringLiteral("audit_event"), QStringLiteral("1"), audits) +
            rowsAfter(QStringLiteral("module_audit_event"), QStringLiteral("1"), events);
        // The owner text occurs in executor_process_id, in lease_owner and as executorProcessId
        // inside the details, and replacing it across the whole text covers all of them. The node
        // id is left readable, so the expected rows can still check node-a.
        text.replace(scanLeaseOwner(config_.nodeId), QStringLiteral("<owner>"));
        // Filled by the probe below. The signature version is fetched but not masked, because the
        // rows expect the literal 4242.
        QString engine, signatures;
        qint64 dbTime = 0;
        // Asks the running daemon through its own settings, not through config_, for the values
        // the scans should have recorded. dbTime is then searched for as an exact number, so a row
        // holding another signature time stays unmasked and differs.
        VyrnAntivirusService::probeClamdVersion(daemon_->settings(), &engine, &signatures, &dbTime);
        // Covers the engine_version column and engineVersion in the details alike. Of the two
        // patterns that follow, one is for the column and one for the JSON number; the second ends
        // in an empty group so that the shared replacement can refer to group 2 in both. The 0
        // that "clamd down" records does not equal dbTime and stays visible.
        text.replace(engine, QStringLiteral("<engine>"));
        // The fixture's signature database is as old as the daemon: its time is marked by where it stands.
        for (const char* at : {"(signature_db_updated_at=\\[)%1(\\])", "(\"signatureDatabaseUpdatedAt\":)%1\\b()"})
            text.replace(QRegularExpression(QString::fromLatin1(at).arg(dbTime)),
                         QStringLiteral("\\1<signature-time>\\2"));
        // This has to come after the signature time is marked. That database can be young enough
        // for its time to fall inside the window, and it would then read as <time> where the rows
        // expect <signature-time>.
        QString masked = maskTimesWithin(text, from, to);
        // Keys the fixture draws at random.
        for (const QString& key : {QStringLiteral("task_id"), QStringLiteral("file_id")}) {
            // Finds the key as a column, with a word boundary in front, so a longer name ending in
            // the same letters is not taken. A NULL column has no brackets and does not match. Of
            // the tables read here, audit_event is the one whose expected lines have these
            // columns, so a road without an audit event keeps its keys in plain sight: "reuse"
            // shows T3:F000004 and "module off" shows T9 and F000010.
            const QRegularExpression column(QStringLiteral("\\b%1=\\[([^\\]]*)\\]").arg(key));
            // The iterator works on its own shared copy of the text, so changing masked inside the
            // loop does not disturb the matches still to come.
            for (auto it = column.globalMatch(masked); it.hasNext();) {
                // The captured value is then replaced everywhere, not just in its column. That is
                // how actor_id becomes <task_id>:<file_id>, and how target_id of the "library"
                // road becomes <file_id>.
                const QString drawn = it.next().captured(1);
                // An empty column would give an empty search text, and QString::replace would then
                // insert the mark between all characters.
                if (!drawn.isEmpty())
                    masked.replace(drawn, QStringLiteral("<%1>").arg(key));
            }
        }
        return masked;
    }
};

// All roads run in one test on one database, in the order listed, and the expected numbers depend
// on it. "clean" is task 1 and scan 1, "reuse" is task 2 and points back to scan 1, and the
// approval attachment is scan 9. A road inserted in the middle shifts the ids, the plain-N file
// names and the unmasked keys of those after it, so a new one is cheapest at the end.
TEST_F(AntivirusScanRowsTest, EachRoadLeavesTheseRows)
{
    // One road: its name for the failure message, the code that sets it up and runs it, and the
    // exact text rowsLeftBy must return, including the line break after the last row.
    struct Case {
        const char* road;
        std::function<void()> scan;
        const char* rows;
    };
    // Shared by "clean" and "reuse": equal bytes give the same digest, which lets the second scan
    // take over the first verdict. The later roads use other content, such as 100 times 'd' or
    // 'm', so that their digests differ and no earlier verdict fits them.
    const QByteArray clean(3000, 'q');
    // Builds the closure for a road and runs nothing yet. The file is created when rowsLeftBy
    // calls the closure, after its marks are taken; creating it here would set up all files before
    // the first scan and upset the numbering.
    const auto taskScan = [this](const QByteArray& bytes, bool frozen = true, const QVariantMap& taskFields = {},
                                 const QString& sqlBefore = QString()) {
        // The arguments are captured by value because the references in the parameter list may
        // point to temporaries that are gone by the time the closure runs. config_ and db_ are
        // reached through this, so they are read as they stand at that moment.
        return [=, this] {
            qint64 taskPk = 0, filePk = 0;
            contentFile(bytes, &taskPk, &filePk, frozen, taskFields);
            // Runs between the freezing of the plan and the scan, with the file's key as the
            // single bound value. "stage inapplicable" uses it to clear the flag of the virus
            // stage in an already frozen plan, and then expects a skipped attempt with
            // policyApplicable false.
            if (!sqlBefore.isEmpty()) {
                // A failure returns from this closure before the scan, so the road's row
                // comparison fails as well.
                ASSERT_EQ(exec(sqlBefore, {filePk}), QString());
            }
            // The error text and status are required by the call but not compared; this test
            // judges a scan by its rows.
            QString err;
            int status = 0;
            // A new service for each scan picks up the current config_, which is what lets "clamd
            // down" and "module off" change a setting first. writeFile puts the bytes on disk, and
            // the details name that file, such as plain-1 or plain-3, while the file_name column
            // holds a.txt from the task file.
            VyrnAntivirusService(config_, db_)
                .scanTaskFile(taskPk, filePk, writeFile(bytes), QStringLiteral("store/key"), sha256Of(bytes), &err,
                              &status);
        };
    };
    // In the expected text a value stands in brackets and NULL stands bare, so an empty string and
    // NULL differ. Public and internal reasons are kept apart: for "infected" the attempt has
    // reason_code virus_signature_detected, while the step fact and the error_code of the audit
    // event have virus_scan_blocked. The "reuse" details lack scanner, bytes and fileName, which
    // the roads that clamd answered for task files do have.
    const std::vector<Case> cases{
        {"clean", taskScan(clean),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[1] task_pk=[1] file_pk=[1] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[3000] sha256=[d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20] status=[clean] provider=[clamav] signature=NULL reason_code=[virus_scan_clean] safe_user_reason=[virus_scan_clean] details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"3000","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20","contentSize":3000,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-1","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":1,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=[<engine>] signature_version=[4242] signature_db_updated_at=[<signature-time>] policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=[<task_id>:<file_id>] public_reason_code=[virus_scan_clean] admin_reason_code=[virus_scan_clean]
task_security_processing task_pk=[1] file_pk=[1] step_key=[virus] status=[done] provider=[clamav] reason_code=[virus_scan_clean] message=NULL details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"3000","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20","contentSize":3000,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-1","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":1,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
audit_event event_type=[virus.scan.clean] severity=[info] corp_id=[corp-sec] tenant_id=[1] node_id=[node-a] user_id=NULL username=[system] source_ip=NULL task_id=[<task_id>] file_id=[<file_id>] src_node=NULL dst_node=NULL src_address=NULL dst_address=NULL status=[success] error_code=NULL details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"3000","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20","contentSize":3000,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-1","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":1,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] created_at=[<time>] event_category=[transfer] action_key=NULL target_fingerprint=[f01683083abc69a594051cb4043ef932387ec665027d9dbee5a3944f60ec3a8e] request_identity=NULL sensitivity_level=[normal]
)"},
        {"reuse", taskScan(clean),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[2] task_pk=[2] file_pk=[2] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[3000] sha256=[d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20] status=[clean] provider=[clamav] signature=NULL reason_code=[virus_scan_reused] safe_user_reason=[virus_scan_clean] details_json=[{"adminReasonCode":"virus_scan_reused","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20","contentSize":3000,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","reused":true,"reusedFromScanId":1,"scanId":2,"scanStatus":"clean","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=[<engine>] signature_version=[4242] signature_db_updated_at=[<signature-time>] policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=[1] actor_type=[system] actor_id=[T3:F000004] public_reason_code=[virus_scan_clean] admin_reason_code=[virus_scan_reused]
task_security_processing task_pk=[2] file_pk=[2] step_key=[virus] status=[done] provider=[clamav] reason_code=[virus_scan_reused] message=NULL details_json=[{"adminReasonCode":"virus_scan_reused","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"d27fcc5259c0a4e01682799f30b4666816eb165b1c1d01702279e1379622cf20","contentSize":3000,"engineVersion":"<engine>","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","reused":true,"reusedFromScanId":1,"scanId":2,"scanStatus":"clean","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
)"},
        {"infected", taskScan(ClamdDaemon::eicar()),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[3] task_pk=[3] file_pk=[3] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[68] sha256=[275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f] status=[infected] provider=[clamav] signature=[Eicar-Test-Signature.UNOFFICIAL] reason_code=[virus_signature_detected] safe_user_reason=[virus_scan_blocked] details_json=[{"adminReasonCode":"virus_signature_detected","bytes":"68","canonicalResult":"infected","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","contentSize":68,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-3","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_blocked","scanId":3,"scanStatus":"infected","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=[<engine>] signature_version=[4242] signature_db_updated_at=[<signature-time>] policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=[<task_id>:<file_id>] public_reason_code=[virus_scan_blocked] admin_reason_code=[virus_signature_detected]
task_security_processing task_pk=[3] file_pk=[3] step_key=[virus] status=[failed] provider=[clamav] reason_code=[virus_scan_blocked] message=NULL details_json=[{"adminReasonCode":"virus_signature_detected","bytes":"68","canonicalResult":"infected","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","contentSize":68,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-3","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_blocked","scanId":3,"scanStatus":"infected","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
audit_event event_type=[virus.scan.blocked] severity=[warning] corp_id=[corp-sec] tenant_id=[1] node_id=[node-a] user_id=NULL username=[system] source_ip=NULL task_id=[<task_id>] file_id=[<file_id>] src_node=NULL dst_node=NULL src_address=NULL dst_address=NULL status=[failure] error_code=[virus_scan_blocked] details_json=[{"reasonCode":"virus_signature_detected","scanStatus":"infected","signature":"Eicar-Test-Signature.UNOFFICIAL"}] created_at=[<time>] event_category=[transfer] action_key=NULL target_fingerprint=[a83854e3f9319ef97c62b2000fd0cadb6fa392c6c284ee1fb55049afbb562e5d] request_identity=NULL sensitivity_level=[normal]
)"},
        {"clamd down",
         [&] {
             // No socket exists at this path, so the connection fails while the module itself
             // stays enabled. The attempt then ends as unavailable, with the engine and signature
             // columns NULL but "" and 0 in the details. The fingerprint equals that of "clean",
             // so the socket path must not influence it.
             config_.antivirus.socketPath = dir_.filePath(QStringLiteral("missing.sock"));
             // The second pair of parentheses runs the closure at once, while the changed path is
             // in force; the plan is frozen under it too.
             taskScan(QByteArray(100, 'd'))();
             // Restored inside the road because rowsLeftBy reads the timeout from config_ right
             // after it, and the next roads need the daemon. A failed ASSERT in the inner closure
             // returns from that closure alone, so this line is still reached.
             config_.antivirus = daemon_->settings();
         },
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[4] task_pk=[4] file_pk=[4] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[100] sha256=[9917c7f497a72a84f23eee01ae54c9454e9794d26f8535adcedee63e18a93403] status=[unavailable] provider=[clamav] signature=NULL reason_code=[clamav_socket_unavailable] safe_user_reason=[virus_scan_service_unavailable] details_json=[{"adminReasonCode":"clamav_socket_unavailable","canonicalResult":"unavailable","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"9917c7f497a72a84f23eee01ae54c9454e9794d26f8535adcedee63e18a93403","contentSize":100,"engineVersion":"","executorNodeId":"node-a","executorProcessId":"<owner>","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_service_unavailable","scanId":4,"scanStatus":"unavailable","signatureDatabaseUpdatedAt":0,"signatureVersion":""}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=NULL signature_version=NULL signature_db_updated_at=NULL policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=[<task_id>:<file_id>] public_reason_code=[virus_scan_service_unavailable] admin_reason_code=[clamav_socket_unavailable]
task_security_processing task_pk=[4] file_pk=[4] step_key=[virus] status=[failed] provider=[clamav] reason_code=[virus_scan_service_unavailable] message=NULL details_json=[{"adminReasonCode":"clamav_socket_unavailable","canonicalResult":"unavailable","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"9917c7f497a72a84f23eee01ae54c9454e9794d26f8535adcedee63e18a93403","contentSize":100,"engineVersion":"","executorNodeId":"node-a","executorProcessId":"<owner>","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_service_unavailable","scanId":4,"scanStatus":"unavailable","signatureDatabaseUpdatedAt":0,"signatureVersion":""}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
audit_event event_type=[virus.scan.failed] severity=[error] corp_id=[corp-sec] tenant_id=[1] node_id=[node-a] user_id=NULL username=[system] source_ip=NULL task_id=[<task_id>] file_id=[<file_id>] src_node=NULL dst_node=NULL src_address=NULL dst_address=NULL status=[failure] error_code=[virus_scan_service_unavailable] details_json=[{"reasonCode":"clamav_socket_unavailable","scanStatus":"unavailable","signature":""}] created_at=[<time>] event_category=[transfer] action_key=NULL target_fingerprint=[0d25b0f018474a38b9cdb6a796c02542c4a7bc3ded704979a1394536ed74853f] request_identity=NULL sensitivity_level=[normal]
)"},
        {"module off",
         [&] {
             // Switched off before the file and its plan are made, and the expected fingerprint
             // differs from the one in "clean". A frozen plan that calls for the scan is not
             // skipped because the module is off: the attempt ends as error with executed false,
             // the step fact as failed, and the event goes to module_audit_event instead of
             // audit_event.
             config_.antivirus.enabled = false;
             taskScan(QByteArray(100, 'm'))();
             // Copying the whole block back also restores the enabled flag for the roads that
             // follow.
             config_.antivirus = daemon_->settings();
         },
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[5] task_pk=[5] file_pk=[5] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[100] sha256=[f6449b4f736925a0013c6cbeb5cc4129c77576761aa2f694cae0f55b1d43f5c9] status=[error] provider=[clamav] signature=NULL reason_code=[antivirus_module_off] safe_user_reason=[virus_scan_error] details_json=[{"adminReasonCode":"module_config_missing","canonicalResult":"error","configurationEpoch":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","executed":false,"executorNodeId":"node-a","executorProcessId":"<owner>","fileId":"F000010","mode":"localSocket","moduleReason":"module_config_missing","policyApplicable":true,"policyFingerprint":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","policyFrozen":true,"provider":"clamav","publicReasonCode":"virus_scan_error","taskId":"T9"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=NULL signature_version=NULL signature_db_updated_at=NULL policy_fingerprint=[2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=NULL public_reason_code=[virus_scan_error] admin_reason_code=[module_config_missing]
task_security_processing task_pk=[5] file_pk=[5] step_key=[virus] status=[failed] provider=[clamav] reason_code=[virus_scan_error] message=NULL details_json=[{"adminReasonCode":"module_config_missing","canonicalResult":"error","configurationEpoch":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","executed":false,"executorNodeId":"node-a","executorProcessId":"<owner>","fileId":"F000010","mode":"localSocket","moduleReason":"module_config_missing","policyApplicable":true,"policyFingerprint":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","policyFrozen":true,"provider":"clamav","publicReasonCode":"virus_scan_error","taskId":"T9"}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
module_audit_event corp_id=[corp-sec] tenant_id=[1] module_key=[antivirus] event_type=[antivirus.task_file_scan.blocked] status=[failure] reason_code=[module_config_missing] actor_user_id=NULL actor_username=NULL details_json=[{"adminReasonCode":"module_config_missing","canonicalResult":"error","configurationEpoch":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","executed":false,"executorNodeId":"node-a","executorProcessId":"<owner>","fileId":"F000010","mode":"localSocket","moduleReason":"module_config_missing","policyApplicable":true,"policyFingerprint":"2183f9c0ae33cee2840be68ac22416cb2a7823ea53a6bea38710bc92cc54112e","policyFrozen":true,"provider":"clamav","publicReasonCode":"virus_scan_error","taskId":"T9"}] created_at=[<time>]
)"},
        {"stage inapplicable",
         taskScan(QByteArray(100, 's'), true, {},
                  QStringLiteral("UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='virus' "
                                 "AND plan_pk=(SELECT id FROM file_security_processing_plan WHERE file_pk=?)")),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[6] task_pk=[6] file_pk=[6] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[100] sha256=[4f4315674f2f1f05af46fe488463c3b8da0bdb0b58c11bccc6d08f1c252fb677] status=[skipped] provider=[clamav] signature=NULL reason_code=[virus_scan_skipped_policy] safe_user_reason=[virus_scan_skipped] details_json=[{"adminReasonCode":"virus_scan_policy_inapplicable","canonicalResult":"skipped","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","executorNodeId":"node-a","executorProcessId":"<owner>","fileId":"F000012","mode":"localSocket","policyApplicable":false,"policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","policyFrozen":true,"policySource":"file_security_processing_plan","provider":"clamav","publicReasonCode":"virus_scan_skipped","taskId":"T11"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=NULL signature_version=NULL signature_db_updated_at=NULL policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=NULL public_reason_code=[virus_scan_skipped] admin_reason_code=[virus_scan_policy_inapplicable]
task_security_processing task_pk=[6] file_pk=[6] step_key=[virus] status=[waiting] provider=NULL reason_code=[security_stage_waiting] message=NULL details_json=[{"configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","factSource":"file_security_processing_plan","planVersion":2}] started_at=NULL finished_at=NULL updated_at=[<time>]
)"},
        {"no plan", taskScan(QByteArray(100, 'n'), false),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[task_file] target_id=[7] task_pk=[7] file_pk=[7] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[100] sha256=[4e9d823140bd9805a07420211302f43b075200c65d49f088fd404369b9d15eb8] status=[error] provider=[clamav] signature=NULL reason_code=[history_unscanned] safe_user_reason=[history_unscanned] details_json=[{"adminReasonCode":"missing_frozen_virus_policy","canonicalResult":"error","executorNodeId":"node-a","executorProcessId":"<owner>","fileId":"F000014","mode":"localSocket","policyAvailable":false,"policyFingerprint":"967a9bec200853dfab4c3b3bdcd60fac5ac2b118f76381ba2e5abc623c4d5348","provider":"clamav","publicReasonCode":"history_unscanned","taskId":"T13"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=NULL signature_version=NULL signature_db_updated_at=NULL policy_fingerprint=[967a9bec200853dfab4c3b3bdcd60fac5ac2b118f76381ba2e5abc623c4d5348] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=NULL public_reason_code=[history_unscanned] admin_reason_code=[missing_frozen_virus_policy]
)"},
        {"library", taskScan(QByteArray(100, 'l'), true, {{QStringLiteral("dst_type"), QStringLiteral("library")}}),
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[library_file] target_id=[<file_id>] task_pk=[8] file_pk=[8] material_id=NULL storage_key=[store/key] file_name=[a.txt] file_size=[100] sha256=[55c2254205ec6d5d28041fbad4db1e737336a984e139b145d9aa7d698271a999] status=[clean] provider=[clamav] signature=NULL reason_code=[virus_scan_clean] safe_user_reason=[virus_scan_clean] details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"100","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"55c2254205ec6d5d28041fbad4db1e737336a984e139b145d9aa7d698271a999","contentSize":100,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-8","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":8,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=[<engine>] signature_version=[4242] signature_db_updated_at=[<signature-time>] policy_fingerprint=[07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[system] actor_id=[<task_id>:<file_id>] public_reason_code=[virus_scan_clean] admin_reason_code=[virus_scan_clean]
task_security_processing task_pk=[8] file_pk=[8] step_key=[virus] status=[done] provider=[clamav] reason_code=[virus_scan_clean] message=NULL details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"100","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"55c2254205ec6d5d28041fbad4db1e737336a984e139b145d9aa7d698271a999","contentSize":100,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-8","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":8,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] started_at=[<time>] finished_at=[<time>] updated_at=[<time>]
audit_event event_type=[virus.scan.clean] severity=[info] corp_id=[corp-sec] tenant_id=[1] node_id=[node-a] user_id=NULL username=[system] source_ip=NULL task_id=[<task_id>] file_id=[<file_id>] src_node=NULL dst_node=NULL src_address=NULL dst_address=NULL status=[success] error_code=NULL details_json=[{"adminReasonCode":"virus_scan_clean","bytes":"100","canonicalResult":"clean","configurationEpoch":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","contentSha256":"55c2254205ec6d5d28041fbad4db1e737336a984e139b145d9aa7d698271a999","contentSize":100,"engineVersion":"<engine>","executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"plain-8","mode":"localSocket","policyFingerprint":"07daee61dc7729fd21e7fd17bdf4761749b854d67e8b61ac5cd1794a03e18f4e","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":8,"scanStatus":"clean","scanner":"clamd","signatureDatabaseUpdatedAt":<signature-time>,"signatureVersion":"4242"}] created_at=[<time>] event_category=[transfer] action_key=NULL target_fingerprint=[4d15f3efcaf9835e6a12fcf673cc3e061f1db46110b67e5b529fedfb0a6d020f] request_identity=NULL sensitivity_level=[normal]
)"},
        {"approval attachment",
         [&] {
             // This road has an acting user where the task file scans act as the system: userId 7
             // comes back as actor_type user and actor_id 7. The audit event of the same scan
             // still expects user_id NULL and username system, and the name alice appears in none
             // of the rows.
             AuthUser user;
             user.userId = 7;
             // The fixture's tenant, which the rows show as tenant_id 1; the corp id set next must
             // likewise match the corp-sec they expect.
             user.tenantId = tenantId;
             user.corpId = QStringLiteral("corp-sec");
             user.username = QStringLiteral("alice");
             QString err;
             int status = 0;
             // The content is passed as bytes, without a path, storage key or task file, so
             // storage_key, task_pk and file_pk are NULL and there is no step fact. mat-1 lands in
             // target_id, material_id and the audit file_id, and T-1 in the audit task_id and in
             // targetId, so both show as masks. Without a plan the fingerprint is the one the "no
             // plan" road has, and the details carry no configurationEpoch.
             VyrnAntivirusService(config_, db_)
                 .scanApprovalAttachment(user, QStringLiteral("mat-1"), QStringLiteral("send"), QStringLiteral("task"),
                                         QStringLiteral("T-1"), QStringLiteral("a.txt"), QByteArray(100, 'a'), &err,
                                         &status);
         },
         R"(antivirus_scan_record corp_id=[corp-sec] tenant_id=[1] target_type=[approval_material] target_id=[<file_id>] task_pk=NULL file_pk=NULL material_id=[<file_id>] storage_key=NULL file_name=[a.txt] file_size=[100] sha256=[2816597888e4a0d3a36b82b83316ab32680eb8f00f8cd3b904d681246d285a0e] status=[clean] provider=[clamav] signature=NULL reason_code=[virus_scan_clean] safe_user_reason=[virus_scan_clean] details_json=[{"adminReasonCode":"virus_scan_clean","approvalType":"send","bytes":"100","canonicalResult":"clean","contentSha256":"2816597888e4a0d3a36b82b83316ab32680eb8f00f8cd3b904d681246d285a0e","contentSize":100,"executorNodeId":"node-a","executorProcessId":"<owner>","fileName":"a.txt","mode":"localSocket","policyFingerprint":"967a9bec200853dfab4c3b3bdcd60fac5ac2b118f76381ba2e5abc623c4d5348","provider":"clamav","publicReasonCode":"virus_scan_clean","scanId":9,"scanStatus":"clean","scanner":"clamd","targetId":"<task_id>","targetType":"task"}] scan_started_at=[<time>] scan_finished_at=[<time>] updated_at=[<time>] retry_count=[0] scan_mode=[localSocket] engine_version=[<engine>] signature_version=[4242] signature_db_updated_at=[<signature-time>] policy_fingerprint=[967a9bec200853dfab4c3b3bdcd60fac5ac2b118f76381ba2e5abc623c4d5348] executor_node_id=[node-a] executor_process_id=[<owner>] lease_owner=[<owner>] lease_expires_at=NULL attempt_no=[1] previous_scan_id=NULL reused_from_scan_id=NULL actor_type=[user] actor_id=[7] public_reason_code=[virus_scan_clean] admin_reason_code=[virus_scan_clean]
audit_event event_type=[virus.scan.clean] severity=[info] corp_id=[corp-sec] tenant_id=[1] node_id=[node-a] user_id=NULL username=[system] source_ip=NULL task_id=[<task_id>] file_id=[<file_id>] src_node=NULL dst_node=NULL src_address=NULL dst_address=NULL status=[success] error_code=NULL details_json=[{"approvalType":"send","scanStatus":"clean","targetType":"task"}] created_at=[<time>] event_category=[transfer] action_key=NULL target_fingerprint=[c4a0e5a6ac7597e24d23e17b682646502a1802fb0a5b1503c6772cdad5b355b0] request_identity=NULL sensitivity_level=[normal]
)"},
    };
    // EXPECT lets the remaining roads run after a mismatch, and the road's name tells which one
    // differed. Comparing as std::string lets GoogleTest print readable text, so the differing
    // column can be found in the output.
    for (const Case& c : cases)
        EXPECT_EQ(rowsLeftBy(c.scan).toStdString(), std::string(c.rows)) << c.road;
}

}  // namespace
