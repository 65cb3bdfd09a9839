// The workspace operations that end in an approval: the application for a new workspace and the addition of a
// member. Both name users and approvers, extend the approval payload with what the requester adds, reserve storage
// for attachments before anything is written and then write their rows, the approval request and its materials in
// one write transaction.
#include "workspace/vyrn_workspace_internal.h"

#include "approval/vyrn_approval.h"
#include "core/vyrn_error_kit.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>

using workspace_detail::runStatement;

namespace
{

// Guards g_observer, which tests may replace while operations run on other threads.
QMutex g_observerMutex;
WorkspaceObserver g_observer;

// Both lookups find only users whose status is 0, and only inside the given tenant;
// lookupRequestedUserId picks one of them by the form of the text.
const char* const kUserByIdSql = "SELECT id FROM app_user WHERE tenant_id=? AND id=? AND status=0 LIMIT 1";
const char* const kUserByNameSql = "SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 LIMIT 1";
// The second parameter is a switch: 1 lets the third match the user id, 0 turns that branch off.
// The username is compared in either case, so the text "42" finds user id 42 as well as a user
// named "42".
const char* const kApproverSql =
    "SELECT 1 FROM app_user u JOIN user_role ur ON ur.user_id=u.id JOIN role r ON r.id=ur.role_id "
    "WHERE u.tenant_id=? AND u.status=0 AND r.status=0 AND r.role_key='auditor' AND ((?=1 AND u.id=?) OR "
    "u.username=?) LIMIT 1";
// The row starts as 'pendingApproval', so checkWorkspaceManage, which demands 'active', refuses it
// until the status changes.
const char* const kInsertWorkspaceSql =
    "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, description, owner_user_id, "
    "leader_user_id, status, created_at, updated_at) VALUES(?,?,?,?,?,?,?,'pendingApproval',?,?)";
const char* const kInsertMemberSql =
    "INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, member_role, status, "
    "created_at, updated_at) VALUES(?,?,?,?,?,'pending',?,?)";
// The LEFT JOINs keep a user who has no profile or department: the row still comes back, with NULL
// in those columns. No row at all means that the user itself was not found.
const char* const kMemberSnapshotSql =
    "SELECT u.username, u.display_name, d.name, p.title_name FROM app_user u "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE u.tenant_id=? AND u.id=? LIMIT 1";
// The user id is the first placeholder because it stands in the JOIN, ahead of the tenant and
// workspace in the WHERE clause; the bound values must keep that order.
const char* const kMemberAddDetailSql =
    "SELECT w.name, u.username, u.display_name, d.name, p.title_name FROM project_workspace w "
    "JOIN app_user u ON u.tenant_id=w.tenant_id AND u.id=? "
    "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
    "LEFT JOIN org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 "
    "WHERE w.tenant_id=? AND w.workspace_id=? LIMIT 1";

// Columns from an unmatched LEFT JOIN are NULL and come out as an empty text.
QString str(const QSqlQuery& q, int i)
{
    return q.value(i).isNull() ? QString() : q.value(i).toString();
}

// Returns a null that still carries the string type, so an empty text is stored as SQL NULL and
// not as ''.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// The text of a member entry: a string's trimmed text, an object's "username", else its "userId".
QString memberEntryText(const QJsonValue& entry)
{
    if (entry.isString())
        return entry.toString().trimmed();
    if (entry.isObject()) {
        const QJsonObject o = entry.toObject();
        return jsonStringValue(o, QStringLiteral("username"), jsonStringValue(o, QStringLiteral("userId"), QString()));
    }
    // Any other kind of entry, a bare number included, gives an empty text, which workspaceApply
    // skips.
    return QString();
}

// Copies the observer under the lock and calls it after the lock is released. Calling it while
// locked would deadlock an observer that itself calls setWorkspaceObserverForTesting, since QMutex
// is not recursive.
void observe(const char* point)
{
    WorkspaceObserver observer;
    {
        QMutexLocker lock(&g_observerMutex);
        observer = g_observer;
    }
    if (observer)
        observer(point);
}

}  // namespace

// An empty observer switches the notifications off. A call already under way works on its own copy
// and may still finish after the replacement.
void setWorkspaceObserverForTesting(WorkspaceObserver observer)
{
    QMutexLocker lock(&g_observerMutex);
    g_observer = std::move(observer);
}

