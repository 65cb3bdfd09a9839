// Download tickets on a real schema: a ticket is kept only as its hash, works once for its own kind, corp, scope and
// file within its life, and hands back the session it was issued for, which then authenticates as that session
// only while it lives. The request side: the ticket of a target and the browser origins that may present one.
#include "session_fixture.h"

#include "auth/vyrn_download_ticket.h"

#include <QCryptographicHash>

namespace
{

// Issues tickets against the database of the base fixture and redeems them under a clock the tests
// move by hand. SetUp makes a tenant, a user and a live session, taskGrant() turns them into a
// grant, issue() stores it, and redeem() folds the outcome into one string to compare. The tests
// share the member now, so adding to it ages tickets already issued. The request test at the end
// uses no fixture and checks only string parsing.
class DownloadTicketTest : public IdentityDbTest
{
  protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenant = addTenant(QStringLiteral("C1"));
        bob = addUser(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        session = mintTenantSession(bob, tenant, QStringLiteral("C1"));
        setDownloadTicketClockForTests([this] { return now; });
    }
    void TearDown() override
    {
        // The installed lambda holds this fixture's address. Left in place, it would be called by
        // a later test after the fixture is destroyed.
        setDownloadTicketClockForTests({});
        IdentityDbTest::TearDown();
    }

    // Needs SetUp to have run, since it copies the ids made there. The session's token hash is not
    // set here: redeeming fills it in, as the first test checks.
    VyrnDownloadTicketGrant taskGrant() const
    {
        VyrnDownloadTicketGrant g;
        g.kind = QStringLiteral("task");
        g.tenantId = tenant;
        g.corpId = QStringLiteral("C1");
        g.userId = bob;
        g.sessionId = session.sessionId;
        g.scopeId = QStringLiteral("T1");
        g.fileId = QStringLiteral("F1");
        return g;
    }
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the test goes on with whatever the ticket holds.
    QString issue(const VyrnDownloadTicketGrant& g)
    {
        QString ticket, err;
        EXPECT_TRUE(issueDownloadTicket(db(), g, &ticket, &err)) << err.toStdString();
        return ticket;
    }
    // "ok" or the refusal's status and code.
    std::string redeem(const QString& ticket, const char* kind, const char* corp, const char* scope, const char* file,
                       VyrnDownloadTicketGrant* grant = nullptr)
    {
        QString code;
        int status = 0;
        // The code and status are read only after a refusal: 403 with download_ticket_used becomes
        // "403 download_ticket_used".
        if (redeemDownloadTicket(db(), ticket, QString::fromLatin1(kind), QString::fromLatin1(corp),
                                 QString::fromLatin1(scope), QString::fromLatin1(file), grant, &code, &status))
            return "ok";
        return std::to_string(status) + " " + code.toStdString();
    }

    qint64 now = 1'800'000'000;
    qint64 tenant = 0, bob = 0;
    VyrnIssuedSession session;
};

TEST_F(DownloadTicketTest, ATicketIsKeptAsItsHashAndWorksOnceForItsOwnFileWithinItsLife)
{
    const QString ticket = issue(taskGrant());
    ASSERT_EQ(ticket.size(), 43);
    // The stored form is the lower-case hex of the SHA-256 over the ticket's UTF-8 bytes. Changing
    // either the digest or its encoding makes this lookup find nothing.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM download_ticket WHERE ticket_hash=?"),
                     {QString::fromLatin1(QCryptographicHash::hash(ticket.toUtf8(), QCryptographicHash::Sha256).toHex())})
                  .toLongLong(),
              1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM download_ticket WHERE ticket_hash=?"), {ticket}).toLongLong(),
              0);
    // The same grant gives a new ticket each time. This second one is never redeemed and is
    // counted again at the end of the test.
    EXPECT_NE(issue(taskGrant()), ticket);

    // Another file, task, corp or kind: refused, and the ticket stays unused.
    struct Case {
        const char* what;
        const char* kind;
        const char* corp;
        const char* scope;
        const char* file;
    };
    // The first three rows change one field of the issued grant each, so a wrong acceptance points
    // at the one comparison that failed. The last row asks under the other kind.
    const Case others[] = {{"another file", "task", "C1", "T1", "F2"},
                           {"another task", "task", "C1", "T2", "F1"},
                           {"another corp", "task", "C2", "T1", "F1"},
                           {"a share's", "share", "", "T1", "F1"}};
    for (const Case& c : others)
        EXPECT_EQ(redeem(ticket, c.kind, c.corp, c.scope, c.file), "403 download_ticket_invalid") << c.what;
    EXPECT_EQ(redeem(QStringLiteral("made-up"), "task", "C1", "T1", "F1"), "403 download_ticket_invalid");
    EXPECT_EQ(redeem(QString(), "task", "C1", "T1", "F1"), "403 download_ticket_invalid");

    // Its own file: once, and with the session it was issued for.
    VyrnDownloadTicketGrant grant;
    // The last second of the life still counts. With a life of L seconds, a ticket issued at t is
    // accepted at t+L-1 here and refused at t+L below.
    now += kDownloadTicketLifeSeconds - 1;
    EXPECT_EQ(redeem(ticket, "task", "C1", "T1", "F1", &grant), "ok");
    EXPECT_EQ(grant.userId, bob);
    EXPECT_EQ(grant.sessionId, session.sessionId);
    EXPECT_EQ(grant.sessionTokenHash, auth().tokenHash(session.token));
    // The clock has not moved since the accepted call, so the refusal comes from the use and not
    // from age.
    EXPECT_EQ(redeem(ticket, "task", "C1", "T1", "F1"), "403 download_ticket_used");

    // After its life.
    const QString late = issue(taskGrant());
    now += kDownloadTicketLifeSeconds;
    EXPECT_EQ(redeem(late, "task", "C1", "T1", "F1"), "403 download_ticket_expired");
    // Refused for its age, it was not taken either (nor was the second ticket, never presented).
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM download_ticket WHERE used_at IS NULL")).toLongLong(), 2);
}

