// The payload snapshots of group creation and member addition, the recipient list of a send task and the views
// of stored group payloads.

#include "approval/vyrn_approval_snapshots.h"
#include "approval_view_fixture.h"

#include <QJsonArray>

namespace zulvas_test
{
namespace
{

// Seeds people, workspaces and tasks, runs the functions that copy them into approval payloads or
// recipient lists, and compares the resulting JSON. Rows go in through the inherited helpers, and
// a test that seeds rows calls assertSeeded() before the code under test, so that a bad seed is
// not taken for a wrong snapshot. A refused snapshot has to leave the caller's payload as it was,
// which is checked against a copy. The last test seeds nothing: the display functions work on a
// stored payload alone and fill in what it lacks.
class ApprovalSnapshotsTest : public ApprovalViewTest
{
};

TEST_F(ApprovalSnapshotsTest, GroupCreationTakesOwnerLeaderAndMembers)
{
    const qint64 owner = person("own", "Owner");
    department("D1", "Sales");
    // The spaces around the title are there to be trimmed: the payload is expected to hold "Head".
    profile(owner, "D1", " Head ");
    const qint64 m1 = person("m1");
    const qint64 lead = person("lead", "Lead");
    const qint64 m3 = person("m3", QString(), false, 1);  // disabled, still snapshotted
    const qint64 left = person("left");
    // The leader column is NULL here. The member row below with the role "leader" does not fill
    // it, so the payload's leader keys come from the workspace row and fall back to its owner.
    workspace("W1", owner, QVariant(), "pending");
    // A NULL role reads as "member": m1 ends up second in the list, where that role is expected.
    workspaceMember("W1", m1, QVariant(), "active");
    workspaceMember("W1", lead, "leader", "pending");
    workspaceMember("W1", m3, "member", "active");
    workspaceMember("W1", left, "member", "removed");
    assertSeeded();

    // "keep" is a key the snapshot does not write and has to survive, while "name" is one it does
    // write, so the client's value must give way to the stored workspace name.
    QJsonObject payload{{"keep", 1}, {"name", "client's name"}};
    QString err;
    int status = 0;
    ASSERT_TRUE(snapshotApprovalGroupCreate(db(), tenant, "W1", &payload, &err, &status)) << err.toStdString();
    EXPECT_EQ(payload.value("keep"), QJsonValue(1));
    EXPECT_EQ(payload.value("groupId"), QJsonValue("W1"));
    EXPECT_EQ(payload.value("name"), QJsonValue("Project"));
    EXPECT_EQ(payload.value("description"), QJsonValue("about"));
    EXPECT_EQ(payload.value("ownerUserId"), QJsonValue(QString::number(owner)));
    EXPECT_EQ(payload.value("ownerDisplayText"), QJsonValue("Owner (own)"));
    EXPECT_EQ(payload.value("ownerDepartment"), QJsonValue("Sales"));
    EXPECT_EQ(payload.value("ownerTitle"), QJsonValue("Head"));
    // Without a leader the owner stands in, key for key.
    for (const char* suffix : {"UserId", "Username", "Name", "DisplayText", "Department", "Title", "OrganizationInfo"})
        EXPECT_EQ(payload.value(QStringLiteral("leader") + suffix), payload.value(QStringLiteral("owner") + suffix))
            << suffix;
    EXPECT_EQ(payload.value("memberUserIds").toArray(),
              QJsonArray({QString::number(lead), QString::number(m1), QString::number(m3)}))
        << "leader first, then by row id; removed members left out";
    const QJsonObject first = payload.value("members").toArray().at(0).toObject();
    EXPECT_EQ(first.value("memberRole"), QJsonValue("leader"));
    EXPECT_EQ(payload.value("members").toArray()[1].toObject().value("memberRole"), QJsonValue("member"));
    // lead has no department or title, yet the block says "available": the person was looked up
    // and the fields were empty, which differs from "not_retained".
    EXPECT_EQ(first.value("memberOrganizationInfo").toObject(),
              QJsonObject({{"department", ""}, {"title", ""}, {"source", "snapshot"}, {"status", "available"}}));

    // A workspace without members still gets the five arrays; a named leader is snapshotted as such.
    workspace("W2", owner, lead, "active");
    QJsonObject empty;
    ASSERT_TRUE(snapshotApprovalGroupCreate(db(), tenant, "W2", &empty, &err, &status));
    // toArray() also gives an empty array for a missing key, so isArray() is what proves that the
    // key was written.
    for (const char* k : {"memberUserIds", "memberUsernames", "memberNames", "memberDisplayTexts", "members"})
        EXPECT_TRUE(empty.value(k).isArray() && empty.value(k).toArray().isEmpty()) << k;
    EXPECT_EQ(empty.value("leaderUsername"), QJsonValue("lead"));
}

// W1 has a valid owner and a member without an account, so its refusal comes from the member
// lookup; W2 already lacks its owner. Both give the same 409, and in neither may owner or
// workspace keys stay behind in the payload.
TEST_F(ApprovalSnapshotsTest, GroupCreationRefusalsLeaveThePayloadUntouched)
{
    const qint64 owner = person("own");
    workspace("W1", owner, QVariant(), "pending");
    workspaceMember("W1", 9999, "member", "active");  // the account row is gone
    workspace("W2", 8888, QVariant(), "pending");     // so is the owner's
    assertSeeded();
    struct Case {
        const char* workspace;
        int status;
        const char* err;
    };
    for (const Case& c : std::vector<Case>{{"", 400, "missing_workspace_target"},
                                           {"W9", 404, "workspace_not_found"},
                                           {"W1", 409, "approval_payload_user_snapshot_not_found"},
                                           {"W2", 409, "approval_payload_user_snapshot_not_found"}}) {
        const QJsonObject before{{"a", 1}};
        QJsonObject payload = before;
        QString err;
        int status = 0;
        EXPECT_FALSE(snapshotApprovalGroupCreate(db(), tenant, c.workspace, &payload, &err, &status)) << c.workspace;
        EXPECT_EQ(status, c.status) << c.workspace;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.workspace;
        EXPECT_EQ(payload, before) << c.workspace;
    }
}

// The outcome depends on how the person is named. An id given as a number or as exact digits finds
// a disabled account too, while a padded id or a username finds an active account but is refused
// for the disabled one.
TEST_F(ApprovalSnapshotsTest, MemberAdditionFindsThePerson)
{
    const qint64 active = person("ann", "Ann");
    const qint64 disabled = person("dis", QString(), false, 1);
    const qint64 numericName = person("12345");
    workspace("W1", active, QVariant(), "active", "Alpha");
    assertSeeded();
    const QString a = QString::number(active);
    const QString d = QString::number(disabled);
    struct Case {
        QJsonObject payload;
        QString member;  // expected memberUserId, empty for a refusal
        int status;
        const char* err;
    };
    // A username of digits is taken as an id: "12345" is refused although an account bears that
    // name, because no account has that id, while the row id of the same account, sent in the
    // username field, is found. A groupId that is present but blank is refused instead of giving
    // way to workspaceId; workspaceId counts when groupId is absent.
    const std::vector<Case> cases{
        {{{"groupId", "W1"}, {"memberUserId", double(disabled)}}, d, 200, ""},
        {{{"groupId", "W1"}, {"memberUserId", d}}, d, 200, ""},
        {{{"groupId", "W1"}, {"memberUserId", " " + d + " "}}, "", 400, "approval_payload_user_snapshot_missing"},
        {{{"groupId", "W1"}, {"memberUserId", " " + a + " "}}, a, 200, ""},
        {{{"groupId", "W1"}, {"memberUsername", "ann"}}, a, 200, ""},
        {{{"groupId", "W1"}, {"member_username", "dis"}}, "", 400, "approval_payload_user_snapshot_missing"},
        {{{"groupId", "W1"}, {"username", "ann"}}, a, 200, ""},
        {{{"groupId", "W1"}, {"memberUsername", "12345"}}, "", 400, "approval_payload_user_snapshot_missing"},
        {{{"groupId", "W1"}, {"memberUsername", QString::number(numericName)}}, QString::number(numericName), 200, ""},
        {{{"groupId", "W1"}}, "", 400, "approval_payload_user_snapshot_missing"},
        {{{"groupId", " "}, {"workspaceId", "W1"}, {"memberUserId", a}}, "", 400, "missing_workspace_target"},
        {{{"workspaceId", "W1"}, {"memberUserId", a}}, a, 200, ""},
        {{{"groupId", "W9"}, {"memberUserId", a}}, "", 404, "workspace_not_found"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The call edits its payload in place; working on a copy leaves c.payload as the reference
        // for the refusal check below.
        QJsonObject payload = c.payload;
        QString err;
        int status = 200;
        const bool ok = snapshotApprovalGroupMember(db(), tenant, &payload, &err, &status);
        const std::string label = "case " + std::to_string(i);
        if (c.member.isEmpty()) {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(err, QString::fromLatin1(c.err)) << label;
            EXPECT_EQ(status, c.status) << label;
            EXPECT_EQ(payload, c.payload) << label;
            continue;
        }
        ASSERT_TRUE(ok) << label << ": " << err.toStdString();
        EXPECT_EQ(payload.value("memberUserId"), QJsonValue(c.member)) << label;
        EXPECT_EQ(payload.value("groupId"), QJsonValue("W1")) << label;
        EXPECT_EQ(payload.value("groupName"), QJsonValue("Alpha")) << label;
        EXPECT_EQ(payload.value("memberOrganizationInfo").toObject().value("source"), QJsonValue("snapshot")) << label;
    }
}

// Rows are seeded with ordinals 3, 1, 2 and then 4 to 7, and are expected in ordinal order, so eve
// comes first although bob was inserted first.
TEST_F(ApprovalSnapshotsTest, RecipientListAddressDisplayAndOrganisationInfo)
{
    const qint64 pk = task("TK1");
    recipient(pk, "TK1", "bob", "node-b", 3, "user");
    // An xferUser is addressed by username alone; the node is not appended as it is for bob.
    recipient(pk, "TK1", "eve", "node-c", 1, "xferUser");
    // Several fallbacks in one row: a blank type reads as "user", a missing display text is taken
    // from the address, and the trimmed department "Ops" turns the source into "snapshot" although
    // the row says "not_retained".
    recipient(pk, "TK1", "", "node-b", 2, "", "addr@x", QVariant(), "  Ops ", QVariant(), "not_retained");
    // The capital letter in "Snapshot" matters: the source is matched by exact case, so this row
    // counts as "not_retained" and gets no display text source.
    recipient(pk, "TK1", "amy", "node-b", 4, "user", "kept@x", "Amy A", QVariant(), QVariant(), "Snapshot");
    // A stored "snapshot" holds even with no department or title, and the display text source then
    // reads "directory".
    recipient(pk, "TK1", "zed", "node-b", 5, "user", QVariant(), QVariant(), QVariant(), QVariant(), "snapshot");
    // Peer users named by the peer's directory, and by the sender when the peer could not be asked.
    recipient(pk, "TK1", "dan", "node-b", 6, "user", QVariant(), "Dan B", QVariant(), QVariant(), "peer_directory");
    recipient(pk, "TK1", "kim", "node-b", 7, "user", QVariant(), "Legal", QVariant(), QVariant(), "sender");
    assertSeeded();
    QString err;
    const QJsonArray list = approvalTaskRecipientSnapshot(db(), pk, tenant, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(list.size(), 7);
    struct Expect {
        const char* username;
        const char* type;
        const char* address;
        const char* display;
        const char* source;
        const char* department;
        const char* textSource;
    };
    const Expect expected[] = {
        {"eve", "xferUser", "eve", "eve", "not_retained", "", ""},
        {"", "user", "addr@x", "addr@x", "snapshot", "Ops", ""},
        {"bob", "user", "bob@node-b", "bob", "not_retained", "", ""},
        {"amy", "user", "kept@x", "Amy A", "not_retained", "", ""},
        {"zed", "user", "zed@node-b", "zed", "snapshot", "", "directory"},
        {"dan", "user", "dan@node-b", "Dan B", "snapshot", "", "peer_directory"},
        {"kim", "user", "kim@node-b", "Legal", "snapshot", "", "sender"},
    };
    for (int i = 0; i < 7; ++i) {
        const QJsonObject r = list[i].toObject();
        // An exact key count catches a field added to the entry that the checks below do not name.
        EXPECT_EQ(r.size(), 11) << i;
        EXPECT_EQ(r.value("displayTextSource"), QJsonValue(expected[i].textSource)) << i;
        EXPECT_EQ(r.value("username"), QJsonValue(expected[i].username)) << i;
        EXPECT_EQ(r.value("dstUser"), r.value("username")) << i;
        EXPECT_EQ(r.value("dstType"), QJsonValue(expected[i].type)) << i;
        EXPECT_EQ(r.value("dstAddress"), QJsonValue(expected[i].address)) << i;
        EXPECT_EQ(r.value("displayText"), QJsonValue(expected[i].display)) << i;
        EXPECT_EQ(r.value("organizationInfo").toObject().value("source"), QJsonValue(expected[i].source)) << i;
        EXPECT_EQ(r.value("department"), QJsonValue(expected[i].department)) << i;
    }
    EXPECT_EQ(list[0].toObject().value("ordinal"), QJsonValue(1));
    // The row id is the right one and the tenant differs, so the lookup has to filter on both.
    EXPECT_TRUE(approvalTaskRecipientSnapshot(db(), pk, tenant + 1, &err).isEmpty()) << "another tenant's task";
}

TEST_F(ApprovalSnapshotsTest, ViewsOfStoredGroupPayloads)
{
    const QJsonObject created =
        approvalGroupCreateDisplayPayload(QJsonObject{{"memberUserIds", QJsonArray{"3", "4", 5}},
                                                      {"memberNames", QJsonArray{"Three"}},
                                                      {"ownerTitle", " Boss "},
                                                      {"leaderOrganizationInfo", QJsonObject{{"x", 1}}}});
    // memberUserIds sets the number of members, and names are matched by position: index 0 pairs
    // "3" with "Three", while 1 and 2 lie past the end of memberNames and get no name.
    const QJsonArray members = created.value("members").toArray();
    ASSERT_EQ(members.size(), 3);
    EXPECT_EQ(members[0].toObject().value("name"), QJsonValue("Three"));
    EXPECT_EQ(members[0].toObject().value("displayText"), QJsonValue("历史成员：3"));
    EXPECT_FALSE(members[1].toObject().contains("name"));
    EXPECT_EQ(members[1].toObject().value("displayText"), QJsonValue("历史成员：4"));
    EXPECT_FALSE(members[2].toObject().contains("displayText")) << "a numeric id gets no label";
    EXPECT_EQ(members[1].toObject().value("memberOrganizationInfo").toObject().value("status"),
              QJsonValue("not_retained"));
    // With no ownerOrganizationInfo stored, the block is built from the flat owner keys, trimmed.
    EXPECT_EQ(created.value("ownerOrganizationInfo").toObject().value("title"), QJsonValue("Boss"));
    EXPECT_EQ(created.value("leaderOrganizationInfo").toObject(), QJsonObject({{"x", 1}}));

    // A stored members array is completed entry by entry. The string "odd" is not an object, yet
    // its place is kept and filled with an object that has a "not_retained" block.
    const QJsonObject stored = approvalGroupCreateDisplayPayload(
        QJsonObject{{"members", QJsonArray{QJsonObject{{"department", " R&D "}}, "odd"}}});
    EXPECT_EQ(stored.value("members")
                  .toArray()
                  .at(0)
                  .toObject()
                  .value("memberOrganizationInfo")
                  .toObject()
                  .value("department"),
              QJsonValue("R&D"));
    EXPECT_EQ(
        stored.value("members").toArray()[1].toObject().value("memberOrganizationInfo").toObject().value("source"),
        QJsonValue("not_retained"));

    // For a single member the numeric and the text form of the id both get the label, whereas the
    // group creation view above labels text ids alone.
    for (const QJsonValue& id : {QJsonValue(7), QJsonValue("7")}) {
        const QJsonObject member =
            approvalGroupMemberDisplayPayload(QJsonObject{{"memberUserId", id}, {"memberTitle", "Lead"}});
        EXPECT_EQ(member.value("memberDisplayText"), QJsonValue("历史成员：7"));
        EXPECT_EQ(member.value("memberOrganizationInfo").toObject().value("status"), QJsonValue("available"));
        EXPECT_EQ(member.value("memberOrganizationInfo").toObject().value("title"), QJsonValue("Lead"));
    }
    // A display text already in the payload wins over the label that would be built from the id.
    EXPECT_EQ(approvalGroupMemberDisplayPayload(QJsonObject{{"memberDisplayText", "Kept"}, {"memberUserId", 7}})
                  .value("memberDisplayText"),
              QJsonValue("Kept"));
}

}  // namespace
}  // namespace zulvas_test
