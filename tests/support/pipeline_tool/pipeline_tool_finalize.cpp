/*
 * Runs the finalize commands of the test driver by passing JSON arguments to the task service and
 * storing its result in the shared outcome struct. As with the antivirus commands, the return
 * value means that the name was recognised, and out->ok tells whether the work succeeded.
 */
#include "pipeline_tool_finalize.h"

#include "crypto/vyrn_crypto_file_meta.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_task.h"

namespace {

qint64 number(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toLongLong() : v.toInteger();
}

QString text(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

}  // namespace

bool runFinalizeToolCommand(const VyrnConfig& config, QSqlDatabase& db, const QString& command, const QJsonObject& in,
                            AntivirusToolOutcome* out)
{
    VyrnTaskService tasks(config, db);
    if (command == QLatin1String("finalize")) {
        out->ok = tasks.finalizePendingFile(number(in, "taskPk"), number(in, "filePk"), &out->err);
    } else if (command == QLatin1String("pending-pass")) {
        // The two passes take no arguments from the input; the service itself picks the files to
        // work on.
        out->ok = tasks.processPendingFinalizations(&out->err);
    } else if (command == QLatin1String("stale-pass")) {
        out->ok = tasks.processStaleFinalizations(&out->err);
    } else if (command == QLatin1String("ensure-fallback")) {
        VyrnCryptoFileMeta meta;
        QString relPath;
        out->ok = tasks.ensureReceiverFallbackEnvelope(number(in, "filePk"), text(in, "taskId"), text(in, "fileId"),
                                                       &meta, &relPath, &out->err);
        // The path and metadata are reported only on success; after a failure the data stays as it
        // was and out->err is the thing to read.
        if (out->ok)
            out->data = QJsonObject{{QStringLiteral("relativePath"), relPath},
                                    {QStringLiteral("providerStatus"), meta.providerStatus},
                                    {QStringLiteral("localWrapNodeId"), meta.localWrapNodeId},
                                    {QStringLiteral("meta"), cryptoFileMetaToJson(meta)}};
    } else {
        return false;
    }
    return true;
}
