// People as the workspace shows them (current accounts and stored snapshots) and the approval state of a workspace.
#include "workspace_service_fixture.h"

using namespace zulvas_test;

namespace
{

// Flattens a person into userId|username|name|displayText|department|title|source|status, so one
// string comparison covers eight values. The expected strings in these tests depend on this order.
// toString() gives "" for a missing key and also for a value that is not a string, so an id sent
// as a JSON number would show up here as an empty first part.
QString fields(const QJsonObject& p)
{
    return QStringList{p.value("userId").toString(),
                       p.value("username").toString(),
                       p.value("name").toString(),
                       p.value("displayText").toString(),
                       p.value("department").toString(),
                       p.value("title").toString(),
                       p.value("organizationInfo").toObject().value("source").toString(),
                       p.value("organizationInfo").toObject().value("status").toString()}
        .join(QLatin1Char('|'));
}

}  // namespace

// Covers three outcomes of the lookup: an account that exists, an id without an account in this
// tenant, and a query that fails. Olga has a display name and a profile, so her text is "Olga O
// (olga)"; mia has neither, so her text falls back to the bare user name and her department and
// title stay empty.
TEST_F(WorkspaceServiceTest, CurrentPersonSnapshot)
{
    profile(ownerId, QStringLiteral("Sales"), QStringLiteral("Chief"));
    // Status 1 is set on purpose: the expected result is still "snapshot|available", so a person
    // is shown as retained as long as the account row exists, whatever this status value says.
    exec(QStringLiteral("UPDATE app_user SET display_name='Olga O', status=1 WHERE id=?"), {ownerId});
    const qint64 gone = 987654;
    const struct {
        qint64 id;
        const char* expected;
    } cases[] = {
        {ownerId, "|olga|Olga O|Olga O (olga)|Sales|Chief|snapshot|available"},
        {memberId, "|mia||mia|||snapshot|available"},
        {gone, "987654||||||not_retained|not_retained"},
        {0, "||||||not_retained|not_retained"},
    };
    // The table holds just the fixed parts, and the loop completes them with ids known at run time
    // and the Chinese fallback text. For 987654 the first four separators are replaced, giving
    // "987654|||历史成员：987654|||not_retained|not_retained". For id 0 the userId part stays empty,
    // yet the text still names 0.
    for (const auto& c : cases) {
        QString err;
        // Starts at -1, which is no HTTP status, so even a write of 200 on success would be
        // noticed.
        int status = -1;
        const QJsonObject p = currentPersonSnapshot(db(), tenant, c.id, &err, &status);
        QString expected = QString::fromUtf8(c.expected);
        if (c.id == gone)
            expected.replace(QStringLiteral("987654||||"), QStringLiteral("987654|||历史成员：987654|"));
        else if (c.id == 0)
            expected = QStringLiteral("|||历史成员：0|||not_retained|not_retained");
        else
            expected.prepend(QString::number(c.id));
        EXPECT_EQ(fields(p), expected) << c.id;
        EXPECT_TRUE(err.isEmpty());
        EXPECT_EQ(status, -1) << "written only on failure";
    }
    // Another tenant's account is not this tenant's person.
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    const qint64 foreign = seed.user(other, QStringLiteral("C2"), QStringLiteral("sam"));
    // Sam has a real row, but under tenant C2, so a lookup by id alone would find him and fail
    // this check. The call also shows that both output pointers may be null.
    EXPECT_EQ(currentPersonSnapshot(db(), tenant, foreign, nullptr, nullptr).value("username").toString(), QString());

    // Renaming the table makes the query itself fail, which must not look like a missing account:
    // a missing account gives a "历史成员" person without an error, a failed query gives an empty
    // object, an error and 500. This comes last because later statements on app_user in this test
    // would fail too.
    exec(QStringLiteral("ALTER TABLE app_user RENAME TO app_user_gone"));
    QString err;
    int status = 0;
    EXPECT_TRUE(currentPersonSnapshot(db(), tenant, ownerId, &err, &status).isEmpty());
    // Only the prefix is compared, because the text after the colon is detail that the test does
    // not fix.
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_current_person_lookup_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

// Shows the order of choice. A non-empty object under the first key is returned as it is.
// Otherwise department and title are read from the two flat keys, and the source is "snapshot" if
// one of them has content, else "not_retained". So an empty info object with dep "Ops" and tit
// "Lead" yields a snapshot of Ops and Lead.
TEST(WorkspacePeople, OrganizationInfoFromSnapshot)
{
    // The odd inputs are deliberate: " Lead " must come out trimmed, an array under "info" is not
    // an object and is passed over, and the number 7 as department must become the text "7".
    const struct {
        const char* snapshot;
        const char* source;
        const char* department;
        const char* title;
    } cases[] = {
        {R"({"info":{"source":"snapshot","extra":1}})", "snapshot", "", ""},
        {R"({"info":{},"dep":"Ops","tit":"Lead"})", "snapshot", "Ops", "Lead"},
        {R"({"tit":" Lead "})", "snapshot", "", "Lead"},
        {R"({"info":[1],"dep":7})", "snapshot", "7", ""},
        {"{}", "not_retained", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snapshot);
        const QJsonObject info = organizationInfoFromSnapshot(jsonObject(c.snapshot), QStringLiteral("info"),
                                                              QStringLiteral("dep"), QStringLiteral("tit"));
        EXPECT_EQ(info.value("source").toString(), QString::fromLatin1(c.source));
        // toString() would turn a JSON number into "", so the case with dep 7 passes only if the
        // function has really converted the value to a string.
        EXPECT_EQ(info.value("department").toString(), QString::fromLatin1(c.department));
        EXPECT_EQ(info.value("title").toString(), QString::fromLatin1(c.title));
    }
    // A stored non-empty object passes unchanged, even without a department.
    EXPECT_EQ(organizationInfoFromSnapshot(jsonObject(R"({"info":{"source":"snapshot","extra":1}})"),
                                           QStringLiteral("info"), QStringLiteral("dep"), QStringLiteral("tit")),
              jsonObject(R"({"source":"snapshot","extra":1})"));
    // A source other than "snapshot" discards the department and title that were passed in: D and
    // T come back as empty strings, and the source itself is normalised to "not_retained".
    // Comparing whole objects also catches an extra key.
    EXPECT_EQ(organizationInfoObject(QStringLiteral("D"), QStringLiteral("T"), QStringLiteral("other")),
              jsonObject(R"({"department":"","title":"","source":"not_retained","status":"not_retained"})"));
}

// personFromPayload builds its keys from the prefix, such as "owner" plus "UserId", and takes the
// fallback id when the payload has no positive one. memberFromSnapshot reads plain keys such as
// "username" but finds the organization object under "memberOrganizationInfo".
TEST(WorkspacePeople, PayloadAndMemberSnapshots)
{
    // Ids: "12" is used, 0 and -4 give way to the fallback 5, 9.7 is cut to 9, and "abc" with
    // fallback 0 leaves the id empty. Text: a display text that is not blank wins after trimming,
    // then "name (username)", then whichever of the two exists, then the "历史成员" text. A user name
    // alone does not make the organization info retained; a department does.
    const struct {
        const char* payload;
        qint64 fallback;
        const char* expected;
    } people[] = {
        {R"({"ownerUserId":"12","ownerUsername":"olga","ownerName":"Olga","ownerDepartment":"Ops"})", 5,
         "12|olga|Olga|Olga (olga)|Ops||snapshot|available"},
        {R"({"ownerUserId":0,"ownerUsername":"olga"})", 5, "5|olga||olga|||not_retained|not_retained"},
        {R"({"ownerUserId":-4,"ownerDisplayText":" Shown "})", 5, "5|||Shown|||not_retained|not_retained"},
        {R"({"ownerUserId":"abc"})", 0, "|||历史成员：0|||not_retained|not_retained"},
        {R"({"ownerUserId":9.7,"ownerDisplayText":"  ","ownerName":"N"})", 0, "9||N|N|||not_retained|not_retained"},
    };
    for (const auto& c : people) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(fields(personFromPayload(jsonObject(c.payload), QStringLiteral("owner"), c.fallback)),
                  QString::fromUtf8(c.expected));
    }
    // The snapshot's own id 33 wins over the id 1 passed beside it. The empty organization object
    // is passed over, and the flat title "Dev" is enough to make the info a snapshot.
    const QJsonObject m =
        memberFromSnapshot(jsonObject(R"({"userId":"33","username":"mia","title":"Dev","memberOrganizationInfo":{}})"),
                           1, QStringLiteral("member"), QStringLiteral("pending"));
    EXPECT_EQ(fields(m), QStringLiteral("33|mia||mia||Dev|snapshot|available"));
    EXPECT_EQ(m.value("memberRole").toString(), QStringLiteral("member"));
    // This is the membership status handed in by the caller; the "available" checked through
    // fields() sits inside organizationInfo and is a different value.
    EXPECT_EQ(m.value("status").toString(), QStringLiteral("pending"));
    // Nine keys: the seven top-level ones that fields() reads, plus memberRole and status.
    EXPECT_EQ(m.size(), 9);
    // With an empty snapshot the id passed in is used for both userId and the fallback text.
    EXPECT_EQ(fields(memberFromSnapshot(QJsonObject(), 44, QStringLiteral("leader"), QString())),
              QStringLiteral("44|||历史成员：44|||not_retained|not_retained"));
}

