/*
 * Runs one antivirus command of the test driver by name: it reads the arguments from a JSON
 * object, calls the antivirus service and puts the answer in the outcome struct. The return value
 * says only whether the name was recognised; success or failure is in out->ok. For the two raw
 * scans even out->ok says nothing about the verdict, which is in out->data. The approval commands
 * first look up the acting user in the database, and the clone command runs inside a transaction
 * opened here.
 */
#include "pipeline_tool_antivirus.h"

#include "core/vyrn_common.h"
#include "security/vyrn_antivirus.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

namespace {

// Accepts an id as a JSON number or as a decimal string, so 42 and "42" both give 42. A missing
// key, a string such as "12x" and a fraction such as 1.5 all give 0.
qint64 number(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toLongLong() : v.toInteger();
}

// Does not convert: a JSON number under the key gives an empty string, just as a missing key does,
// so textual ids must be sent quoted.
QString text(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

// Builds the user the service acts for from its app_user row. False covers both a failed query and
// an unknown name, and leaves *user unchanged.
bool callerOf(QSqlDatabase& db, const QString& username, AuthUser* user)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, COALESCE(tenant_id,0), corp_id, username, COALESCE(role,'') FROM app_user "
                             "WHERE username=? LIMIT 1"));
    q.addBindValue(username);
    if (!q.exec() || !q.next())
        return false;
    user->userId = q.value(0).toLongLong();
    user->tenantId = q.value(1).toLongLong();
    user->corpId = q.value(2).toString();
    user->username = q.value(3).toString();
    user->role = q.value(4).toString();
    // A NULL tenant_id has already become 0 in the query, so NULL and 0 both give "platform",
    // while a tenant_id of 7 gives "tenant".
    user->plane = user->tenantId > 0 ? QStringLiteral("tenant") : QStringLiteral("platform");
    return true;
}

// The operation must set out->ok, because that flag alone chooses between COMMIT and ROLLBACK. The
// result is true on every path, since the command was recognised even if it failed.
bool runInTransaction(QSqlDatabase& db, AntivirusToolOutcome* out, const std::function<void()>& operation)
{
    QString err;
    // If the transaction cannot begin, the operation is not run and out->ok keeps the value it
    // came in with, false in a fresh outcome.
    if (!beginImmediateTransaction(db, &err, QStringLiteral("pipeline_tool_tx_begin_failed"), 20)) {
        out->err = err;
        return true;
    }
    operation();
    QSqlQuery(db).exec(out->ok ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"));
    return true;
}

}  // namespace

