// Setting, updating and searching task shares: the pending row and its approval request written together, a change
// parked beside an approved share, the validity window, the body readers, every refusal leaving nothing behind,
// and the search's visibility, filters, keyword and index use.
#include "task_share_fixture.h"

#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy_records.h"
#include "modules/vyrn_module_capability.h"
#include "support/approval_hooks.h"
#include "support/statement_plans.h"
#include "task/vyrn_approval_gate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

using library_test::json;
using library_test::Reply;
using library_test::ShareRow;
using library_test::TaskShareTest;

// Checks policySet, policyMod and policySrh through wrappers that gather the data, error code and
// status of a call in one Reply. A set that succeeds leaves a share row linked to an approval
// request; on a share already in force it parks the new values in pending_change_json and leaves
// the active columns alone. Refusals are judged by footprint(), a digest of requests, shares and
// active references taken before and after the call. The search tests build on the same fixture
// and add shares with fixed update times, so the order of the results is known.
class FilePolicySetTest : public TaskShareTest
{
  protected:
    // Submissions reach the approval service as in the server.
    void SetUp() override
    {
        TaskShareTest::SetUp();
        // Repeated for each test, because WithoutAnApprovalServiceNoShareIsWritten replaces the
        // installed gate with an empty one.
        zulvas_test::installApprovalHooks();
    }

    // Names carol as approver unless the body brings its own, so the bodies in the tests hold only
    // what each case is about.
    Reply set(const AuthUser& user, const QJsonObject& body)
    {
        Reply r;
        QJsonObject named = body;
        if (!named.contains("approverUsername"))
            named.insert("approverUsername", "carol");
        r.data = service().policySet(user, named, &r.err, &r.status);
        return r;
    }
    // Unlike set(), this overwrites an approver given in the body.
    Reply mod(const AuthUser& user, const QJsonObject& body)
    {
        Reply r;
        QJsonObject named = body;
        named.insert("approverUsername", "carol");
        r.data = service().policyMod(user, named, &r.err, &r.status);
        return r;
    }
    // Passes the body on unchanged, since a search submits nothing and needs no approver.
    Reply search(const AuthUser& user, const QJsonObject& body)
    {
        Reply r;
        r.data = service().policySrh(user, body, &r.err, &r.status);
        return r;
    }
    // Text that is not a JSON object gives an empty object, so a broken column shows up as missing
    // keys in the checks that follow.
    QJsonObject object(const QString& text)
    {
        return QJsonDocument::fromJson(text.toUtf8()).object();
    }
    qint64 audits(const QString& type)
    {
        return count(QStringLiteral("audit_event"), QStringLiteral("event_type=?"), {type});
    }
    // Everything a refused set could have written.
    QString footprint()
    {
        // The nullable columns go through COALESCE because a NULL would void the entry of its row
        // and group_concat would skip it; FOPlegacy, which has no tenant, would then vanish from
        // the digest. updated_at is included so that rewriting a row with the same values is
        // noticed as well. The table must hold at least one share, or the whole digest is NULL and
        // two of them compare equal whatever happened.
        return sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM approval_request) || '/' || "
                                  "(SELECT group_concat(policy_id || ':' || task_id || ':' || COALESCE(tenant_id, '-') "
                                  "|| ':' || COALESCE(approval_status, '-') || ':' || updated_at || ':' || "
                                  "COALESCE(pending_change_json, '-'), ' ') FROM file_outbound_policy) || '/' || "
                                  "(SELECT COUNT(*) FROM content_reference WHERE active=1)"))
            .toString();
    }
};

TEST_F(FilePolicySetTest, NewShareWaitsForItsApprovalRequest)
{
    // Sent in milliseconds and expected in the row as seconds, so the set has to convert it: (now
    // + 86400) * 1000 comes back as now + 86400.
    const qint64 untilMs = (now + 86400) * 1000;
    const Reply r = set(
        admin(),
        QJsonObject{{"taskId", "T4"}, {"fileId", "F000001"}, {"extractCode", "Zz9k"}, {"validUntil", double(untilMs)}});
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.status, 202);
    const QString policyId = r.data.value("policyId").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^FOP[0-9]{13}[0-9a-f]+$")).match(policyId).hasMatch())
        << policyId.toStdString();
    EXPECT_EQ(r.data.value("taskId").toString(), QStringLiteral("T4"));
    EXPECT_EQ(r.data.value("fileId").toString(), QStringLiteral("F000001"));
    EXPECT_EQ(r.data.value("permissionMode").toString(), QStringLiteral("download"));
    EXPECT_EQ(r.data.value("approvalRequired"), QJsonValue(true));
    EXPECT_EQ(r.data.value("approvalStatus").toString(), QStringLiteral("pending"));
    // No share was in force under this id, so the request replaces nothing.
    EXPECT_EQ(r.data.value("replacesActivePolicy"), QJsonValue(false));
    const QString requestId = r.data.value("approvalRequestId").toString();
    ASSERT_FALSE(requestId.isEmpty());
    // The id stands at the top level and inside the request object, and both must name the same
    // request.
    EXPECT_EQ(r.data.value("request").toObject().value("requestId").toString(), requestId);

    EXPECT_EQ(column(policyId, "approval_status"), QStringLiteral("pending"));
    EXPECT_EQ(column(policyId, "valid_until"), QString::number(now + 86400));
    EXPECT_EQ(column(policyId, "approval_request_id"), requestId);
    EXPECT_EQ(column(policyId, "created_by"), QString::number(adminId));
    EXPECT_EQ(column(policyId, "valid_from"), QStringLiteral("NULL"));
    // The code is stored as a hash. toUpper() matches the upper-case digits of SQLite's hex().
    EXPECT_EQ(column(policyId, "hex(extract_code_hash)"),
              QString::fromLatin1(service().extractCodeHash(QStringLiteral("Zz9k")).toHex().toUpper()));
    // The display column can be turned back into the code, given the tenant and the policy id
    // along with the stored text.
    EXPECT_EQ(openExtractCodeDisplay(service(), tenant, policyId, column(policyId, "extract_code_display")),
              QStringLiteral("Zz9k"));

    QSqlQuery q(db());
    q.prepare(QStringLiteral(
        "SELECT approval_type, target_type, target_id, payload_json FROM approval_request WHERE request_id=?"));
    q.addBindValue(requestId);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("file.outbound_policy"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("file_outbound_policy"));
    EXPECT_EQ(q.value(2).toString(), policyId);
    const QString payloadText = q.value(3).toString();
    const QJsonObject payload = object(payloadText);
    // The payload is what the approval request keeps, so the code must not appear anywhere in its
    // text, under whatever key. It says only that a code is required.
    EXPECT_FALSE(payloadText.contains(QStringLiteral("Zz9k")));
    for (const char* key : {"extractCode", "extract_code", "code"})
        EXPECT_FALSE(payload.contains(QString::fromLatin1(key))) << key;
    EXPECT_EQ(payload.value("operation").toString(), QStringLiteral("file.outbound_policy.set"));
    EXPECT_EQ(payload.value("extractCodeRequired"), QJsonValue(true));
    EXPECT_EQ(payload.value("policyId").toString(), policyId);
    // The payload carries the converted seconds too, not the milliseconds of the body.
    EXPECT_EQ(payload.value("validUntil").toInteger(), now + 86400);
    EXPECT_EQ(audits("file.policy.set"), 1);
}

