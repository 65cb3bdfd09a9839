// Which stored rate-limit rules apply to a subject now (values, metric, direction aliases, schedules, subjects,
// exceptions, bucket keys), the byte rate and upload chunk size they give, and the pure helpers: the refusal
// test, pacing directions, the proxy sub-request direction and the Range byte count.
#include "core/vyrn_http_reply.h"
#include "support/statement_plans.h"
#include "unit/policy/rate_limit_fixture.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>

#include <string>
#include <vector>

namespace {

using zulvas_test::RateLimitTest;
using zulvas_test::RateRule;

// Who asks. The type and key go to the service as they stand; for the type user, an id and a name
// are passed as well.
struct Subject {
    const char* type;
    const char* key;
    bool alice;  // user id and name of alice; else bob's for "user" subjects, nothing for the others
};

// One row of the table below: the stored rules, the question put to the service, and the rules
// that should answer it.
struct EffectiveCase {
    const char* name;
    // The complete set of rules for the case. Those of the case before are deleted first.
    std::vector<RateRule> rules;
    const char* direction;
    const char* metric;
    Subject subject;
    // The order counts too. Where the rules R1, R2, G1 and G2 are stored in that order, G1 is
    // still expected ahead of R1.
    const char* expected;  // "policyId=bucketKey" joined by ","
};

class EffectivePolicies : public RateLimitTest {
protected:
    // Stores the rules of one case, resolves them and flattens the answer into one string, so that
    // a wrong rule, bucket or order shows up in a single comparison. Success is handed back apart,
    // since an empty answer may be right.
    std::string resolve(const EffectiveCase& c, QString* err, bool* ok)
    {
        seed.exec(QStringLiteral("DELETE FROM rate_limit_policy"));
        for (const RateRule& r : c.rules)
            addRule(r);
        const bool user = QByteArray(c.subject.type) == "user";
        // Subjects that are not users get id 0 and no name, so rules that name a user have nothing
        // to match.
        const qint64 id = user ? (c.subject.alice ? aliceId : bobId) : 0;
        const QString name = user ? QString::fromLatin1(c.subject.alice ? "alice" : "bob") : QString();
        QList<EffectiveRateLimitPolicy> list;
        *ok = service().loadEffectivePolicies(tenant, QString::fromLatin1(c.direction), QString::fromLatin1(c.metric),
                                              QString::fromLatin1(c.subject.type), QString::fromLatin1(c.subject.key),
                                              id, name, &list, err);
        QStringList out;
        for (const EffectiveRateLimitPolicy& p : list)
            out << p.policyId + QLatin1Char('=') + p.bucketKey;
        return out.join(QLatin1Char(',')).toStdString();
    }
};

TEST_F(EffectivePolicies, RulesThatApplyAndTheirBuckets)
{
    const qint64 auditor = seed.builtinRole(QStringLiteral("auditor"));
    // A missing role would make the role cases fail for the wrong reason, so the test stops here.
    ASSERT_GT(auditor, 0);
    seed.assign(aliceId, auditor);
    // Alice is an active member of W1 and has left W2. Only W1 may count, both for group rules and
    // for group exceptions.
    seed.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, status, "
                             "created_at, updated_at) VALUES('C1', ?, 'W1', ?, 'active', 1, 1), "
                             "('C1', ?, 'W2', ?, 'left', 1, 1)"),
              {tenant, aliceId, tenant, aliceId});
    // Stops on a failed insert, which would otherwise look like a rule that does not apply.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const std::string aliceIdText = std::to_string(aliceId);
    // The same id once as a JSON number and once as a JSON string. Only the string form takes
    // alice out of a rule.
    const std::string aliceIdNumber = "{\"userIds\":[" + aliceIdText + "]}";
    const std::string aliceIdString = "{\"userIds\":[\"" + aliceIdText + "\"]}";
    // Today and another day of the week in UTC, for the schedules.
    const int today = QDateTime::fromMSecsSinceEpoch(kStartMs, QTimeZone::utc()).date().dayOfWeek();
    // Days are numbered as Qt does it, from 1 for Monday to 7 for Sunday.
    const std::string todayOnly = "{\"days\":[" + std::to_string(today) + "]}";
    // The next day of the week, with Sunday going round to Monday: 3 gives 4, and 7 % 7 + 1 gives
    // 1.
    const std::string otherDay = "{\"days\":[" + std::to_string(today % 7 + 1) + "]}";

    const Subject aliceUser{"user", "user:alice", true};
    const Subject bobUser{"user", "user:bob", false};
    // Matching is strict in some places and loose in others. User keys in rules compare with case
    // and without wildcards, so Alice and ali* miss alice, yet names and node ids in exceptions
    // ignore case: ALICE and NODE-B both exclude. Blanks around a stored direction are dropped. A
    // misspelt bucket mode such as Shared gives the subject a bucket of its own. Of the schedules,
    // T5 and T6 end earlier than they start, T7 has no end and T3 names an unknown zone; none of
    // these four applies.
    const EffectiveCase cases[] = {
        {"no rules", {}, "upload", "requests", aliceUser, ""},
        {"a zero limit is never effective",
         {{"Z", "upload", "requests", 0, 60}, {"A", "upload", "requests", 1, 60}}, "upload", "requests", aliceUser,
         "A=shared"},
        {"metric must match", {{"B", "upload", "bytes", 9, 1}}, "upload", "requests", aliceUser, ""},
        {"send reads upload rules; a rule stored as send is never found",
         {{"S", "send", "requests", 5, 60}, {"U", " upload ", "requests", 5, 60}}, "send", "requests", aliceUser,
         "U=shared"},
        {"recv and xfer are aliases too",
         {{"D", "download", "bytes", 5, 1}, {"X", "crossNode", "bytes", 5, 1}}, "recv", "bytes", aliceUser,
         "D=shared"},
        {"user keys compare exactly: id, name or subject key",
         {{"A1", "upload", "requests", 1, 1, "user", "Alice"},
          {"A2", "upload", "requests", 1, 1, "user", aliceIdText.c_str()},
          {"A3", "upload", "requests", 1, 1, "user", "alice"},
          {"A4", "upload", "requests", 1, 1, "user", "user:alice"},
          {"A5", "upload", "requests", 1, 1, "user", "ali*"}},
         "upload", "requests", aliceUser, "A2=shared,A3=shared,A4=shared"},
        {"a user rule never reaches a system subject",
         {{"U", "upload", "bytes", 1, 1, "user", "system"}, {"Y", "upload", "bytes", 1, 1, "any"}}, "upload", "bytes",
         {"system", "system", false}, "Y=shared"},
        {"node rules by node id or whole key",
         {{"N1", "crossNode", "bytes", 1, 1, "node", "node-b"},
          {"N2", "crossNode", "bytes", 1, 1, "node", "node:node-b"},
          {"N3", "crossNode", "bytes", 1, 1, "node", "node-c"},
          {"N4", "crossNode", "bytes", 1, 1, "user", "node:node-b"}},
         "xfer", "bytes", {"node", "node:node-b", false}, "N1=shared,N2=shared"},
        {"role and group rules need the membership",
         {{"R1", "upload", "requests", 1, 1, "role", "auditor"},
          {"R2", "upload", "requests", 1, 1, "role", "system_admin"},
          {"G1", "upload", "requests", 1, 1, "group", "W1"},
          {"G2", "upload", "requests", 1, 1, "group", "W2"}},
         "upload", "requests", aliceUser, "G1=shared,R1=shared"},
        {"role and group rules for bob", {{"R1", "upload", "requests", 1, 1, "role", "auditor"},
                                         {"G1", "upload", "requests", 1, 1, "group", "W1"}},
         "upload", "requests", bobUser, ""},
        {"unknown subject types apply to nobody", {{"Q", "upload", "requests", 1, 1, "department", "x"}}, "upload",
         "requests", aliceUser, ""},
        {"exception usernames skip alice",
         {{"E", "upload", "requests", 1, 1, "all", "", "shared", "{\"usernames\":[\"ALICE\"]}"}}, "upload",
         "requests", aliceUser, ""},
        {"exception usernames keep bob",
         {{"E", "upload", "requests", 1, 1, "all", "", "shared", "{\"usernames\":[\"alice\"]}"}}, "upload",
         "requests", bobUser, "E=shared"},
        {"a numeric user id excludes nobody",
         {{"E", "upload", "requests", 1, 1, "all", "", "shared", aliceIdNumber.c_str()}}, "upload", "requests",
         aliceUser, "E=shared"},
        {"a textual user id excludes",
         {{"E", "upload", "requests", 1, 1, "all", "", "shared", aliceIdString.c_str()}}, "upload", "requests",
         aliceUser, ""},
        {"exception roles and groups",
         {{"E1", "upload", "requests", 1, 1, "all", "", "shared", "{\"roleKeys\":[\"auditor\"]}"},
          {"E2", "upload", "requests", 1, 1, "all", "", "shared", "{\"groupIds\":[\"W1\"]}"},
          {"E3", "upload", "requests", 1, 1, "all", "", "shared", "{\"groupIds\":[\"W2\"]}"}},
         "upload", "requests", aliceUser, "E3=shared"},
        {"exception node ids by id or key",
         {{"E1", "crossNode", "bytes", 1, 1, "all", "", "shared", "{\"nodeIds\":[\"NODE-B\"]}"},
          {"E2", "crossNode", "bytes", 1, 1, "all", "", "shared", "{\"nodeIds\":[\"node:node-b\"]}"},
          {"E3", "crossNode", "bytes", 1, 1, "all", "", "shared", "{\"nodeIds\":[\"node-c\"]}"}},
         "xfer", "bytes", {"node", "node:node-b", false}, "E3=shared"},
        {"exception text that is no object excludes nobody",
         {{"E", "upload", "requests", 1, 1, "all", "", "shared", "[\"alice\"]"}}, "upload", "requests", aliceUser,
         "E=shared"},
        {"bucket key: shared only for the exact mode",
         {{"M1", "upload", "requests", 1, 1, "all", "", "shared"},
          {"M2", "upload", "requests", 1, 1, "all", "", "exclusive"},
          {"M3", "upload", "requests", 1, 1, "all", "", "Shared"}},
         "upload", "requests", aliceUser, "M1=shared,M2=user:alice,M3=user:alice"},
        {"schedules: today, another day, a bad zone, a window around now, one past it",
         {{"T1", "upload", "requests", 1, 1, "all", "", "shared", "{}", todayOnly.c_str()},
          {"T2", "upload", "requests", 1, 1, "all", "", "shared", "{}", otherDay.c_str()},
          {"T3", "upload", "requests", 1, 1, "all", "", "shared", "{}", todayOnly.c_str(), "Nowhere/Atlantis"},
          {"T4", "upload", "requests", 1, 1, "all", "", "shared", "{}", "{\"start\":\"22:00\",\"end\":\"23:00\"}"},
          {"T5", "upload", "requests", 1, 1, "all", "", "shared", "{}", "{\"start\":\"23:00\",\"end\":\"22:14\"}"},
          {"T6", "upload", "requests", 1, 1, "all", "", "shared", "{}", "{\"start\":\"22:15\",\"end\":\"22:14\"}"},
          {"T7", "upload", "requests", 1, 1, "all", "", "shared", "{}", "{\"start\":\"22:00\"}"}},
         "upload", "requests", aliceUser, "T1=shared,T4=shared"},
        {"a requests resolution accepts any direction word", {{"A", "upload", "requests", 1, 1}}, "sideways",
         "requests", aliceUser, ""},
    };
    for (const EffectiveCase& c : cases) {
        // Adds the case name to each failure message, as all cases share the same two checks.
        SCOPED_TRACE(c.name);
        QString err;
        // Starts as false, so the check below can pass only if the call reported success.
        bool ok = false;
        EXPECT_EQ(resolve(c, &err, &ok), std::string(c.expected));
        EXPECT_TRUE(ok) << err.toStdString();
    }
}

