/*
 * Turns stored share rows into the JSON given to callers, and holds helpers for share references,
 * ids, audit events and lenient reading of request bodies. The row conversion depends on a fixed
 * column order and adds to the row in stages, where a later stage may replace or extend the file
 * list of an earlier one. What a caller sees depends on role, user id and plane. Reference
 * revocation works on a key prefix that must agree with the code creating the references. The one
 * piece of shared state is an atomic counter of random draws.
 */
#include "library/vyrn_file_policy_records.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "policy/vyrn_extract_grant.h"
#include "policy/vyrn_file_policy.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>
#include <cmath>
#include <limits>

namespace
{

// Process-wide count that starts at 0 and grows by one with each generated id. It is atomic
// because ids may be drawn on several threads.
std::atomic<quint64> systemDraws{0};

// Stands in the task_id column of shares on library files. Such a share has no task to look up, so
// its file list comes from the recipient scope.
const QString kLibraryTaskId = QStringLiteral("__library__");

// Keeps an unset time apart from 0: toLongLong alone would turn SQL NULL into 0.
QJsonValue intOrNull(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

// Every file of the task, or (files of one shared file for an anonymous caller) that file alone.
const QString kTaskFilesSql = QStringLiteral(
    "SELECT tf.file_id, tf.name, tf.size, COALESCE(NULLIF(tf.sha256_server, ''), tf.sha256_client), tf.status "
    "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? ORDER BY tf.id ASC");
const QString kTaskFileSql = QStringLiteral(
    "SELECT tf.file_id, tf.name, tf.size, COALESCE(NULLIF(tf.sha256_server, ''), tf.sha256_client), tf.status "
    "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=? "
    "ORDER BY tf.id ASC");

// The exact prefix test decides; the key range beside it (";" follows ":") lets the (tenant_id, reference_type,
// reference_key) index seek the share's references instead of walking the tenant's.
const QString kRevokeReferencesSql = QStringLiteral(
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), revoke_reason=?, updated_at=? "
    "WHERE tenant_id=? AND reference_type='share' AND active=1 "
    "AND reference_key>=(? || ':') AND reference_key<(? || ';') AND substr(reference_key, 1, length(?)+1)=(? || ':')");

}  // namespace

// filePolicyRowJson reads these by index, from 0 for id to 22 for pending_approval_request_id. A
// new column belongs at the end; inserting one in the middle shifts every index after it without a
// compile error.
const char* const kFilePolicyRowColumns =
    "id, policy_id, task_id, file_id, permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
    "extract_count_used, valid_from, valid_until, recipient_scope, encryption_required, created_by, created_at, "
    "updated_at, revoked_at, approval_status, approval_request_id, approved_at, rejected_at, pending_change_json, "
    "pending_approval_request_id";

