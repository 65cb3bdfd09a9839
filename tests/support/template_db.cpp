#include "support/template_db.h"
#include "zulvas_test_paths.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zulvas_test {

namespace {

const char* const kSchemaFile = ZULVAS_SOURCE_DIR "/sql/zulvas.sql";
// The seeded rows carry the time they were written: a kept database serves the processes of one ctest run, and the
// next run writes a fresh one, so that no test meets seeds older than a few minutes.
constexpr qint64 kKeptSeconds = 600;

// Where the database that configFor's configuration initialises is kept for every process of this test program:
// build/test-db-templates/<program>-<key>.db. The key names the program's build (its file's inode, size and time,
// which a relink changes), the configuration function within it and the schema file's text, so that a change to
// any of them makes a new database. Empty when the program or the schema file cannot be read.
QString sharedTemplatePath(TemplateDatabase::ConfigFor configFor)
{
    struct stat exe {};
    if (::stat("/proc/self/exe", &exe) != 0)
        return QString();
    Dl_info info {};
    if (::dladdr(reinterpret_cast<const void*>(configFor), &info) == 0 || !info.dli_fbase)
        return QString();
    QFile schema(QString::fromUtf8(kSchemaFile));
    if (!schema.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash key(QCryptographicHash::Sha256);
    key.addData(QByteArray::number(quint64(exe.st_dev)) + ':' + QByteArray::number(quint64(exe.st_ino)) + ':' +
                QByteArray::number(qint64(exe.st_size)) + ':' + QByteArray::number(qint64(exe.st_mtim.tv_sec)) +
                ':' + QByteArray::number(qint64(exe.st_mtim.tv_nsec)) + ':' +
                QByteArray::number(quint64(reinterpret_cast<quintptr>(reinterpret_cast<const void*>(configFor)) -
                                           reinterpret_cast<quintptr>(info.dli_fbase))) +
                '\n');
    key.addData(schema.readAll());
    const QString program = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
    return QStringLiteral(ZULVAS_BUILD_DIR "/test-db-templates/%1-%2.db")
        .arg(program, QString::fromLatin1(key.result().toHex().left(24)));
}

// The databases an earlier build of this program left: older than the program itself.
void removeStaleTemplates(const QString& shared)
{
    struct stat exe {};
    if (::stat("/proc/self/exe", &exe) != 0)
        return;
    const QFileInfo mine(shared);
    const QString program = mine.fileName().section(QLatin1Char('-'), 0, -2);
    QDir dir = mine.dir();
    for (const QFileInfo& f : dir.entryInfoList({program + QStringLiteral("-*.db")}, QDir::Files)) {
        if (f.fileName() != mine.fileName() && f.fileName().section(QLatin1Char('-'), 0, -2) == program &&
            f.lastModified().toSecsSinceEpoch() < qint64(exe.st_mtim.tv_sec))
            QFile::remove(f.filePath());
    }
}

} // namespace

QString TemplateDatabase::path(ConfigFor configFor)
{
    std::call_once(once_, [this, configFor] {
        VyrnDb::setSchemaFileOverride(QString::fromUtf8(kSchemaFile));
        // Every test is a process of its own under ctest: the schema is built once for all of them, and each
        // process copies the database an earlier one kept.
        const QString shared = sharedTemplatePath(configFor);
        const QFileInfo kept(shared);
        const qint64 age = kept.exists() ? kept.lastModified().secsTo(QDateTime::currentDateTime()) : -1;
        if (!shared.isEmpty() && kept.isFile() && age >= 0 && age < kKeptSeconds) {
            path_ = shared;
            return;
        }
        const VyrnConfig c = configFor(dir_.path());
        {
            VyrnDb db(c);
            QString err;
            if (!db.initFreshSchema(&err)) {
                ADD_FAILURE() << "schema init failed: " << err.toStdString();
                return;
            }
        }
        VyrnDb::releaseThreadConnections(c.dbPath);
        path_ = c.dbPath;
        if (shared.isEmpty() || !QDir().mkpath(QFileInfo(shared).absolutePath()))
            return;
        // Written whole under a name of this process and renamed into place, so that another process finds the
        // database complete or not at all; processes that made it at the same time each put an equal one there.
        const QString part = shared + QStringLiteral(".part-%1").arg(::getpid());
        QFile::remove(part);
        if (QFile::copy(c.dbPath, part) &&
            ::rename(QFile::encodeName(part).constData(), QFile::encodeName(shared).constData()) == 0)
            removeStaleTemplates(shared);
        else
            QFile::remove(part);
    });
    return path_;
}

} // namespace zulvas_test
