// Send task creation: the request and its recipients, the declared files and the reservations that admit them,
// then one write transaction for every row, the chunk directories and the reply. The steps run in a fixed order
// because that order decides which refusal a request gets.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "db/vyrn_sql_forms.h"
#include "objstore/vyrn_object_storage.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_rate_limit.h"
#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_approval_levels.h"
#include "task/vyrn_lifecycle.h"
#include "task/vyrn_peer_recipient_lookup.h"
#include "upload/vyrn_upload_hash.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>

namespace {

// Upper bound for the overflow tests, written as "total > kInt64Max - size" so that the test
// itself cannot overflow. Adding first and looking at the sum afterwards would be undefined
// behaviour for signed integers.
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
// Process-wide count shared by all threads that send. It rises by at most one per send, however
// often that send had to wait for the write lock. Relaxed ordering is enough because no other data
// is published through it.
std::atomic<qint64> g_beginRetries{0};

// The first key's text when it yields one, else the alternative key's.
QString textWithAlternative(const QJsonObject& body, const QString& key, const QString& alternative)
{
    // An empty text under the first key counts as absent, so {"filingId":"","filing_id":"F7"}
    // yields F7. The result is not trimmed here; callers that want it trimmed do so themselves.
    const QString first = jsonStringValue(body, key, QString());
    return first.isEmpty() ? jsonStringValue(body, alternative, QString()) : first;
}

// Reads strictly: a missing member, a null or a number gives an empty string and is not converted,
// so "subject": 42 reads as no subject.
QString stringMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// Yields 64 lower-case hex digits, since QByteArray::toHex writes lower case.
QString sha256HexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The first key wins as soon as it holds a string, even an empty one; contentB64 is looked at only
// when contentBase64 is missing or not a string. This differs from textWithAlternative, which also
// falls back on an empty text.
QString attachmentBase64(const QJsonObject& attachment)
{
    const QJsonValue primary = attachment.value(QStringLiteral("contentBase64"));
    return primary.isString() ? primary.toString() : stringMember(attachment, QStringLiteral("contentB64"));
}

// A default-constructed QVariant binds as SQL NULL. An absent filing id or an undeclared file hash
// is therefore stored as NULL and not as an empty string.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

// Shared by the two refusals in resolveRecipients: no address text at all, and a recipient list
// that is still empty after every text was read.
const QString kNobodyNamed = QStringLiteral(
    "bad_dst:recipients (or dst) names nobody; give user names, user@node or e-mail addresses");

// What a send request asks for, read and checked before anything is reserved or written.
struct SendDraft {
    VyrnTenantScope scope;
    // Copied from the signed-in user in sendAdd, not from the body. The queries of this file that
    // look up accounts, workspaces and policies filter on it.
    qint64 tenantId = 0;
    // Set by readRecipientType. It decides how recipients are resolved and, ahead of any node
    // comparison, which approval scenario applies.
    bool objectStorageSend = false;
    // Never empty once resolveRecipients has succeeded, so later code may call first() without a
    // check. That first entry is the primary recipient written to the task row; more than one
    // entry occurs only when the kind of each is a user of this node.
    QList<SendRecipient> recipients;
    // Holds a value exactly when objectStorageSend is true and validation passed. The task row,
    // the approval payload and the reply test this optional and not the flag.
    std::optional<VyrnObjectStorageRecipient> objectRecipient;
    QString subject;
    QString workspaceId;
    // Has to be set before the first file is read, because readFileSpec divides each file into
    // chunks by it.
    qint64 chunkSize = 0;
    QList<SendFileSpec> files;
    // Sum of the declared file sizes, proven equal to the request's totalSize. It is the amount
    // reserved for the sender, for each local recipient and as payload in the storage admission.
    qint64 fileTotal = 0;
    qint64 chunkTotal = 0;
    // Created after the request has been checked and before the first reservation, because the
    // reservations and their idempotency key are built from it.
    QString taskId;
    // The texts of the task; one clock reading for every timestamp.
    qint64 now = 0;
    QJsonObject senderProfile;
    QString srcDisplayText;
    QString dstDisplayText;
    // Starts as the caller's text. chooseApprovalScenario clears it for local and object-storage
    // sends and passes it to the overseas check for cross-node sends, so its final content is
    // settled only after that step.
    QString filingId;
    QString approvalNote;
    QJsonArray approvers;
    QString scenario;
    // True only for the send.local_directory scenario. It makes reserveAccountQuota charge the
    // recipients as well as the sender.
    bool localSend = false;
    int levels = 0;
    QString levelText;
    // The tenant's storage and archive policies.
    int incompleteUploadDays = 0;
    int pendingApprovalFileDays = 0;
    int completedFileDays = 0;
    int crossNodeWaitDays = 0;
    // The incomplete-upload days in seconds, handed to both the account and the storage
    // reservation.
    qint64 retentionSeconds = 0;
    bool archiveEnabled = false;
    // Name, size and content hash of each approval attachment. They enter the hashed quota request
    // in place of the contents, which keeps that request small.
    QJsonArray attachmentDigests;
    // Estimated room for the attachment texts. It counts in the storage admission only when the
    // request named no attachment reservation of its own.
    qint64 attachmentMetadata = 0;
};

// The reservations the task's rows name and consume.
struct SendReservations {
    // Not owned: it points to the service object on sendAdd's stack, which outlives the
    // transaction.
    VyrnAccountStorageService* accountStorage = nullptr;
    QString quotaId;
    // Written to the task row only when admissionOn is true. Without a named attachment
    // reservation it is also the one the approval materials consume.
    QString storageId;
    // Empty unless the request named an approval storage reservation. When filled, it takes the
    // place of storageId for the approval materials.
    QString attachmentId;
    bool admissionOn = false;
};

// What the task transaction wrote, for the steps after the commit and the reply.
struct SendRecord {
    QString displayNo;
    QJsonArray recipientEntries;
    // Built once, then used three times: it is checked for collaboration rules, stored as JSON in
    // the task row, and copied as the base of the approval materials.
    QJsonObject payload;
    // The id the database gave the task row. It stays 0 until insertTaskRow has succeeded, and the
    // recipient, file, visibility and reservation steps all refer to it.
    qint64 taskPk = 0;
    // Paths are only collected during the transaction. sendAdd creates them after the commit, so a
    // rollback leaves no directories behind.
    QStringList chunkDirs;
    QJsonArray replyFiles;
};

// One recipient address, classified: its kind once the node is known, and the node and type it is recorded with.
struct RecipientAddress {
    // The address as first parsed. Its own kind and node are not updated by the classification, so
    // later code must read the fields below for those and take only the name from here.
    VyrnUserAddress address;
    QString kind;
    // The peer's node for a node user. It is cleared when a node user turns out to belong to this
    // node; recipientNode is the field to use when a node is needed in either case.
    QString node;
    bool xferUser = false;
    QString recipientNode;
    QString recipientTypeText;
};

// The recipient's display text, department and title, and where they come from.
struct RecipientOrgInfo {
    QString display;
    QString department;
    QString title;
    // Tells where the texts come from: "peer_directory" when the peer answered, "sender" when the
    // request's snapshot stands in for it, and "snapshot" for recipients that are not node users.
    QString infoSource = QStringLiteral("snapshot");
};

// Inside the task transaction: a refusal rolls back, and after the material step also writes the attachment
// scans again (their own failure replaces the step's error).
class SendRollback {
public:
    // Takes err and status once, so that the insert steps need only this object to refuse. The
    // QSqlDatabase copy refers to the same connection, and so to the same open transaction.
    SendRollback(QSqlDatabase db, VyrnApprovalGate* approval, const AuthUser& user, const QString& taskId,
                 QString* err, int* status)
        : db(db), approval(approval), user(user), taskId(taskId), err(err), status(status)
    {
    }

    // For refusals before the approval materials are committed, when no scans have been collected
    // yet. Callers return its result directly, so a refusing step has already rolled back when its
    // false reaches writeSendTask.
    bool rollbackWith(const QString& code, int codeStatus)
    {
        rollbackTransaction(db);
        return refuse(err, status, code, codeStatus);
    }

    bool rollbackPersistingScans(const QString& code, int codeStatus)
    {
        // The rollback has to come first, because scan records written while the transaction is
        // still open would be undone along with it.
        rollbackTransaction(db);
        // Separate error variables keep a failure of the scan write apart from the step's own
        // error until it is clear which of the two the caller should get.
        QString scanErr;
        int scanStatus = 200;
        if (!approval->persistDeferredScans(user, QStringLiteral("task.send"), QStringLiteral("task"), taskId,
                                            deferredScans, &scanErr, &scanStatus))
            return refuse(err, status, scanErr, scanStatus);
        return refuse(err, status, code, codeStatus);
    }