// Lets other source files reach observe(), which is local to this one.
void notifyWorkspaceObserver(const char* point)
{
    observe(point);
}

// The payload fields that a requester's own "payload" object may not set, among them those the two
// operations below fill from the database. Entries must be in lower case without underscores,
// because keys are brought to that form before the comparison; an entry written "groupId" would
// never match.
const QSet<QString>& reservedWorkspacePayloadKeys()
{
    static const QSet<QString> keys{"approvalscenario",
                                    "approvaltype",
                                    "approvallevel",
                                    "approvallevels",
                                    "auditlevel",
                                    "approverusernames",
                                    "approverusername",
                                    "approver",
                                    "groupid",
                                    "workspaceid",
                                    "name",
                                    "groupname",
                                    "description",
                                    "owneruserid",
                                    "ownerusername",
                                    "ownername",
                                    "ownerdisplaytext",
                                    "ownerdepartment",
                                    "ownertitle",
                                    "ownerorganizationinfo",
                                    "leaderuserid",
                                    "leaderusername",
                                    "leadername",
                                    "leaderdisplaytext",
                                    "leaderdepartment",
                                    "leadertitle",
                                    "leaderorganizationinfo",
                                    "memberuserid",
                                    "memberusername",
                                    "membername",
                                    "memberdisplaytext",
                                    "memberdepartment",
                                    "membertitle",
                                    "memberorganizationinfo",
                                    "memberrole",
                                    "memberuserids",
                                    "memberusernames",
                                    "membernames",
                                    "memberdisplaytexts",
                                    "members"};
    return keys;
}

// Drops a reserved key silently, whatever its spelling: "leader_user_id" and "LeaderUserID" both
// become "leaderuserid" and are refused. A key that passes is stored as the requester wrote it,
// not in its normalised form.
void putPayloadFieldUnlessReserved(QJsonObject* payload, const QString& key, const QJsonValue& value)
{
    QString normalised = key.toLower();
    normalised.remove(QLatin1Char('_'));
    if (reservedWorkspacePayloadKeys().contains(normalised))
        return;
    payload->insert(key, value);
}

// Adds the requester's extras to a payload whose core fields are already in place. payloadOut is
// both input and output, and materialsOut gets a copy of the finished result, so the core must be
// filled before the call. Either pointer may be null.
void applyWorkspacePayloadExtension(const QJsonObject& body, QJsonObject* payloadOut, QJsonObject* materialsOut)
{
    QJsonObject payload = payloadOut ? *payloadOut : QJsonObject();
    const QString note = jsonStringValue(body, QStringLiteral("approvalNote"),
                                         jsonStringValue(body, QStringLiteral("approval_note"), QString()));
    if (!note.isEmpty())
        payload.insert(QStringLiteral("approvalNote"), note);
    // The key's presence decides, so a value that is not an array is stored as an empty array.
    if (body.contains(QStringLiteral("approvalAttachments")))
        payload.insert(QStringLiteral("approvalAttachments"),
                       body.value(QStringLiteral("approvalAttachments")).toArray());
    const QJsonValue collaboration = body.value(QStringLiteral("collaboration"));
    if (collaboration.isObject())
        payload.insert(QStringLiteral("collaboration"), collaboration);
    const QJsonObject own = body.value(QStringLiteral("payload")).toObject();
    // Runs after the top-level fields, so an unreserved key in "payload" replaces them: with
    // approvalNote "a" in the body and "b" in its payload, "b" is kept.
    for (auto it = own.constBegin(); it != own.constEnd(); ++it)
        putPayloadFieldUnlessReserved(&payload, it.key(), it.value());
    // An id given at the top level of the body is preferred to one inside its payload.
    const QString reservationId =
        jsonStringValue(body, QStringLiteral("approvalStorageReservationId"),
                        jsonStringValue(own, QStringLiteral("approvalStorageReservationId"), QString()));
    // The materials equal the payload plus the reservation id, which this step adds to them alone.
    if (materialsOut) {
        *materialsOut = payload;
        if (!reservationId.isEmpty())
            materialsOut->insert(QStringLiteral("approvalStorageReservationId"), reservationId);
    }
    if (payloadOut)
        *payloadOut = payload;
}