// The life of one named share: created under its id, refused while it waits, made approved, changed (the change
// parked), refused again while the change waits.
TEST_F(FilePolicySetTest, NamedShareAndParkedChange)
{
    // The default validity of 604800 seconds, seven days, is counted from the clock at some moment
    // inside the call. Reading the clock on both sides gives a range that must contain it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    Reply r = set(admin(), json(R"({"policyId":"FOPmine","taskId":"T4","extractCode":"Zz9k"})"));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.data.value("policyId").toString(), QStringLiteral("FOPmine"));
    const qint64 validUntil = column("FOPmine", "valid_until").toLongLong();
    EXPECT_GE(validUntil, before + 604800);
    EXPECT_LE(validUntil, after + 604800);
    // A share of the whole task is stored with file_id NULL.
    EXPECT_EQ(column("FOPmine", "file_id"), QStringLiteral("NULL"));

    // While the first request waits, a second set on the same id is refused and not merged into
    // it.
    r = set(admin(), json(R"({"policyId":"FOPmine","taskId":"T4"})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_exists"));
    EXPECT_EQ(r.status, 409);

    // Puts the share in force by hand, without a decision. Its request id stays, and no content
    // references are made.
    sql(QStringLiteral("UPDATE file_outbound_policy SET approval_status='approved', updated_at=7 "
                       "WHERE policy_id='FOPmine'"));
    // Kept for comparison after the change below, which must not touch any of these columns while
    // it waits for approval.
    const QString activeBefore = sql(QStringLiteral("SELECT task_id || COALESCE(file_id,'-') || permission_mode || "
                                                    "hex(extract_code_hash) || extract_code_display "
                                                    "|| extract_count_limit || valid_until || recipient_scope || "
                                                    "approval_request_id FROM file_outbound_policy "
                                                    "WHERE policy_id='FOPmine'"))
                                     .toString();
    const qint64 requestsBefore = count("approval_request");
    r = mod(bob(), json(R"({"policyId":"FOPmine","permissionMode":"disabled"})"));
    EXPECT_EQ(r.err, QStringLiteral("permission_denied")) << "bob is neither the creator nor an admin";
    // The body also names another task and file. A mod works on the task and file already stored,
    // so both must be ignored, as the checks on the answer and on the parked change show.
    r = mod(admin(), json(R"({"policyId":"FOPmine","permissionMode":"disabled","extractCode":"New1",
                              "taskId":"T5","fileId":"F000009"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.data.value("replacesActivePolicy"), QJsonValue(true));
    EXPECT_EQ(r.data.value("taskId").toString(), QStringLiteral("T4")) << "the stored task, not the body's";
    // Exactly one more request: the mod by bob that was refused just before must not have left
    // one.
    EXPECT_EQ(count("approval_request"), requestsBefore + 1);
    EXPECT_EQ(
        sql(QStringLiteral("SELECT task_id || COALESCE(file_id,'-') || permission_mode || hex(extract_code_hash) || "
                           "extract_code_display || extract_count_limit || valid_until || recipient_scope || "
                           "approval_request_id FROM file_outbound_policy WHERE policy_id='FOPmine'"))
            .toString(),
        activeBefore);
    EXPECT_EQ(column("FOPmine", "approval_status"), QStringLiteral("approved"));
    // The request of the change goes into a column of its own, so approval_request_id still names
    // the request of the share in force.
    EXPECT_EQ(column("FOPmine", "pending_approval_request_id"), r.data.value("approvalRequestId").toString());

    const QJsonObject change = object(column("FOPmine", "pending_change_json"));
    // The full list of keys is compared, so a key added to the parked document or dropped from it
    // fails here. An approval later reads this document back to rewrite the row.
    QStringList keys = change.keys();
    keys.sort();
    EXPECT_EQ(keys.join(','), QStringLiteral("encryptionRequired,extractCodeDisplay,extractCodeHash,"
                                             "extractCountLimit,fileId,permissionMode,recipientScope,requestedAt,"
                                             "taskId,validFrom,validUntil,watermarkRequired"));
    EXPECT_EQ(change.value("permissionMode").toString(), QStringLiteral("disabled"));
    EXPECT_EQ(change.value("taskId").toString(), QStringLiteral("T4"));
    // toString() gives an empty string for null as well, so this shows only that no file is named
    // and the change still covers the whole task.
    EXPECT_EQ(change.value("fileId").toString(), QString());
    EXPECT_EQ(change.value("validFrom"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(change.value("validUntil").toInteger(), validUntil) << "the stored validity is kept";
    EXPECT_EQ(change.value("watermarkRequired"), QJsonValue(false));
    const QString hash = change.value("extractCodeHash").toString();
    // The hash is binary and JSON holds text, so it is written as base64 in the URL alphabet
    // without padding. The decision tests build their documents in the same form.
    EXPECT_EQ(hash, QString::fromLatin1(service()
                                            .extractCodeHash(QStringLiteral("New1"))
                                            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    EXPECT_FALSE(hash.contains('=') || hash.contains('+') || hash.contains('/'));
    // Two set events for one set and one mod: the accepted mod writes a set event and then its
    // own. The refused calls add none.
    EXPECT_EQ(audits("file.policy.set"), 2);
    EXPECT_EQ(audits("file.policy.mod"), 1);
    // Ordering by id shows the sequence of writing, with the mod's own event last.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM audit_event "
                                 "WHERE event_type LIKE 'file.policy.%' ORDER BY id)"))
                  .toString(),
              QStringLiteral("file.policy.set,file.policy.set,file.policy.mod"));

    // approval_status still says "approved" here, so the refusal has to come from the pending
    // change and not from the share's own state.
    r = set(admin(), json(R"({"policyId":"FOPmine","taskId":"T4"})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_exists")) << "a change waits";
}

TEST_F(FilePolicySetTest, SetOnAShareOutOfForceRewritesItAsPending)
{
    // Four ways of not being in force: refused, withdrawn, approved but revoked since, and a row
    // whose approval_status is NULL, which nullptr stands for.
    const struct {
        const char* approval;
        bool revoked;
    } cases[] = {{"rejected", false}, {"canceled", false}, {"approved", true}, {nullptr, false}};
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QStringLiteral("FOPold%1").arg(++n);
        ShareRow row;
        row.policyId = id;
        row.fileId = QStringLiteral("F000002");
        row.mode = QStringLiteral("previewOnly");
        row.approval = c.approval ? QVariant(QString::fromLatin1(c.approval)) : QVariant();
        row.requestId = QStringLiteral("Rold");
        row.validUntil = now + 600;
        row.revokedAt = c.revoked ? QVariant(9) : QVariant();
        shareRow(row);
        // An active reference from the old scope. The accepted set further down must switch it
        // off.
        shareReference(id + QStringLiteral(":F000002"), 102);
        const Reply r =
            set(bob(), QJsonObject{{"policyId", id}, {"taskId", "T4"}, {"fileId", "F000001"}, {"mode", "download"}});
        // bob is not the creator: only the creator or an admin may set it.
        EXPECT_EQ(r.err, QStringLiteral("permission_denied")) << id.toStdString();
        // The limit is sent as a string and the scope with "b" before "a", to show that the first
        // is read as the number 7 and the second is stored as compact JSON with its keys sorted.
        const Reply a = set(admin(), QJsonObject{{"policyId", id},
                                                 {"taskId", "T4"},
                                                 {"fileId", "F000001"},
                                                 {"mode", "download"},
                                                 {"extractCountLimit", "7"},
                                                 {"recipientScope", QJsonObject{{"b", 1}, {"a", "x"}}}});
        ASSERT_EQ(a.err, QString()) << id.toStdString();
        // The old share was no longer in force, so the new values go straight into the row and
        // nothing is parked.
        EXPECT_EQ(a.data.value("replacesActivePolicy"), QJsonValue(false)) << id.toStdString();
        // The revocation and the approval time are cleared, while created_at and created_by stay
        // as they were. valid_until is still now + 600, because the body names no validity and the
        // stored one has not run out.
        EXPECT_EQ(sql(QStringLiteral("SELECT file_id || '|' || permission_mode || '|' || approval_status || '|' || "
                                     "COALESCE(revoked_at, '-') || '|' || approval_request_id || '|' || "
                                     "extract_count_limit || '|' || valid_until || '|' || recipient_scope || '|' || "
                                     "created_at || '|' || created_by || '|' || COALESCE(approved_at, '-') FROM "
                                     "file_outbound_policy WHERE policy_id=?"),
                      {id})
                      .toString(),
                  QStringLiteral("F000001|download|pending|-|%1|7|%2|{\"a\":\"x\",\"b\":1}|5|%3|-")
                      .arg(a.data.value("approvalRequestId").toString())
                      .arg(now + 600)
                      .arg(adminId))
            << id.toStdString();
        // The old reference is revoked with the pending reason, and none is made for F000001 yet,
        // since references to the new scope wait for the approval.
        EXPECT_EQ(references(id), id + QStringLiteral(":F000002=0/policy_approval_pending")) << id.toStdString();
    }
}

// Each case runs until the clock did not move during the call, so the window's edges are exact.
TEST_F(FilePolicySetTest, ValidityWindow)
{
    ShareRow live;
    live.policyId = QStringLiteral("FOPlive");
    live.approval = QStringLiteral("rejected");
    live.validUntil = now + 1000;
    shareRow(live);
    // Copies the first row, so the two differ only in their id and in whether their validity has
    // passed.
    ShareRow stale = live;
    stale.policyId = QStringLiteral("FOPstale");
    stale.validUntil = now - 1;
    shareRow(stale);
    // 604800 is the default of seven days and 2592000 the limit of thirty. FOPlive and FOPstale
    // send no time at all: the stored validity is used for both, and passes only if it still lies
    // ahead.
    const struct {
        const char* name;
        const char* policyId;
        const char* validFrom;   // nullptr: absent
        const char* validUntil;  // "+N": now + N seconds; nullptr: absent
        qint64 expectUntil;      // offset from now; 0: refused
    } cases[] = {
        {"new without validUntil", nullptr, nullptr, nullptr, 604800},
        {"existing row keeps its validity", "FOPlive", nullptr, nullptr, 1000},
        {"existing row whose validity passed", "FOPstale", nullptr, nullptr, 0},
        {"thirty days", nullptr, nullptr, "+2592000", 2592000},
        {"thirty days and a second", nullptr, nullptr, "+2592001", 0},
        {"now is not the future", nullptr, nullptr, "+0", 0},
        {"from equal to until", nullptr, "+500", "+500", 0},
        {"from before until", nullptr, "+499", "+500", 500},
        {"zero from is none", nullptr, "0", "+500", 500},
    };
    for (const auto& c : cases) {
        Reply r;
        qint64 t0 = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // A set that succeeded in an earlier attempt left a request and turned its row to
            // pending, so the next attempt would be refused with approval_exists. Both are put
            // back before each try.
            sql(QStringLiteral("DELETE FROM approval_request"));
            sql(QStringLiteral("UPDATE file_outbound_policy SET approval_status='rejected' WHERE policy_id "
                               "IN ('FOPlive','FOPstale')"));
            // The result counts if the clock still shows t0 after the call. Otherwise "+2592001"
            // would fall exactly on thirty days once a second had passed, and would be accepted
            // although the case expects a refusal.
            t0 = QDateTime::currentSecsSinceEpoch();
            QJsonObject body{{"taskId", "T4"}};
            if (c.policyId)
                body.insert("policyId", QString::fromLatin1(c.policyId));
            const auto at = [t0](const char* text) {
                // "+500" becomes t0 + 500 as text; a value without the plus sign, like the "0" of
                // the last case, is sent as it stands.
                return text[0] == '+' ? QString::number(t0 + QByteArray(text + 1).toLongLong())
                                      : QString::fromLatin1(text);
            };
            if (c.validFrom)
                body.insert("validFrom", at(c.validFrom));
            // validUntil is sent in its snake_case spelling and validFrom in camelCase, so both
            // ways of writing a key are used.
            if (c.validUntil)
                body.insert("valid_until", at(c.validUntil));
            r = set(admin(), body);
            if (QDateTime::currentSecsSinceEpoch() == t0)
                break;
            // Only a row this attempt created goes; an existing row the case names stays for the next attempt.
            if (r.err.isEmpty() && !c.policyId)
                sql(QStringLiteral("DELETE FROM file_outbound_policy WHERE policy_id=?"),
                    {r.data.value("policyId").toString()});
        }
        if (c.expectUntil == 0) {
            EXPECT_EQ(r.err, QStringLiteral("bad_policy_validity")) << c.name;
            EXPECT_EQ(r.status, 400) << c.name;
            continue;
        }
        ASSERT_EQ(r.err, QString()) << c.name;
        // The rows made above count their validity from the fixture's now, while a share created
        // in the loop counts from t0. FOPlive must therefore read now + 1000 even if the clock has
        // moved on since.
        const qint64 base = c.policyId ? now : t0;
        EXPECT_EQ(column(r.data.value("policyId").toString(), "valid_until"), QString::number(base + c.expectUntil))
            << c.name;
    }
}