    // Filled by commitMaterials through a pointer and read again by rollbackPersistingScans. That
    // is why the member is public and why one SendRollback must serve the whole transaction.
    QList<DeferredApprovalMaterialScan> deferredScans;

private:
    QSqlDatabase db;
    VyrnApprovalGate* approval;
    // User and task id are held by reference, so both must outlive this object. In sendAdd they
    // do: one is the caller's argument, the other a member of the draft declared before it.
    const AuthUser& user;
    const QString& taskId;
    QString* err;
    int* status;
};

// The recipient type and the object-storage recipient it may name.
bool readRecipientType(const QJsonObject& body, SendDraft* draft, QString* objectStorageId, QString* err, int* status)
{
    // Case and hyphens are levelled before the comparison, so "Object-Storage" becomes
    // object_storage. The spelling without a separator, "objectstorage", is accepted as well.
    QString recipientType = textWithAlternative(body, QStringLiteral("recipientType"), QStringLiteral("recipient_type"))
                                .toLower()
                                .replace(QLatin1Char('-'), QLatin1Char('_'));
    *objectStorageId =
        textWithAlternative(body, QStringLiteral("objectStorageRecipientId"),
                            QStringLiteral("object_storage_recipient_id"))
            .trimmed();
    // Any other type text, including an unknown one, leaves this false, and the request goes on as
    // a send to users.
    draft->objectStorageSend =
        recipientType == QLatin1String("object_storage") || recipientType == QLatin1String("objectstorage");
    // An object-storage id without the matching type is refused rather than ignored; otherwise the
    // files would go to whatever user dst happens to name.
    if (!draft->objectStorageSend && !objectStorageId->isEmpty())
        return refuse(err, status, QStringLiteral("object_storage_recipient_type_required"), 400);
    return true;
}

// The recipients' texts: the recipients list, else dst (*namedByDst).
QStringList recipientTexts(const QJsonObject& body, bool* namedByDst)
{
    QStringList texts;
    // The recipients list takes precedence: dst is read only when the list yields no text, and a
    // dst given beside a filled list has no effect.
    for (const QJsonValue& v : jsonStringArray(body, QStringLiteral("recipients")))
        texts.append(v.toString());
    *namedByDst = texts.isEmpty();
    if (texts.isEmpty()) {
        // Trimming comes before the emptiness test, so a dst of spaces adds nothing and the caller
        // sees an empty list.
        const QString dst = stringMember(body, QStringLiteral("dst")).trimmed();
        if (!dst.isEmpty())
            texts.append(dst);
    }
    return texts;
}

// Builds the single recipient of an object-storage send. It refuses any user address beside it,
// has the id validated for this user, and then fills a SendRecipient whose dst and username both
// carry the storage id.
bool resolveObjectStorageRecipient(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                                   const QStringList& texts, const QString& objectStorageId, SendDraft* draft,
                                   QString* err, int* status)
{
    if (!texts.isEmpty())
        return refuse(err, status, QStringLiteral("object_storage_recipient_mixing_forbidden"), 409);
    if (objectStorageId.isEmpty())
        return refuse(err, status, QStringLiteral("object_storage_recipient_invalid"), 400);
    // The result goes into a local first, so the draft's optional stays empty unless validation
    // succeeds. Code that tests the optional therefore never meets a half-checked recipient.
    VyrnObjectStorageService objectStorage(config, db);
    VyrnObjectStorageRecipient validated;
    if (!objectStorage.validateRecipientForSend(user, objectStorageId, &validated, err, status))
        return false;
    draft->objectRecipient = validated;
    // The node is this node although the target is not a local user. Later steps tell the two
    // apart by dstType, which is why insertRecipientRows adds no receiver visibility for this
    // entry.
    SendRecipient r;
    r.dst = objectStorageId;
    r.username = objectStorageId;
    r.dstNode = config.nodeId;
    r.dstType = QStringLiteral("object_storage");
    r.dstAddress = objectStorageTargetSummary(validated);
    r.displayText = validated.name;
    draft->recipients.append(r);
    return true;
}

// The address's kind once its node is known: an e-mail form naming a reachable node is a node user, a node user of
// this node is a local user. Refuses what cannot be sent to.
bool classifyRecipientAddress(const VyrnTaskService& task, const VyrnConfig& config, QSqlDatabase db,
                              qint64 tenantId, const QString& text, qsizetype at, qsizetype count, bool namedByDst,
                              RecipientAddress* out, QString* err, int* status)
{
    const QString nodeId = config.nodeId;
    const VyrnUserAddress address = parseUserAddress(text);
    QString kind = address.kind;
    QString subKind = address.subKind;
    QString node = address.node;
    // False also when the address carries no node at all. Such an address causes no peer lookup
    // either, because the test below needs a non-empty node.
    const bool local = node == nodeId;
    bool enabledPeer = false;
    if (!node.isEmpty() && !local) {
        QString peerErr;
        // The false return alone does not separate a disabled peer from a failed lookup. The error
        // text does, so that a database failure ends in 500 and not in peer_not_found.
        enabledPeer = task.isPeerEnabled(db, node, &peerErr);
        if (!peerErr.isEmpty())
            return refuse(err, status, peerErr, 500);
    }
    const bool reachable = local || enabledPeer;
    // "bob@node2" can parse as an e-mail address. It becomes a node user when bob is a plain
    // identifier and node2 is this node or an enabled peer; otherwise it stays an e-mail address
    // and is refused below.
    if (kind == QLatin1String("email") && isIdentifierToken(address.name) && reachable) {
        kind = QStringLiteral("xferUser");
        subKind = QStringLiteral("user");
    }
    // The refusal names the place in the request: dst, or the zero-based position such as
    // recipients[2] for the third entry.
    if (kind == QLatin1String("invalid"))
        return refuse(err, status,
                      QStringLiteral("bad_dst:%1 is not a user name, user@node or e-mail address")
                          .arg(namedByDst ? QStringLiteral("dst") : QStringLiteral("recipients[%1]").arg(at)),
                      400);
    // Runs after the e-mail step so that both rules can apply to one address: an e-mail form
    // naming this node first becomes a node user and then a local user.
    if (kind == QLatin1String("xferUser") && local) {
        kind = QStringLiteral("user");
        node.clear();
    }
    // What is still an e-mail address here named no reachable node or has a name that is not an
    // identifier, and there is no way to deliver to it.
    if (kind == QLatin1String("email"))
        return refuse(err, status, QStringLiteral("email_dst_not_supported"), 409);
    // The count is that of the address texts before duplicates are collapsed. Naming the same peer
    // user twice is therefore refused here, although only one recipient would remain.
    if (count > 1 && kind != QLatin1String("user"))
        return refuse(err, status, QStringLiteral("multi_recipient_local_user_only"), 409);
    const bool xferUser = kind == QLatin1String("xferUser");
    if (xferUser) {
        QString visibleErr;
        // Visibility is checked before reachability, so a node hidden from the tenant answers the
        // same whether or not it is an enabled peer.
        if (!checkTenantNodeVisible(db, config, tenantId, node, &visibleErr)) {
            // A lookup that failed is the server's trouble and gives 500; a node the tenant may
            // not see gives 403. The error text's prefix is what separates them.
            const int code =
                visibleErr.startsWith(QLatin1String("tenant_node_visibility_lookup_failed")) ? 500 : 403;
            return refuse(err, status, visibleErr, code);
        }
        if (!reachable)
            return refuse(err, status, QStringLiteral("peer_not_found"), 404);
    }
    out->address = address;
    out->kind = kind;
    out->node = node;
    out->xferUser = xferUser;
    out->recipientNode = xferUser ? node : nodeId;
    // An address without a sub-kind is recorded as a plain user. An address turned from e-mail
    // into a node user already got "user" above.
    out->recipientTypeText = subKind.isEmpty() ? QStringLiteral("user") : subKind;
    return true;
}

// The active local account of that name.
bool activeAccountId(QSqlDatabase db, qint64 tenantId, const QString& username, qint64* accountId, QString* err,
                     int* status)
{
    // Only accounts with status 0 match, so an inactive account gets the same dst_user_not_found
    // as a name that does not exist.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 "
                             "LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(username);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("user_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 404);
    if (!q.next())
        return refuse(err, status, QStringLiteral("dst_user_not_found"), 404);
    *accountId = q.value(0).toLongLong();
    return true;
}

// A node user's organisation texts: the peer's own directory names its user; the sender's snapshot is kept only
// when it cannot be asked, and then shows as the sender's and must be complete.
bool peerRecipientOrgInfo(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                          const RecipientAddress& recipient, const QJsonObject& profile, RecipientOrgInfo* info,
                          QString* err, int* status)
{
    VyrnPeerRecipientProfile peer;
    QString lookupErr;
    // A true return means the peer answered, and its answer is final: a name it does not know is
    // refused, even if the request carries a complete snapshot for it.
    if (lookupPeerRecipient(config, db, user, recipient.node, recipient.address.name, &peer, &lookupErr)) {
        if (!peer.found)
            return refuse(err, status, QStringLiteral("dst_user_not_found"), 404);
        // The address beside it names the user: the text is the peer's display name alone.
        info->display = peer.displayName.trimmed().isEmpty() ? peer.username : peer.displayName.trimmed();
        info->department = peer.department;
        info->title = peer.title;
        info->infoSource = QStringLiteral("peer_directory");
        return true;
    }
    // A peer without a directory is an expected case and stays silent. Any other lookup failure is
    // logged, and both cases go on with the sender's snapshot.
    if (lookupErr != QLatin1String("peer_directory_not_installed"))
        qWarning("send: the directory of %s was not asked for %s: %s", qUtf8Printable(recipient.node),
                 qUtf8Printable(recipient.address.name), qUtf8Printable(lookupErr));
    info->infoSource = QStringLiteral("sender");
    // The display text must have content, but department and title need only be present under one
    // of their two keys. {"displayText":"Ann","department":"","title":""} is complete; leaving out
    // "title" and "titleName" makes it incomplete.
    const bool complete =
        (profile.contains(QStringLiteral("displayText")) || profile.contains(QStringLiteral("dstDisplayText"))) &&
        !info->display.isEmpty() &&
        (profile.contains(QStringLiteral("department")) || profile.contains(QStringLiteral("departmentPath"))) &&
        (profile.contains(QStringLiteral("title")) || profile.contains(QStringLiteral("titleName")));
    if (!complete)
        return refuse(err, status, QStringLiteral("xfer_recipient_snapshot_required"), 409);
    return true;
}

