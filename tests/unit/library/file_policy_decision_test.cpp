// Final approval decisions on task shares, applied the way the approval engine applies them (inside a held write
// transaction, rolled back on failure): the pending share's state and references, repeated and conflicting
// decisions, a parked change applied or discarded, and the whole road from a set through the engine's decision.
#include "task_share_fixture.h"

#include "approval/vyrn_approval.h"
#include "support/approval_hooks.h"
#include "support/statement_plans.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

using library_test::json;
using library_test::Reply;
using library_test::ShareRow;
using library_test::TaskShareTest;

// Applies approval decisions to share rows stored in the database and checks what each one leaves
// in file_outbound_policy and content_reference. A test stores a share with pending() or
// approvedWithChange(), hands the request id and decision to decide(), and compares the row and
// its references as strings put together in SQL. decide() owns the write transaction, so what a
// refused decision leaves is judged after its rollback. The last test takes the longer way, where
// policySet creates the request and the approval service runs the decision in a transaction of its
// own.
struct Decided {
    bool ok = false;
    QString err;
    // Starts at 200, so the status check after a successful decision holds whether the service
    // writes 200 or leaves the value alone.
    int status = 200;
};

class FilePolicyDecisionTest : public TaskShareTest
{
  protected:
    // Submissions reach the approval service as in the server.
    void SetUp() override
    {
        TaskShareTest::SetUp();
        // EngineDecisionsReachTheShare depends on these hooks: its shares need an
        // approvalRequestId that the approval service can decide on.
        zulvas_test::installApprovalHooks();
    }

    // A negative tenantId stands for the fixture's own tenant, so this helper cannot pass a
    // negative tenant on. MalformedTransitionsReadNothing calls the service directly for that
    // reason.
    Decided decide(const QString& policyId, const QString& requestId, const QString& decision, qint64 tenantId = -1)
    {
        Decided d;
        QSqlQuery begin(db());
        // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, which
        // is the state the engine holds when it applies a decision.
        EXPECT_TRUE(begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) << begin.lastError().text().toStdString();
        d.ok = service().applyApprovalDecision(tenantId < 0 ? tenant : tenantId, policyId, requestId, decision, &d.err,
                                               &d.status);
        // Either branch has to end the transaction, because SQLite does not nest them and the next
        // decide() would fail on its BEGIN. The rollback also removes whatever the service wrote
        // before it refused.
        if (d.ok)
            EXPECT_TRUE(db().commit());
        else
            EXPECT_TRUE(db().rollback());
        return d;
    }
    // Stores a share waiting under request "R1"; a null fileId makes it a share of the whole task.
    // The approval state is left to ShareRow's default, which the tests read back as
    // "pending/0/0".
    void pending(const QString& policyId, const QString& fileId = QString(), qint64 validUntil = 0)
    {
        ShareRow row;
        row.policyId = policyId;
        row.fileId = fileId;
        row.requestId = QStringLiteral("R1");
        // Zero or a negative value means one hour ahead, so a share that has already run out
        // cannot be made through this parameter.
        row.validUntil = validUntil > 0 ? validUntil : now + 3600;
        shareRow(row);
    }
    // approval_status, approved_at and rejected_at as "status/approved?/rejected?".
    QString state(const QString& policyId)
    {
        // IS NOT NULL gives 1 or 0, so an approved share reads "approved/1/0" and a rejected one
        // "rejected/0/1". The times themselves are left out because they depend on the clock.
        return sql(QStringLiteral("SELECT approval_status || '/' || (approved_at IS NOT NULL) || '/' || "
                                  "(rejected_at IS NOT NULL) FROM file_outbound_policy WHERE policy_id=?"),
                   {policyId})
            .toString();
    }
    // Builds a valid change that narrows a T4 share to F000001, with a new mode, code, limit and
    // validity. It has the same twelve keys that NamedShareAndParkedChange expects policySet to
    // park, so the two must change together.
    QString changeDocument(const QJsonObject& overrides = {})
    {
        QJsonObject doc{{"taskId", "T4"},
                        {"fileId", "F000001"},
                        {"permissionMode", "disabled"},
                        {"extractCodeHash", QString::fromLatin1(service()
                                                                    .extractCodeHash(QStringLiteral("C0de"))
                                                                    .toBase64(QByteArray::Base64UrlEncoding |
                                                                              QByteArray::OmitTrailingEquals))},
                        {"extractCodeDisplay", "sealed"},
                        {"extractCountLimit", 4},
                        {"validFrom", QJsonValue(QJsonValue::Null)},
                        {"validUntil", now + 7200},
                        {"recipientScope", "{\"team\":1}"},
                        {"watermarkRequired", false},
                        {"encryptionRequired", false},
                        {"requestedAt", now}};
        // Inserting an existing key replaces its value, so an override such as validUntil 0 spoils
        // one field and leaves the rest of the document valid.
        for (auto it = overrides.begin(); it != overrides.end(); ++it)
            doc.insert(it.key(), it.value());
        return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
    }
    // An approved whole-task share in force (request "R1") with references on both files with content and a
    // change waiting under request "R2".
    void approvedWithChange(const QString& policyId, const QString& change)
    {
        ShareRow row;
        row.policyId = policyId;
        row.approval = QStringLiteral("approved");
        row.requestId = QStringLiteral("R1");
        row.validUntil = now + 3600;
        // Stored as given, without a check, so UnusableChangeDocuments can park text that is not
        // even JSON.
        row.pendingChange = change;
        row.pendingRequest = QStringLiteral("R2");
        shareRow(row);
        // The key is the policy id, a colon and the file id. The tests expect the service to find
        // these same rows again when a decision changes the scope, rather than add others beside
        // them.
        shareReference(policyId + QStringLiteral(":F000001"), 101);
        shareReference(policyId + QStringLiteral(":F000002"), 102);
    }
    // Joins the columns that make up the share in force and leaves out the pending ones. Equal
    // strings before and after a decision therefore mean the active share is untouched, even when
    // the waiting change was cleared. The nullable file and code columns go through COALESCE,
    // since one NULL would turn the whole concatenation into NULL.
    QString activeColumns(const QString& policyId)
    {
        return sql(QStringLiteral("SELECT task_id || '|' || COALESCE(file_id, '-') || '|' || permission_mode || '|' || "
                                  "COALESCE(hex(extract_code_hash), '-') || '|' || extract_count_limit || '|' || "
                                  "valid_until || '|' || recipient_scope || '|' || approval_status || '|' || "
                                  "approval_request_id FROM file_outbound_policy WHERE policy_id=?"),
                   {policyId})
            .toString();
    }
};