TEST_F(FilePolicySetTest, BodyReaders)
{
    EXPECT_EQ(parsePolicyTime(QStringLiteral(" 1893456000 ")), 1893456000);
    // This is the largest number still read as seconds. One more, 10000000000, is taken as
    // milliseconds and divided to 10000000; 1893456000123 likewise loses its last three digits.
    EXPECT_EQ(parsePolicyTime(QStringLiteral("9999999999")), 9999999999LL);
    EXPECT_EQ(parsePolicyTime(QStringLiteral("10000000000")), 10000000);
    EXPECT_EQ(parsePolicyTime(QStringLiteral("1893456000123")), 1893456000);
    // Callers treat zero or less as no usable time, so the exact value for a negative number is
    // left open.
    EXPECT_LE(parsePolicyTime(QStringLiteral("-5")), 0);
    EXPECT_EQ(parsePolicyTime(QStringLiteral("")), 0);
    EXPECT_EQ(parsePolicyTime(QStringLiteral("soon")), 0);
    // A time without a zone is read as local time. The expected value is worked out by Qt in the
    // same zone, so the check does not depend on where it runs.
    EXPECT_EQ(parsePolicyTime(QStringLiteral("2030-01-02 03:04")),
              QDateTime(QDate(2030, 1, 2), QTime(3, 4), Qt::LocalTime).toSecsSinceEpoch());
    EXPECT_EQ(parsePolicyTime(QStringLiteral("2030-01-02T03:04:05")),
              QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::LocalTime).toSecsSinceEpoch());
    // The trailing Z makes it UTC, so the number is fixed: 1893456000 is the start of 2030, a day
    // adds 86400 and 03:04:05 adds 11045, which gives 1893553445.
    EXPECT_EQ(parsePolicyTime(QStringLiteral("2030-01-02T03:04:05Z")), 1893553445);

    // The order of the keys is their precedence; a later key is looked at when the earlier ones
    // are absent or hold something that cannot be used.
    const QStringList keys{QStringLiteral("extractCountLimit"), QStringLiteral("extract_count_limit"),
                           QStringLiteral("count")};
    // A JSON number ends the search even if it does not fit: 7.5 and 2147483648, one above the
    // largest int, give the default 0 although "count" follows. A string that is no int, or a
    // value of another type such as true, is passed over, so "2147483648" as text leads on to the
    // 5.
    const struct {
        const char* body;
        int expect;
    } ints[] = {
        {R"({"extractCountLimit":"7"})", 7},
        {R"({"extractCountLimit":" -3 "})", -3},
        {R"({"extractCountLimit":7.5,"count":9})", 0},
        {R"({"extractCountLimit":2147483648,"count":9})", 0},
        {R"({"extractCountLimit":"seven","extract_count_limit":"8","count":9})", 8},
        {R"({"extractCountLimit":"seven","count":"nine"})", 0},
        {R"({"extractCountLimit":true,"count":4})", 4},
        {R"({"extract_count_limit":"2147483648","count":"5"})", 5},
    };
    for (const auto& c : ints)
        EXPECT_EQ(jsonIntFromKeys(json(c.body), keys, 0), c.expect) << c.body;

    // The modes are compared exactly, so a difference in case or an empty string is refused.
    for (const char* mode : {"download", "previewOnly", "disabled"})
        EXPECT_TRUE(isValidPermissionMode(QString::fromLatin1(mode))) << mode;
    for (const char* mode : {"previewonly", "Download", "", "none"})
        EXPECT_FALSE(isValidPermissionMode(QString::fromLatin1(mode))) << mode;

    // Objects and arrays are stored as compact JSON, and text is trimmed. Blank text and values of
    // other types, such as the number 5, become an empty object, so the column holds something in
    // each case.
    const struct {
        QJsonValue scope;
        const char* stored;
    } scopes[] = {
        {QJsonObject{{"fileNames", QJsonArray{"a b"}}}, R"({"fileNames":["a b"]})"},
        {QJsonArray{1, "x"}, R"([1,"x"])"},
        {QStringLiteral("  team-a  "), "team-a"},
        {QStringLiteral("   "), "{}"},
        {QJsonValue(5), "{}"},
    };
    for (const auto& c : scopes) {
        // No policyId is sent, so each scope gets a new share and none is refused because an
        // earlier one waits.
        const Reply r = set(admin(), QJsonObject{{"taskId", "T4"}, {"recipientScope", c.scope}});
        ASSERT_EQ(r.err, QString()) << c.stored;
        EXPECT_EQ(column(r.data.value("policyId").toString(), "recipient_scope"), QString::fromLatin1(c.stored));
    }
}