// The recipient's organisation texts: this node's directory for a local user, the request's snapshot otherwise.
bool recipientOrgInfo(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, const QJsonObject& body,
                      const RecipientAddress& recipient, bool localUser, RecipientOrgInfo* info, QString* err,
                      int* status)
{
    // The name comes from the parsed address, so this must run after classifyRecipientAddress.
    const QString& name = recipient.address.name;
    // For a local user the body's snapshot is not consulted, so a sender cannot give a colleague
    // another department or title than this node's directory holds.
    const QJsonObject profile = localUser ? lookupUserOrgProfile(db, user.tenantId, name)
                                          : recipientSnapshotsFromPayload(body, name, recipient.recipientNode);
    // Each text is read under two keys, the second only when the first gives nothing. For a node
    // user these values are provisional: the peer's answer overwrites all three, and without an
    // answer they are what gets recorded.
    info->display = jsonStringValue(profile, QStringLiteral("displayText"), QString()).trimmed();
    if (info->display.isEmpty())
        info->display = jsonStringValue(profile, QStringLiteral("dstDisplayText"), QString()).trimmed();
    info->department = jsonStringValue(profile, QStringLiteral("department"), QString());
    if (info->department.isEmpty())
        info->department = jsonStringValue(profile, QStringLiteral("departmentPath"), QString());
    info->title = jsonStringValue(profile, QStringLiteral("title"), QString());
    if (info->title.isEmpty())
        info->title = jsonStringValue(profile, QStringLiteral("titleName"), QString());
    // Recipients other than node users are finished here, even with empty texts. Only a node user
    // must have either a peer answer or a complete snapshot.
    if (!recipient.xferUser)
        return true;
    return peerRecipientOrgInfo(config, db, user, recipient, profile, info, err, status);
}

// One user recipient, appended to draft->recipients unless it repeats one before it.
bool resolveUserRecipient(const VyrnTaskService& task, const VyrnConfig& config, QSqlDatabase db,
                          const AuthUser& user, const QJsonObject& body, const QStringList& texts, qsizetype at,
                          bool namedByDst, QSet<QString>* taken, SendDraft* draft, QString* err, int* status)
{
    const QString& text = texts.at(at);
    RecipientAddress recipient;
    // Classification runs for each text, repeated ones too, so a refusal for a malformed or
    // unsupported address does not depend on what came before it.
    if (!classifyRecipientAddress(task, config, db, draft->tenantId, text, at, texts.size(), namedByDst, &recipient,
                                  err, status))
        return false;
    // Duplicates collapse before any account lookup: user names are matched exactly by the schema, so
    // "bob" and "BOB" must not fail as an unknown second account.
    const QString key = recipient.address.name.toLower() + QLatin1Char('@') + recipient.recipientNode.toLower();
    // A repeat counts as success and adds nothing, so the first spelling is the one kept. "bob"
    // and "bob" at this node share a key, since recipientNode is this node's id in both cases.
    if (taken->contains(key))
        return true;
    taken->insert(key);

    // Stays 0 for recipients of other nodes, which have no account here.
    qint64 accountId = 0;
    if (recipient.kind == QLatin1String("user") &&
        !activeAccountId(db, draft->tenantId, recipient.address.name, &accountId, err, status))
        return false;
    // Both conditions are needed: an address on this node may be recorded with a type other than
    // "user", and then it gets no directory profile and no account id.
    const bool localUser =
        recipient.recipientNode == config.nodeId && recipient.recipientTypeText == QLatin1String("user");
    RecipientOrgInfo info;
    if (!recipientOrgInfo(config, db, user, body, recipient, localUser, &info, err, status))
        return false;
    SendRecipient r;
    // The caller's own spelling is kept in dst, while username, node and address hold the resolved
    // parts.
    r.dst = text.trimmed();
    r.username = recipient.address.name;
    r.dstNode = recipient.recipientNode;
    r.dstType = recipient.recipientTypeText;
    r.dstAddress = partyAddressText(r.dstType, QString(), r.username, r.dstNode);
    // A recipient without any display text is shown by user name, so the summary texts built later
    // have no gap.
    r.displayText = info.display.isEmpty() ? recipient.address.name : info.display;
    r.department = info.department;
    r.title = info.title;
    // 0 marks a recipient without a local account to charge; reserveAccountQuota skips it.
    r.userId = localUser ? accountId : 0;
    r.infoSource = info.infoSource;
    draft->recipients.append(r);
    return true;
}

// Turns the request's addressing into draft->recipients, either as one object-storage target or as
// one or more users. It stops at the first refusal, so entries added before it stay in a draft
// that sendAdd then abandons.
bool resolveRecipients(const VyrnTaskService& task, const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                       const QJsonObject& body, SendDraft* draft, QString* err, int* status)
{
    QString objectStorageId;
    if (!readRecipientType(body, draft, &objectStorageId, err, status))
        return false;
    bool namedByDst = false;
    const QStringList texts = recipientTexts(body, &namedByDst);
    // This branch comes before the test for an empty list, because an object-storage send must
    // have no address texts at all.
    if (draft->objectStorageSend)
        return resolveObjectStorageRecipient(config, db, user, texts, objectStorageId, draft, err, status);
    if (texts.isEmpty())
        return refuse(err, status, kNobodyNamed, 400);
    // Lives across the whole loop, since each address has to be compared with all those before it.
    QSet<QString> taken;
    for (qsizetype at = 0; at < texts.size(); ++at) {
        if (!resolveUserRecipient(task, config, db, user, body, texts, at, namedByDst, &taken, draft, err, status))
            return false;
    }
    if (draft->recipients.isEmpty())
        return refuse(err, status, kNobodyNamed, 400);
    return true;
}

// The subject and the workspace the task is linked to.
void readSubjectAndWorkspace(const QJsonObject& body, SendDraft* draft)
{
    // The subject is kept exactly as sent. The workspace id is trimmed before the emptiness test,
    // so a groupId of spaces still falls back to group_id.
    draft->subject = stringMember(body, QStringLiteral("subject"));
    draft->workspaceId = stringMember(body, QStringLiteral("groupId")).trimmed();
    if (draft->workspaceId.isEmpty())
        draft->workspaceId = stringMember(body, QStringLiteral("group_id")).trimmed();
}

// The hash fields of one declared file, by its hash scheme. The refusals name the file by its place (field).
bool readFileHashFields(const QJsonObject& entry, const QString& field, SendFileSpec* spec, QString* err, int* status)
{
    // Either field is refused under both schemes; the flag lets the two branches share the test.
    const bool hasChunkFields =
        entry.contains(QStringLiteral("chunkSha256")) || entry.contains(QStringLiteral("merkleRoot"));
    // This scheme requires the hash up front: a missing sha256 reads as empty and fails the
    // 64-digit test. Upper-case digits fail as well.
    if (spec->hashScheme == QLatin1String("whole-sha256-v0")) {
        if (hasChunkFields || entry.contains(QStringLiteral("expectedContentSha256")))
            return refuse(err, status,
                          QStringLiteral("hash_scheme_fields_conflict:%1 of whole-sha256-v0 takes sha256 only, "
                                         "no expectedContentSha256, chunkSha256 or merkleRoot")
                              .arg(field),
                          400);
        spec->declaredSha256 = stringMember(entry, QStringLiteral("sha256")).trimmed();
        spec->manifestState = QStringLiteral("legacy");
        if (!isLowerSha256Hex(spec->declaredSha256))
            return refuse(err, status,
                          QStringLiteral("bad_file_sha256:%1.sha256 must be 64 lower-case hex digits").arg(field),
                          400);
        return true;
    }
    // Here the content hash is optional. Without one the file row stores NULL and the manifest
    // starts as "building"; one that is given must still be well formed.
    if (spec->hashScheme == QLatin1String("chunk-merkle-v1")) {
        if (hasChunkFields || entry.contains(QStringLiteral("sha256")))
            return refuse(err, status,
                          QStringLiteral("hash_scheme_fields_conflict:%1 of chunk-merkle-v1 takes "
                                         "expectedContentSha256 only, no sha256, chunkSha256 or merkleRoot")
                              .arg(field),
                          400);
        spec->declaredSha256 = stringMember(entry, QStringLiteral("expectedContentSha256")).trimmed();
        spec->manifestState = QStringLiteral("building");
        if (!spec->declaredSha256.isEmpty() && !isLowerSha256Hex(spec->declaredSha256))
            return refuse(err, status,
                          QStringLiteral("bad_file_sha256:%1.expectedContentSha256 must be 64 lower-case hex digits")
                              .arg(field),
                          400);
        return true;
    }
    // Reached by any other scheme name, including an empty one.
    return refuse(err, status, QStringLiteral("hash_scheme_unsupported"), 400);
}