// The status passed as an argument steers the choice, not the stored row: ACT is stored as active
// but is also asked about as "closed". For "active" the newest request wins, so the member request
// at 300 beats the create request at 100. For "closed" the create request is chosen even though a
// later member request exists.
TEST_F(WorkspaceServiceTest, ApprovalStateChoosesTheRequestByWorkspaceStatus)
{
    workspace(QStringLiteral("ACT"), QStringLiteral("active"));
    workspace(QStringLiteral("CLO"), QStringLiteral("closed"));
    workspace(QStringLiteral("NONE"), QStringLiteral("active"));
    request(QStringLiteral("R-create-a"), QStringLiteral("ACT"), QStringLiteral("group.create"),
            QStringLiteral("approved"), jsonObject(R"({"k":1})"), 100);
    request(QStringLiteral("R-add-a"), QStringLiteral("ACT"), QStringLiteral("group.member.add"),
            QStringLiteral("pending"), jsonObject(R"({"k":2})"), 300);
    request(QStringLiteral("R-create-c"), QStringLiteral("CLO"), QStringLiteral("group.create"),
            QStringLiteral("approved"), QJsonObject(), 100);
    request(QStringLiteral("R-add-c"), QStringLiteral("CLO"), QStringLiteral("group.member.add"),
            QStringLiteral("approved"), QJsonObject(), 300);
    // Equal update times: the later row wins.
    request(QStringLiteral("R-tie-1"), QStringLiteral("TIE"), QStringLiteral("group.create"), QStringLiteral("pending"),
            QJsonObject(), 500);
    // TIE gets two requests but no workspace row here, so the result cannot depend on finding one.
    request(QStringLiteral("R-tie-2"), QStringLiteral("TIE"), QStringLiteral("group.create"), QStringLiteral("pending"),
            QJsonObject(), 500);
    // A payload that cannot be parsed must not fail the lookup. R-tie-2 is the request chosen for
    // TIE, so the loop checks that its _payload is still an object and that no error is set.
    exec(QStringLiteral("UPDATE approval_request SET payload_json='not json' WHERE request_id='R-tie-2'"));
    const struct {
        const char* ws;
        const char* status;
        const char* request;
    } cases[] = {
        {"ACT", "active", "R-add-a"},          {"ACT", "closed", "R-create-a"}, {"CLO", "closed", "R-create-c"},
        {"TIE", "pendingApproval", "R-tie-2"}, {"NONE", "active", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ws) + " " + c.status);
        QString err;
        int status = -1;
        const QJsonObject state = workspaceApprovalState(db(), tenant, QString::fromLatin1(c.ws),
                                                         QString::fromLatin1(c.status), &err, &status);
        EXPECT_TRUE(err.isEmpty());
        EXPECT_EQ(status, -1);
        EXPECT_EQ(state.value("approvalRequestId").toString(), QString::fromLatin1(c.request));
        // A workspace without requests is a normal case: an empty object and no error. The loop
        // then moves on, because the checks for _payload and steps need a request.
        if (!*c.request) {
            EXPECT_TRUE(state.isEmpty());
            continue;
        }
        // Two missing keys would also compare equal; the check of approvalRequestId against a
        // non-empty name above rules that out.
        EXPECT_EQ(state.value("requestId"), state.value("approvalRequestId"));
        EXPECT_TRUE(state.value("_payload").isObject());
        EXPECT_TRUE(state.value("steps").isArray());
    }
    // Ties the payload to the chosen request: k is 2 in the member request and 1 in the create
    // request, so mixing the two rows would show.
    EXPECT_EQ(workspaceApprovalState(db(), tenant, QStringLiteral("ACT"), QStringLiteral("active"), nullptr, nullptr)
                  .value("_payload")
                  .toObject(),
              jsonObject(R"({"k":2})"));
}

