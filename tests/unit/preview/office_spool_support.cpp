/*
 * Builds the files and directories that spool tests work on and reads back what the code under
 * test left there. Jobs are composed from the small helpers: addJob writes the input, takes a
 * manifest from manifestFor, lays the overrides over it and stores it beside the input. The state
 * directories must exist first, which SetUp sees to. The readers report a failure as an empty
 * value, so a test that must tell missing from empty has to check for existence itself.
 */
#include "office_spool_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/time.h>

namespace spool_test
{

// The fixed opening scans the arguments for the one after --outdir and takes the last argument as
// the input; for /x/report.docx, base becomes report. The given body runs after it and can use
// these variables.
QString writeConverter(const QString& dir, const QString& name, const QString& body)
{
    const QString path = QDir(dir).filePath(name);
    const QString text =
        QStringLiteral("#!/bin/bash\n"
                       "out=''; prev=''\n"
                       "for a in \"$@\"; do [ \"$prev\" = --outdir ] && out=\"$a\"; prev=\"$a\"; done\n"
                       "in=\"${@: -1}\"; base=$(basename \"${in%.*}\")\n") +
        body + QLatin1Char('\n');
    EXPECT_TRUE(writeBytes(path, text.toUtf8()));
    // Without the execute bit the script could not be started as a program.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Creates missing parent directories and replaces old content. A short write counts as failure.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Acts on a symbolic link itself, not on its target, and sets the access time as well.
bool setAge(const QString& path, qint64 ageSeconds)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - ageSeconds;
    struct timeval times[2] = {{time_t(when), 0}, {time_t(when), 0}};
    return lutimes(QFile::encodeName(path).constData(), times) == 0;
}

QJsonObject readJson(const QString& path)
{
    // A missing file, malformed JSON or a top-level array all come back as an empty object.
    return QJsonDocument::fromJson(readBytes(path)).object();
}

QStringList entries(const QString& dir)
{
    // System entries are included so that dangling links and special files also show up as
    // leftovers.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

void SpoolTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    for (const char* state : {"staging", "pending", "running", "done"})
        ASSERT_TRUE(QDir().mkpath(QDir(spool()).filePath(QLatin1String(state))));
}

QJsonObject SpoolTest::manifestFor(const QString& id, const QString& inputName, const QByteArray& input) const
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Sizes and times are stored as doubles, the form JSON numbers take here; the deadline lies 70
    // seconds after creation.
    return QJsonObject{{"version", 1},
                       {"jobId", id},
                       {"inputFile", inputName},
                       {"inputSize", double(input.size())},
                       {"inputSha256", sha256Hex(input)},
                       {"createdAt", double(now)},
                       {"deadlineAt", double(now + 70)}};
}

QString SpoolTest::addJob(const QString& state, const QString& id, const QString& inputName, const QByteArray& input,
                          const QJsonObject& overrides)
{
    const QString jobDir = QDir(spool()).filePath(state + QLatin1Char('/') + id);
    EXPECT_TRUE(QDir().mkpath(jobDir));
    EXPECT_TRUE(writeBytes(QDir(jobDir).filePath(inputName), input));
    QJsonObject manifest = manifestFor(id, inputName, input);
    // Runs after the hash and size are computed, so an override can make the manifest contradict
    // the input.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        manifest.insert(it.key(), it.value());
    EXPECT_TRUE(
        writeBytes(QDir(jobDir).filePath("manifest.json"), QJsonDocument(manifest).toJson(QJsonDocument::Compact)));
    return jobDir;
}

}  // namespace spool_test