// One declared file at place i of the list, added to the draft's files and totals.
bool readFileSpec(const VyrnConfig& config, const QJsonObject& entry, int i, SendDraft* draft, QString* err,
                  int* status)
{
    // Filled step by step and appended only at the end, so the draft's list holds only fully
    // checked files. The totals are likewise raised only after the last test.
    SendFileSpec spec;
    spec.name = stringMember(entry, QStringLiteral("name"));
    // A size that cannot be read becomes 0 and is caught by the test for at least 1 below.
    spec.size = jsonInt64Value(entry.value(QStringLiteral("size")), 0);
    const QJsonValue schemeValue = entry.value(QStringLiteral("hashScheme"));
    // Only a missing or non-string scheme falls back to whole-sha256-v0. An empty string stays
    // empty and is refused as unsupported.
    spec.hashScheme = schemeValue.isString() ? schemeValue.toString().trimmed() : QStringLiteral("whole-sha256-v0");
    if (!isAcceptableFileName(spec.name))
        return refuse(err, status, refuseFileName(spec.name), 400);
    // The refusals of one file name it by its place in the list.
    const QString field = QStringLiteral("fileList.fileList[%1]").arg(i);
    if (spec.size < 1)
        return refuse(err, status, QStringLiteral("bad_file_size:%1.size must be at least 1").arg(field), 400);
    if (!readFileHashFields(entry, field, &spec, err, status))
        return false;
    const qint64 chunks = uploadChunkCount(spec.size, draft->chunkSize);
    // The range test stands before the narrowing to int below; it also turns a count of zero or
    // less into a refusal.
    if (chunks < 1 || chunks > config.transfer.maxChunkCount)
        return refuse(err, status, QStringLiteral("bad_chunk_count"), 400);
    spec.chunkCount = static_cast<int>(chunks);
    // One bit per chunk, rounded up to whole bytes: 8 chunks give 15 / 8 = 1 byte, 17 chunks give
    // 24 / 8 = 3 bytes.
    spec.bitmapBytes = (spec.chunkCount + 7) / 8;
    // Subtracting from the maximum tests the sum without forming it; the addition below then
    // cannot overflow.
    if (draft->fileTotal > kInt64Max - spec.size)
        return refuse(err, status, QStringLiteral("bad_total_size"), 400);
    draft->fileTotal += spec.size;
    draft->chunkTotal += chunks;
    draft->files.append(spec);
    return true;
}

// The declared file list: its count and total against its entries, the caller's chunk size, every file.
bool readFileList(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, const QJsonObject& body,
                  SendDraft* draft, QString* err, int* status)
{
    // The outer fileList is an object holding fileCnt, totalSize and an inner fileList array. A
    // body without it reads as an empty object and ends in the empty_file_list refusal.
    const QJsonObject fileListObject = body.value(QStringLiteral("fileList")).toObject();
    const int fileCnt = fileListObject.value(QStringLiteral("fileCnt")).toInt(-1);
    // A missing total becomes -1. That cannot match the computed sum, since every accepted file
    // has at least one byte.
    const qint64 totalSize = jsonInt64Value(fileListObject.value(QStringLiteral("totalSize")), -1);
    const QJsonArray entries = fileListObject.value(QStringLiteral("fileList")).toArray();
    if (fileCnt < 1 || entries.isEmpty())
        return refuse(err, status,
                      QStringLiteral("empty_file_list:fileList.fileList must hold the files and fileList.fileCnt "
                                     "count them"),
                      400);
    // The stated count is checked against the array itself, so a list cut short on its way is
    // refused before any file is read.
    if (fileCnt != entries.size())
        return refuse(err, status,
                      QStringLiteral("bad_file_count:fileList.fileCnt is %1, fileList.fileList holds %2")
                          .arg(fileCnt)
                          .arg(entries.size()),
                      400);
    {
        // The chunk size depends on the calling user, and it has to be known before the loop. A
        // failure here is answered with 503, unlike the 400 of a faulty list.
        VyrnRateLimitService rateLimit(config, db);
        QString chunkErr;
        if (!rateLimit.uploadChunkBytes(user, config.transfer.chunkSize, &draft->chunkSize, &chunkErr))
            return refuse(err, status, chunkErr, 503);
    }
    // List order matters beyond this loop: sendAdd numbers the file ids by it, and refusals name
    // the file by the same index.
    for (int i = 0; i < entries.size(); ++i) {
        if (!readFileSpec(config, entries.at(i).toObject(), i, draft, err, status))
            return false;
    }
    // Compared after all files are read, so a fault in a single file is reported ahead of a wrong
    // total.
    if (draft->fileTotal != totalSize)
        return refuse(err, status,
                      QStringLiteral("bad_total_size:fileList.totalSize is %1, the files' sizes add up to %2")
                          .arg(totalSize)
                          .arg(draft->fileTotal),
                      400);
    return true;
}

// The approval attachment reservation the request names, if it names one.
bool ensureNamedAttachmentReservation(VyrnApprovalGate* approval, const AuthUser& user, const QJsonObject& body,
                                      const QString& taskId, QString* attachmentReservationId, QString* err,
                                      int* status)
{
    const QString named = stringMember(body, QStringLiteral("approvalStorageReservationId")).trimmed();
    // Naming none is a valid request. The output id is then left as it was, empty in sendAdd, and
    // the later steps take the attachment room from the task's own storage reservation.
    if (named.isEmpty())
        return true;
    const QJsonObject input{
        {QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")).toArray()},
        {QStringLiteral("approvalStorageReservationId"), named}};
    // The operation key contains the task id, so the id must have been created before this call.
    return approval->ensureAttachmentReservation(user, QStringLiteral("task"), taskId,
                                                 QStringLiteral("task.send:%1").arg(taskId), input,
                                                 attachmentReservationId, err, status);
}

// Gathers the texts that end up in the approval payload and the task row. It needs the resolved
// recipients and the user's tenant, and it cannot refuse: a missing text falls back or stays
// empty.
void readTaskTexts(QSqlDatabase db, const AuthUser& user, const QJsonObject& body, SendDraft* draft)
{
    draft->now = QDateTime::currentSecsSinceEpoch();
    draft->senderProfile = lookupUserOrgProfile(db, draft->tenantId, user.username);
    draft->srcDisplayText = draft->senderProfile.value(QStringLiteral("displayText")).toString();
    // The directory profile's text is preferred; the account's own display text steps in when the
    // profile has none.
    if (draft->srcDisplayText.isEmpty())
        draft->srcDisplayText = userDisplayText(db, draft->tenantId, user.username);
    draft->dstDisplayText =
        textWithAlternative(body, QStringLiteral("dstDisplayText"), QStringLiteral("dst_display_text")).trimmed();
    if (draft->dstDisplayText.isEmpty()) {
        // The caller's text wins when given. Otherwise a single recipient is shown by its own
        // display text and several by a summary; a call to first() is valid because the list is
        // never empty here.
        draft->dstDisplayText = draft->recipients.size() == 1
                                    ? draft->recipients.first().displayText
                                    : recipientsDisplaySummary(recipientSnapshotJson(draft->recipients));
    }
    draft->filingId = textWithAlternative(body, QStringLiteral("filingId"), QStringLiteral("filing_id"));
    draft->approvalNote =
        textWithAlternative(body, QStringLiteral("approvalNote"), QStringLiteral("approval_note")).trimmed();
    draft->approvers = approverUsernamesJson(body);
}

// The approval scenario of the send and its level; a cross-node send checks the overseas filing.
bool chooseApprovalScenario(const VyrnTaskService& task, QSqlDatabase db, const QString& nodeId, SendDraft* draft,
                            QString* err, int* status)
{
    // The first recipient can stand for all, because a request with several addresses is limited
    // to users of this node.
    const SendRecipient& primary = draft->recipients.first();
    // This test has to come first. An object-storage recipient also carries this node's id and a
    // type other than xferUser, so the next condition would take it for a local send.
    if (draft->objectStorageSend) {
        draft->filingId.clear();
        draft->scenario = QStringLiteral("send.object_storage");
    } else if (primary.dstNode == nodeId && primary.dstType != QLatin1String("xferUser")) {
        // A filing id is meaningless for a send that stays on the node, so a text the caller gave
        // is dropped and appears in neither the row nor the reply.
        draft->filingId.clear();
        draft->scenario = QStringLiteral("send.local_directory");
    } else {
        // The check receives the filing id by pointer, and what the field holds afterwards decides
        // between the plain and the overseas scenario.
        if (!task.checkOverseasFiling(db, draft->tenantId, primary.dstNode, &draft->filingId, err, status))
            return false;
        draft->scenario =
            draft->filingId.isEmpty() ? QStringLiteral("send.cross_node") : QStringLiteral("send.cross_node.overseas");
    }
    draft->localSend = draft->scenario == QLatin1String("send.local_directory");
    // The level follows from the scenario alone. For level 2 the text is "level2"; the row and the
    // reply carry that text, the payload both forms.
    draft->levels = approvalLevelsForKey(draft->scenario);
    draft->levelText = QStringLiteral("level%1").arg(draft->levels);
    return true;
}

// The named workspace is active and the caller owns or leads it.
bool checkWorkspace(QSqlDatabase db, const AuthUser& user, const SendDraft& draft, QString* err, int* status)
{
    // No workspace named means nothing to check, and linkWorkspace later skips its insert by the
    // same test.
    if (draft.workspaceId.isEmpty())
        return true;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT status, owner_user_id, COALESCE(leader_user_id, 0) FROM project_workspace "
                             "WHERE tenant_id=? AND workspace_id=? LIMIT 1"));
    q.addBindValue(draft.tenantId);
    q.addBindValue(draft.workspaceId);
    if (!q.exec())
        return refuse(err, status, QStringLiteral("workspace_lookup_failed:%1").arg(sqliteErrorText(q.lastError())),
                      500);
    if (!q.next())
        return refuse(err, status, QStringLiteral("workspace_not_found"), 404);
    const QString workspaceStatus = q.value(0).toString();
    // The workspace's state is judged before the caller's rights, so on a closed workspace even a
    // user without rights gets workspace_closed and not permission_denied.
    if (workspaceStatus != QLatin1String("active")) {
        return refuse(err, status,
                      workspaceStatus == QLatin1String("closed") ? QStringLiteral("workspace_closed")
                                                                 : QStringLiteral("workspace_not_active"),
                      409);
    }
    // The owner or the leader is enough. A workspace without a leader reads as 0 through the
    // COALESCE in the query.
    if (user.userId != q.value(1).toLongLong() && user.userId != q.value(2).toLongLong())
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

