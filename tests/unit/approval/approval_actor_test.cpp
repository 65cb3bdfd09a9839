// Who may act on a step, and whether a named user can still take part in an approval.
#include "approval_fixture.h"

#include "approval/vyrn_approval_actor.h"

#include <gtest/gtest.h>

namespace {

using zulvas_test::ApprovalDbTest;

// Checks which callers match a step's actor, which references name a usable user, and what is
// loaded for an active one. The fixture seeds one user for each way to qualify or just miss: with
// an active or a disabled role row, with a title but no department to lead, and as leader of an
// active or an inactive department. The tests then call the service and the free functions on
// these users and compare results, error codes and status.
class ApprovalActorTest : public ApprovalDbTest {
public:
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        auditor = person(QStringLiteral("aud"), QString(), true);
        holderOfDisabledRole = person(QStringLiteral("dis"));
        // The trailing 1 makes the role disabled: the assignment exists, yet it must not count.
        seed.assign(holderOfDisabledRole,
                    seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor"), {}, 1));
        plain = person(QStringLiteral("plain"));
        leader = person(QStringLiteral("leader"));
        department(QStringLiteral("D"), QStringLiteral("Dept"), QString(), leader);
        // The blanks and the tab are stored on purpose, so that matching and the snapshot have to
        // trim the title.
        profile(leader, QStringLiteral("D"), QStringLiteral("  总监\t"));
        titleOnly = person(QStringLiteral("titleonly"));
        // Same department and title as leader, but the department names someone else as its
        // leader, so the title alone is put to the test.
        profile(titleOnly, QStringLiteral("D"), QStringLiteral("总监"));
        offLeader = person(QStringLiteral("offleader"));
        department(QStringLiteral("OFF"), QStringLiteral("Closed"), QString(), offLeader, 1);
        profile(offLeader, QStringLiteral("OFF"), QStringLiteral("总监"));
        assertSeeded();
    }
    qint64 auditor = 0, holderOfDisabledRole = 0, plain = 0, leader = 0, titleOnly = 0, offLeader = 0;
};

// A role step accepts the session role or an active role row. A user step goes by id alone, so a
// matching name does not help when the id is missing. An admin step looks at the session role and
// ignores the reference. Types are compared with case, so "Admin" is unknown even for an admin.
TEST_F(ApprovalActorTest, CallerMatchesStepActorByType)
{
    struct Case {
        const char* name;
        std::function<AuthUser(ApprovalActorTest&)> who;
        const char* type;
        const char* ref;
        std::function<qint64(ApprovalActorTest&)> actorUserId;
        bool accepted;
    };
    // Takes a pointer to a member instead of an id, so the id is read from the fixture when the
    // case runs.
    const auto user = [](qint64 ApprovalActorTest::*id, const char* role = "user") {
        return [id, role](ApprovalActorTest& t) { return t.caller(t.*id, QString::fromUtf8(role)); };
    };
    // 0 stands for a step without a user id.
    const auto none = [](ApprovalActorTest&) { return qint64(0); };
    const std::vector<Case> cases{
        {"session role auditor without a role row", user(&ApprovalActorTest::plain, "auditor"), "role",
         "auditor", none, true},
        {"active auditor role row", user(&ApprovalActorTest::auditor), "role", "auditor", none, true},
        {"disabled auditor role row", user(&ApprovalActorTest::holderOfDisabledRole), "role", "auditor",
         none, false},
        {"no role", user(&ApprovalActorTest::plain), "role", "auditor", none, false},
        {"user step by id", user(&ApprovalActorTest::plain), "user", "someone-else",
         [](ApprovalActorTest& t) { return t.plain; }, true},
        {"user step of another", user(&ApprovalActorTest::plain), "user", "plain",
         [](ApprovalActorTest& t) { return t.auditor; }, false},
        {"user step with NULL id, named caller", user(&ApprovalActorTest::plain), "user", "plain", none,
         false},
        {"admin step, any reference", user(&ApprovalActorTest::plain, "admin"), "admin", "whatever", none,
         true},
        {"admin step, no admin", user(&ApprovalActorTest::auditor), "admin", "admin", none, false},
        {"title held by a leader, blanks aside", user(&ApprovalActorTest::leader), "approval_level_title",
         " 总监 ", none, true},
        {"title without leading", user(&ApprovalActorTest::titleOnly), "approval_level_title", "总监", none,
         false},
        {"leader of an inactive department", user(&ApprovalActorTest::offLeader), "approval_level_title",
         "总监", none, false},
        {"tenant 0",
         [](ApprovalActorTest& t) { return t.caller(t.leader, QStringLiteral("user"), 0); },
         "approval_level_title", "总监", none, false},
        {"unknown type", user(&ApprovalActorTest::plain, "admin"), "Admin", "admin", none, false},
    };
    const VyrnApprovalService svc = service();
    for (const Case& c : cases) {
        EXPECT_EQ(svc.callerMatchesStepActor(c.who(*this), QString::fromUtf8(c.type), QString::fromUtf8(c.ref),
                                             c.actorUserId(*this)),
                  c.accepted)
            << c.name;
    }
    // Blank keys and titles match nobody, and role keys are compared with case.
    EXPECT_FALSE(userHasActiveRoleKey(db(), auditor, QStringLiteral(" ")));
    EXPECT_FALSE(userHasActiveRoleKey(db(), auditor, QStringLiteral("Auditor")));
    EXPECT_FALSE(userLeadsDepartmentWithTitle(db(), tenant, leader, QStringLiteral(" ")));
}

TEST_F(ApprovalActorTest, NamedUsersMustBeExactlyOneActiveUser)
{
    const qint64 disabled = person(QStringLiteral("gone"), QString(), false, 1);
    // If the auditor has id 7, this user is called "7". The reference "7" then fits one user by id
    // and another by name, and is refused as ambiguous, while this user's own id still names one
    // user.
    const qint64 clash = person(QString::number(auditor));  // its name is another user's id
    ASSERT_NE(clash, auditor);
    assertSeeded();
    struct Case {
        QString ref;
        bool ok;
    };
    // A reference may be a name or an id, and a disabled user is refused under both. An id with a
    // leading zero is not taken as a number.
    for (const Case& c : {Case{QStringLiteral("plain"), true}, Case{QString::number(plain), true},
                          Case{QString::number(clash), true}, Case{QStringLiteral("gone"), false},
                          Case{QString::number(disabled), false}, Case{QString::number(auditor), false},
                          Case{QStringLiteral("nobody"), false}, Case{QStringLiteral("0") + QString::number(plain), false}}) {
        QString err;
        // Starts at 0, so the 409 below must have been written by the call.
        int status = 0;
        EXPECT_EQ(ensureApprovalUserActive(db(), tenant, c.ref, &err, &status), c.ok) << c.ref.toStdString();
        if (!c.ok) {
            EXPECT_EQ(err, QStringLiteral("approval_actor_unavailable")) << c.ref.toStdString();
            EXPECT_EQ(status, 409);
        }
    }
}

TEST_F(ApprovalActorTest, ActiveActorSnapshot)
{
    const qint64 disabled = person(QStringLiteral("gone"), QString(), false, 1);
    assertSeeded();
    ApprovalUserSnapshot s;
    QString err;
    int status = 0;
    ASSERT_TRUE(loadActiveApprovalActor(db(), tenant, leader, &s, &err, &status)) << err.toStdString();
    EXPECT_EQ(s.userId, leader);
    EXPECT_EQ(s.username, QStringLiteral("leader"));
    // The department is given by its name, not by its key D.
    EXPECT_EQ(s.department, QStringLiteral("Dept"));
    // Stored as "  总监\t", so the snapshot carries the trimmed title.
    EXPECT_EQ(s.title, QStringLiteral("总监"));
    // A disabled user and an id that was not seeded get the same answer, so the caller cannot tell
    // the two apart.
    for (const qint64 id : {disabled, qint64(424242)}) {
        EXPECT_FALSE(loadActiveApprovalActor(db(), tenant, id, &s, &err, &status));
        EXPECT_EQ(err, QStringLiteral("approval_actor_unavailable"));
        EXPECT_EQ(status, 409);
    }
    EXPECT_FALSE(loadActiveApprovalActor(db(), tenant + 1, leader, &s, &err, &status)) << "another tenant";
}

}  // namespace