ApprovalStorageReservationGuard::ApprovalStorageReservationGuard(VyrnStorageControlService* storageService,
                                                                 const QString& id)
    : storage(storageService), reservationId(id)
{
}

// Gives the reserved storage back unless committed was set. This covers each early return of
// runApprovalSequence as well as an exception passing through it. An empty id means that nothing
// was reserved.
ApprovalStorageReservationGuard::~ApprovalStorageReservationGuard()
{
    if (committed || !storage || reservationId.isEmpty())
        return;
    // An exception leaving a destructor would end the process, so it is swallowed here, and the
    // text of a failed release is dropped.
    try {
        QString ignored;
        storage->releaseReservation(reservationId, QStringLiteral("approval_operation_rolled_back"), &ignored);
    } catch (...) {
    }
}

// Takes userId first, then username, then memberUsername. A text that reads as a decimal number is
// looked up as an id only, so "42" asks for id 42 and "ann" for a username. Returns 0 with err set
// on failure; callers test for a value below 1.
qint64 VyrnWorkspaceService::lookupRequestedUserId(qint64 tenantId, const QJsonObject& body, QString* err, int* status)
{
    const QString text =
        jsonStringValue(body, QStringLiteral("userId"),
                        jsonStringValue(body, QStringLiteral("username"),
                                        jsonStringValue(body, QStringLiteral("memberUsername"), QString())));
    if (text.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_user_id"), 400);
        return 0;
    }
    bool numeric = false;
    const qint64 id = text.toLongLong(&numeric, 10);
    QString dbErr;
    QSqlQuery* q = numeric ? runStatement(*statements, kUserByIdSql, {tenantId, id}, &dbErr)
                           : runStatement(*statements, kUserByNameSql, {tenantId, text}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("user_lookup_failed:") + dbErr, 500);
        return 0;
    }
    // No row leaves 0, which the test below turns into a 404. The value is read before finish()
    // ends the result set.
    const qint64 found = q->next() ? q->value(0).toLongLong() : 0;
    q->finish();
    if (found < 1) {
        setErr(err, status, QStringLiteral("user_not_found"), 404);
        return 0;
    }
    return found;
}

namespace {

// A refused approver named by the caller: the plain code becomes one that names the field and the role needed.
bool namedApproverRefused(const QString& field, const QString& ref, QString* err)
{
    // Only the plain refusal is rewritten; a failed lookup keeps its own code and the database
    // text. The constant false lets approverList return this call directly.
    if (err && *err == QLatin1String("approval_invalid_approver"))
        *err = approvalInvalidApproverError(field, ref);
    return false;
}

}  // namespace

// An approver must be a user of this tenant with status 0 who holds the 'auditor' role, itself
// with status 0. The text may be an id or a username.
bool VyrnWorkspaceService::validateApprover(qint64 tenantId, const QString& approverIn, QString* err, int* status)
{
    const QString approver = approverIn.trimmed();
    if (approver.isEmpty()) {
        setErr(err, status, QStringLiteral("approval_invalid_approver"), 400);
        return false;
    }
    bool numeric = false;
    const qint64 id = approver.toLongLong(&numeric, 10);
    QString dbErr;
    // For a text that is not a number, toLongLong leaves id at 0; the 0 passed as the switch keeps
    // that id out of the match.
    QSqlQuery* q = runStatement(*statements, kApproverSql, {tenantId, numeric ? 1 : 0, id, approver}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("approval_approver_lookup_failed:") + dbErr, 500);
        return false;
    }
    const bool found = q->next();
    q->finish();
    if (!found) {
        setErr(err, status, QStringLiteral("approval_invalid_approver"), 400);
        return false;
    }
    return true;
}

// One refused name fails the whole list, and out is written only on success. Blank entries are
// skipped, and a list with no names at all still succeeds, with an empty array.
bool VyrnWorkspaceService::approverList(qint64 tenantId, const QJsonObject& body, QJsonArray* out, QString* err,
                                        int* status)
{
    QJsonArray list;
    for (const QJsonValue& v : body.value(QStringLiteral("approverUsernames")).toArray()) {
        const QString name = v.toString().trimmed();
        if (name.isEmpty())
            continue;
        if (!validateApprover(tenantId, name, err, status))
            return namedApproverRefused(QStringLiteral("approverUsernames entry"), name, err);
        list.append(name);
    }
    const QString single = jsonStringValue(body, QStringLiteral("approverUsername"),
                                           jsonStringValue(body, QStringLiteral("approver"), QString()));
    // The single approver counts only when the array gave no name: ["", "ann"] with approver "bob"
    // yields just "ann", and bob is not even checked.
    if (list.isEmpty() && !single.isEmpty()) {
        if (!validateApprover(tenantId, single, err, status))
            return namedApproverRefused(QStringLiteral("approver"), single, err);
        list.append(single);
    }
    *out = list;
    return true;
}