// The row must come from a query selecting kFilePolicyRowColumns and must already stand on a
// record. Further queries run on db for the task's files and the usage counts, so converting a
// long list costs several lookups per share.
QJsonObject filePolicyRowJson(const QSqlQuery& row, const VyrnFilePolicyService& service, const QSqlDatabase& db,
                              const AuthUser& caller)
{
    QJsonObject out;
    out.insert(QStringLiteral("id"), QString::number(row.value(0).toLongLong()));
    const QString policyId = row.value(1).toString();
    const QString taskId = row.value(2).toString();
    const QString fileId = row.value(3).toString();
    out.insert(QStringLiteral("policyId"), policyId);
    out.insert(QStringLiteral("taskId"), taskId);
    out.insert(QStringLiteral("fileId"), fileId);
    out.insert(QStringLiteral("permissionMode"), row.value(4).toString());
    // The hash itself stays out of the result; callers learn just whether a code is needed.
    const bool codeRequired = !row.value(5).toByteArray().isEmpty();
    out.insert(QStringLiteral("extractCodeRequired"), codeRequired);
    const qint64 limit = row.value(7).toLongLong();
    out.insert(QStringLiteral("extractCountLimit"), limit);
    out.insert(QStringLiteral("extractCountUsed"), row.value(8).toLongLong());
    out.insert(QStringLiteral("validFrom"), intOrNull(row.value(9)));
    out.insert(QStringLiteral("validUntil"), intOrNull(row.value(10)));
    const QString scopeText = row.value(11).toString();
    out.insert(QStringLiteral("recipientScope"), scopeText);
    out.insert(QStringLiteral("encryptionRequired"), row.value(12).toLongLong() != 0);
    const qint64 createdBy = row.value(13).toLongLong();
    out.insert(QStringLiteral("createdBy"), createdBy);
    out.insert(QStringLiteral("createdAt"), row.value(14).toLongLong());
    out.insert(QStringLiteral("updatedAt"), row.value(15).toLongLong());
    const bool revoked = !row.value(16).isNull();
    out.insert(QStringLiteral("revokedAt"), intOrNull(row.value(16)));
    out.insert(QStringLiteral("revoked"), revoked);
    const QString approval = row.value(17).toString();
    // A row without an approval status counts as approved, so shares that never went through an
    // approval read the same as approved ones.
    out.insert(QStringLiteral("approvalStatus"), approval.isEmpty() ? QStringLiteral("approved") : approval);
    out.insert(QStringLiteral("approvalRequestId"), row.value(18).toString());
    out.insert(QStringLiteral("approvedAt"), intOrNull(row.value(19)));
    out.insert(QStringLiteral("rejectedAt"), intOrNull(row.value(20)));
    const QString pendingRequest = row.value(22).toString();
    // Derived from the parked request id alone: a change waits for a decision as long as that id
    // is set.
    out.insert(QStringLiteral("pendingApprovalStatus"),
               pendingRequest.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QStringLiteral("pending")));
    out.insert(QStringLiteral("pendingApprovalRequestId"), pendingRequest);

    // 1. The requested change, never with its hash or display.
    const QString pendingText = row.value(21).toString();
    if (!pendingText.isEmpty()) {
        // Text that is not a JSON object yields an empty object here, so pendingChange then holds
        // nothing but extractCodeRequired set to false.
        const QJsonObject stored = QJsonDocument::fromJson(pendingText.toUtf8()).object();
        QJsonObject change;
        // A fixed list of keys, so a field added to the stored change stays hidden until it is
        // named here. Keys absent from the stored change are left out, not filled with defaults.
        for (const char* key : {"taskId", "fileId", "permissionMode", "extractCountLimit", "validFrom", "validUntil",
                                "recipientScope", "encryptionRequired"}) {
            const QString k = QString::fromLatin1(key);
            if (stored.contains(k))
                change.insert(k, stored.value(k));
        }
        const QJsonValue hash = stored.value(QStringLiteral("extractCodeHash"));
        change.insert(QStringLiteral("extractCodeRequired"), hash.isString() && !hash.toString().isEmpty());
        out.insert(QStringLiteral("pendingChange"), change);
    }

    // 2. The plain code for the share's creator or an administrator while the share is live.
    if (codeRequired && !revoked && (caller.role == QLatin1String("admin") || createdBy == caller.userId)) {
        // If no code can be recovered, the key is left out, while extractCodeRequired still says
        // that one is needed.
        const QString code = openExtractCodeDisplay(service, caller.tenantId, policyId, row.value(6).toString());
        if (!code.isEmpty())
            out.insert(QStringLiteral("extractCode"), code);
    }

    // 3, 4. Library scope lists, paired after empty entries were dropped.
    QJsonArray ids;
    QJsonArray names;
    const QJsonDocument scopeDoc = QJsonDocument::fromJson(scopeText.toUtf8());
    if (scopeDoc.isObject()) {
        const QJsonObject scope = scopeDoc.object();
        ids = jsonTrimmedStringArray(scope.value(QStringLiteral("libraryFileIds")));
        names = jsonTrimmedStringArray(scope.value(QStringLiteral("fileNames")));
    }
    if (!ids.isEmpty())
        out.insert(QStringLiteral("fileIds"), ids);
    if (!names.isEmpty())
        out.insert(QStringLiteral("fileNames"), names);
    if (!ids.isEmpty() || !names.isEmpty()) {
        QJsonArray files;
        // The longer list sets the count, so no entry is lost. With two ids and three names there
        // are three files, and the third has a name but no fileId.
        const qsizetype n = std::max(ids.size(), names.size());
        for (qsizetype i = 0; i < n; ++i) {
            QJsonObject f;
            if (i < ids.size())
                f.insert(QStringLiteral("fileId"), ids.at(i));
            if (i < names.size())
                f.insert(QStringLiteral("name"), names.at(i));
            files.append(f);
        }
        out.insert(QStringLiteral("files"), files);
    }

    // 5. The task's files. An anonymous holder of a link to one file learns nothing of the task's other files.
    if (caller.tenantId > 0 && !taskId.isEmpty() && taskId != kLibraryTaskId) {
        // Signed-in callers see the whole task even for a share of one file. For the public plane
        // a share with an empty fileId covers the whole task, so the full list is right there too.
        const bool oneFile = caller.plane == QLatin1String("public") && !fileId.isEmpty();
        VyrnStatement st(db, oneFile ? kTaskFileSql : kTaskFilesSql);
        QSqlQuery& q = st.query();
        q.addBindValue(caller.tenantId);
        q.addBindValue(taskId);
        if (oneFile)
            q.addBindValue(fileId);
        // The function has no way to report an error, so a failed lookup, like an empty one,
        // leaves "files" as the scope lists set it. Otherwise the task's files replace that list.
        if (q.exec()) {
            QJsonArray files;
            while (q.next()) {
                files.append(QJsonObject{{QStringLiteral("fileId"), q.value(0).toString()},
                                         {QStringLiteral("name"), q.value(1).toString()},
                                         {QStringLiteral("size"), q.value(2).toLongLong()},
                                         {QStringLiteral("sha256"), q.value(3).toString()},
                                         {QStringLiteral("status"), q.value(4).toString()}});
            }
            if (!files.isEmpty())
                out.insert(QStringLiteral("files"), files);
        }
    }

    // 6. Per-file usage against the share's limit.
    QJsonArray files = out.value(QStringLiteral("files")).toArray();
    if (caller.tenantId > 0 && !policyId.isEmpty() && !files.isEmpty()) {
        qint64 total = 0;
        qint64 maxUsed = 0;
        bool anyExhausted = false;
        for (qsizetype i = 0; i < files.size(); ++i) {
            QJsonObject f = files.at(i).toObject();
            const QString id = f.value(QStringLiteral("fileId")).toString();
            // An entry known by name alone has no id to count by and is shown with 0 uses.
            const qint64 used = id.isEmpty() ? 0 : extractDownloadUsedCount(db, caller.tenantId, policyId, id);
            // A limit of 0 means unlimited, so such a file is never exhausted.
            const bool exhausted = limit > 0 && used >= limit;
            f.insert(QStringLiteral("extractCountLimit"), limit);
            f.insert(QStringLiteral("extractCountUsed"), used);
            f.insert(QStringLiteral("downloadCountLimit"), limit);
            f.insert(QStringLiteral("downloadCountUsed"), used);
            // With a limit of 3, a file used twice has 1 left, and one used 5 times has 0, not -2,
            // because of the lower bound. The value -1 is kept for shares without a limit.
            f.insert(QStringLiteral("downloadCountRemaining"), limit > 0 ? std::max<qint64>(limit - used, 0) : -1);
            f.insert(QStringLiteral("countExhausted"), exhausted);
            // The object above is a copy as well; without this assignment the usage fields would
            // be lost.
            files[i] = f;
            total += used;
            maxUsed = std::max(maxUsed, used);
            anyExhausted = anyExhausted || exhausted;
        }
        out.insert(QStringLiteral("files"), files);
        out.insert(QStringLiteral("extractCountUsageMode"), QStringLiteral("perFile"));
        out.insert(QStringLiteral("extractCountUsedTotal"), total);
        out.insert(QStringLiteral("extractCountUsedMax"), maxUsed);
        out.insert(QStringLiteral("anyFileCountExhausted"), anyExhausted);
    }
    return out;
}

