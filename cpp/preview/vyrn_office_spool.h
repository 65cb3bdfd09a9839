// The Office conversion spool shared by the server (the producer) and the isolated conversion worker mode. The two
// sides meet only in one directory tree: "staging", "pending", "running" and "done" below the spool root, each
// holding job directories named by job id. Every hand-over is the rename of a whole job directory within that
// tree; a job directory holds the input copy, "manifest.json" (producer) and "output.pdf" with "result.json"
// (worker).
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class VyrnPreviewService;
struct VyrnPreviewSource;

// Seconds from the manifest to the deadline after which the producer stops waiting.
constexpr qint64 kOfficeSpoolDeadlineSeconds = 70;
// The largest input a worker accepts (512 MiB).
constexpr qint64 kOfficeSpoolMaxInputBytes = 536870912;

// The four state directories, in the order they are created.
const QStringList& officeSpoolStates();
// 32 hex digits, or the 36-character UUID form ("-" at 8, 13, 18 and 23, hex digits elsewhere).
bool isSpoolJobId(const QString& name);
// One path component: not empty, not "." or "..", no "/", "\\" or NUL.
bool isSafeSpoolName(const QString& name);
// Exists, is a regular file and is not a symbolic link.
bool isPlainRegularFile(const QString& path);
// Lower-case hex SHA-256 of the file read in 1 MiB blocks; *ok only when it was opened and read to its end.
QString sha256OfFile(const QString& path, bool* ok);
// The failed result of a job: version, jobId, status "failed", code, inputSha256 and completedAt.
QJsonObject officeFailureResult(const QString& jobId, const QString& inputSha256, const QString& code);
// Writes "result.json" (compact JSON and "\n") into the job directory through an atomic save file.
bool writeOfficeResultJson(const QString& jobDir, const QJsonObject& result);
// The server's spool root: ZULVA_OFFICE_PREVIEW_SPOOL_ROOT trimmed; empty when unset, blank or relative.
QString officePreviewSpoolRoot();

// The producer: converts the source's readable bytes (source->path) into the preview cache through the spool and
// marks the source ready on the cached PDF. Blocks its thread up to the job's deadline (about 70 s): call it only
// from the preview worker's thread. False with one code in *err.
bool submitOfficePreviewSpoolJob(const VyrnPreviewService& service, VyrnPreviewSource* source, QString* err);