// Reads the tenant's retention periods, which are copied into the task row so that a later policy
// change does not alter the row's values.
bool readStoragePolicy(QSqlDatabase db, SendDraft* draft, QString* err, int* status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                             "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=?"));
    q.addBindValue(draft->tenantId);
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("storage_policy_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    // There are no built-in defaults: a tenant without a policy row cannot send, and this is
    // reported as a server error, not a fault of the request.
    if (!q.next())
        return refuse(err, status, QStringLiteral("storage_policy_missing"), 500);
    draft->incompleteUploadDays = q.value(0).toInt();
    draft->pendingApprovalFileDays = q.value(1).toInt();
    draft->completedFileDays = q.value(2).toInt();
    draft->crossNodeWaitDays = q.value(3).toInt();
    // Widened to 64 bits before the multiplication, which would otherwise be done in int. 7 days
    // give 7 * 86400 = 604800 seconds.
    draft->retentionSeconds = static_cast<qint64>(draft->incompleteUploadDays) * 86400;
    return true;
}

bool readArchivePolicy(QSqlDatabase db, SendDraft* draft, QString* err, int* status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT enabled FROM file_archive_policy WHERE tenant_id=?"));
    q.addBindValue(draft->tenantId);
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("archive_policy_lookup_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    // Unlike the storage policy, a missing row is normal here and means that archiving is off.
    draft->archiveEnabled = q.next() && q.value(0).toLongLong() != 0;
    return true;
}

// The approval attachments' digests for the quota request, and the metadata room their texts take.
bool digestAttachments(const QJsonObject& body, SendDraft* draft, QString* err, int* status)
{
    const QJsonArray attachments = body.value(QStringLiteral("approvalAttachments")).toArray();
    // Used only for the overflow tests in this function; the sum is not stored in the draft.
    qint64 attachmentBytes = 0;
    for (const QJsonValue& v : attachments) {
        const QJsonObject a = v.toObject();
        const qint64 size = jsonInt64Value(a.value(QStringLiteral("size")), 0);
        // A size of zero or less adds nothing, and it is not refused here. It still appears as
        // given in the digest entry.
        if (size > 0) {
            if (attachmentBytes > kInt64Max - size)
                return refuse(err, status, QStringLiteral("bad_approval_material_payload"), 400);
            attachmentBytes += size;
        }
        // The digest is taken over the base64 text as sent, not over the decoded bytes, so two
        // encodings of the same content count as different requests.
        const QByteArray base64 = attachmentBase64(a).toUtf8();
        draft->attachmentDigests.append(
            QJsonObject{{QStringLiteral("name"), jsonStringValue(a, QStringLiteral("name"), {})},
                        {QStringLiteral("size"), static_cast<double>(size)},
                        {QStringLiteral("contentSha256"), sha256HexOf(base64)}});
        // Each non-empty attachment is counted as twice its base64 length plus 4096: 1000
        // characters add 2000 + 4096 = 6096 bytes. The saturating additions keep the estimate at
        // the maximum instead of wrapping.
        if (!base64.isEmpty())
            draft->attachmentMetadata = saturatingAdd(
                draft->attachmentMetadata, saturatingAdd(saturatingAdd(base64.size(), base64.size()), 4096));
    }
    // Checks only that files and attachments together would fit in 64 bits. fileTotal itself is
    // not raised by the attachments.
    if (draft->fileTotal > kInt64Max - attachmentBytes)
        return refuse(err, status, QStringLiteral("bad_total_size"), 400);
    return true;
}

// The request the account quota reservation is made idempotent by.
QJsonObject quotaPayloadOf(const AuthUser& user, const SendDraft& draft)
{
    // Only who sends, to whom and what goes in here; subject, notes and display texts do not
    // affect the hash taken over this object.
    QJsonArray quotaRecipients;
    for (const SendRecipient& r : draft.recipients) {
        quotaRecipients.append(QJsonObject{{QStringLiteral("username"), r.username},
                                           {QStringLiteral("node"), r.dstNode},
                                           {QStringLiteral("type"), r.dstType}});
    }
    QJsonArray quotaFiles;
    for (const SendFileSpec& f : draft.files) {
        quotaFiles.append(QJsonObject{{QStringLiteral("name"), f.name},
                                      {QStringLiteral("size"), static_cast<double>(f.size)},
                                      {QStringLiteral("hashScheme"), f.hashScheme},
                                      {QStringLiteral("declaredSha256"), f.declaredSha256}});
    }
    // The tenant id is written as text, which keeps every digit of a 64-bit number whatever JSON
    // does with numbers.
    return QJsonObject{{QStringLiteral("tenantId"), QString::number(draft.tenantId)},
                       {QStringLiteral("sender"), user.username},
                       {QStringLiteral("recipients"), quotaRecipients},
                       {QStringLiteral("files"), quotaFiles},
                       {QStringLiteral("approvalAttachments"), draft.attachmentDigests}};
}

// The account quota of the sender and, on a local send, of every local recipient.
AccountQuotaAdmission reserveAccountQuota(VyrnAccountStorageService* accountStorage, const AuthUser& user,
                                          const SendDraft& draft, const QString& idempotencyKey)
{
    // Maps account id to bytes. Each account is charged the full total: user 5 sending 100 bytes
    // to users 5 and 9 gives {5:100, 9:100}.
    QMap<qint64, qint64> targets;
    targets.insert(user.userId, draft.fileTotal);
    if (draft.localSend) {
        for (const SendRecipient& r : draft.recipients) {
            // Leaves out recipients without a local account id and those already in the map, so a
            // sender who is also a recipient is charged once.
            if (r.userId > 0 && !targets.contains(r.userId))
                targets.insert(r.userId, draft.fileTotal);
        }
    }
    const QJsonObject quotaPayload = quotaPayloadOf(user, draft);
    // The key and the request hash go together: the key names the operation, and the hash stands
    // for the content it was made with.
    return accountStorage->reserve(draft.tenantId, draft.scope.corpId, targets, QStringLiteral("send"),
                                   QStringLiteral("task"), draft.taskId, idempotencyKey,
                                   sha256HexOf(jsonCompactString(quotaPayload).toUtf8()), draft.retentionSeconds);
}

bool quotaAdmitted(const AccountQuotaAdmission& quota, QString* err, int* status)
{
    // Success needs both an empty error code and an id. Either one alone is treated as a refusal.
    if (quota.errorCode.isEmpty() && !quota.reservationId.isEmpty())
        return true;
    // A refusal without a code must still fail: an empty id admits nothing.
    const QString code = quota.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : quota.errorCode;
    // 507 tells the caller that room is lacking, 409 covers the other quota refusals, and anything
    // else, such as a database error, is a 500.
    const int codeStatus = code == QLatin1String("account_quota_exceeded") ? 507
                           : isAccountQuotaRefusal(code)                  ? 409
                                                                          : 500;
    return refuse(err, status, code, codeStatus);
}

StorageAdmissionRequest storageAdmissionOf(const VyrnConfig& config, const SendDraft& draft,
                                           const QString& attachmentReservationId)
{
    // Attachment texts count here only when no separate reservation covers them; otherwise their
    // room would be reserved twice. The estimate gets 1048576 bytes on top, so 6096 becomes
    // 1054672. The qMin leaves room for that addition.
    const qint64 metadataBytes = draft.attachmentMetadata > 0 && attachmentReservationId.isEmpty()
                                     ? saturatingAdd(qMin(draft.attachmentMetadata, kInt64Max - 1048576), 1048576)
                                     : 0;
    StorageAdmissionRequest admission;
    admission.operationType = QStringLiteral("send");
    admission.payloadBytes = draft.fileTotal;
    admission.metadataBytes = metadataBytes;
    admission.fileCount = draft.files.size();
    // Clamped to the int range of the field before the cast, since the total over many files is
    // kept in 64 bits.
    admission.chunkCount = static_cast<int>(qMin<qint64>(draft.chunkTotal, std::numeric_limits<int>::max()));
    // With encryption enabled, room for an additional copy of the data is asked for; the archive
    // gets its additional copy only when archiving is on as well.
    admission.extraDataCopy = config.crypto.enabled;
    admission.includeArchive = draft.archiveEnabled;
    admission.archiveExtraCopy = draft.archiveEnabled && config.crypto.enabled;
    return admission;
}

bool storageAdmitted(const StorageReservationResult& reservation, QString* err, int* status)
{
    // As with the quota, an id without an error code is required. Refusals here answer 507
    // whatever their code.
    if (!reservation.reservationId.isEmpty() && reservation.error.code.isEmpty())
        return true;
    const QString code =
        reservation.error.code.isEmpty() ? QStringLiteral("storage_reservation_failed") : reservation.error.code;
    return refuse(err, status, code, 507);
}

// The task transaction: the write lock is held from here to the commit only.
bool beginSendTransaction(QSqlDatabase db, QString* err, int* status)
{
    QString txErr;
    bool beginRetried = false;
    // The helper takes the write lock at the start instead of at the first write, so contention
    // shows up here, before any row exists. The callback does the sleeping between attempts and
    // notes that a wait took place.
    const bool begun = beginImmediateTransaction(db, &txErr, QStringLiteral("task_tx_begin_failed"), 3,
                                                 [&beginRetried](int ms) {
                                                     beginRetried = true;
                                                     QThread::msleep(static_cast<unsigned long>(ms));
                                                 });
    // Counted before the outcome is looked at, so a begin that waited and still failed is
    // included.
    if (beginRetried)
        g_beginRetries.fetch_add(1, std::memory_order_relaxed);
    if (!begun)
        return refuse(err, status, txErr, 500);
    return true;
}

// The approval payload the task row keeps.
QJsonObject approvalPayloadOf(const QJsonObject& body, const SendDraft& draft, const SendRecord& record)
{
    // The payload needs displayNo and recipientEntries from the record, so writeSendTask fills
    // both before it calls this.
    const SendRecipient& primary = draft.recipients.first();
    QJsonArray payloadFiles;
    for (const SendFileSpec& f : draft.files) {
        QJsonObject o{{QStringLiteral("fileId"), f.fileId},
                      {QStringLiteral("name"), f.name},
                      {QStringLiteral("size"), static_cast<double>(f.size)},
                      {QStringLiteral("hashScheme"), f.hashScheme}};
        // The key is "sha256" under either hash scheme. For chunk-merkle-v1 it holds the expected
        // content hash, and it is left out when none was declared.
        if (!f.declaredSha256.isEmpty())
            o.insert(QStringLiteral("sha256"), f.declaredSha256);
        payloadFiles.append(o);
    }
    const QJsonObject& sender = draft.senderProfile;
    // The same level appears three times, as requiredApprovalLevel, as the approvalLevel text and
    // as auditLevel; all derive from draft.levels and must stay in step.
    QJsonObject payload{{QStringLiteral("operation"), QStringLiteral("send.create")},
                        {QStringLiteral("approvalScenario"), draft.scenario},
                        {QStringLiteral("requiredApprovalLevel"), draft.levels},
                        {QStringLiteral("approvalLevel"), draft.levelText},
                        {QStringLiteral("auditLevel"), draft.levels},
                        {QStringLiteral("dst"), primary.dst},
                        {QStringLiteral("dstType"), primary.dstType},
                        {QStringLiteral("dstAddress"), primary.dstAddress},
                        {QStringLiteral("srcDisplayText"), draft.srcDisplayText},
                        {QStringLiteral("srcUsername"), sender.value(QStringLiteral("username")).toString()},
                        {QStringLiteral("srcName"), sender.value(QStringLiteral("name")).toString()},
                        {QStringLiteral("srcDepartment"), sender.value(QStringLiteral("department")).toString()},
                        {QStringLiteral("srcTitle"), sender.value(QStringLiteral("title")).toString()},
                        {QStringLiteral("dstDisplayText"), draft.dstDisplayText},
                        {QStringLiteral("recipients"), record.recipientEntries},
                        {QStringLiteral("subject"), draft.subject},
                        {QStringLiteral("taskId"), draft.taskId},
                        {QStringLiteral("displayNo"), record.displayNo},
                        {QStringLiteral("files"), payloadFiles}};
    // Optional members are left out when empty, so a reader has to test for the key and not for an
    // empty value.
    if (!draft.filingId.isEmpty())
        payload.insert(QStringLiteral("filingId"), draft.filingId);
    if (!draft.approvers.isEmpty())
        payload.insert(QStringLiteral("approverUsernames"), draft.approvers);
    if (!draft.approvalNote.isEmpty())
        payload.insert(QStringLiteral("approvalNote"), draft.approvalNote);
    // Copied from the body only when it is an object. writeSendTask has it validated as part of
    // this payload before anything is stored.
    if (body.value(QStringLiteral("collaboration")).isObject())
        payload.insert(QStringLiteral("collaboration"), body.value(QStringLiteral("collaboration")));
    if (draft.objectRecipient)
        payload.insert(QStringLiteral("objectStorageRecipient"),
                       objectStorageRecipientOptionJson(*draft.objectRecipient));
    return payload;
}

// The object-storage target as the task freezes it, null for other sends.
QVariant objectStorageSnapshotOf(const VyrnConfig& config, const SendDraft& draft)
{
    if (!draft.objectRecipient)
        return QVariant();
    QJsonObject snapshot = objectStorageEndpointSnapshotJson(*draft.objectRecipient);
    // The multipart limits are stored with the endpoint, so the row records the values in force at
    // creation even if the configuration changes later.
    snapshot.insert(QStringLiteral("multipartThresholdBytes"),
                    static_cast<double>(config.objectStorageRecipients.multipartThresholdBytes));
    snapshot.insert(QStringLiteral("multipartPartBytes"),
                    static_cast<double>(config.objectStorageRecipients.multipartPartBytes));
    return jsonCompactString(snapshot);
}

// Inserts the row that all others hang on and puts its id into record->taskPk. The bind calls must
// follow the statement's column order exactly, as the placeholders have no names; stage, status
// and approval status are literals and have no bind.
bool insertTaskRow(const VyrnConfig& config, QSqlDatabase db, const AuthUser& user, const SendDraft& draft,
                   const SendReservations& reservations, SendRecord* record, SendRollback* tx)
{
    const SendRecipient& primary = draft.recipients.first();
    const std::optional<VyrnObjectStorageRecipient>& objectRecipient = draft.objectRecipient;
    const QVariant objectSnapshot = objectStorageSnapshotOf(config, draft);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
        "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, total_size, "
        "incomplete_upload_days, pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
        "retention_snapshot_at, storage_reservation_id, account_quota_reservation_id, object_storage_recipient_id, "
        "object_storage_recipient_version, object_storage_recipient_snapshot_json, approval_status, "
        "approval_level, approval_payload_json, filing_id, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,'U','W',?,?,?,?,?,?,?,?,?,?,?,?,'awaiting_files',?,?,?,?,?) RETURNING id"));
    // Bound twice on purpose: local_node and src_node are separate columns, and a task created
    // here starts on this node.
    q.addBindValue(config.nodeId);
    q.addBindValue(config.nodeId);
    q.addBindValue(primary.dstNode);
    q.addBindValue(draft.scope.corpId);
    q.addBindValue(draft.tenantId);
    q.addBindValue(draft.taskId);
    q.addBindValue(record->displayNo);
    q.addBindValue(user.userId);
    q.addBindValue(user.username);
    q.addBindValue(primary.username);
    q.addBindValue(primary.dstType);
    q.addBindValue(primary.dstAddress);
    q.addBindValue(draft.subject);
    q.addBindValue(static_cast<qint64>(draft.files.size()));
    q.addBindValue(draft.fileTotal);
    q.addBindValue(draft.incompleteUploadDays);
    q.addBindValue(draft.pendingApprovalFileDays);
    q.addBindValue(draft.completedFileDays);
    q.addBindValue(draft.crossNodeWaitDays);
    q.addBindValue(draft.now);
    // The storage reservation is recorded only when admission is switched on, otherwise the column
    // is NULL. The account quota reservation is recorded in either case.
    q.addBindValue(reservations.admissionOn ? QVariant(reservations.storageId) : QVariant());
    q.addBindValue(reservations.quotaId);
    q.addBindValue(objectRecipient ? QVariant(objectRecipient->recipientId) : QVariant());
    q.addBindValue(objectRecipient ? QVariant(objectRecipient->configVersion) : QVariant());
    q.addBindValue(objectSnapshot);
    q.addBindValue(draft.levelText);
    q.addBindValue(jsonCompactString(record->payload));
    q.addBindValue(textOrNull(draft.filingId));
    q.addBindValue(draft.now);
    q.addBindValue(draft.now);
    // Both calls are needed: the statement returns the new id as a result row, so an execution
    // without a row gives no id to go on with.
    if (!q.exec() || !q.next())
        return tx->rollbackWith(QStringLiteral("task_insert_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    record->taskPk = q.value(0).toLongLong();
    // Ends the statement so that it is no longer active while the later statements and the commit
    // run on the same connection.
    q.finish();
    return true;
}

// The recipients' rows, and the visibility of each local account among them.
bool insertRecipientRows(const VyrnConfig& config, QSqlDatabase db, const SendDraft& draft, const SendRecord& record,
                         SendRollback* tx)
{
    // Both statements are prepared once and bound anew for each recipient.
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral(
        "INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
        "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
        "created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    QSqlQuery account(db);
    account.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"));
    for (int i = 0; i < draft.recipients.size(); ++i) {
        const SendRecipient& r = draft.recipients.at(i);
        insert.addBindValue(record.taskPk);
        insert.addBindValue(draft.scope.corpId);
        insert.addBindValue(draft.tenantId);
        insert.addBindValue(draft.taskId);
        insert.addBindValue(r.username);
        insert.addBindValue(r.dstNode);
        insert.addBindValue(r.dstType);
        insert.addBindValue(r.dstAddress);
        // Falls back to the address, so the stored display text is filled whenever the address is.
        insert.addBindValue(r.displayText.isEmpty() ? r.dstAddress : r.displayText);
        insert.addBindValue(r.department);
        insert.addBindValue(r.title);
        insert.addBindValue(r.infoSource);
        // Keeps the order of the request; the first recipient, which is also the one in the task
        // row, has ordinal 0.
        insert.addBindValue(i);
        insert.addBindValue(draft.now);
        if (!insert.exec())
            return tx->rollbackWith(
                QStringLiteral("task_recipient_insert_failed:%1").arg(sqliteErrorText(insert.lastError())), 500);
        // A peer node's addressee is another person than a local account of the same name.
        if (r.dstType != QLatin1String("user") || r.dstNode != config.nodeId)
            continue;
        account.addBindValue(draft.tenantId);
        account.addBindValue(r.username);
        if (!account.exec())
            return tx->rollbackWith(QStringLiteral("task_visibility_receiver_lookup_failed:%1")
                                        .arg(sqliteErrorText(account.lastError())),
                                    500);
        // An account that is no longer found gives 0 and simply gets no visibility row. The
        // request is not refused for it, as the recipient row is already in place.
        const qint64 accountId = account.next() ? account.value(0).toLongLong() : 0;
        // Releases the result before the next turn binds and runs the same query again.
        account.finish();
        if (accountId > 0) {
            QString visErr;
            if (!insertTaskUserVisibility(db, draft.scope.corpId, draft.tenantId, record.taskPk, accountId,
                                          QStringLiteral("receiver"), draft.now, &visErr))
                return tx->rollbackWith(visErr, 500);
        }
    }
    return true;
}

// The files' rows with their frozen security plans and content records; the chunk directories to make and the
// reply's file entries.
bool insertFileRows(const VyrnConfig& config, QSqlDatabase db, const SendDraft& draft, SendRecord* record,
                    SendRollback* tx)
{
    // Both services work on the connection that holds the transaction, so a rollback undoes their
    // writes together with the file rows.
    VyrnSecurityPipelineService pipeline(config, db);
    VyrnContentLedgerService ledger(config, db);
    TaskPlanTemplate taskPlan;  // every file of the task freezes the same plan
    QSqlQuery insert(db);
    insert.prepare(vyrnSql(db, QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, chunk_fin_cnt, "
        "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
        "VALUES(?,?,?,?,?,?,?,0,{zeroblob(?)},?,?,'U','W',?,?) RETURNING id")));
    // The same for all files of the task, so it is worked out once before the loop.
    const QString tenantDir = tenantKey(draft.tenantId);
    for (const SendFileSpec& f : draft.files) {
        insert.addBindValue(record->taskPk);
        insert.addBindValue(f.fileId);
        insert.addBindValue(f.name);
        insert.addBindValue(f.size);
        insert.addBindValue(textOrNull(f.declaredSha256));
        insert.addBindValue(draft.chunkSize);
        insert.addBindValue(f.chunkCount);
        // This bind is a length, not the blob itself: zeroblob(3) makes three zero bytes, meaning
        // that no chunk has arrived yet.
        insert.addBindValue(f.bitmapBytes);
        insert.addBindValue(f.hashScheme);
        insert.addBindValue(f.manifestState);
        insert.addBindValue(draft.now);
        insert.addBindValue(draft.now);
        if (!insert.exec() || !insert.next())
            return tx->rollbackWith(
                QStringLiteral("task_file_insert_failed:%1").arg(sqliteErrorText(insert.lastError())), 500);
        // The plan and the content record both refer to this id, so the file row has to be
        // inserted before either step.
        const qint64 filePk = insert.value(0).toLongLong();
        insert.finish();
        QString stepErr;
        // The shared template is passed by pointer in each turn, which lets the first file's plan
        // serve the others. A failure without a text still gets an error code.
        if (!pipeline.freezeFilePlan(record->taskPk, filePk, draft.tenantId, &taskPlan, &stepErr))
            return tx->rollbackWith(stepErr.isEmpty() ? QStringLiteral("security_plan_materialization_failed")
                                                      : stepErr,
                                    500);
        record->chunkDirs.append(taskFileStorageDir(config, config.nodeId, tenantDir, draft.taskId, f.fileId) +
                                 QStringLiteral("/chunk"));
        if (!ledger.registerTaskFileContent(record->taskPk, filePk, &stepErr))
            return tx->rollbackWith(stepErr, 500);
        // Tells the client, file by file, which id to upload to and how many chunks of which size
        // are expected.
        record->replyFiles.append(QJsonObject{{QStringLiteral("name"), f.name},
                                              {QStringLiteral("fileId"), f.fileId},
                                              {QStringLiteral("size"), static_cast<double>(f.size)},
                                              {QStringLiteral("chunkSize"), static_cast<double>(draft.chunkSize)},
                                              {QStringLiteral("chunkCnt"), f.chunkCount},
                                              {QStringLiteral("hashScheme"), f.hashScheme},
                                              {QStringLiteral("manifestState"), f.manifestState}});
    }
    return true;
}

// The approval materials, consuming the attachment reservation when one was named, else the task's.
bool commitApprovalMaterials(VyrnApprovalGate* approval, const AuthUser& user, const QJsonObject& body,
                             const SendDraft& draft, const SendReservations& reservations, const SendRecord& record,
                             SendRollback* tx)
{
    // A copy, so the attachments added below go to the approval step only and not into the payload
    // already stored in the task row.
    QJsonObject materials = record.payload;
    if (body.contains(QStringLiteral("approvalAttachments")))
        materials.insert(QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")));
    if (!reservations.attachmentId.isEmpty())
        materials.insert(QStringLiteral("approvalStorageReservationId"), reservations.attachmentId);
    QString materialErr;
    int materialStatus = 200;
    // Exactly one reservation is consumed. The attachment reservation takes precedence, and
    // storageAdmissionOf asked for metadata room only when there is none.
    const QString consume = reservations.attachmentId.isEmpty() ? reservations.storageId : reservations.attachmentId;
    // From this call on, scans may have been collected in tx, so this refusal and those of later
    // steps use rollbackPersistingScans instead of the plain rollback.
    if (!approval->commitMaterials(user, QStringLiteral("task.send"), QStringLiteral("task"), draft.taskId, QString(),
                                   materials, consume, &materialErr, &materialStatus, &tx->deferredScans))
        return tx->rollbackPersistingScans(materialErr, materialStatus);
    return true;
}

// Makes the task a read-only resource of the workspace. State and rights were checked by
// checkWorkspace before the transaction began and are not looked at again here.
bool linkWorkspace(QSqlDatabase db, const AuthUser& user, const SendDraft& draft, SendRollback* tx)
{
    if (draft.workspaceId.isEmpty())
        return true;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                             "resource_type, task_id, permission_mode, created_by, created_at) "
                             "VALUES(?,?,?,'task',?,'read',?,?)"));
    q.addBindValue(draft.scope.corpId);
    q.addBindValue(draft.tenantId);
    q.addBindValue(draft.workspaceId);
    q.addBindValue(draft.taskId);
    q.addBindValue(user.userId);
    q.addBindValue(draft.now);
    if (!q.exec())
        return tx->rollbackPersistingScans(
            QStringLiteral("workspace_resource_insert_failed:%1").arg(sqliteErrorText(q.lastError())), 500);
    return true;
}

