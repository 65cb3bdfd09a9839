// Volumes for the storage control tests: real directories under a temporary directory, measured through a
// table of made-up volumes (the mount whose root is the longest prefix of the path wins) and read with a clock
// the test moves. Each fixture has its own configuration file path, so the process-wide tables start empty.
#pragma once

#include "storage/vyrn_storage_control.h"
#include "support/qstring_print.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>

// Gives storage tests a fixture that builds a fresh control service for each call, from the
// current config, a database handle and a platform of lambdas over the fixture. A test changes
// mounts, clock or config and the next call sees it, so whatever carries over between calls lies
// outside the service object. Probes reach measure() through that platform, while stateFile() and
// writeStateFile() reach the stored state from the side.
constexpr qint64 kGiB = 1073741824;
constexpr qint64 kMiB = 1048576;

struct FakeVolume {
    QString device;
    qint64 total = 100 * kGiB;
    qint64 available = 50 * kGiB;
    // -1 stands for a file system that keeps no inode count, so a default volume is judged on its
    // bytes alone.
    qint64 inodes = -1;
    bool valid = true;
    bool ready = true;
    bool readOnly = false;
};

class FakeVolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path();
        for (const char* sub : {"vol1/data", "vol1/db", "vol1/etc", "vol2/archive", "vol2/etc"})
            ASSERT_TRUE(QDir().mkpath(root + "/" + sub));
        mounts[root + "/vol1"] = FakeVolume{QStringLiteral("/dev/fake1")};
        mounts[root + "/vol2"] = FakeVolume{QStringLiteral("/dev/fake2")};
        // Catches absolute paths outside both volumes, so the lookup in measure() finds a mount
        // for them too.
        mounts[QStringLiteral("/")] = FakeVolume{QStringLiteral("/dev/rootfs")};
        config.configPath = root + "/vol1/etc/zulvas.json";
        config.dataRoot = root + "/vol1/data";
        config.dbPath = root + "/vol1/db/zulvas.db";
    }
    void TearDown() override
    {
        for (const QString& name : connections)
            QSqlDatabase::removeDatabase(name);
    }

    StorageControlPlatform platform()
    {
        // Both lambdas capture the fixture and read it when called, so a service must not outlive
        // the test.
        return StorageControlPlatform{[this](const QString& path) { return measure(path); }, [this] { return clock; }};
    }
    VyrnStorageControlService service(const QSqlDatabase& db = QSqlDatabase())
    {
        return VyrnStorageControlService(config, db, platform());
    }
    // Another configuration on the same volumes and clock, which lets a test play a second or
    // restarted server.
    VyrnStorageControlService service(const VyrnConfig& other, const QSqlDatabase& db = QSqlDatabase())
    {
        return VyrnStorageControlService(other, db, platform());
    }
    VolumeState probe(const QString& role) { return service().probeVolume(role); }
    QString state(const QString& role) { return probe(role).state; }

    VolumeMeasurement measure(const QString& path)
    {
        // Atomic because tests probe from several threads; mounts and clock have no such guard and
        // must stay unchanged meanwhile.
        ++measurements;
        QString best;
        for (auto it = mounts.constBegin(); it != mounts.constEnd(); ++it) {
            const QString& m = it.key();
            // The added slash keeps /a/vol1 from claiming /a/vol10/x; the root already ends in
            // one, and a second would match nothing.
            const bool under = path == m || path.startsWith(m == "/" ? m : m + "/");
            if (under && m.size() > best.size())
                best = m;
        }
        // A relative path matches no mount: best stays empty and a default volume with no device
        // comes back.
        const FakeVolume v = mounts.value(best);
        VolumeMeasurement out;
        out.valid = v.valid;
        out.ready = v.ready;
        out.readOnly = v.readOnly;
        out.bytesTotal = v.total;
        out.bytesAvailable = v.available;
        out.inodesAvailable = v.inodes;
        out.fileSystemType = QStringLiteral("fakefs");
        out.mountRoot = best;
        out.deviceId = v.device;
        return out;
    }
    // The operator inserts a default volume for an unknown mount, which measure() would then
    // match, so pass only mounts already in the table.
    QString keyOf(const QString& mount) { return mounts[mount].device + "|" + mount; }
    FakeVolume& vol1() { return mounts[root + "/vol1"]; }
    FakeVolume& vol2() { return mounts[root + "/vol2"]; }

    // A SQLite database with a one-row schema_version table (WAL when asked), or without that table.
    QSqlDatabase database(bool withSchemaVersion = true, bool wal = false, const QString& path = QString())
    {
        // A fresh name per call makes two handles on one file separate connections, as a reader
        // blocking a writer's checkpoint needs.
        const QString name = QUuid::createUuid().toString(QUuid::Id128);
        connections << name;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path.isEmpty() ? config.dbPath : path);
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        if (wal) {
            EXPECT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        }
        if (withSchemaVersion) {
            q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER)"));
            q.exec(QStringLiteral("INSERT INTO schema_version(version) VALUES(87)"));
        }
        return db;
    }
    QJsonObject stateFile()
    {
        QFile file(storageControlStatePath(config));
        // A missing file and unparsable content both come back as an empty object.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QJsonObject storedVolume(const QString& key) { return stateFile().value("volumes").toObject().value(key).toObject(); }
    void writeStateFile(const QByteArray& bytes)
    {
        // The path follows the current config, so set configPath or controlStatePath first; the
        // bytes go in unchecked, which allows broken JSON.
        QFile file(storageControlStatePath(config));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QTemporaryDir dir;
    QString root;
    QMap<QString, FakeVolume> mounts;
    VyrnConfig config;
    qint64 clock = 1700000000;
    std::atomic<int> measurements{0};
    QStringList connections;
};