// The order is fixed: reserve storage, scan the attachments, open the transaction, run the
// operation's own writes, submit the approval, record the materials, commit. Whatever fails after
// the begin undoes all database writes made inside it, and the guard then releases the storage.
bool VyrnWorkspaceService::runApprovalSequence(const AuthUser& caller, const QString& corpId, WorkspaceApprovalRun& run,
                                               QJsonObject* submitted, QString* err, int* status)
{
    const QString targetType = QStringLiteral("group");
    VyrnApprovalService approvals(config, db);
    QString reservationId;
    if (!approvals.ensureApprovalAttachmentReservation(caller, targetType, run.targetId, run.reservationKey,
                                                       run.reservationInput, &reservationId, err, status))
        return false;
    // Must be declared before the guard, which holds a pointer to it: locals are destroyed in
    // reverse order, so the guard's destructor still finds the service alive.
    VyrnStorageControlService storage(config, db);
    ApprovalStorageReservationGuard guard(&storage, reservationId);

    // clamd reads the attachments now, so that the transaction only records its verdicts.
    approvals.scanApprovalAttachmentsAhead(caller, run.reservationInput);
    // No rollback is needed on this exit, as no transaction was opened; the guard still returns
    // the reservation.
    if (!beginWorkspaceTransaction(db, run.beginCode, err, status))
        return false;
    // Each "sequence.begun" is followed by one "sequence.ended" on the normal and the failing
    // returns, after the rollback or the commit attempt.
    observe("sequence.begun");
    // Returns false so that a failing step can end with "return rollback()". It leaves err as the
    // step set it.
    const auto rollback = [this]() {
        rollbackWorkspaceTransaction(db);
        observe("sequence.ended");
        return false;
    };
    QList<DeferredApprovalMaterialScan> deferredScans;
    // After a rolled-back commit of materials, the scans that ran inside the transaction are recorded again.
    const auto persistScans = [&]() {
        // Only commitApprovalMaterials is given this list, so the exits before that call have
        // nothing to record.
        if (deferredScans.isEmpty())
            return;
        QString persistErr;
        int persistStatus = 200;
        if (persistDeferredAntivirusScans(approvals, caller, run.approvalType, targetType, run.targetId, deferredScans,
                                          &persistErr, &persistStatus))
            return;
        // A failure to record the scans replaces the error of the step that failed before it. When
        // the recording succeeds, that earlier error stays for the caller.
        setErr(err, status,
               persistErr.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : persistErr,
               persistStatus >= 400 ? persistStatus : 500);
    };

    // Runs before the request is built because it may fill run.payload and run.materials, as
    // workspaceApply's does. An operation without writes of its own leaves the function empty.
    if (run.writes && !run.writes(&run.payload, &run.materials, err, status))
        return rollback();

    // The submission is told to use the transaction opened above, so that the request is kept or
    // undone together with the operation's rows.
    QJsonObject request{{QStringLiteral("corpId"), corpId},
                        {QStringLiteral("approvalType"), run.approvalType},
                        {QStringLiteral("targetType"), targetType},
                        {QStringLiteral("targetId"), run.targetId},
                        {QStringLiteral("useExistingTransaction"), true},
                        {QStringLiteral("payload"), run.payload}};
    // Undefined means that the body had no such key; an explicit null in the body is passed on.
    if (!run.collaboration.isUndefined())
        request.insert(QStringLiteral("collaboration"), run.collaboration);
    // Separate variables let a failed submission be noticed even when the caller passed a null
    // err. A reported status below 400 is raised to 500.
    QString submitErr;
    int submitStatus = 200;
    const QJsonObject result = approvals.approvalSubmit(caller, request, &submitErr, &submitStatus);
    if (!submitErr.isEmpty()) {
        setErr(err, status, submitErr, submitStatus >= 400 ? submitStatus : 500);
        return rollback();
    }
    // The materials are tied to the request just created, which is why they can only be recorded
    // after the submission.
    const QString requestId = jsonStringValue(result, QStringLiteral("requestId"), QString());
    if (!approvals.commitApprovalMaterials(caller, run.approvalType, targetType, run.targetId, requestId, run.materials,
                                           reservationId, err, status, &deferredScans)) {
        // The rollback has to come first: scans recorded inside the open transaction would be
        // undone with it.
        rollback();
        persistScans();
        return false;
    }
    const bool committed = commitWorkspaceTransaction(db, run.commitCode, err, status);
    observe("sequence.ended");
    // commitWorkspaceTransaction has already rolled back, so only the scans remain to be recorded.
    if (!committed) {
        persistScans();
        return false;
    }
    // Set only after the commit succeeded; from here on the reservation belongs to the stored
    // request and the guard leaves it alone.
    guard.committed = true;
    if (status)
        *status = 200;
    if (submitted)
        *submitted = result;
    return true;
}