TEST_F(FilePolicySetTest, WithoutAnApprovalServiceNoShareIsWritten)
{
    // An empty gate stands for a server in which no approval service was installed.
    installApprovalGate({});
    const qint64 sharesBefore = count("file_outbound_policy");
    const qint64 requestsBefore = count("approval_request");
    const Reply r = set(admin(), QJsonObject{{"taskId", "T4"}, {"fileId", "F000001"}, {"extractCode", "Zz9k"}});
    // The code joins the step that failed and the reason given for it.
    EXPECT_EQ(r.err, QStringLiteral("approval_insert_failed:approval_service_not_installed"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.data.isEmpty());
    // A share that no one can be asked to approve must not stay behind, so the set fails as a
    // whole.
    EXPECT_EQ(count("file_outbound_policy"), sharesBefore);
    EXPECT_EQ(count("approval_request"), requestsBefore);
}

TEST_F(FilePolicySetTest, RefusalsWriteNothing)
{
    // Rows written before the tenant triggers existed: one of another tenant under this corp, one without tenant.
    for (const char* trigger : {"required_ins", "match_ins"})
        sql(QStringLiteral("DROP TRIGGER trg_file_outbound_policy_tenant_%1").arg(QLatin1String(trigger)));
    // Tcancel is cancelled by its status alone, and Tcancelled has an approved status with only a
    // cancel time of 5. Both have to be refused, so neither sign can be left unchecked.
    task(QStringLiteral("Tcancel"), adminId, QStringLiteral("C"));
    task(QStringLiteral("Tcancelled"), adminId, QStringLiteral("F"), QStringLiteral("approved"), 5);
    task(QStringLiteral("Trejected"), adminId, QStringLiteral("F"), QStringLiteral("rejected"));
    task(QStringLiteral("Tawaiting"), adminId, QStringLiteral("W"), QStringLiteral("awaiting_files"));
    // Its corp is the fixture's own and only the tenant differs. The corp check lets it pass, so
    // it is the tenant check that has to stop it.
    ShareRow foreign;
    foreign.policyId = QStringLiteral("FOPforeign");
    foreign.tenantId = otherTenant;
    foreign.corpId = QStringLiteral("1001");
    foreign.approval = QStringLiteral("rejected");
    shareRow(foreign);
    ShareRow colleague;
    colleague.policyId = QStringLiteral("FOPadmin");
    colleague.approval = QStringLiteral("rejected");
    colleague.validUntil = now + 100;
    shareRow(colleague);
    // Created by bob, so when he gets policy_not_found the cause is the library task id and not a
    // missing right to the row.
    ShareRow library;
    library.policyId = QStringLiteral("EXlib");
    library.taskId = QStringLiteral("__library__");
    library.approval = QStringLiteral("rejected");
    library.createdBy = bobId;
    shareRow(library);
    ShareRow legacy;  // written before tenants were recorded, and not bob's
    legacy.policyId = QStringLiteral("FOPlegacy");
    legacy.noTenant = true;
    legacy.approval = QStringLiteral("rejected");
    shareRow(legacy);

    // bob with another corp on his account. The case sends corpId 1001 in the body, so it is the
    // mismatch with the caller that refuses it.
    AuthUser otherCorp = bob();
    otherCorp.corpId = QStringLiteral("2002");
    // Some cases break two rules at once to fix the order of the checks: bob's bogus mode on T4
    // answers permission_denied, so the task is checked before the mode, and a bad mode together
    // with encryption answers bad_permission_mode.
    const struct {
        const char* name;
        AuthUser user;
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {"empty task id", admin(), R"({"taskId":" "})", "missing_task_id", 400},
        {"blank corp", admin(), R"({"taskId":"T4","corpId":""})", "missing_task_id", 400},
        {"other corp", admin(), R"({"taskId":"T4","corpId":"2002"})", "permission_denied", 403},
        {"caller of another corp", otherCorp, R"({"taskId":"T5","corpId":"1001"})", "permission_denied", 403},
        {"not the task's creator", bob(), R"({"taskId":"T4"})", "permission_denied", 403},
        {"no such task", admin(), R"({"taskId":"T404"})", "task_not_found", 404},
        {"cancelled task", admin(), R"({"taskId":"Tcancel"})", "state_conflict", 409},
        {"task with cancel time", admin(), R"({"taskId":"Tcancelled"})", "state_conflict", 409},
        {"refused task", admin(), R"({"taskId":"Trejected"})", "state_conflict", 409},
        {"task check before mode", bob(), R"({"taskId":"T4","mode":"bogus"})", "permission_denied", 403},
        {"mode", admin(), R"({"taskId":"T4","permissionMode":"previewonly"})", "bad_permission_mode", 400},
        {"mode before encryption", admin(), R"({"taskId":"T4","mode":"x","encryptionRequired":true})",
         "bad_permission_mode", 400},
        {"encryption without its module", admin(), R"({"taskId":"T4","encryption_required":"yes"})",
         "encryption_unavailable", 409},
        {"another tenant's share", admin(), R"({"taskId":"T4","policyId":"FOPforeign"})", "file_policy_tenant_mismatch",
         409},
        {"a colleague's share", bob(), R"({"taskId":"T5","policyId":"FOPadmin"})", "permission_denied", 403},
        {"a colleague's untenanted share", bob(), R"({"taskId":"T5","policyId":"FOPlegacy"})", "permission_denied",
         403},
        {"a library share", bob(), R"({"taskId":"T5","policyId":"EXlib"})", "policy_not_found", 404},
        {"a library share for an admin", admin(), R"({"taskId":"T4","policyId":"EXlib"})", "policy_not_found", 404},
        {"validity", admin(), R"({"taskId":"T4","validUntil":"2001-01-01 00:00"})", "bad_policy_validity", 400},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so a refusal that wrote something is reported under its own
        // name.
        const QString before = footprint();
        const Reply r = set(c.user, json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.data.isEmpty()) << c.name;
        EXPECT_EQ(footprint(), before) << c.name;
    }
    EXPECT_EQ(column("FOPlegacy", "tenant_id"), QStringLiteral("NULL")) << "no backfill for a refused set";
    EXPECT_EQ(audits("file.policy.set"), 0);
    // The refused encryption is recorded for the module, with the capability service's reason.
    QString reason;
    // The reason is asked from the capability service and not spelled out, so the test follows
    // whatever that service answers.
    ASSERT_FALSE(VyrnModuleCapabilityService(config, db()).isModuleEnabled(tenant, "quantum_crypto", &reason));
    // A single entry is expected: the case with both a bad mode and encryption stops at the mode
    // and must not be recorded. Unlike everything else a refused set might write, this entry has
    // to remain.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(module_key || '/' || status || '/' || reason_code, ' ') FROM "
                                 "module_audit_event WHERE event_type='crypto.policy.rejected'"))
                  .toString(),
              QStringLiteral("quantum_crypto/failure/") + reason);

    // The same set on a task that is waiting for files succeeds, so the refusals above come from
    // cancellation and rejection and not from any unfinished state.
    const Reply awaiting = set(admin(), json(R"({"taskId":"Tawaiting"})"));
    EXPECT_EQ(awaiting.err, QString()) << "a task still collecting files can be shared";
    const Reply own = set(bob(), json(R"({"taskId":"T5","fileId":"F000009"})"));
    EXPECT_EQ(own.err, QString()) << "bob's own task";
    // An admin may set the row without a tenant that bob was refused. The row then gets the tenant
    // and is rewritten.
    const Reply legacyAdmin = set(admin(), json(R"({"taskId":"T4","policyId":"FOPlegacy"})"));
    EXPECT_EQ(legacyAdmin.err, QString());
    EXPECT_EQ(column("FOPlegacy", "tenant_id"), QString::number(tenant)) << "backfilled, then rewritten";
    EXPECT_EQ(column("FOPlegacy", "approval_status"), QStringLiteral("pending"));

    // An empty policyId falls back to "id", which is why the second body reports an unknown policy
    // and not a missing one. A mod hides another tenant's share as not found, where a set reports
    // the mismatch. EXlib fails on its task, since the stored "__library__" is no task.
    const struct {
        const char* body;
        const char* err;
        int status;
    } mods[] = {
        {R"({"permissionMode":"disabled"})", "missing_policy_id", 400},
        {R"({"policyId":"","id":"FOPnone"})", "policy_not_found", 404},
        {R"({"policyId":"FOPforeign"})", "policy_not_found", 404},
        {R"({"policyId":"EXlib"})", "task_not_found", 404},
    };
    for (const auto& c : mods) {
        const Reply r = mod(admin(), json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
    }
}

