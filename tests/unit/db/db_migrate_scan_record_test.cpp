// Steps 74 to 76: the cleanup-run columns, and the scan-record rebuild with its status mapping, the evidence
// that keeps a legacy "clean" record clean, and the one-active-scan index.
#include "step_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A legacy scan table without the old status list or uniqueness, so that any legacy row can be written.
const char kLooseLegacyTable[] =
    "CREATE TABLE antivirus_scan_record (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id "
    "INTEGER, target_type TEXT NOT NULL, target_id TEXT NOT NULL, task_pk INTEGER, file_pk INTEGER, material_id TEXT, "
    "storage_key TEXT, file_name TEXT, file_size INTEGER NOT NULL DEFAULT 0, sha256 TEXT, status TEXT NOT NULL, "
    "provider TEXT NOT NULL DEFAULT 'clamav', signature TEXT, reason_code TEXT, safe_user_reason TEXT, details_json "
    "TEXT NOT NULL DEFAULT '{}', scan_started_at INTEGER, scan_finished_at INTEGER, updated_at INTEGER NOT NULL, "
    "retry_count INTEGER NOT NULL DEFAULT 0)";

// Turns a C string into an SQL literal. A null pointer becomes the bare word NULL and "" becomes
// an empty text, so a case can state which of the two it means.
QString quoted(const char* text)
{
    // Apostrophes are doubled so that they do not end the literal: it's becomes 'it''s'.
    return text ? QStringLiteral("'%1'").arg(QString::fromUtf8(text).replace(QLatin1Char('\''), QStringLiteral("''")))
                : QStringLiteral("NULL");
}

} // namespace

// Adds a writer for legacy scan rows to the step fixture; the tests choose for themselves which
// version to start from.
class ScanRecordStepTest : public StepFrom68Test {
protected:
    // Writes one legacy row with updated_at 100 and retry_count 2, the values the mapping test
    // expects to find again. By default the target is "t" plus the id: rows with the same target,
    // content and policy could not both be active under the new index.
    void insertLegacy(int id, const char* status, const char* safe, const char* reason, const char* details,
                      const char* target = nullptr)
    {
        // The id is filled in first and all the texts in one call, so a percent sign inside the
        // details is not taken for a placeholder.
        sql(QStringLiteral("INSERT INTO antivirus_scan_record(id, corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, file_size, sha256, status, safe_user_reason, reason_code, details_json, "
                           "updated_at, retry_count) VALUES(%1, 'corp-a', 1, 'task_file', %2, 1, 1, 11, 'h', '%3', %4, "
                           "%5, %6, 100, 2)")
                .arg(id)
                .arg(target ? quoted(target) : QStringLiteral("'t%1'").arg(id), QString::fromLatin1(status),
                     quoted(safe), quoted(reason), quoted(details)));
    }
};

// Each column is checked separately, so a table that already has some of them gets just the rest,
// and a failure leaves neither a column nor the index behind.
TEST_F(ScanRecordStepTest, CleanupRunColumnsAddedOnlyWhereMissing)
{
    runTo(74);
    struct Case {
        const char* setup;  // run on the table before the step, or null
        const char* error;  // null for success
    };
    // The second case already has job_key, so two columns are added. The third has it as Job_Key:
    // the step does not recognise that spelling and tries to add the column, and SQLite, which
    // ignores case in column names, refuses. In the last case there is no table to alter.
    const Case cases[] = {
        {nullptr, nullptr},
        {"ALTER TABLE maintenance_cleanup_run ADD COLUMN job_key TEXT NOT NULL DEFAULT 'mine'", nullptr},
        {"ALTER TABLE maintenance_cleanup_run ADD COLUMN Job_Key TEXT",
         "schema_migration_74_75_add_column_failed:job_key:duplicate column name: job_key"},
        {"DROP TABLE maintenance_cleanup_run", "schema_migration_74_75_add_column_failed:job_key:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup ? c.setup : "plain");
        // Each case alters or drops the table, so it needs a database of its own.
        TearDown();
        SetUp();
        runTo(74);
        if (c.setup)
            sql(QString::fromLatin1(c.setup));
        // Read after the setup statement, so a column added there counts as already present. For
        // the dropped table the list is empty.
        const QStringList before = columns("maintenance_cleanup_run");
        const QString err = step();
        if (c.error) {
            EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.error))) << err.toStdString();
            EXPECT_EQ(recordedVersion(), 74);
            // Still the old list of columns: no part of the failed step is kept.
            EXPECT_EQ(columns("maintenance_cleanup_run"), before);
            EXPECT_FALSE(hasObject("idx_maintenance_cleanup_run_job_created"));
            continue;
        }
        ASSERT_EQ(err, QString());
        const QStringList after = columns("maintenance_cleanup_run");
        // ADD COLUMN appends at the end, so the old columns must come first and in their old
        // order.
        EXPECT_EQ(after.mid(0, before.size()), before);
        const QStringList expected = before.contains(QStringLiteral("job_key"))
                                         ? QStringList{"corp_id", "tenant_id"}
                                         : QStringList{"job_key", "corp_id", "tenant_id"};
        EXPECT_EQ(after.mid(before.size()), expected);
        // The condition key = 1 leaves out the row id that SQLite adds to an index by itself. The
        // number after each name is 1 for descending, so within a job the newest run comes first.
        EXPECT_EQ(rows(QStringLiteral("SELECT name || ':' || desc FROM pragma_index_xinfo("
                                      "'idx_maintenance_cleanup_run_job_created') WHERE key = 1 ORDER BY seqno")),
                  (QStringList{"job_key:0", "created_at:1", "id:1"}));
    }
}

