// What a final decision does to a request's attachments and their references, the index that answers the
// reference alignment, and the scan outcomes of a rolled-back commit recorded again, against a real clamd.
#include "material_fixture.h"

#include "approval/vyrn_approval_sql.h"
#include "db/vyrn_db.h"
#include "support/clamd_suite.h"

#include <QJsonDocument>

#include <optional>

namespace
{

using zulvas_test::ClamdDaemon;
using zulvas_test::jsonObject;
using zulvas_test::MaterialDbTest;
using zulvas_test::MaterialOutcome;

// Stores requests through commit(), applies a decision to them and reads the changed rows back.
// Each retention case writes its policies, calls storeRequest() to move the attachment to fixed
// times, then calls decide(), so expiries can be compared as exact seconds. A separate test reads
// the query plan of the reference update and drops its index to see it restored. The scan tests
// let clamd refuse a commit, keep the outcomes in a list, and pass that list to
// persistDeferredAntivirusScans() to be recorded again.
constexpr qint64 kDecidedAt = 2000000000;
// Ten days lie between creation and decision, so a term counted from one can't be mistaken for the
// same term counted from the other. Creation plus 7 days is 1999740800, still 3 days before the
// decision.
constexpr qint64 kCreatedAt = kDecidedAt - 10 * 86400;
constexpr qint64 kDay = 86400;

class ApprovalMaterialRetention : public MaterialDbTest
{
  protected:
    // One attachment and one note of request `requestId`, stored at kCreatedAt with the given expiry and hold.
    void storeRequest(const QString& requestId, std::optional<qint64> expiresAt, int hold)
    {
        QJsonObject body = bodyWith({png(3)});
        body.insert(QStringLiteral("approvalNote"), QStringLiteral("note"));
        const MaterialOutcome out = commit(body, requestId, requestId);
        ASSERT_TRUE(out.ok) << out.err.toStdString();
        // Only the attachment is moved to the fixed times. A missing expiry is bound as a typed
        // NULL, which is a different case from an expiry of 0.
        run(QStringLiteral("UPDATE approval_material SET created_at=?, updated_at=?, material_expires_at=?, "
                           "legal_hold=? WHERE request_id=? AND material_kind='attachment'"),
            {kCreatedAt, kCreatedAt, expiresAt ? QVariant(*expiresAt) : QVariant(QMetaType::fromType<qint64>()), hold,
             requestId});
        // The value 1 marks a note as untouched. The count at the end of DecisionsSetExpiryAndHold
        // looks for notes with another value.
        run(QStringLiteral("UPDATE approval_material SET updated_at=1 WHERE material_kind='note'"));
    }
    // Rows are written for sensitivity '*' only. A severity other than "*" makes a row that the
    // retention lookup is expected to pass over.
    void policy(const QString& category, qint64 days, int hold, const QString& severity = QStringLiteral("*"))
    {
        run(QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                           "sensitivity_level, retention_days, legal_hold, updated_at) VALUES('C1',?,?,?,'*',?,?,1)"),
            {tenant, category, severity, days, hold});
    }
    MaterialOutcome decide(const QString& requestId, const QString& decision)
    {
        MaterialOutcome out;
        // The status starts at 200, so a successful call may either write 200 or leave it alone. A
        // refusal has to change it.
        out.status = 200;
        out.ok = service().applyMaterialRetention(db(), QStringLiteral("C1"), tenant, requestId, decision, kDecidedAt,
                                                  &out.err, &out.status);
        return out;
    }
    static void expectExpiry(const QVariant& actual, std::optional<qint64> expected)
    {
        if (expected) {
            // NULL is tested on its own because toLongLong() turns a NULL into 0, which would
            // otherwise look like a real time.
            EXPECT_FALSE(actual.isNull());
            EXPECT_EQ(actual.toLongLong(), *expected);
        } else {
            EXPECT_TRUE(actual.isNull()) << actual.toLongLong();
        }
    }
    QVariant attachmentExpiry(const QString& requestId)
    {
        // storeRequest() gives each request a single attachment, so this query has one row to
        // answer with.
        return value(QStringLiteral("SELECT material_expires_at FROM approval_material WHERE request_id=? AND "
                                    "material_kind='attachment'"),
                     {requestId});
    }
};