// Every row of the task inside the begun transaction, in the order the refusals depend on, then the commit. A
// failure has rolled back and set the error.
bool writeSendTask(const VyrnTaskService& task, const VyrnConfig& config, QSqlDatabase db, const AuthUser& user,
                   const QJsonObject& body, const SendDraft& draft, const SendReservations& reservations,
                   VyrnApprovalGate* approval, SendRollback* tx, SendRecord* record)
{
    QString seqErr;
    // Taken while the write lock is held, so two sends cannot be handing out numbers at the same
    // time. Zero or less signals failure.
    const qint64 displayNumber = task.nextTaskDisplayNumber(config.nodeId, draft.tenantId, &seqErr);
    if (displayNumber <= 0)
        return tx->rollbackWith(seqErr, 500);
    record->displayNo = sixDigitId(displayNumber);
    record->recipientEntries = recipientEntryJson(draft.recipients);
    // Has to follow the two assignments above, because the payload copies the display number and
    // the recipient entries out of the record.
    record->payload = approvalPayloadOf(body, draft, *record);
    {
        QString collabErr;
        int collabStatus = 200;
        // Checked before the insert, so a refused collaboration leaves nothing to undo but the
        // number taken above.
        if (!approval->validateTaskSendCollaboration(draft.scope.corpId, draft.tenantId, user.userId, record->payload,
                                                     &collabErr, &collabStatus))
            return tx->rollbackWith(collabErr, collabStatus);
    }
    // Everything below needs taskPk, so this insert comes first. On failure it has already rolled
    // back, which is why only false is returned.
    if (!insertTaskRow(config, db, user, draft, reservations, record, tx))
        return false;
    {
        // The account reservation is bound to the task, and the sender sees it.
        QString stepErr;
        if (!reservations.accountStorage->bindReservationToTask(reservations.quotaId, record->taskPk, &stepErr) ||
            !insertTaskUserVisibility(db, draft.scope.corpId, draft.tenantId, record->taskPk, user.userId,
                                      QStringLiteral("sender"), draft.now, &stepErr))
            return tx->rollbackWith(stepErr, 500);
    }
    // The short-circuit keeps the order: recipients, files, approval materials, workspace link.
    // Each step rolls back and sets the error itself; a second rollback here would be wrong, and
    // so would running a later step after a failure.
    if (!insertRecipientRows(config, db, draft, *record, tx) || !insertFileRows(config, db, draft, record, tx) ||
        !commitApprovalMaterials(approval, user, body, draft, reservations, *record, tx) ||
        !linkWorkspace(db, user, draft, tx))
        return false;
    {
        // The account reservations against the task's rows.
        QString reconcileErr;
        if (!reservations.accountStorage->reconcileTaskInTransaction(record->taskPk, &reconcileErr))
            return tx->rollbackPersistingScans(reconcileErr, 500);
    }
    // A failed commit can leave the transaction open, so it is rolled back explicitly, and the
    // scans are written again on their own.
    if (!db.commit())
        return tx->rollbackPersistingScans(
            QStringLiteral("task_tx_commit_failed:%1").arg(sqliteErrorText(db.lastError())), 500);
    return true;
}