// Marks the active references of one share inactive and returns false just when the statement
// fails. Matching nothing is a success, which lets a share without references pass. Rows already
// inactive are skipped and keep their earlier reason and time.
bool revokePolicyShareReferences(const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                                 const QString& reason, qint64 now, QString* err)
{
    VyrnStatement st(db, kRevokeReferencesSql);
    QSqlQuery& q = st.query();
    // The policy id is bound four times: for both ends of the key range, the prefix length and the
    // prefix itself. For "p1" the range runs from "p1:" up to "p1;", so "p1:f7" matches, while
    // "p10:f7" sorts before "p1:" and stays untouched.
    for (const QVariant& v : QVariantList{now, reason, now, tenantId, policyId, policyId, policyId, policyId})
        q.addBindValue(v);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("file_policy_reference_revoke_failed:") + sqliteErrorText(q.lastError());
        return false;
    }
    return true;
}

QString newPrefixedRandomId(const QString& prefix)
{
    // The system generator: an id handed to one recipient must not let anyone predict the next one.
    const quint64 random = QRandomGenerator::system()->generate64();
    systemDraws.fetch_add(1, std::memory_order_relaxed);
    // Decimal milliseconds are followed by the random number in hex without padding, so the length
    // varies and ids must not be split by position. Prefix "fp" at 1700000000000 with a draw of
    // 255 gives "fp1700000000000ff".
    return prefix + QString::number(QDateTime::currentMSecsSinceEpoch()) + QString::number(random, 16);
}