TEST_F(ApprovalMaterialRetention, DecisionsSetExpiryAndHold)
{
    // An approval counts from the decision: policy days times 86400, at least one day, or 31536000
    // seconds (365 days) without a policy. The category approval_material goes before approval,
    // and approval before audit, so 30 days win over 20 and 10. A row with severity "high" is
    // ignored even in the first category, which leaves 20 days in the fourth case.
    const struct {
        const char* what;
        QList<std::tuple<const char*, qint64, int, const char*>> policies;  // category, days, hold, severity
        std::optional<qint64> expiresAt;
        // A hold outlasts both kinds of decision. An attachment held before stays held and gets a
        // NULL expiry, even when the policy itself has no hold or the request is rejected.
        int heldBefore;
        const char* decision;
        // Rejected and canceled requests count from creation and keep the earlier of the present
        // expiry and creation plus 7 days. An expiry at day 30 moves back to day 7, one at day 1
        // stays, and a missing one becomes day 7. Policies play no part: the rejected case has a
        // policy with a hold and still ends unheld.
        std::optional<qint64> expiry;  // empty: NULL
        int held;
    } cases[] = {
        {"approved without policy", {}, kCreatedAt + 7 * kDay, 0, "approved", kDecidedAt + 31536000, 0},
        {"zero days count as one", {{"approval", 0, 0, "*"}}, kCreatedAt, 0, "approved", kDecidedAt + kDay, 0},
        {"material category first",
         {{"audit", 10, 0, "*"}, {"approval", 20, 0, "*"}, {"approval_material", 30, 0, "*"}},
         kCreatedAt,
         0,
         "approved",
         kDecidedAt + 30 * kDay,
         0},
        {"approval before audit; other severities ignored",
         {{"audit", 10, 0, "*"}, {"approval", 20, 0, "*"}, {"approval_material", 40, 1, "high"}},
         kCreatedAt,
         0,
         "approved",
         kDecidedAt + 20 * kDay,
         0},
        {"policy hold", {{"approval_material", 30, 1, "*"}}, kCreatedAt, 0, "approved", std::nullopt, 1},
        {"held before stays held", {{"approval", 30, 0, "*"}}, kCreatedAt, 1, "approved", std::nullopt, 1},
        {"rejected after thirty pending days",
         {{"approval_material", 30, 1, "*"}},
         kCreatedAt + 30 * kDay,
         0,
         "rejected",
         kCreatedAt + 7 * kDay,
         0},
        {"canceled without expiry", {}, std::nullopt, 0, "canceled", kCreatedAt + 7 * kDay, 0},
        {"earlier expiry stays", {}, kCreatedAt + kDay, 0, "rejected", kCreatedAt + kDay, 0},
        {"held rejection", {}, kCreatedAt + kDay, 1, "rejected", std::nullopt, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of earlier cases stay in the tables, so each case needs a request id of its own,
        // from R1 upwards.
        const QString request = QStringLiteral("R%1").arg(++n);
        // Policies belong to the tenant and not to a request, so one left from the case before
        // would also govern this one.
        run(QStringLiteral("DELETE FROM audit_retention_policy"));
        for (const auto& [category, days, hold, severity] : c.policies)
            policy(QLatin1String(category), days, hold, QLatin1String(severity));
        storeRequest(request, c.expiresAt, c.heldBefore);
        const MaterialOutcome out = decide(request, QLatin1String(c.decision));
        ASSERT_TRUE(out.ok) << out.err.toStdString();
        EXPECT_EQ(out.status, 200);
        expectExpiry(attachmentExpiry(request), c.expiry);
        EXPECT_EQ(number(QStringLiteral("SELECT legal_hold FROM approval_material WHERE request_id=? AND "
                                        "material_kind='attachment'"),
                         {request}),
                  c.held);
        // The row takes the decision time even where the expiry itself doesn't move, as in
        // "earlier expiry stays".
        EXPECT_EQ(number(QStringLiteral("SELECT updated_at FROM approval_material WHERE request_id=? AND "
                                        "material_kind='attachment'"),
                         {request}),
                  kDecidedAt);
        // The reference follows the attachment.
        expectExpiry(value(QStringLiteral("SELECT r.expires_at FROM content_reference r JOIN approval_material m ON "
                                          "m.material_id=r.reference_key WHERE m.request_id=?"),
                           {request}),
                     c.expiry);
    }
    // Notes are never touched.
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM approval_material WHERE material_kind='note' AND "
                                    "(updated_at<>1 OR material_expires_at IS NOT NULL OR legal_hold<>0)")),
              0);
}