TEST_F(FilePolicyDecisionTest, PendingShareTakesTheDecision)
{
    // In refs each entry reads key=active/revoke_reason, with "-" for no reason. The approved case
    // expects F000002 although the test stores no reference for it, so the approval has to create
    // that one. "%1" is the policy id, and arg() fills in both places where it occurs.
    const struct {
        const char* decision;
        const char* state;
        const char* refs;
    } cases[] = {
        {"approved", "approved/1/0", "%1:F000001=1/- %1:F000002=1/-"},
        {"rejected", "rejected/0/1", "%1:F000001=0/policy_approval_rejected"},
        {"canceled", "canceled/0/0", "%1:F000001=0/policy_approval_canceled"},
    };
    for (const auto& c : cases) {
        // The decision is part of the id, so the three shares stand side by side and
        // "FOP-approved" can be read again after the loop.
        const QString id = QStringLiteral("FOP-") + QString::fromLatin1(c.decision);
        pending(id);
        shareReference(id + QStringLiteral(":F000001"), 101);  // left over: a refusal must not keep it
        // The second bound value makes this update match in the approved case alone. There the
        // leftover reference is switched off first, so the approval must bring it back and clear
        // the reason; in the other two it stays active, so the refusal must revoke it.
        sql(QStringLiteral("UPDATE content_reference SET active=0, revoke_reason='policy_approval_pending' "
                           "WHERE reference_key=? AND ?='approved'"),
            {id + QStringLiteral(":F000001"), QString::fromLatin1(c.decision)});
        const Decided d = decide(id, QStringLiteral("R1"), QString::fromLatin1(c.decision));
        ASSERT_TRUE(d.ok) << c.decision << " " << d.err.toStdString();
        EXPECT_EQ(d.status, 200) << c.decision;
        EXPECT_EQ(state(id), QString::fromLatin1(c.state)) << c.decision;
        EXPECT_EQ(references(id), QString::fromLatin1(c.refs).arg(id)) << c.decision;
        // Approving the whole task gives two active references, one for each file with content; a
        // refusal leaves none.
        EXPECT_EQ(count(QStringLiteral("content_reference"), QStringLiteral("reference_key LIKE ? AND active=1"),
                        {id + QStringLiteral(":%")}),
                  QLatin1String(c.decision) == QLatin1String("approved") ? 2 : 0);
    }
    // The references of the approved share: unowned, expiring with the share, with the policy snapshot.
    QSqlQuery q(db());
    // F000002 is read because its reference was created by the approval and not by the test, so
    // each value in it comes from the service.
    q.prepare(QStringLiteral("SELECT content_object_id, owner_user_id IS NULL, expires_at, policy_snapshot_json "
                             "FROM content_reference WHERE reference_key=?"));
    q.addBindValue(QStringLiteral("FOP-approved:F000002"));
    ASSERT_TRUE(q.exec() && q.next()) << q.lastError().text().toStdString();
    EXPECT_EQ(q.value(0).toLongLong(), 102);
    EXPECT_EQ(q.value(1).toInt(), 1);
    EXPECT_EQ(q.value(2).toLongLong(), now + 3600);
    const QJsonObject snapshot = QJsonDocument::fromJson(q.value(3).toString().toUtf8()).object();
    EXPECT_EQ(snapshot.value("policyId").toString(), QStringLiteral("FOP-approved"));
    // pending() sets no mode, so "download" is ShareRow's default carried into the snapshot.
    EXPECT_EQ(snapshot.value("permissionMode").toString(), QStringLiteral("download"));
    EXPECT_EQ(snapshot.value("validUntil").toInteger(), now + 3600);
}