// A refusal after the row was written takes the row, the revoked references and the request back with it.
TEST_F(FilePolicySetTest, LateFailuresRollEverythingBack)
{
    ShareRow old;
    old.policyId = QStringLiteral("FOPback");
    old.approval = QStringLiteral("rejected");
    old.validUntil = now + 100;
    shareRow(old);
    // The set revokes this reference on its way, and the digest counts active references, so a
    // rollback that forgot it would be noticed.
    shareReference(QStringLiteral("FOPback:F000001"), 101);
    const QString before = footprint();

    // The submission refuses (a carbon-copy reader who is not an auditor): its code and status, nothing kept.
    Reply r = set(admin(), json(R"({"taskId":"T4","policyId":"FOPback","collaboration":{"ccUserIds":["bob"]}})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_actor_not_auditor"));
    EXPECT_EQ(r.status, 400);
    // The request is submitted after the share row is written, so the row must go back to its
    // rejected state along with everything else.
    EXPECT_EQ(footprint(), before) << r.err.toStdString();

    // The row changes under the set between its write and the link: "file_policy_approval_link_missing".
    sql(QStringLiteral("CREATE TEMP TRIGGER steal AFTER INSERT ON approval_request BEGIN "
                       "UPDATE file_outbound_policy SET approval_status='canceled' WHERE policy_id='FOPback'; END"));
    // The trigger fires when the request is inserted, at which point the share is already written
    // as pending. It turns the row to canceled, so the step that links the request finds no
    // pending row to attach it to.
    r = set(admin(), json(R"({"taskId":"T4","policyId":"FOPback"})"));
    EXPECT_EQ(r.err, QStringLiteral("file_policy_approval_link_missing"));
    EXPECT_EQ(r.status, 409);
    // The trigger's own update ran inside the same transaction, so the row reads rejected again
    // and not canceled.
    EXPECT_EQ(footprint(), before);
    // Dropped before the next case, so that only one interference is at work at a time.
    sql(QStringLiteral("DROP TRIGGER steal"));

    // A decision that lands between the reads and the write is not overwritten: "approval_workflow_stale".
    sql(QStringLiteral("CREATE TEMP TRIGGER decide BEFORE INSERT ON file_outbound_policy BEGIN "
                       "UPDATE file_outbound_policy SET approval_status='pending' WHERE policy_id='FOPback'; END"));
    // The set writes through an INSERT even though the row exists, so this trigger runs just
    // before the write. It turns the row that was read as rejected into a pending one, and the
    // write must notice the difference.
    r = set(admin(), json(R"({"taskId":"T4","policyId":"FOPback"})"));
    EXPECT_EQ(r.err, QStringLiteral("approval_workflow_stale"));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(footprint(), before);
    sql(QStringLiteral("DROP TRIGGER decide"));

    // With both triggers gone the same body is accepted, so the failed sets have left nothing that
    // blocks a later one.
    r = set(admin(), json(R"({"taskId":"T4","policyId":"FOPback"})"));
    EXPECT_EQ(r.err, QString());
}