quint64 prefixedRandomSystemDrawCount()
{
    // Relaxed order is enough, since the number stands alone and no other data is published
    // through it.
    return systemDraws.load(std::memory_order_relaxed);
}

bool auditFilePolicyEvent(const VyrnFilePolicyService& service, const AuthUser& caller, const QString& eventType,
                          const QString& status, const QString& errorCode, const QJsonObject& details, QString* err)
{
    return auditFileShareEvent(service.configuration(), service.database(), caller, eventType, status, errorCode,
                               details, err);
}

// The order of keys is the order of preference. An empty value counts as absent, so a later key or
// the default can still take its place.
QString jsonStringFromKeys(const QJsonObject& body, const QStringList& keys, const QString& def)
{
    for (const QString& key : keys) {
        const QString v = jsonStringValue(body, key, QString());
        if (!v.isEmpty())
            return v;
    }
    return def;
}

// The first key with a usable value decides, even when that value is false. Null, arrays, objects
// and unrecognised strings are passed over in favour of the next key, and false is the answer when
// none is usable.
bool jsonBoolFromKeys(const QJsonObject& body, const QStringList& keys)
{
    for (const QString& key : keys) {
        const QJsonValue v = body.value(key);
        if (v.isBool())
            return v.toBool();
        if (v.isDouble()) {
            const double d = v.toDouble();
            // A number ends the search either way. Nonzero whole numbers in the 32-bit range are
            // true, so 1 and -2 give true, while 0, 0.5 and 3000000000 give false.
            return d != 0 && std::floor(d) == d && d >= double(std::numeric_limits<qint32>::min()) &&
                   d <= double(std::numeric_limits<qint32>::max());
        }
        if (v.isString()) {
            const QString t = v.toString().trimmed().toLower();
            if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes") ||
                t == QLatin1String("enabled"))
                return true;
            if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no") ||
                t == QLatin1String("disabled"))
                return false;
        }
    }
    return false;
}

// Accepts any JSON value and answers with an empty array unless it is an array. Non-strings and
// blank strings are dropped, so [" a ", 5, ""] becomes ["a"], and positions in the result can
// differ from those in the input.
QJsonArray jsonTrimmedStringArray(const QJsonValue& value)
{
    QJsonArray out;
    if (!value.isArray())
        return out;
    for (const QJsonValue& v : value.toArray()) {
        if (!v.isString())
            continue;
        const QString t = v.toString().trimmed();
        if (!t.isEmpty())
            out.append(t);
    }
    return out;
}