TEST_F(FilePolicyDecisionTest, RepeatedAndConflictingDecisions)
{
    pending(QStringLiteral("FOPa"), QStringLiteral("F000002"));
    ASSERT_TRUE(decide(QStringLiteral("FOPa"), QStringLiteral("R1"), QStringLiteral("approved")).ok);
    // 5, 6 and 7 are stamps that a running clock would not give. If the repeated approval wrote
    // the row or its reference again, the new time would replace them and the comparisons below
    // would fail.
    sql(QStringLiteral("UPDATE file_outbound_policy SET approved_at=5, updated_at=6 WHERE policy_id='FOPa'"));
    sql(QStringLiteral("UPDATE content_reference SET updated_at=7 WHERE reference_key='FOPa:F000002'"));
    const Decided again = decide(QStringLiteral("FOPa"), QStringLiteral("R1"), QStringLiteral("approved"));
    EXPECT_TRUE(again.ok) << again.err.toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT approved_at || '/' || updated_at FROM file_outbound_policy "
                                 "WHERE policy_id='FOPa'"))
                  .toString(),
              QStringLiteral("5/6"))
        << "a repeated decision writes nothing";
    EXPECT_EQ(
        sql(QStringLiteral("SELECT updated_at FROM content_reference WHERE reference_key='FOPa:F000002'")).toLongLong(),
        7);

    // The first two name the row's own request with another decision, which conflicts with the
    // state already reached. "R9" asks for the decision the row already has, but under a request
    // the row does not name, so it fails on the request instead.
    const struct {
        const char* request;
        const char* decision;
        const char* err;
        int status;
    } refusals[] = {
        {"R1", "rejected", "state_conflict", 409},
        {"R1", "canceled", "state_conflict", 409},
        {"R9", "approved", "approval_idempotency_conflict", 409},
    };
    for (const auto& c : refusals) {
        const Decided d =
            decide(QStringLiteral("FOPa"), QString::fromLatin1(c.request), QString::fromLatin1(c.decision));
        EXPECT_FALSE(d.ok) << c.request << c.decision;
        EXPECT_EQ(d.err, QString::fromLatin1(c.err)) << c.request << c.decision;
        EXPECT_EQ(d.status, c.status) << c.request << c.decision;
    }
    // The refusals above must leave the share approved and its single reference active.
    EXPECT_EQ(state(QStringLiteral("FOPa")), QStringLiteral("approved/1/0"));
    EXPECT_EQ(references(QStringLiteral("FOPa")), QStringLiteral("FOPa:F000002=1/-"));

    const Decided missing = decide(QStringLiteral("FOPnone"), QStringLiteral("R1"), QStringLiteral("approved"));
    EXPECT_EQ(missing.err, QStringLiteral("policy_not_found"));
    EXPECT_EQ(missing.status, 404);
    // The row exists, but for another tenant the answer is the same as for a policy id that does
    // not exist.
    const Decided otherTenantRow =
        decide(QStringLiteral("FOPa"), QStringLiteral("R1"), QStringLiteral("rejected"), otherTenant);
    EXPECT_EQ(otherTenantRow.err, QStringLiteral("policy_not_found"));
}