bool runAntivirusToolCommand(const VyrnConfig& config, QSqlDatabase& db, const QString& command,
                             const QJsonObject& in, AntivirusToolOutcome* out)
{
    VyrnAntivirusService av(config, db);
    if (command == QLatin1String("av-version")) {
        QString engine, signatures;
        qint64 at = 0;
        // The probe needs only the configuration, not the database. The data is filled even when
        // it fails, with whatever the three variables then hold.
        out->ok = VyrnAntivirusService::probeClamdVersion(config.antivirus, &engine, &signatures, &at);
        out->data = QJsonObject{{QStringLiteral("engineVersion"), engine},
                                {QStringLiteral("signatureVersion"), signatures},
                                {QStringLiteral("signatureDbUpdatedAt"), at}};
        return true;
    }
    if (command == QLatin1String("scan-file")) {
        // Here ok means that the scan call returned; the verdict must be read from the data.
        out->ok = true;
        out->data = scanResultJson(VyrnAntivirusService::scanFile(config.antivirus, text(in, "path")));
        return true;
    }
    if (command == QLatin1String("scan-bytes")) {
        QFile file(text(in, "path"));
        // A file that cannot be opened is passed on as empty content, just like a file of zero
        // bytes.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        out->ok = true;
        out->data = scanResultJson(VyrnAntivirusService::scanBytes(config.antivirus, bytes,
                                                                   QFileInfo(text(in, "path")).fileName()));
        return true;
    }
    if (command == QLatin1String("scan-task-file")) {
        out->ok = av.scanTaskFile(number(in, "taskPk"), number(in, "filePk"), text(in, "path"), text(in, "storageKey"),
                                  text(in, "sha256"), &out->err, &out->status);
        // The evidence is read back after the scan even if that failed. A separate error string
        // keeps a failed lookup from overwriting the scan's own error.
        QString lookupErr;
        out->data = av.taskFileScanEvidence(number(in, "filePk"), &lookupErr);
        return true;
    }
    if (command == QLatin1String("check")) {
        const QString kind = text(in, "kind");
        QJsonObject evidence;
        // The struct starts at status 0, so 200 is set first and stands unless a check writes
        // another. An unknown kind therefore ends with ok false, status 200 and empty evidence.
        out->status = 200;
        if (kind == QLatin1String("task_file"))
            out->ok = av.checkTaskFileScanAllowed(number(in, "filePk"), &out->err, &out->status, &evidence);
        else if (kind == QLatin1String("storage_key"))
            out->ok = av.checkStorageKeyScanAllowed(number(in, "tenantId"), text(in, "storageKey"), &out->err,
                                                    &out->status, &evidence);
        else if (kind == QLatin1String("library_file"))
            out->ok = av.checkLibraryFileScanAllowed(number(in, "tenantId"), text(in, "fileId"), &out->err,
                                                     &out->status, &evidence);
        else if (kind == QLatin1String("approval_material"))
            out->ok = av.checkApprovalMaterialScanAllowed(number(in, "tenantId"), text(in, "materialId"), &out->err,
                                                          &out->status, &evidence);
        else
            out->err = QStringLiteral("unknown_check_kind");
        out->data = evidence;
        out->data.insert(QStringLiteral("settled"), isScanEvidenceSettled(evidence));
        return true;
    }
    if (command == QLatin1String("pre-scan")) {
        out->ok = av.recordPreScanContentUnavailable(number(in, "taskPk"), number(in, "filePk"),
                                                     int(number(in, "chunkIdx")), number(in, "length"),
                                                     text(in, "sha256"), &out->err);
        return true;
    }
    // Both commands act on behalf of a user, so an unresolved username ends them before the
    // service is called.
    if (command == QLatin1String("approval-scan") || command == QLatin1String("deferred-scan")) {
        AuthUser user;
        if (!callerOf(db, text(in, "username"), &user)) {
            out->err = QStringLiteral("tool_user_not_found");
            return true;
        }
        if (command == QLatin1String("approval-scan")) {
            QFile file(text(in, "path"));
            const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            VyrnAntivirusScanResult outcome;
            out->ok = av.scanApprovalAttachment(user, text(in, "materialId"), text(in, "approvalType"),
                                                text(in, "targetType"), text(in, "targetId"), text(in, "fileName"),
                                                bytes, &out->err, &out->status, &outcome);
            out->data = scanResultJson(outcome);
            return true;
        }
        // No file is read here: the size and the finished scan result come from the input, which
        // lets a test store an outcome without running a scan.
        DeferredApprovalMaterialScan item;
        item.materialId = text(in, "materialId");
        item.fileName = text(in, "fileName");
        item.size = number(in, "size");
        item.outcome = scanResultFromJson(in.value(QStringLiteral("outcome")).toObject());
        out->ok = av.persistDeferredApprovalMaterialScan(user, text(in, "approvalType"), text(in, "targetType"),
                                                         text(in, "targetId"), item, &out->err, &out->status);
        return true;
    }
    if (command == QLatin1String("clone-reuse")) {
        // The lambda writes to out->ok, which runInTransaction reads afterwards, so a refused
        // reuse is rolled back.
        return runInTransaction(db, out, [&] {
            out->ok = av.reuseCloneScan(number(in, "srcTaskPk"), number(in, "srcFilePk"), number(in, "dstTaskPk"),
                                        number(in, "dstFilePk"), &out->err);
        });
    }
    // Reached only when no name matched, with *out untouched, so the caller can offer the command
    // to another handler.
    return false;
}