TEST_F(ApprovalMaterialRetention, UnknownDecisionsAreRefused)
{
    storeRequest(QStringLiteral("R1"), kCreatedAt + kDay, 0);
    // Decisions are matched exactly: "cancelled" with two l's and "Approved" with a capital are
    // both unknown. A blank request id is refused with the same error, even though its decision is
    // valid.
    const struct {
        const char* request;
        const char* decision;
    } cases[] = {{"R1", "cancelled"}, {"R1", ""}, {"R1", "Approved"}, {"", "approved"}};
    for (const auto& c : cases) {
        const MaterialOutcome out = decide(QLatin1String(c.request), QLatin1String(c.decision));
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.err, QStringLiteral("approval_material_retention_bad_decision")) << c.decision;
        EXPECT_EQ(out.status, 500);
    }
    // After all four refusals the stored expiry is still the one from storeRequest(), so a refused
    // call has changed nothing there.
    EXPECT_EQ(attachmentExpiry(QStringLiteral("R1")), QVariant(kCreatedAt + kDay));
}

// The alignment runs inside the deciding transaction over a table with a row per task file and recipient: it must
// look references up by key, also in a database made before the index existed.
TEST_F(ApprovalMaterialRetention, ReferenceAlignmentUsesTheKeyIndex)
{
    const auto plan = [this] {
        QSqlQuery q(db());
        // EXPLAIN QUERY PLAN describes the statement without running it, so no reference changes
        // here.
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + approval_sql::approvalReferenceRetentionSql);
        // The values follow the order of the placeholders in the statement: request, decision
        // time, tenant twice, request again. A change to the statement's parameters must be
        // repeated here.
        for (const QVariant& v : QVariantList{QStringLiteral("R1"), kDecidedAt, tenant, tenant, QStringLiteral("R1")})
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        // Column 3 of each plan row is SQLite's readable detail text, which names the index used
        // or the table scanned.
        QStringList steps;
        while (q.next())
            steps << q.value(3).toString();
        return steps.join(QLatin1Char('\n'));
    };
    const QString fresh = plan();
    EXPECT_TRUE(fresh.contains(QLatin1String("idx_content_reference_key"))) << fresh.toStdString();
    // Finding the index name isn't enough, since another step of the same plan could still read
    // the whole table.
    EXPECT_FALSE(fresh.contains(QLatin1String("SCAN content_reference"))) << fresh.toStdString();

    // Dropping the index imitates a database made before it existed. checkSchemaCurrent() must
    // then do more than check: it has to create the index again.
    run(QStringLiteral("DROP INDEX idx_content_reference_key"));
    {
        // The inner block destroys this VyrnDb before the count below runs on the fixture's own
        // connection.
        VyrnDb check(config);
        QString err;
        ASSERT_TRUE(check.checkSchemaCurrent(&err)) << err.toStdString();
    }
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_content_reference_key'")), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Scans against clamd and their re-recording after the caller's rollback

class ApprovalMaterialScans : public zulvas_test::ClamdSuite<MaterialDbTest>
{
  protected:
    void useClamd(const VyrnAntivirusConfig& settings) override
    {
        config.antivirus = settings;
    }
    // Gives the details of the record with the highest id, with its status column added as
    // recordStatus. That key is set whenever a row is found, so an empty object means there is no
    // record, or that the query failed.
    QJsonObject newestRecord(const QString& materialId)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT status, details_json FROM antivirus_scan_record WHERE material_id=? "
                                 "ORDER BY id DESC LIMIT 1"));
        q.addBindValue(materialId);
        if (!q.exec() || !q.next())
            return {};
        QJsonObject details = QJsonDocument::fromJson(q.value(1).toString().toUtf8()).object();
        details.insert(QStringLiteral("recordStatus"), q.value(0).toString());
        return details;
    }
};