// Built from what was actually written, so the client sees the same numbers and ids as the rows.
// Object storage, storage reservation, filing id and workspace appear only when the send has them;
// the type is that of the first recipient.
QJsonObject sendReply(const SendDraft& draft, const SendRecord& record, const AccountQuotaAdmission& quota,
                      const StorageReservationResult& reservation, bool admissionOn)
{
    QJsonObject reply{{QStringLiteral("taskId"), draft.taskId},
                      {QStringLiteral("displayNo"), record.displayNo},
                      {QStringLiteral("chunkSize"), static_cast<double>(draft.chunkSize)},
                      {QStringLiteral("files"), record.replyFiles},
                      {QStringLiteral("approvalStatus"), QStringLiteral("awaiting_files")},
                      {QStringLiteral("approvalLevel"), draft.levelText},
                      {QStringLiteral("approvalScenario"), draft.scenario},
                      {QStringLiteral("recipients"), record.recipientEntries},
                      {QStringLiteral("recipientCount"), static_cast<double>(draft.recipients.size())},
                      {QStringLiteral("recipientType"), draft.recipients.first().dstType},
                      {QStringLiteral("accountStorageReservation"), accountQuotaAdmissionJson(quota)}};
    if (draft.objectRecipient)
        reply.insert(QStringLiteral("objectStorageRecipient"), objectStorageRecipientOptionJson(*draft.objectRecipient));
    if (admissionOn)
        reply.insert(QStringLiteral("storageReservation"), storageReservationJson(reservation));
    if (!draft.filingId.isEmpty())
        reply.insert(QStringLiteral("filingId"), draft.filingId);
    if (!draft.workspaceId.isEmpty())
        reply.insert(QStringLiteral("groupId"), draft.workspaceId);
    return reply;
}

}  // namespace