class FilePolicySearchTest : public FilePolicySetTest
{
  protected:
    void SetUp() override
    {
        FilePolicySetTest::SetUp();
        // In "by", 0 stands for the admin and any other value for bob. The update times fall from
        // row to row, so the expected lists follow the order of this table, newest first. EXlib2
        // holds its library file ids as plain text instead of an array, and FOPbroken has a scope
        // that is not JSON, to show that such rows do not break a search.
        const struct {
            const char* id;
            const char* task;
            const char* file;
            qint64 by;
            const char* scope;
            qint64 updated;
        } rows[] = {
            {"FOPwhole", "T4", "", 0, "{}", 50},
            {"FOPone", "T4", "F000002", 0, "{}", 40},
            {"FOPbob", "T5", "F000009", 1, "{}", 30},
            {"EXlib1", "__library__", "", 1,
             R"({"sourceType":"fileLibrary","libraryFileIds":["FL77"],"fileNames":["Budget.XLSX"]})", 20},
            {"EXlib2", "__library__", "", 0, R"({"libraryFileIds":"FL88","fileNames":["x"]})", 10},
            {"FOPbroken", "Tgone", "", 0, "{not json", 5},
        };
        for (const auto& r : rows) {
            ShareRow s;
            s.policyId = QString::fromLatin1(r.id);
            s.taskId = QString::fromLatin1(r.task);
            s.fileId = QString::fromLatin1(r.file);
            s.createdBy = r.by ? bobId : adminId;
            s.scope = QString::fromLatin1(r.scope);
            s.updatedAt = r.updated;
            shareRow(s);
        }
        ShareRow foreign;
        // Belongs to another tenant and must not turn up in any result, not even for the admin.
        foreign.policyId = QStringLiteral("FOPforeign");
        foreign.tenantId = otherTenant;
        shareRow(foreign);
    }
    // Joins the policy ids in the order the search gave them, so comparing the string checks the
    // sorting as well as the selection.
    QString ids(const Reply& r)
    {
        QStringList out;
        for (const QJsonValue& row : r.data.value("rows").toArray())
            out << row.toObject().value("policyId").toString();
        return out.join(',');
    }
};