TEST_F(ApprovalMaterialScans, ARefusedScanKeepsEarlierMaterialsAndIsRecordedAgainAfterRollback)
{
    // This material comes from an earlier commit that succeeded. The refused commit below must
    // leave it in place.
    ASSERT_TRUE(commit(bodyWith({attachment("old.txt", "text/plain", content(5))})).ok);
    // The EICAR test text stands between two ordinary lines, so clamd has to find it inside a
    // larger file.
    const QByteArray marked = QByteArray("meeting notes\n") + ClamdDaemon::eicar() + QByteArray("\nend\n");
    // The clean file comes first, so its scan is already finished when the second one leads to the
    // refusal.
    const QJsonObject body = bodyWith({attachment("clean.txt", "text/plain", content(7, 'c')),
                                       attachment("notes.txt", "text/plain", QString::fromLatin1(marked.toBase64()))});
    QList<DeferredApprovalMaterialScan> deferred;
    const MaterialOutcome out =
        commit(body, QStringLiteral("T1"), QString(), QStringLiteral("admission-disabled"), &deferred);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.status, 403);
    EXPECT_EQ(out.err, QStringLiteral("virus_scan_blocked"));
    // Both outcomes are kept, not only the one that blocked the commit. The check is fatal because
    // at(1) below needs two entries.
    ASSERT_EQ(deferred.size(), 2);
    EXPECT_EQ(deferred.at(0).outcome.status, QStringLiteral("clean"));
    EXPECT_EQ(deferred.at(1).outcome.status, QStringLiteral("infected"));
    EXPECT_EQ(deferred.at(1).fileName, QStringLiteral("notes.txt"));
    // The size is that of the decoded bytes, not of the longer base64 text in the body.
    EXPECT_EQ(deferred.at(1).size, marked.size());
    // clean.txt is missing as well: one infected attachment undoes the whole commit, including
    // files that passed.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(name) FROM approval_material")).toString(),
              QStringLiteral("old.txt"));
    // The rollback took the records with it; the kept outcomes are written again.
    EXPECT_TRUE(newestRecord(deferred.at(1).materialId).isEmpty());
    QString err;
    // Starting at 0 means the 200 checked below has to be written by the call.
    int status = 0;
    VyrnApprovalService approval = service();
    ASSERT_TRUE(persistDeferredAntivirusScans(approval, amy, QStringLiteral("task.send"), QStringLiteral("task"),
                                              QStringLiteral("T1"), deferred, &err, &status))
        << err.toStdString();
    EXPECT_EQ(status, 200);
    const QJsonObject again = newestRecord(deferred.at(1).materialId);
    EXPECT_EQ(again.value(QStringLiteral("recordStatus")), QStringLiteral("infected"));
    // The new record says that it was written after a rollback and for which target, so it can be
    // told apart from one made during the scan.
    EXPECT_EQ(again.value(QStringLiteral("deferredAfterOuterRollback")), true);
    EXPECT_EQ(again.value(QStringLiteral("deferredTargetId")), QStringLiteral("T1"));
    EXPECT_FALSE(again.contains(QStringLiteral("scanId")));
    // The clean outcome is recorded again too, so the history covers every scan that was made and
    // not just the infected one.
    EXPECT_EQ(newestRecord(deferred.at(0).materialId).value(QStringLiteral("recordStatus")), QStringLiteral("clean"));
}

TEST_F(ApprovalMaterialScans, DeferredRecordingStopsAtTheFirstRefusal)
{
    // Both outputs start with values that don't fit a success. An empty list still counts as one
    // and must set the status to 200.
    QString err = QStringLiteral("stale");
    int status = 0;
    VyrnApprovalService approval = service();
    EXPECT_TRUE(persistDeferredAntivirusScans(approval, amy, QStringLiteral("task.send"), QStringLiteral("task"),
                                              QStringLiteral("T1"), {}, &err, &status));
    EXPECT_EQ(status, 200);

    VyrnAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    // The middle entry has no material id, which makes it invalid. The valid ones around it show
    // what happens before and after the failure.
    const QList<DeferredApprovalMaterialScan> list{
        {QStringLiteral("M1"), QStringLiteral("a.txt"), 3, clean},
        {QString(), QStringLiteral("b.txt"), 3, clean},
        {QStringLiteral("M3"), QStringLiteral("c.txt"), 3, clean},
    };
    EXPECT_FALSE(persistDeferredAntivirusScans(approval, amy, QStringLiteral("task.send"), QStringLiteral("task"),
                                               QStringLiteral("T1"), list, &err, &status));
    EXPECT_EQ(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
    EXPECT_EQ(status, 500);
    // Entries are written in list order and not as a unit: M1 stays recorded although the call
    // returns false, and M3 is never reached. A caller that gets false must expect part of the
    // list to be stored.
    EXPECT_EQ(newestRecord(QStringLiteral("M1")).value(QStringLiteral("recordStatus")), QStringLiteral("clean"));
    EXPECT_TRUE(newestRecord(QStringLiteral("M3")).isEmpty());
}

}  // namespace