// One legacy row for each case. A clean record stays clean only if its details give an engine
// version, a signature version and a usable database time; otherwise it becomes an error.
TEST_F(ScanRecordStepTest, LegacyStatusesMappedAndEvidenceDecidesWhatStaysClean)
{
    // The table is replaced by the loose one at version 75, just before the rebuild, so that
    // statuses such as history_unscanned can be written at all.
    runTo(75);
    sql(QStringLiteral("DROP TABLE antivirus_scan_record"));
    sql(QString::fromLatin1(kLooseLegacyTable));
    // A time without a zone is read as local time, so its number of seconds depends on the machine
    // and has to be worked out here. The case with that text has a null in expected for this
    // reason.
    const qint64 localTime =
        QDateTime::fromString(QStringLiteral("2024-05-01T10:00:00"), Qt::ISODate).toSecsSinceEpoch();
    struct Case {
        const char* status;
        // Null and "" both count as no reason here: pending with null and disabled with "" both
        // end up with virus_scan_error.
        const char* safe;
        // Null and "" differ in this column: with scanning, an empty code stays empty, which gives
        // the two bars in a row in expected, while null shows as "-".
        const char* reason;
        const char* details;
        const char* expected;  // status|safe|public|admin|reason|engine|signature|time
        const char* evidence;  // "verified", "missing", or null for details left as they were
    };
    // Evidence may sit in the nested object or at the top level and under several key names; a
    // nested null falls back to the top level. Versions are trimmed but must be texts, so the
    // number 103 is refused. 2024-05-01T10:00:00Z is 1714557600, and the same moment is accepted
    // as a number, as digits in a text, as a mail-style date or with a fraction, which is dropped.
    // 0, -5 and "yesterday" are refused. A bypass needs the value true or the mode BYPASS; the
    // text "yes" does not count.
    const Case cases[] = {
        {"history_unscanned", "x", "y", "{}",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|y|-|-|-", "missing"},
        {"service_unavailable", nullptr, nullptr, "{}",
         "unavailable|virus_scan_service_unavailable|virus_scan_service_unavailable|virus_scan_service_unavailable|-|-|-|-",
         nullptr},
        {"disabled", "", "module_off", "{}", "skipped|virus_scan_error|module_off|module_off|module_off|-|-|-", nullptr},
        {"clean", nullptr, nullptr,
         R"({"evidence":{"engineVersion":" 1.0.3 ","signatureVersion":"27000","signatureDatabaseUpdatedAt":"2024-05-01T10:00:00Z"}})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr,
         R"({"engine_version":"1.0.3","virusDatabaseVersion":"27000","databaseUpdatedAt":1714557600})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr,
         R"({"evidence":{"engineVersion":null,"signatureVersion":"27000","signatureDatabaseUpdatedAt":"2024-05-01T10:00:00.250Z"},"engineVersion":"1.0.3"})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr,
         R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":"Wed, 01 May 2024 10:00:00 +0000"})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr,
         R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":"1714557600"})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr,
         R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":"2024-05-01T10:00:00"})",
         nullptr, "verified"},
        {"clean", nullptr, nullptr, R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":0})",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr, R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":-5})",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr,
         R"({"engineVersion":"1.0.3","signatureVersion":"27000","signatureDatabaseUpdatedAt":"yesterday"})",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr, R"({"engineVersion":103,"signatureVersion":"27000","databaseUpdatedAt":1714557600})",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr,
         R"({"bypass":true,"engineVersion":"1.0.3","signatureVersion":"27000","databaseUpdatedAt":1714557600})",
         "error|virus_scan_error|virus_scan_error|virus_scan_bypass_not_allowed|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr,
         R"({"mode":"BYPASS","engineVersion":"1.0.3","signatureVersion":"27000","databaseUpdatedAt":1714557600})",
         "error|virus_scan_error|virus_scan_error|virus_scan_bypass_not_allowed|-|-|-|-", "missing"},
        {"clean", nullptr, nullptr,
         R"({"note":"no Bypass here","bypass":"yes","engineVersion":"1.0.3","signatureVersion":"27000","databaseUpdatedAt":1714557600})",
         "clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|virus_scan_clean|1.0.3|27000|1714557600",
         "verified"},
        {"clean", nullptr, nullptr, "[1,2]",
         "error|history_unscanned|history_unscanned|missing_historical_scan_evidence|-|-|-|-", "missing"},
        {"infected", nullptr, "Eicar", R"({"engine":"x"})",
         "infected|virus_scan_blocked|virus_scan_blocked|missing_historical_scan_evidence|Eicar|-|-|-", "missing"},
        {"pending", nullptr, nullptr, "{}", "pending|virus_scan_error|virus_scan_error|virus_scan_error|-|-|-|-", nullptr},
        {"scanning", "busy", "", R"({"k":1})", "scanning|busy|virus_scan_error|virus_scan_error||-|-|-", nullptr},
        {"error", "e", "clamav_failed", "not json", "error|e|clamav_failed|clamav_failed|clamav_failed|-|-|-", nullptr},
        {"timeout", nullptr, "t", "{}", "timeout|virus_scan_error|t|t|t|-|-|-", nullptr},
    };
    // Ids count up from 1 in the order of the cases, so with ORDER BY id the result at index i
    // belongs to cases[i].
    int id = 0;
    for (const Case& c : cases)
        insertLegacy(++id, c.status, c.safe, c.reason, c.details);
    ASSERT_EQ(step(), QString());

    const QStringList got = rows(QStringLiteral(
        "SELECT status || '|' || IFNULL(safe_user_reason, '-') || '|' || IFNULL(public_reason_code, '-') || '|' || "
        "IFNULL(admin_reason_code, '-') || '|' || IFNULL(reason_code, '-') || '|' || IFNULL(engine_version, '-') || '|' "
        "|| IFNULL(signature_version, '-') || '|' || IFNULL(signature_db_updated_at, '-') FROM antivirus_scan_record "
        "ORDER BY id"));
    const QStringList details = rows(QStringLiteral("SELECT details_json FROM antivirus_scan_record ORDER BY id"));
    // An ASSERT, because the loop indexes both lists up to id.
    ASSERT_EQ(got.size(), id);
    for (int i = 0; i < id; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.details);
        const QString expected =
            c.expected ? QString::fromLatin1(c.expected)
                       : QStringLiteral("clean|virus_scan_clean|virus_scan_clean|historical_scan_evidence_verified|"
                                        "virus_scan_clean|1.0.3|27000|%1")
                             .arg(localTime);
        EXPECT_EQ(got[i], expected);
        // Null evidence means that the details must come back letter for letter, even where they
        // are not JSON, as in "not json".
        if (!c.evidence) {
            EXPECT_EQ(details[i], QString::fromUtf8(c.details));
            continue;
        }
        const QJsonObject written = QJsonDocument::fromJson(details[i].toUtf8()).object();
        EXPECT_EQ(written.value(QStringLiteral("historicalEvidence")).toString(), QString::fromLatin1(c.evidence));
        // The source tells where the verdict came from: the details when they held enough,
        // otherwise the note that the old table had no version columns to consult.
        EXPECT_EQ(written.value(QStringLiteral("historicalEvidenceSource")).toString(),
                  QString::fromLatin1(QByteArray(c.evidence) == "verified" ? "schema75_details_json"
                                                                            : "schema75_no_version_columns"));
        // Everything the legacy object held is kept, written compactly.
        QJsonObject original = parseJsonObjectText(QString::fromUtf8(c.details));
        // Both values have just been checked, so copying them from the written object leaves the
        // comparison below to test the remaining keys. QJsonObject keeps its keys sorted, so the
        // order in the legacy text does not matter.
        original.insert(QStringLiteral("historicalEvidence"), written.value(QStringLiteral("historicalEvidence")));
        original.insert(QStringLiteral("historicalEvidenceSource"),
                        written.value(QStringLiteral("historicalEvidenceSource")));
        EXPECT_EQ(details[i], QString::fromUtf8(QJsonDocument(original).toJson(QJsonDocument::Compact)));
    }
    // DISTINCT reduces the rows to one if they all agree: attempt_no starts at 1, while the retry
    // count of 2 and the time of 100 are carried over and not set anew.
    EXPECT_EQ(rows(QStringLiteral("SELECT DISTINCT attempt_no || ':' || retry_count || ':' || updated_at "
                                  "FROM antivirus_scan_record")),
              QStringList{QStringLiteral("1:2:100")});
    // The table under this working name must not be left beside the final one.
    EXPECT_FALSE(hasObject("antivirus_scan_record_v76"));
    EXPECT_EQ(recordedVersion(), 76);
}