// Seven steps take different ways to an actor text. Step n is checked against row n-1 of the
// expected table, so a step inserted or moved here needs the same change there.
TEST_F(WorkspaceServiceTest, ApprovalStepTexts)
{
    workspace(QStringLiteral("W"), QStringLiteral("pendingApproval"));
    request(QStringLiteral("R1"), QStringLiteral("W"), QStringLiteral("group.create"), QStringLiteral("pending"),
            QJsonObject());
    // Base columns of an actor whose data was kept with the step. The variants below are
    // independent copies, so what one of them inserts does not reach the others.
    const QVariantMap retained{{"actor_organization_info_source", "snapshot"},
                               {"actor_username_snapshot", "leo"},
                               {"actor_name_snapshot", "Leo"},
                               {"actor_department_snapshot", "Ops"},
                               {"actor_title_snapshot", "Boss"}};
    QVariantMap retainedNoDisplay = retained;
    retainedNoDisplay.insert("actor_user_id", leaderId);
    // A display snapshot of blanks counts as missing, so step 1 builds "Leo (leo)" from the name
    // and user name; step 2 has real text there and shows "Shown Leo" unchanged.
    retainedNoDisplay.insert("actor_display_snapshot", "  ");
    retainedNoDisplay.insert("actor_type", "user");
    QVariantMap retainedShown = retained;
    retainedShown.insert("actor_user_id", leaderId);
    retainedShown.insert("actor_display_snapshot", "Shown Leo");
    retainedShown.insert("actor_type", "user");
    retainedShown.insert("status", "approved");
    retainedShown.insert("decided_by", leaderId);
    retainedShown.insert("decided_at", 777);
    retainedShown.insert("comment", "fine");
    retainedShown.insert("decided_by_organization_info_source", "snapshot");
    // For the decider just the user name was kept, with neither display text nor name, so the text
    // becomes "历史审批人：leo".
    retainedShown.insert("decided_by_username_snapshot", "leo");
    step(QStringLiteral("R1"), 1, retainedNoDisplay);
    step(QStringLiteral("R1"), 2, retainedShown);
    // The display text trims the reference to "Manager", while the title keeps its blanks as "
    // Manager ". The source is "snapshot" although no snapshot column is set. In the next step the
    // reference is empty, and a fixed text takes its place.
    step(QStringLiteral("R1"), 3, {{"actor_type", "approval_level_title"}, {"actor_ref", " Manager "}});
    step(QStringLiteral("R1"), 4, {{"actor_type", "approval_level_title"}, {"actor_ref", ""}});
    // A user step with nothing kept: the reference " 42 " is trimmed and used in the actor text,
    // and the decider's text is built from the id 42 since no user name was stored.
    step(
        QStringLiteral("R1"), 5,
        {{"actor_type", "user"}, {"actor_ref", " 42 "}, {"status", "approved"}, {"decided_by", 42}, {"decided_at", 9}});
    // A type the code has no text for is shown by its own name, "odd", when the reference is empty
    // and the user id is 0.
    step(QStringLiteral("R1"), 6, {{"actor_type", "odd"}, {"actor_ref", ""}, {"actor_user_id", 0}});
    // Retained actor snapshot but no user: the fixed text by type.
    QVariantMap retainedNoUser = retained;
    // Without a user id the kept name "Leo" is not used for the text, but the title "Boss" and the
    // source still come from the snapshot.
    retainedNoUser.insert("actor_type", "admin");
    retainedNoUser.insert("status", "skipped");
    step(QStringLiteral("R1"), 7, retainedNoUser);

    QString err;
    const QJsonArray steps =
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("pendingApproval"), &err, nullptr)
            .value("steps")
            .toArray();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Must stop the test on a mismatch: the loop runs to steps.size() and indexes the seven-row
    // expected table with it.
    ASSERT_EQ(steps.size(), 7);
    const struct {
        const char* display;
        const char* title;
        const char* source;
        const char* decidedBy;
        const char* decidedText;
    } expected[] = {
        {"Leo (leo)", "Boss", "snapshot", "", ""},
        {"Shown Leo", "Boss", "snapshot", "", "历史审批人：leo"},
        {"Manager", " Manager ", "snapshot", "", ""},
        {"职务审批人", "", "snapshot", "", ""},
        {"历史审批人：42", "", "not_retained", "42", "历史审批人：42"},
        {"odd", "", "not_retained", "", ""},
        {"企业管理员", "Boss", "snapshot", "", ""},
    };
    for (int i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const QJsonObject s = steps.at(i).toObject();
        EXPECT_EQ(s.value("level").toInt(), i + 1);
        EXPECT_EQ(s.value("actorDisplayText").toString(), QString::fromUtf8(expected[i].display));
        EXPECT_EQ(s.value("actorTitle").toString(), QString::fromUtf8(expected[i].title));
        EXPECT_EQ(s.value("actorOrganizationInfo").toObject().value("source").toString(),
                  QString::fromLatin1(expected[i].source));
        EXPECT_EQ(s.value("decidedByDisplayText").toString(), QString::fromUtf8(expected[i].decidedText));
        EXPECT_FALSE(s.contains("actorCandidates"));
        // The key set does not vary with the actor type. Candidates would add one more key; none
        // of these steps gets them, not even the admin step, which is already skipped.
        EXPECT_EQ(s.size(), 20);
        if (i == 1) {
            EXPECT_EQ(s.value("decidedBy").toString(), QString::number(leaderId));
            EXPECT_EQ(s.value("decidedAt").toInt(), 777);
            EXPECT_EQ(s.value("comment").toString(), QStringLiteral("fine"));
        } else if (i == 4) {
            EXPECT_EQ(s.value("decidedBy").toString(), QStringLiteral("42"));
        } else {
            EXPECT_EQ(s.value("decidedBy").toString(), QString());
            EXPECT_TRUE(s.value("decidedAt").isNull()) << "an undecided step has a JSON null time";
        }
    }
    // Role step 3's retained-less texts keep the reference as the title.
    EXPECT_EQ(steps.at(2).toObject().value("actorOrganizationInfo").toObject().value("title").toString(),
              QStringLiteral(" Manager "));
}