TEST_F(FilePolicyDecisionTest, MalformedTransitionsReadNothing)
{
    pending(QStringLiteral("FOPm"));
    // A tenantId of 1 is a mark for the fixture's real tenant and is swapped in the call; 0 and -5
    // go through as they are. "approve" and "Approved" show that the decision must match exactly,
    // including case.
    const struct {
        qint64 tenantId;
        const char* policy;
        const char* request;
        const char* decision;
    } cases[] = {
        {0, "FOPm", "R1", "approved"}, {-5, "FOPm", "R1", "approved"}, {1, "", "R1", "approved"},
        {1, "FOPm", "", "approved"},   {1, "FOPm", "R1", "approve"},   {1, "FOPm", "R1", "Approved"},
        {1, "FOPm", "R1", ""},
    };
    for (const auto& c : cases) {
        // A new trace for each case, started after pending() has stored the share, so it holds the
        // statements of this one call. decide() would not do here, as its own BEGIN would be among
        // them.
        zulvas_test::StatementTrace trace(db());
        QString err;
        int status = 200;
        const bool ok = service().applyApprovalDecision(c.tenantId == 1 ? tenant : c.tenantId,
                                                        QString::fromLatin1(c.policy), QString::fromLatin1(c.request),
                                                        QString::fromLatin1(c.decision), &err, &status);
        EXPECT_FALSE(ok) << c.decision;
        EXPECT_EQ(err, QStringLiteral("bad_file_policy_approval_transition")) << c.policy << c.request << c.decision;
        EXPECT_EQ(status, 400);
        // An empty trace proves that the arguments are checked before the first SQL statement.
        EXPECT_TRUE(trace.statements().isEmpty()) << trace.statements().join('\n').toStdString();
    }
    EXPECT_EQ(state(QStringLiteral("FOPm")), QStringLiteral("pending/0/0"));
}