// Pending and scanning count as active. Two active rows clash when corp, tenant, target, content
// and policy are all the same.
TEST_F(ScanRecordStepTest, OneActiveScanPerTargetContentAndPolicy)
{
    runTo(76);
    // The status is quoted here, but tenant, hash and fingerprint go in as bare SQL, so a case can
    // write either NULL or a quoted text.
    const QString insert = QStringLiteral(
        "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, file_size, sha256, status, "
        "policy_fingerprint, updated_at) VALUES('corp-a', %1, 'task_file', 'f', 10, %2, '%3', %4, 1)");
    QSqlQuery q(handle().database());
    struct Case {
        const char* tenant;
        const char* sha;
        const char* status;
        const char* fingerprint;
        bool accepted;
    };
    // The rows stay in the table from case to case, so the order matters: the first one takes the
    // active place, and the second is refused because of it.
    const Case cases[] = {
        {"1", "NULL", "pending", "NULL", true},
        {"1", "''", "scanning", "''", false},   // NULL hash and fingerprint read as empty text
        {"1", "''", "clean", "''", true},       // a finished attempt beside the active one
        {"1", "'h2'", "pending", "NULL", true}, // other content
        {"1", "NULL", "pending", "'p2'", true}, // other policy
        {"NULL", "NULL", "pending", "NULL", true},
        {"NULL", "NULL", "pending", "NULL", true}, // rows without a tenant never conflict
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A refused insert is an expected result here, so the return value of exec is compared
        // with the case; the database's own message is shown if they differ.
        EXPECT_EQ(q.exec(insert.arg(QString::fromLatin1(c.tenant), QString::fromLatin1(c.sha),
                                    QString::fromLatin1(c.status), QString::fromLatin1(c.fingerprint))),
                  c.accepted)
            << q.lastError().text().toStdString();
    }
    // The full list, so that an index lost in the rebuild, or one too many, is noticed.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM pragma_index_list('antivirus_scan_record') ORDER BY name")),
              (QStringList{"idx_antivirus_scan_lease", "idx_antivirus_scan_material", "idx_antivirus_scan_node_status",
                           "idx_antivirus_scan_status", "idx_antivirus_scan_storage", "idx_antivirus_scan_target_attempt",
                           "idx_antivirus_scan_task_file", "ux_antivirus_scan_active_content"}));
}