TEST_F(EffectivePolicies, RuleOrderMissingOutputAndFailures)
{
    // The last argument sets the place in the order, and lower numbers come first: C with 1 goes
    // ahead of B with 5.
    addRule({"B", "upload", "requests", 1, 1}, 5);
    addRule({"A", "upload", "requests", 1, 1}, 5);
    addRule({"C", "upload", "requests", 1, 1}, 1);
    // A is switched off and must drop out, which leaves two of the three rules.
    seed.exec(QStringLiteral("UPDATE rate_limit_policy SET enabled=0 WHERE policy_id='A'"));
    QList<EffectiveRateLimitPolicy> list;
    QString err;
    VyrnRateLimitService s = service();
    {
        // Every request reads the rules: in rule order straight from an index, without sorting them first.
        zulvas_test::StatementTrace trace(db());
        ASSERT_TRUE(s.loadEffectivePolicies(tenant, QStringLiteral("upload"), QStringLiteral("requests"),
                                            QStringLiteral("user"), QStringLiteral("user:alice"), aliceId,
                                            QStringLiteral("alice"), &list, &err));
        QString plan;
        // Takes the SQL that the service really ran and asks SQLite how it would run it. The check
        // therefore follows the query when it changes, with no copy of it to keep up to date here.
        for (const QString& statement : trace.statements()) {
            if (!statement.contains(QLatin1String("FROM rate_limit_policy")))
                continue;
            QSqlQuery q(db());
            ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
            // Qt refuses to run a statement when the number of bound values does not match its
            // placeholders, so each placeholder gets a null. The values themselves do not matter,
            // as the rules are not read here.
            for (qsizetype i = statement.count(QLatin1Char('?')); i > 0; --i)
                q.addBindValue(QVariant());
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
            while (q.next())
                plan += q.value(3).toString() + QLatin1Char('\n');
        }
        // This also fails when no statement read the rules table, because the plan is then empty.
        // The test cannot pass by finding nothing to look at.
        EXPECT_TRUE(plan.contains(QLatin1String("USING INDEX"))) << plan.toStdString();
        // SQLite reports a separate sorting step as a temporary B-tree.
        EXPECT_FALSE(plan.contains(QLatin1String("TEMP B-TREE"))) << plan.toStdString();
    }
    // Stops on a wrong size, since the lines below read both entries by position.
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).policyId, QStringLiteral("C"));
    EXPECT_EQ(list.at(1).policyId, QStringLiteral("B"));
    EXPECT_EQ(list.at(1).limitValue, 1);
    EXPECT_EQ(list.at(1).windowSeconds, 1);
    EXPECT_EQ(list.at(1).subjectType, QStringLiteral("all"));

    // Without a list to fill, the call is refused with a code of its own instead of writing
    // through the null pointer.
    EXPECT_FALSE(s.loadEffectivePolicies(tenant, QStringLiteral("upload"), QStringLiteral("requests"),
                                         QStringLiteral("user"), QStringLiteral("user:alice"), aliceId,
                                         QStringLiteral("alice"), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_policy_output_missing"));

    addRule({"BY", "upload", "bytes", 100, 1});
    // For bytes an unknown direction is an error, whereas the same word with requests, the last
    // case of the table above, succeeds with no rules.
    EXPECT_FALSE(s.loadEffectivePolicies(tenant, QStringLiteral("sideways"), QStringLiteral("bytes"),
                                         QStringLiteral("user"), QStringLiteral("user:alice"), aliceId,
                                         QStringLiteral("alice"), &list, &err));
    EXPECT_EQ(err, QStringLiteral("bad_rate_limit_direction"));

    // A failed read of the rules must be reported, or the caller would take it for a subject
    // without limits.
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_policy RENAME TO rate_limit_policy_moved"));
    EXPECT_FALSE(s.loadEffectivePolicies(tenant, QStringLiteral("upload"), QStringLiteral("requests"),
                                         QStringLiteral("user"), QStringLiteral("user:alice"), aliceId,
                                         QStringLiteral("alice"), &list, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_query_failed:"))) << err.toStdString();
}

// The rate of a rule is its limit divided by its window, and the lowest of the applicable rates
// wins. In the result 0 stands for no limit, so a real rule must never come out as 0.
TEST_F(EffectivePolicies, ByteRateIsTheSlowestRule)
{
    // No valid rate is negative, so the 0 below must have been written by the call.
    qint64 rate = -1;
    QString err;
    ASSERT_TRUE(service().userBytesPerSecond(alice, QStringLiteral("upload"), &rate, &err));
    EXPECT_EQ(rate, 0) << "no byte rule: no limit";

    // 1000 bytes in 10 s make 100 a second. B allows 50 a second and is therefore the one that
    // decides.
    addRule({"A", "upload", "bytes", 1000, 10});
    addRule({"B", "upload", "bytes", 50, 1});
    ASSERT_TRUE(service().userBytesPerSecond(alice, QStringLiteral("send"), &rate, &err));
    EXPECT_EQ(rate, 50);
    seed.exec(QStringLiteral("DELETE FROM rate_limit_policy"));
    // One byte in 10 s would be cut to 0 by whole-number division, and 0 would lift the limit
    // altogether. Hence the lowest rate of 1.
    addRule({"C", "upload", "bytes", 1, 10});
    ASSERT_TRUE(service().userBytesPerSecond(alice, QStringLiteral("upload"), &rate, &err));
    EXPECT_EQ(rate, 1) << "a rate below one byte per second counts as one";

    // Rule C names no subject, so it reaches the system subject just as it reached alice.
    ASSERT_TRUE(service().systemBytesPerSecond(tenant, QStringLiteral("C1"), QStringLiteral("upload"),
                                               QStringLiteral("archive"), &rate, &err));
    EXPECT_EQ(rate, 1);
    // 4000 bytes in 2 s make 2000 a second. Rule C is still stored with its rate of 1, but as an
    // upload rule it has no say in a crossNode rate.
    addRule({"N", "crossNode", "bytes", 4000, 2, "node", "node-b"});
    // The blanks around the node id are dropped before it is compared with the rule.
    ASSERT_TRUE(service().nodeBytesPerSecond(QStringLiteral("C1"), QStringLiteral(" node-b "), &rate, &err));
    EXPECT_EQ(rate, 2000);

    struct Refusal {
        const char* name;
        // Brings the three rate calls, whose arguments differ, into one form so that a single loop
        // can check them all.
        std::function<bool(VyrnRateLimitService&, qint64*, QString*)> call;
        const char* code;
    } refusals[] = {
        {"user without tenant",
         [](VyrnRateLimitService& s, qint64* r, QString* e) { return s.userBytesPerSecond(AuthUser(), "upload", r, e); },
         "missing_tenant_id"},
        {"system with a blank corp",
         [this](VyrnRateLimitService& s, qint64* r, QString* e) {
             // One blank is enough to count as a missing corp, although the tenant is valid.
             return s.systemBytesPerSecond(tenant, QStringLiteral(" "), "upload", QString(), r, e);
         },
         "missing_tenant_id"},
        {"node with a blank corp",
         [](VyrnRateLimitService& s, qint64* r, QString* e) { return s.nodeBytesPerSecond(" ", "n", r, e); },
         "missing_tenant_id"},
        {"node of an unknown corp",
         [](VyrnRateLimitService& s, qint64* r, QString* e) { return s.nodeBytesPerSecond("C9", "n", r, e); },
         "corp_not_found"},
        {"bytes in no pacing direction",
         [this](VyrnRateLimitService& s, qint64* r, QString* e) { return s.userBytesPerSecond(alice, "Upload", r, e); },
         "bad_rate_limit_direction"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        VyrnRateLimitService s = service();
        // Set again for each case, so that a 0 left over from the last one cannot pass as cleared.
        rate = -1;
        err.clear();
        EXPECT_FALSE(c.call(s, &rate, &err));
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        // This 0 looks the same as no limit. A caller has to look at the returned bool before it
        // uses the rate.
        EXPECT_EQ(rate, 0) << "the output is cleared first";
    }

    // The node call is given a corp but no tenant and has to look the tenant up. When that query
    // fails, the code differs from the one for a corp that does not exist.
    seed.exec(QStringLiteral("ALTER TABLE tenant_corp RENAME TO tenant_corp_moved"));
    EXPECT_FALSE(service().nodeBytesPerSecond(QStringLiteral("C1"), QStringLiteral("node-b"), &rate, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("tenant_lookup_failed:"))) << err.toStdString();
}

// A chunk holds about four seconds of the upload rate, but at least 65536 bytes and never more
// than was requested. At 1 MiB a second that gives 4 MiB. At 1000 bytes a second, 4000 is raised
// to 65536. At 4 MiB a second, 16 MiB is cut to the requested 8 MiB.
TEST_F(EffectivePolicies, UploadChunkSizeFollowsTheUploadRate)
{
    constexpr qint64 k8MiB = 8 * 1024 * 1024;
    struct Case {
        // The largest 64-bit value is among the cases because four times that rate no longer fits;
        // the answer must still be the requested size.
        qint64 limit;  // bytes per second; 0: no rule
        // The request wins over the lower bound as well: 1000 asked for stays 1000 and is not
        // raised to 65536.
        qint64 requested;
        qint64 expected;
    } cases[] = {
        {0, k8MiB, k8MiB},
        {1000, k8MiB, 65536},
        {1024 * 1024, k8MiB, 4 * 1024 * 1024},
        {1024 * 1024, 1000, 1000},
        {4 * 1024 * 1024, k8MiB, k8MiB},
        {std::numeric_limits<qint64>::max(), k8MiB, k8MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        seed.exec(QStringLiteral("DELETE FROM rate_limit_policy"));
        if (c.limit > 0)
            addRule({"U", "upload", "bytes", c.limit, 1});
        // A very slow download rule is stored in each case. If it were read by mistake, the chunk
        // would drop to the lower bound.
        addRule({"D", "download", "bytes", 1, 1});
        // Starts with a value no case expects, so an output that was not written shows up.
        qint64 chunk = -1;
        QString err;
        ASSERT_TRUE(service().uploadChunkBytes(alice, c.requested, &chunk, &err)) << err.toStdString();
        EXPECT_EQ(chunk, c.expected);
    }
    qint64 chunk = 0;
    QString err;
    for (qint64 bad : {qint64(0), qint64(-5)}) {
        EXPECT_FALSE(service().uploadChunkBytes(alice, bad, &chunk, &err));
        EXPECT_EQ(err, QStringLiteral("upload_chunk_size_invalid"));
    }
    // A missing output gives the same code as a bad size, so the code alone does not tell the two
    // apart.
    EXPECT_FALSE(service().uploadChunkBytes(alice, 10, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("upload_chunk_size_invalid"));
    EXPECT_FALSE(service().uploadChunkBytes(AuthUser(), 10, &chunk, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
}

TEST(RateLimitHelpers, RefusalCodeAndPacingDirections)
{
    // The code counts when it stands alone or is followed by a colon and more text. A longer word
    // that starts the same way does not count, nor does the code appearing later in another error.
    const std::pair<const char*, bool> codes[] = {
        {"policy_rate_limited", true},     {"policy_rate_limited:250", true},
        {"policy_rate_limited:", true},    {"permission_denied", false},
        {"policy_rate_limited_x", false},  {"rate_limit_tx_begin_failed:policy_rate_limited", false},
        {"", false},
    };
    for (const auto& [code, limited] : codes)
        EXPECT_EQ(isRateLimitedError(QString::fromLatin1(code)), limited) << code;

    // All words end up in one of two lanes, and traffic between nodes shares the lane for uploads.
    // Case matters, blanks around the word do not, and an empty result means that there is no such
    // direction.
    const std::pair<const char*, const char*> directions[] = {
        {"download", "download"}, {"recv", "download"},    {"upload", "upload"}, {"send", "upload"},
        {"xfer", "upload"},       {"crossNode", "upload"}, {" upload ", "upload"}, {"Upload", ""},
        {"Download", ""},         {"crossnode", ""},       {"", ""},
    };
    for (const auto& [in, out] : directions)
        EXPECT_EQ(pacingDirection(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

// The direction comes from two things that must fit together: the internal path that nginx asks,
// compared exactly so that a trailing slash spoils it, and the address of the original request. A
// node transfer on the file-channel path, or an upload on the node-transfer path, gives no
// direction.
TEST(RateLimitHelpers, SubRequestDirection)
{
    const char* fileChannel = "/internal/nginx/v1/auth/file-channel";
    const char* nodeTransfer = "/internal/nginx/v1/auth/node-transfer";
    struct Case {
        const char* path;
        // Used first. When it is empty or holds only blanks, the header below takes its place.
        const char* originalUri;
        const char* header;
        // Empty means that no direction fits and nothing is to be limited by it.
        const char* expected;
    } cases[] = {
        {fileChannel, "/file-channel/v1/task-upload/T1/F1/0", "", "upload"},
        {fileChannel, "/file-channel/v1/task-download/T1/F1", "", "download"},
        {fileChannel, "/file-channel/v1/node-transfer/x", "", ""},
        {nodeTransfer, "/file-channel/v1/node-transfer/x", "", "crossNode"},
        {nodeTransfer, "/file-channel/v1/task-upload/T1", "", ""},
        {fileChannel, "", "/file-channel/v1/task-download/T1", "download"},
        {fileChannel, "  ", "/file-channel/v1/task-upload/T1", "upload"},
        {fileChannel, "/file-channel/v1/TASK-upload/T1", "", ""},
        {"/internal/nginx/v1/auth/file-channel/", "/file-channel/v1/task-upload/T1", "", ""},
        {"/api/v2/tasks/list", "/file-channel/v1/task-upload/T1", "", ""},
    };
    for (const Case& c : cases) {
        VyrnHttpRequest request;
        request.path = QString::fromLatin1(c.path);
        request.originalUri = QString::fromLatin1(c.originalUri);
        // The header is left out when the case gives none, so these cases run without it and not
        // with an empty value.
        if (*c.header)
            request.headers.insert(QByteArrayLiteral("X-Original-URI"), QByteArray(c.header));
        EXPECT_EQ(fileChannelRateLimitDirection(request), QString::fromLatin1(c.expected))
            << c.path << " " << c.originalUri << " " << c.header;
    }
}

// Both ends of a range are included, so 100-199 is 100 bytes and 0-0 is one. An end past the file
// is cut to its last byte: 950-5000 covers 950 to 999, which is 50. A suffix of 3000 gives the
// whole 1000.
TEST(RateLimitHelpers, RangeBytesOfAThousandByteFile)
{
    // A header that cannot be used counts as the full file, never as nothing: several ranges, a
    // start at or past the end, reversed ends, another unit, or a suffix of 0. The unit may be
    // written in any case, and blanks around the numbers are ignored.
    const std::pair<const char*, qint64> cases[] = {
        {"bytes=100-199", 100},    {"bytes=900-", 100},  {"bytes=950-5000", 50},      {"bytes=-300", 300},
        {"bytes=-3000", 1000},     {"bytes=0-99,200-299", 1000}, {"bytes=1000-1100", 1000}, {"bytes=200-100", 1000},
        {"Bytes=5-", 995},         {"", 1000},           {"items=0-9", 1000},         {"bytes=5", 1000},
        {"bytes=-0", 1000},        {"bytes=x-9", 1000},  {" bytes= 10 - 19 ", 10},    {"bytes=0-0", 1},
    };
    for (const auto& [header, bytes] : cases)
        EXPECT_EQ(rangeRequestBytes(1000, QString::fromLatin1(header)), bytes) << header;
    // With a size of zero or less there is nothing to send, whatever the header says, and the
    // result is never negative.
    EXPECT_EQ(rangeRequestBytes(0, QStringLiteral("bytes=0-9")), 0);
    EXPECT_EQ(rangeRequestBytes(-1, QString()), 0);
}

}  // namespace