TEST_F(DownloadTicketTest, TheSessionOfATicketAuthenticatesOnlyWhileItLives)
{
    VyrnDownloadTicketGrant grant;
    // ASSERT, because the rest of the test works on the hash this redemption fills in.
    ASSERT_EQ(redeem(issue(taskGrant()), "task", "C1", "T1", "F1", &grant), "ok");
    AuthUser user;
    QString err;
    ASSERT_TRUE(auth().authenticateTokenHash(grant.sessionTokenHash, &user, &err)) << err.toStdString();
    EXPECT_EQ(user.userId, bob);
    EXPECT_EQ(user.username, QStringLiteral("bob"));
    EXPECT_EQ(user.sessionId, session.sessionId);

    // The session is revoked through its token, yet the hash taken earlier stops working too: the
    // session's state is looked up at each call, not fixed when the ticket is redeemed.
    ASSERT_TRUE(auth().revokeSessionByBearer(bearer(session.token), &err)) << err.toStdString();
    EXPECT_FALSE(auth().authenticateTokenHash(grant.sessionTokenHash, &user, &err));
    EXPECT_EQ(err, QStringLiteral("unauthorized"));
    // An empty hash gets its own code, so a caller can tell a missing credential from a session
    // that has ended.
    EXPECT_FALSE(auth().authenticateTokenHash(QByteArray(), &user, &err));
    EXPECT_EQ(err, QStringLiteral("missing_bearer"));
}

TEST_F(DownloadTicketTest, AShareTicketCarriesItsGrant)
{
    VyrnDownloadTicketGrant g;
    g.kind = QStringLiteral("share");
    g.tenantId = tenant;
    g.corpId = QStringLiteral("C1");
    g.scopeId = QStringLiteral("FOP1");
    g.fileId = QStringLiteral("F1");
    g.grantId = QStringLiteral("FEG1");
    const QString ticket = issue(g);
    // Asking under the wrong kind must not use the ticket up, or the redemption below would fail.
    EXPECT_EQ(redeem(ticket, "task", "", "FOP1", "F1"), "403 download_ticket_invalid");
    VyrnDownloadTicketGrant grant;
    EXPECT_EQ(redeem(ticket, "share", "", "FOP1", "F1", &grant), "ok");
    EXPECT_EQ(grant.grantId, QStringLiteral("FEG1"));
    // The grant named no session, so there is no hash to hand back.
    EXPECT_TRUE(grant.sessionTokenHash.isEmpty());
    EXPECT_EQ(redeem(ticket, "share", "", "FOP1", "F1"), "403 download_ticket_used");
}

TEST_F(DownloadTicketTest, ADatabaseOfThisVersionMadeBeforeTheTicketsGetsTheirTableAtStartUp)
{
    // SQLite drops a table's indexes along with it, so the start-up check has to make both again,
    // which is why 2 names are expected below.
    run(QStringLiteral("DROP TABLE download_ticket"));
    ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='download_ticket'")).toLongLong(), 0);
    VyrnDb started(config);
    QString err;
    ASSERT_TRUE(started.checkSchemaCurrent(&err)) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('download_ticket', "
                                    "'idx_download_ticket_expiry')"))
                  .toLongLong(),
              2);
    EXPECT_EQ(issue(taskGrant()).size(), 43);
}

TEST(DownloadTicketRequest, TheTicketOfATargetAndTheOriginsThatMayPresentOne)
{
    EXPECT_EQ(downloadTicketFromTarget(QStringLiteral("/f/C/T/F?ticket=abc_-1")), QStringLiteral("abc_-1"));
    // The parameter need not come first, %2D is decoded to a hyphen, and the fragment is cut off.
    EXPECT_EQ(downloadTicketFromTarget(QStringLiteral("/f/C/T/F?x=1&ticket=a%2Db#frag")), QStringLiteral("a-b"));
    // The name must match as a whole: tickets is not ticket.
    EXPECT_EQ(downloadTicketFromTarget(QStringLiteral("/f/C/T/F?tickets=abc")), QString());
    EXPECT_EQ(downloadTicketFromTarget(QStringLiteral("/f/C/T/F")), QString());
    EXPECT_EQ(downloadTicketFromTarget(QStringLiteral("/f/C/T/F#ticket=abc")), QString());

    struct Case {
        const char* site;
        bool allowed;
    };
    // Case and surrounding spaces are ignored. The unlisted value "other" is refused, so a new
    // value stays out until it is added.
    const Case cases[] = {{"", true},           {"same-origin", true}, {"none", true},     {" Same-Origin ", true},
                          {"same-site", false}, {"cross-site", false}, {"other", false}};
    for (const Case& c : cases)
        EXPECT_EQ(downloadTicketFetchSiteAllowed(QByteArray(c.site)), c.allowed) << c.site;
}

}  // namespace