// The value covers the time since the process started and is never reset here. Under concurrent
// sends it is a snapshot that may be outdated at once.
qint64 sendAddBeginRetryCount()
{
    return g_beginRetries.load(std::memory_order_relaxed);
}

// Runs one send from request to reply. On refusal it returns an empty object, with the reason in
// err and the code in httpStatus. The checks come first, then the reservations under their guards,
// then the short write transaction, and last the directories.
QJsonObject VyrnTaskService::sendAdd(const AuthUser& user, const QJsonObject& body, QString* err, int* httpStatus)
{
    if (httpStatus)
        *httpStatus = 200;
    const QString nodeId = config.nodeId;

    // What the request asks for: scope, recipients, subject and workspace, files; refusals in this order.
    SendDraft draft;
    if (!tenantScopeFromBody(config, user, body, &draft.scope, err, httpStatus))
        return {};
    // Set before any helper runs a query, since all of them take the tenant from the draft.
    draft.tenantId = user.tenantId;
    if (!resolveRecipients(*this, config, db, user, body, &draft, err, httpStatus))
        return {};
    readSubjectAndWorkspace(body, &draft);
    if (!readFileList(config, db, user, body, &draft, err, httpStatus))
        return {};
    // Made only after the request proved well formed. A new id per call also means a new
    // idempotency key per call, so a repeated request creates a second task.
    draft.taskId = newTimeOrderedId();
    // File ids count from 1 in list order, so they are unique within the task and not beyond it.
    for (int i = 0; i < draft.files.size(); ++i)
        draft.files[i].fileId = fileDisplayId(i + 1);

    const std::unique_ptr<VyrnApprovalGate> approval = openApprovalGate(config, db);
    QString attachmentReservationId;
    // Done ahead of the policy checks. No guard holds this reservation until attachmentGuard is
    // set up further down.
    if (!ensureNamedAttachmentReservation(approval.get(), user, body, draft.taskId, &attachmentReservationId, err,
                                          httpStatus))
        return {};
    readTaskTexts(db, user, body, &draft);
    // The short-circuit fixes which refusal wins: scenario and filing, workspace, storage policy,
    // archive policy, attachments. Storage admission needs the results of the last two.
    if (!chooseApprovalScenario(*this, db, nodeId, &draft, err, httpStatus) ||
        !checkWorkspace(db, user, draft, err, httpStatus) || !readStoragePolicy(db, &draft, err, httpStatus) ||
        !readArchivePolicy(db, &draft, err, httpStatus) || !digestAttachments(body, &draft, err, httpStatus))
        return {};

    // The reservations; their guards give them back on every refusal until the commit.
    const QString idempotencyKey = QStringLiteral("send:%1").arg(draft.taskId);
    // Declared before its guard. Locals are destroyed in reverse order, so the service is still
    // there when the guard gives the reservation back.
    VyrnAccountStorageService accountStorage(config, db);
    const AccountQuotaAdmission quota = reserveAccountQuota(&accountStorage, user, draft, idempotencyKey);
    if (!quotaAdmitted(quota, err, httpStatus))
        return {};
    // Set up only once the reservation is known to exist. From here an early return releases it
    // without further code.
    AccountQuotaReservationGuard quotaGuard(&accountStorage, quota.reservationId);
    VyrnStorageControlService storage(config, db);
    // The id is empty when the request named no attachment reservation.
    StorageReservationGuard attachmentGuard(&storage, attachmentReservationId);
    // Uses the same idempotency key as the account quota; the two reservations are kept by
    // different services.
    const StorageReservationResult reservation = storage.reserve(
        draft.tenantId, draft.scope.corpId, QStringLiteral("send"), QStringLiteral("task"), draft.taskId,
        idempotencyKey, storageRequirementsFor(storageAdmissionOf(config, draft, attachmentReservationId)),
        draft.retentionSeconds);
    if (!storageAdmitted(reservation, err, httpStatus))
        return {};
    StorageReservationGuard taskStorageGuard(&storage, reservation.reservationId);
    const bool admissionOn = storageAdmissionEnabled(config);

    // clamd reads the attachments now, so that the transaction only records its verdicts.
    approval->scanAttachmentsAhead(user, body);

    // Everything slow, such as scans and reservations, is done by now. If the lock cannot be had,
    // the guards release the reservations on return.
    if (!beginSendTransaction(db, err, httpStatus))
        return {};
    // Created after the transaction has begun, because each of its methods starts with a rollback.
    SendRollback tx(db, approval.get(), user, draft.taskId, err, httpStatus);
    SendReservations reservations;
    reservations.accountStorage = &accountStorage;
    reservations.quotaId = quota.reservationId;
    reservations.storageId = reservation.reservationId;
    reservations.attachmentId = attachmentReservationId;
    reservations.admissionOn = admissionOn;
    SendRecord record;
    // On false the transaction is already rolled back, and the guards then release the
    // reservations as this function returns, outside the transaction.
    if (!writeSendTask(*this, config, db, user, body, draft, reservations, approval.get(), &tx, &record))
        return {};

    // The task owns its reservations from here on.
    attachmentGuard.markCommitted();
    // Must not happen before the commit: a guard told too early would leave the reservation held
    // for a task that does not exist.
    taskStorageGuard.markCommitted();
    quotaGuard.dismiss();

    // Done after the commit, so file system work does not hold the write lock. The price is that a
    // failure can no longer be rolled back and has to be undone step by step.
    for (const QString& dir : record.chunkDirs) {
        // mkpath creates missing parent directories and also succeeds when the directory already
        // exists.
        if (QDir().mkpath(dir))
            continue;
        // The guards have let go by now, so the storage reservation is released by hand before the
        // committed task is cancelled.
        storage.releaseReservation(reservation.reservationId, QStringLiteral("chunk_dir_create_failed"));
        VyrnLifecycleService lifecycle(db);
        QString cancelErr;
        // A failed cancellation is only logged. The client still gets the directory error, which
        // is the cause.
        if (!lifecycle.cancelTask(record.taskPk, &cancelErr))
            qWarning("task cancellation after chunk directory failure failed task=%s err=%s",
                     qUtf8Printable(draft.taskId), qUtf8Printable(cancelErr));
        return refuseJson(err, httpStatus, QStringLiteral("chunk_dir_create_failed:%1").arg(dir), 500);
    }
    return sendReply(draft, record, quota, reservation, admissionOn);
}