// Checks who is offered as approver for steps that wait for a role or for an administrator. The
// accounts are chosen so that each missing condition in the query would change the result: a
// disabled account, a role that is not active and another tenant's administrator.
TEST_F(WorkspaceServiceTest, ApprovalCandidates)
{
    const qint64 roleId = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditor_x"));
    const qint64 deadRoleId = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("dead_x"), {}, 1);
    seed.assign(bobId, roleId);
    // Alice gets the dead role, so step 3, which asks for that role, would list her if the state
    // of the role were ignored.
    seed.assign(aliceId, deadRoleId);
    // Mia matches through the role column of her account, bob through an assigned role. Both ways
    // must lead into the same list.
    exec(QStringLiteral("UPDATE app_user SET role='auditor_x' WHERE id=?"), {memberId});
    // "aaron" sorts before "bob", so he would take the first place if disabled accounts were let
    // in.
    const qint64 disabled = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("aaron"), QStringLiteral("user"), 1);
    seed.assign(disabled, roleId);
    profile(bobId, QStringLiteral("Audit"), QStringLiteral("Checker"));
    exec(QStringLiteral("UPDATE app_user SET display_name='Bob B' WHERE id=?"), {bobId});
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    seed.user(other, QStringLiteral("C2"), QStringLiteral("aadmin"), QStringLiteral("admin"));

    workspace(QStringLiteral("W"), QStringLiteral("pendingApproval"));
    request(QStringLiteral("R1"), QStringLiteral("W"), QStringLiteral("group.create"), QStringLiteral("pending"),
            QJsonObject());
    // The blanks around the role key are there to show that the reference is trimmed before it is
    // matched.
    step(QStringLiteral("R1"), 1, {{"actor_type", "role"}, {"actor_ref", " auditor_x "}});
    step(QStringLiteral("R1"), 2, {{"actor_type", "admin"}, {"status", "waiting"}});
    step(QStringLiteral("R1"), 3, {{"actor_type", "role"}, {"actor_ref", "dead_x"}});
    // Has the same role as step 1 but is already approved, and the step after it already names bob
    // as its user; neither still needs a choice of candidates.
    step(QStringLiteral("R1"), 4, {{"actor_type", "role"}, {"actor_ref", "auditor_x"}, {"status", "approved"}});
    step(QStringLiteral("R1"), 5, {{"actor_type", "role"}, {"actor_ref", "auditor_x"}, {"actor_user_id", bobId}});

    const QJsonArray steps =
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("x"), nullptr, nullptr)
            .value("steps")
            .toArray();
    ASSERT_EQ(steps.size(), 5);
    const QJsonArray roleCandidates = steps.at(0).toObject().value("actorCandidates").toArray();
    EXPECT_EQ(texts(roleCandidates, "actorUsername"), (QStringList{"bob", "mia"}))
        << "by account role or active role key, active accounts only, ordered by user name";
    const QJsonObject bobCandidate = roleCandidates.at(0).toObject();
    EXPECT_EQ(bobCandidate.value("actorDisplayText").toString(), QStringLiteral("Bob B (bob)"));
    EXPECT_EQ(bobCandidate.value("actorDepartment").toString(), QStringLiteral("Audit"));
    EXPECT_EQ(bobCandidate.value("actorTitle").toString(), QStringLiteral("Checker"));
    EXPECT_EQ(bobCandidate.value("actorUserId").toString(), QString::number(bobId));
    EXPECT_EQ(texts(steps.at(1).toObject().value("actorCandidates").toArray(), "actorUsername"), QStringList{"root"});
    // The key is left out rather than sent as an empty list, also for step 3, whose role simply
    // matches nobody.
    for (int i : {2, 3, 4})
        EXPECT_FALSE(steps.at(i).toObject().contains("actorCandidates")) << i + 1;

    // At most 200 candidates.
    for (int i = 0; i < 205; ++i)
        seed.user(tenant, QStringLiteral("C1"), QStringLiteral("adm%1").arg(i, 3, 10, QLatin1Char('0')),
                  QStringLiteral("admin"));
    // With root there are now 206 administrators, six over the limit. Padding to three digits
    // makes text order equal to number order, so adm000 comes first and root, which sorts last, is
    // cut off.
    const QJsonArray many =
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("x"), nullptr, nullptr)
            .value("steps")
            .toArray()
            .at(1)
            .toObject()
            .value("actorCandidates")
            .toArray();
    EXPECT_EQ(many.size(), 200);
    EXPECT_EQ(many.at(0).toObject().value("actorUsername").toString(), QStringLiteral("adm000"));

    // A failing candidate query gives no candidates and no error.
    exec(QStringLiteral("ALTER TABLE user_role RENAME TO user_role_gone"));
    QString err;
    // The steps themselves still load, since only the query for role holders needs the renamed
    // table. Candidates are an extra: losing them must not cost the caller the approval state,
    // unlike a failure to read the steps.
    const QJsonArray after =
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("x"), &err, nullptr)
            .value("steps")
            .toArray();
    EXPECT_TRUE(err.isEmpty());
    EXPECT_FALSE(after.at(0).toObject().contains("actorCandidates"));
}

// The tables are taken away from the inside out. With approval_step gone the request is still
// found and loading its steps fails; once approval_request is gone too, the call fails earlier and
// with another code. The reverse order would hide the steps error. err is reused, so the second
// call must replace the first message.
TEST_F(WorkspaceServiceTest, ApprovalStateFailures)
{
    request(QStringLiteral("R1"), QStringLiteral("W"), QStringLiteral("group.create"), QStringLiteral("pending"),
            QJsonObject());
    exec(QStringLiteral("ALTER TABLE approval_step RENAME TO approval_step_gone"));
    QString err;
    int status = 0;
    EXPECT_TRUE(
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("x"), &err, &status).isEmpty());
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_approval_steps_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    exec(QStringLiteral("ALTER TABLE approval_request RENAME TO approval_request_gone"));
    EXPECT_TRUE(
        workspaceApprovalState(db(), tenant, QStringLiteral("W"), QStringLiteral("x"), &err, &status).isEmpty());
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_approval_lookup_failed:"))) << err.toStdString();
}