TEST_F(FilePolicyDecisionTest, ApprovalWithoutContentIsAConflictAndRollsBack)
{
    // F000003 has no content object, so there is nothing an approval could make a reference to.
    pending(QStringLiteral("FOPnc"), QStringLiteral("F000003"));
    // This reference lies outside the share's present scope and is still active. It must be active
    // again after the refusal, even if the service had revoked it before it found the content
    // missing.
    shareReference(QStringLiteral("FOPnc:F000001"), 101);  // from an earlier scope
    const Decided d = decide(QStringLiteral("FOPnc"), QStringLiteral("R1"), QStringLiteral("approved"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.err, QStringLiteral("file_policy_content_missing"));
    EXPECT_EQ(d.status, 409);
    EXPECT_EQ(state(QStringLiteral("FOPnc")), QStringLiteral("pending/0/0"));
    EXPECT_EQ(references(QStringLiteral("FOPnc")), QStringLiteral("FOPnc:F000001=1/-"));

    // A task whose files all lack content, shared as a whole.
    task(QStringLiteral("Tempty"), adminId);
    ShareRow row;
    row.policyId = QStringLiteral("FOPempty");
    row.taskId = QStringLiteral("Tempty");
    row.requestId = QStringLiteral("R1");
    row.validUntil = now + 60;
    shareRow(row);
    // A whole-task share needs at least one file with content to be approved.
    EXPECT_EQ(decide(QStringLiteral("FOPempty"), QStringLiteral("R1"), QStringLiteral("approved")).err,
              QStringLiteral("file_policy_content_missing"));
}

TEST_F(FilePolicyDecisionTest, ApprovedChangeNarrowsTheShare)
{
    approvedWithChange(QStringLiteral("FOPc"), changeDocument());
    const Decided d = decide(QStringLiteral("FOPc"), QStringLiteral("R2"), QStringLiteral("approved"));
    ASSERT_TRUE(d.ok) << d.err.toStdString();
    // The row takes the mode, code, limit, validity and scope of the document, and its request
    // changes from R1 to R2. The expected hash is put in upper case because SQLite's hex() writes
    // it that way.
    EXPECT_EQ(activeColumns(QStringLiteral("FOPc")),
              QStringLiteral("T4|F000001|disabled|%1|4|%2|{\"team\":1}|approved|R2")
                  .arg(QString::fromLatin1(service().extractCodeHash(QStringLiteral("C0de")).toHex().toUpper()))
                  .arg(now + 7200));
    // The three dashes stand for the cleared change, its cleared request and the empty valid_from.
    // "sealed" is the display text taken over unchanged, and the final 1 says that approved_at is
    // set.
    EXPECT_EQ(sql(QStringLiteral("SELECT COALESCE(pending_change_json, '-') || COALESCE(pending_approval_request_id, "
                                 "'-') || COALESCE(valid_from, '-') || extract_code_display || (approved_at > 0) "
                                 "FROM file_outbound_policy WHERE policy_id='FOPc'"))
                  .toString(),
              QStringLiteral("---sealed1"));
    // The change names only F000001, so the reference to F000002 is revoked with a reason of its
    // own, and the other one stays.
    EXPECT_EQ(references(QStringLiteral("FOPc")),
              QStringLiteral("FOPc:F000001=1/- FOPc:F000002=0/policy_scope_changed"));
    // The reference that stays must follow the new validity of two hours, not the one hour the
    // share had before.
    EXPECT_EQ(
        sql(QStringLiteral("SELECT expires_at FROM content_reference WHERE reference_key='FOPc:F000001'")).toLongLong(),
        now + 7200);
    // The request now named by the row: the same decision again is a repeat.
    EXPECT_TRUE(decide(QStringLiteral("FOPc"), QStringLiteral("R2"), QStringLiteral("approved")).ok);
    // R1 was the share's request until the change was applied. The row names only R2 now, so a
    // late decision on R1 is refused even though it says "approved" too.
    EXPECT_EQ(decide(QStringLiteral("FOPc"), QStringLiteral("R1"), QStringLiteral("approved")).err,
              QStringLiteral("approval_idempotency_conflict"))
        << "the replaced request";
}

TEST_F(FilePolicyDecisionTest, RefusedChangeLeavesTheActiveShare)
{
    for (const char* decision : {"rejected", "canceled"}) {
        const QString id = QStringLiteral("FOP-") + QString::fromLatin1(decision);
        approvedWithChange(id, changeDocument());
        const QString before = activeColumns(id);
        const Decided d = decide(id, QStringLiteral("R2"), QString::fromLatin1(decision));
        ASSERT_TRUE(d.ok) << d.err.toStdString();
        EXPECT_EQ(activeColumns(id), before) << decision;
        // column() gives the text "NULL" for an empty column, so two cleared columns read
        // "NULLNULL".
        EXPECT_EQ(column(id, "pending_change_json") + column(id, "pending_approval_request_id"),
                  QStringLiteral("NULLNULL"))
            << decision;
        EXPECT_EQ(references(id), QStringLiteral("%1:F000001=1/- %1:F000002=1/-").arg(id)) << decision;
        // Unlike an applied change, a refused one does not pass its request to the row. R2 is then
        // named nowhere, so repeating the decision is a conflict and not an accepted repeat.
        const Decided again = decide(id, QStringLiteral("R2"), QString::fromLatin1(decision));
        EXPECT_EQ(again.err, QStringLiteral("approval_idempotency_conflict")) << decision;
        EXPECT_EQ(again.status, 409);
    }
}

TEST_F(FilePolicyDecisionTest, UnusableChangeDocuments)
{
    // The first two cannot be read as an object at all. The others are complete documents with one
    // spoiled field; "previewonly" differs from a valid mode only in the case of one letter.
    const struct {
        const char* name;
        QString document;
    } cases[] = {
        {"not an object", QStringLiteral("[1,2]")},
        {"not JSON", QStringLiteral("{oops")},
        {"no task", changeDocument({{"taskId", ""}})},
        {"no validity", changeDocument({{"validUntil", 0}})},
        {"bad mode", changeDocument({{"permissionMode", "previewonly"}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QStringLiteral("FOPbad%1").arg(++n);
        approvedWithChange(id, c.document);
        const QString before = activeColumns(id);
        const Decided d = decide(id, QStringLiteral("R2"), QStringLiteral("approved"));
        EXPECT_EQ(d.err, QStringLiteral("file_policy_pending_change_invalid")) << c.name;
        // The parked document is stored data and not something the caller sent with the decision,
        // and the status is 500 instead of 409.
        EXPECT_EQ(d.status, 500) << c.name;
        EXPECT_EQ(activeColumns(id), before) << c.name;
    }
}

// From a set by bob to the decision of the approval engine, which runs the effect in its own transaction.
TEST_F(FilePolicyDecisionTest, EngineDecisionsReachTheShare)
{
    // carol is named as approver because engine() approves and rejects in her name.
    const auto setShare = [this](const char* body) {
        Reply r;
        QJsonObject named = json(body);
        named.insert("approverUsername", "carol");
        r.data = service().policySet(bob(), named, &r.err, &r.status);
        return r;
    };
    // Any op other than "approve" or "reject" falls through to a cancel by bob, who submitted the
    // request. There is no BEGIN here as there is in decide(), since the service opens the
    // transaction itself.
    const auto engine = [this](const char* op, const QString& requestId) {
        Reply r;
        r.status = 200;
        const QJsonObject body{{"requestId", requestId}, {"corpId", "1001"}};
        VyrnApprovalService approvals(config, db());
        r.data =
            QLatin1String(op) == QLatin1String("approve")  ? approvals.approvalApprove(carol(), body, &r.err, &r.status)
            : QLatin1String(op) == QLatin1String("reject") ? approvals.approvalReject(carol(), body, &r.err, &r.status)
                                                           : approvals.approvalCancel(bob(), body, &r.err, &r.status);
        return r;
    };
    const Reply one = setShare(R"({"taskId":"T5","fileId":"F000009"})");
    ASSERT_EQ(one.err, QString());
    const QString id = one.data.value("policyId").toString();
    Reply a = engine("approve", one.data.value("approvalRequestId").toString());
    ASSERT_EQ(a.err, QString()) << a.status;
    EXPECT_EQ(state(id), QStringLiteral("approved/1/0"));
    EXPECT_EQ(references(id), id + QStringLiteral(":F000009=1/-"));

    // Without a policyId each set creates a share of its own, so this whole-task share does not
    // collide with the one approved above.
    const Reply two = setShare(R"({"taskId":"T5"})");
    ASSERT_EQ(two.err, QString());
    a = engine("reject", two.data.value("approvalRequestId").toString());
    ASSERT_EQ(a.err, QString());
    EXPECT_EQ(state(two.data.value("policyId").toString()), QStringLiteral("rejected/0/1"));

    // A file without content: the engine answers the conflict and keeps the share pending.
    sql(QStringLiteral("UPDATE task_file SET content_object_id=NULL WHERE file_id='F000009'"));
    const Reply three = setShare(R"({"taskId":"T5","fileId":"F000009"})");
    ASSERT_EQ(three.err, QString());
    a = engine("approve", three.data.value("approvalRequestId").toString());
    EXPECT_EQ(a.err, QStringLiteral("file_policy_content_missing"));
    EXPECT_EQ(a.status, 409);
    // The conflict must undo the engine's work as well, so the share is still waiting and not half
    // approved.
    EXPECT_EQ(state(three.data.value("policyId").toString()), QStringLiteral("pending/0/0"));
}

}  // namespace