TEST_F(FilePolicySearchTest, VisibilityFiltersAndKeyword)
{
    // A fileId keeps shares of that file and also those that name no file, so library shares and
    // shares of other tasks stay in the list. Keywords ignore case and match parts of ids and
    // names. "minutes" finds both the whole-task share and the share of the one file. "%" finds
    // nothing because it is taken literally, and "_" finds the two library shares through their
    // task id "__library__".
    const struct {
        const char* name;
        bool asAdmin;
        const char* body;
        const char* ids;
    } cases[] = {
        {"admin sees the tenant's", true, "{}", "FOPwhole,FOPone,FOPbob,EXlib1,EXlib2,FOPbroken"},
        {"bob sees his own", false, "{}", "FOPbob,EXlib1"},
        {"library shares", true, R"({"sourceType":"Share_Management"})", "EXlib1,EXlib2"},
        {"library by another key", true, R"({"policy_source":" fileLibrary "})", "EXlib1,EXlib2"},
        {"task shares", true, R"({"source_type":"SEND"})", "FOPwhole,FOPone,FOPbob,FOPbroken"},
        {"task", true, R"({"taskId":"T4"})", "FOPwhole,FOPone"},
        {"file with every whole-task share", true, R"({"fileId":"F000009"})",
         "FOPwhole,FOPbob,EXlib1,EXlib2,FOPbroken"},
        {"policy id", true, R"({"kw":"fopON"})", "FOPone"},
        {"task id", true, R"({"kw":"t5"})", "FOPbob"},
        {"file id", true, R"({"kw":"f000002"})", "FOPone"},
        {"library file id", true, R"({"kw":"fl7"})", "EXlib1"},
        {"library scope that is no array", true, R"({"kw":"fl88"})", ""},
        {"library file name", true, R"({"kw":"budget.x"})", "EXlib1"},
        {"task file name of a whole-task share", true, R"({"kw":"REPORT-q"})", "FOPwhole"},
        {"task file name of a file share", true, R"({"kw":"minutes"})", "FOPwhole,FOPone"},
        {"like characters are literal", true, R"({"kw":"%"})", ""},
        {"underscore is literal", true, R"({"kw":"_"})", "EXlib1,EXlib2"},
        {"nothing", true, R"({"kw":"zzz"})", ""},
    };
    for (const auto& c : cases) {
        const Reply r = search(c.asAdmin ? admin() : bob(), json(c.body));
        ASSERT_EQ(r.err, QString()) << c.name;
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(ids(r), QString::fromLatin1(c.ids)) << c.name;
        // The ids are joined by commas, so their number is the commas plus one; an empty result
        // needs its own branch, or it would count as one.
        EXPECT_EQ(r.data.value("total").toInt(), ids(r).isEmpty() ? 0 : ids(r).count(',') + 1) << c.name;
    }
}