// Checks the request and its approvers first, then lets runApprovalSequence write the workspace,
// its members and the approval together. The answer is the new workspace's detail with the
// approval request's id added.
QJsonObject VyrnWorkspaceService::workspaceApply(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString name = jsonStringValue(body, QStringLiteral("name"), QString());
    const QString description = jsonStringValue(body, QStringLiteral("description"), QString());
    if (name.isEmpty() || caller.userId < 1) {
        setErr(err, status, QStringLiteral("bad_workspace_request"), 400);
        return QJsonObject();
    }
    // The requester may choose the id; otherwise one is generated. Both pass the same token check
    // before the id is used in the reservation key and the rows.
    QString workspaceId = readGroupId(body);
    if (workspaceId.isEmpty())
        workspaceId = newTimeOrderedId();
    if (!isIdentifierToken(workspaceId)) {
        setErr(err, status, QStringLiteral("bad_workspace_id"), 400);
        return QJsonObject();
    }
    QJsonArray approvers;
    if (!approverList(tenantId, body, &approvers, err, status))
        return QJsonObject();

    WorkspaceApprovalRun run;
    run.approvalType = QStringLiteral("group.create");
    run.targetId = workspaceId;
    run.reservationKey = QStringLiteral("group.create:%1").arg(workspaceId);
    // Built by hand because the payload and materials come into being only inside the transaction,
    // while the storage must be reserved before it.
    if (body.contains(QStringLiteral("approvalAttachments")))
        run.reservationInput.insert(QStringLiteral("approvalAttachments"),
                                    body.value(QStringLiteral("approvalAttachments")).toArray());
    const QJsonObject own = body.value(QStringLiteral("payload")).toObject();
    // The insert replaces the top-level attachments, the same precedence as in
    // applyWorkspacePayloadExtension. If the two differed, storage would be reserved for other
    // files than the materials list.
    if (own.contains(QStringLiteral("approvalAttachments")))
        run.reservationInput.insert(QStringLiteral("approvalAttachments"),
                                    own.value(QStringLiteral("approvalAttachments")).toArray());
    const QString namedReservation =
        jsonStringValue(body, QStringLiteral("approvalStorageReservationId"),
                        jsonStringValue(own, QStringLiteral("approvalStorageReservationId"), QString()));
    if (!namedReservation.isEmpty())
        run.reservationInput.insert(QStringLiteral("approvalStorageReservationId"), namedReservation);
    run.beginCode = QStringLiteral("workspace_tx_begin_failed");
    run.commitCode = QStringLiteral("workspace_tx_commit_failed");
    // Passed on whatever its JSON kind, whereas the payload takes a top-level collaboration only
    // when it is an object.
    if (body.contains(QStringLiteral("collaboration")))
        run.collaboration = body.value(QStringLiteral("collaboration"));

    // Captures this function's locals by reference, which holds because runApprovalSequence calls
    // it before this function returns. A false return makes the sequence roll back everything
    // written here.
    run.writes = [&](QJsonObject* payload, QJsonObject* materials, QString* e, int* s) {
        // One timestamp serves the workspace and all its member rows.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QString dbErr;
        QSqlQuery* q = runStatement(
            *statements, kInsertWorkspaceSql,
            {corpId, tenantId, workspaceId, name, textOrNull(description), caller.userId, caller.userId, now, now},
            &dbErr);
        if (!q) {
            // A taken id is recognised by the word UNIQUE in the driver's message and answered
            // with 409; no earlier query looks for it.
            if (dbErr.contains(QLatin1String("UNIQUE")))
                setErr(e, s, QStringLiteral("workspace_exists"), 409);
            else
                setErr(e, s, QStringLiteral("workspace_insert_failed:") + dbErr, 500);
            return false;
        }

        // The caller leads; every named user follows once, in the order named.
        QList<QPair<qint64, QString>> members{{caller.userId, QStringLiteral("leader")}};
        // Starting with the caller keeps the leader from being added again as a member. If caller
        // 7 names "7", "9" and "9", the rows are 7 as leader and 9 as member.
        QSet<qint64> seen{caller.userId};
        QJsonArray entries = body.value(QStringLiteral("memberUsernames")).toArray();
        // The two lists are not merged: "members" is read only when "memberUsernames" is missing
        // or empty.
        if (entries.isEmpty())
            entries = body.value(QStringLiteral("members")).toArray();
        for (const QJsonValue& entry : entries) {
            const QString text = memberEntryText(entry);
            if (text.isEmpty())
                continue;
            // The text goes in as userId whether it is an id or a username, since the lookup tells
            // them apart itself. One unknown user fails the whole application.
            const qint64 userId = lookupRequestedUserId(tenantId, QJsonObject{{QStringLiteral("userId"), text}}, e, s);
            if (userId < 1)
                return false;
            if (seen.contains(userId))
                continue;
            seen.insert(userId);
            members.append({userId, QStringLiteral("member")});
        }
        for (const auto& [userId, role] : members) {
            if (!runStatement(*statements, kInsertMemberSql, {corpId, tenantId, workspaceId, userId, role, now, now},
                              &dbErr)) {
                setErr(e, s, QStringLiteral("workspace_member_insert_failed:") + dbErr, 500);
                return false;
            }
        }

        // This pass keeps the order of members, so the same position in memberIds and snapshots
        // describes the same person, with the leader first.
        QJsonArray memberIds;
        QJsonArray snapshots;
        for (const auto& [userId, role] : members) {
            QSqlQuery* snap = runStatement(*statements, kMemberSnapshotSql, {tenantId, userId}, &dbErr);
            if (!snap) {
                setErr(e, s, QStringLiteral("workspace_member_snapshot_failed:") + dbErr, 500);
                return false;
            }
            // The user was found a moment ago, so a missing row is treated as an error and not as
            // an empty snapshot.
            if (!snap->next()) {
                setErr(e, s, QStringLiteral("workspace_member_snapshot_missing"), 404);
                return false;
            }
            const QString username = str(*snap, 0);
            const QString displayName = str(*snap, 1);
            const QJsonObject snapshot{
                {QStringLiteral("userId"), QString::number(userId)},
                {QStringLiteral("username"), username},
                {QStringLiteral("name"), displayName},
                {QStringLiteral("displayText"), personDisplayText(userId, username, displayName)},
                {QStringLiteral("department"), str(*snap, 2)},
                {QStringLiteral("title"), str(*snap, 3)},
                {QStringLiteral("memberRole"), role}};
            // The next round runs the same shared statement, so its values are copied into the
            // snapshot before it is finished.
            snap->finish();
            memberIds.append(QString::number(userId));
            snapshots.append(snapshot);
        }
        // Ids are written as text because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53. All these keys are in the reserved set, so the requester's
        // payload cannot replace them.
        QJsonObject core{{QStringLiteral("groupId"), workspaceId},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("description"), description},
                         {QStringLiteral("ownerUserId"), QString::number(caller.userId)},
                         {QStringLiteral("leaderUserId"), QString::number(caller.userId)},
                         {QStringLiteral("approverUsernames"), approvers},
                         {QStringLiteral("memberUserIds"), memberIds},
                         {QStringLiteral("members"), snapshots}};
        // Called once the core is complete, because the materials are copied from it.
        applyWorkspacePayloadExtension(body, &core, materials);
        *payload = core;
        return true;
    };

    QJsonObject submitted;
    if (!runApprovalSequence(caller, corpId, run, &submitted, err, status))
        return QJsonObject();
    qInfo("workspace %s of tenant %lld applied for by user %lld", qPrintable(workspaceId), tenantId, caller.userId);
    // Read after the commit: if this fails, the workspace and its approval request remain stored
    // and only the answer is lost.
    QJsonObject detail = buildWorkspaceDetail(caller, corpId, tenantId, workspaceId, err, status);
    // Any text in err counts as a failure of the detail, so err must be empty when this operation
    // is called.
    if (err && !err->isEmpty())
        return QJsonObject();
    detail.insert(QStringLiteral("approvalRequestId"),
                  jsonStringValue(submitted, QStringLiteral("requestId"), QString()));
    return detail;
}