// The rebuild can fail while copying or afterwards while creating the unique index. In both cases
// the old table, with its rows, has to be back as it was.
TEST_F(ScanRecordStepTest, RefusedRebuildLeavesTheLegacyRecordsUntouched)
{
    struct Case {
        const char* rows;
        const char* error;
    };
    // The first pair copies without trouble and clashes only at the index: a NULL and an empty
    // hash count as the same, and both rows are active. The second names task 77, which does not
    // exist. The third has a status that the mapping does not know, so it reaches the CHECK of the
    // new table unchanged.
    const Case cases[] = {
        {"INSERT INTO antivirus_scan_record(id, corp_id, tenant_id, target_type, target_id, file_size, sha256, status, "
         "updated_at) VALUES(1, 'corp-a', 1, 'task_file', 'f', 5, NULL, 'pending', 1), "
         "(2, 'corp-a', 1, 'task_file', 'f', 5, '', 'scanning', 1)",
         "schema_migration_75_76_index_failed:UNIQUE constraint failed"},
        {"INSERT INTO antivirus_scan_record(id, corp_id, tenant_id, target_type, target_id, task_pk, status, updated_at) "
         "VALUES(1, 'corp-a', 1, 'task_file', 'f', 77, 'clean', 1)",
         "schema_migration_75_76_copy_failed:FOREIGN KEY constraint failed"},
        {"INSERT INTO antivirus_scan_record(id, corp_id, tenant_id, target_type, target_id, status, updated_at) "
         "VALUES(1, 'corp-a', 1, 'task_file', 'f', 'weird', 1)",
         "schema_migration_75_76_copy_failed:CHECK constraint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TearDown();
        SetUp();
        runTo(75);
        sql(QStringLiteral("DROP TABLE antivirus_scan_record"));
        // The loose table has no foreign key, status list or uniqueness, so these rows can be
        // stored and the failure comes from the step itself.
        sql(QString::fromLatin1(kLooseLegacyTable));
        sql(QString::fromLatin1(c.rows));
        // Taken after the loose table and its rows are in place, since that is the state the
        // failed step has to restore.
        const std::string before = dumpDatabaseContent(config.dbPath);
        const QString err = step();
        EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.error))) << err.toStdString();
        EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
        // Equal content alone would not show a transaction left open, and later work on the
        // connection would then run inside it.
        EXPECT_TRUE(noTransactionOpen());
    }
}