TEST_F(FilePolicySearchTest, PagingRowsAndRefusals)
{
    // Pages count from zero, so page 1 of four rows each holds the fifth and sixth of the six
    // shares. The size is sent as text and the index in snake_case, and both are read.
    Reply r = search(admin(), json(R"({"pageRow":"4","page_idx":1})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(ids(r), QStringLiteral("EXlib2,FOPbroken"));
    // Six rows at four to a page need two pages, the last one half full.
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 2);
    EXPECT_EQ(r.data.value("pageIdx").toInt(), 1);
    EXPECT_EQ(r.data.value("pageRow").toInt(), 4);
    EXPECT_EQ(r.data.value("total").toInt(), 6);

    r = search(admin(), json(R"({"kw":"none-such"})"));
    // An empty result has no pages at all, not one empty page.
    EXPECT_EQ(r.data.value("pageCnt").toInt(), 0);
    EXPECT_TRUE(r.data.value("rows").toArray().isEmpty());

    // A row is the share JSON, with the task's files and their usage.
    r = search(admin(), json(R"({"kw":"fopwhole"})"));
    const QJsonObject row = r.data.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("approvalStatus").toString(), QStringLiteral("pending"));
    // The share names no file, so the row lists the three files of T4.
    EXPECT_EQ(row.value("files").toArray().size(), 3);
    EXPECT_EQ(row.value("extractCountUsageMode").toString(), QStringLiteral("perFile"));

    // The page size must lie between 1 and 500. These are the values just outside that range; 500
    // itself is accepted at the end of the test.
    const struct {
        const char* body;
        const char* err;
        int status;
    } refusals[] = {
        {R"({"pageRow":0})", "bad_page", 400},
        {R"({"pageRow":501})", "bad_page", 400},
        {R"({"pageIdx":-1})", "bad_page", 400},
        {R"({"sourceType":"bogus"})", "bad_policy_source_type", 400},
        {R"({"corpId":"2002"})", "permission_denied", 403},
    };
    for (const auto& c : refusals) {
        r = search(admin(), json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
    }
    r = search(admin(), json(R"({"pageRow":500})"));
    EXPECT_EQ(r.err, QString());
}

TEST_F(FilePolicySearchTest, KeywordFindsTaskFilesByIndex)
{
    zulvas_test::StatementTrace trace(db());
    // All three conditions at once and as bob, so the search combines the keyword, the two filters
    // and his limited view in a single query.
    const Reply r = search(bob(), json(R"({"kw":"notes","fileId":"F000009","taskId":"T5"})"));
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(ids(r), QStringLiteral("FOPbob"));
    // No statement of the search may read one of these three tables from end to end.
    EXPECT_EQ(
        trace.scanning({QStringLiteral("task"), QStringLiteral("task_file"), QStringLiteral("file_outbound_policy")}),
        QStringList());
    QString plan;
    for (const QString& statement : trace.statements()) {
        // Only the counting statement is planned again. If none begins like this, plan stays empty
        // and both checks at the end fail, so a reworded query does not slip through.
        if (!statement.startsWith(QLatin1String("SELECT COUNT(*) FROM file_outbound_policy")))
            continue;
        QSqlQuery q(db());
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
        // Qt refuses to run a statement unless each placeholder has a value. NULL is enough,
        // because EXPLAIN QUERY PLAN shows how the query would run without running it.
        for (qsizetype i = statement.count(QLatin1Char('?')); i > 0; --i)
            q.addBindValue(QVariant());
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        // Column 3 of the plan holds the text that names the index used for each table.
        while (q.next())
            plan += q.value(3).toString() + QLatin1Char('\n');
    }
    EXPECT_TRUE(plan.contains(QLatin1String("idx_task_tenant_task_id"))) << plan.toStdString();
    // SQLite gives this kind of name to an index it creates itself for a PRIMARY KEY or UNIQUE
    // constraint, so the files are found through a key of task_file.
    EXPECT_TRUE(plan.contains(QLatin1String("sqlite_autoindex_task_file_1"))) << plan.toStdString();
}

}  // namespace