// Leaves run.writes unset, so no member row is inserted by this function itself; the transaction
// carries the approval request and its materials. The answer is the result of the submission, not
// a workspace detail.
QJsonObject VyrnWorkspaceService::workspaceMemberAdd(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                     int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    if (!resolveWorkspaceTarget(caller, body, &corpId, &tenantId, &workspaceId, err, status))
        return QJsonObject();
    // The right to manage is checked before the user and approver lookups, so a caller without it
    // learns nothing about other users.
    if (!checkWorkspaceManage(caller, tenantId, workspaceId, err, status))
        return QJsonObject();
    const qint64 userId = lookupRequestedUserId(tenantId, body, err, status);
    if (userId < 1)
        return QJsonObject();
    QJsonArray approvers;
    if (!approverList(tenantId, body, &approvers, err, status))
        return QJsonObject();

    QString dbErr;
    QSqlQuery* q = runStatement(*statements, kMemberAddDetailSql, {userId, tenantId, workspaceId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_member_add_detail_failed:") + dbErr, 500);
        return QJsonObject();
    }
    // Both sides were found just before, so an empty result means that the user or the workspace
    // went away in between.
    if (!q->next()) {
        setErr(err, status, QStringLiteral("workspace_member_add_detail_missing"), 404);
        return QJsonObject();
    }
    const QString groupName = str(*q, 0);
    const QString username = str(*q, 1);
    const QString displayName = str(*q, 2);
    const QString department = str(*q, 3);
    const QString title = str(*q, 4);
    q->finish();

    WorkspaceApprovalRun run;
    run.approvalType = QStringLiteral("group.member.add");
    run.targetId = workspaceId;
    // The target is the workspace for each added member, so the user id is part of the key: adding
    // users 42 and 43 to "ws1" gives "group.member.add:ws1:42" and "group.member.add:ws1:43", two
    // separate reservations.
    run.reservationKey = QStringLiteral("group.member.add:%1:%2").arg(workspaceId).arg(userId);
    run.beginCode = QStringLiteral("workspace_member_add_tx_begin_failed");
    run.commitCode = QStringLiteral("workspace_member_add_tx_commit_failed");
    if (body.contains(QStringLiteral("collaboration")))
        run.collaboration = body.value(QStringLiteral("collaboration"));
    // Filled from the database row and the checked approvers, under reserved keys only, so the
    // extension below can add to these fields but not change them.
    run.payload = QJsonObject{{QStringLiteral("groupId"), workspaceId},
                              {QStringLiteral("groupName"), groupName},
                              {QStringLiteral("memberUserId"), QString::number(userId)},
                              {QStringLiteral("memberUsername"), username},
                              {QStringLiteral("memberName"), displayName},
                              {QStringLiteral("memberDisplayText"), personDisplayText(userId, username, displayName)},
                              {QStringLiteral("memberDepartment"), department},
                              {QStringLiteral("memberTitle"), title},
                              {QStringLiteral("memberRole"), QStringLiteral("member")},
                              {QStringLiteral("approverUsernames"), approvers}};
    applyWorkspacePayloadExtension(body, &run.payload, &run.materials);
    // The materials are ready before the transaction here, so they serve directly as reservation
    // input, with the attachments and any reservation id the requester named.
    run.reservationInput = run.materials;

    QJsonObject submitted;
    if (!runApprovalSequence(caller, corpId, run, &submitted, err, status))
        return QJsonObject();
    qInfo("workspace %s of tenant %lld: user %lld asked to add user %lld", qPrintable(workspaceId), tenantId,
          caller.userId, userId);
    return submitted;
}
