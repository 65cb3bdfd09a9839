// The real zulvas-drogon's storage recovery: with reserves on, the first maintenance pass writes the reserve
// files, the state file and the table rows; a stop line above the volume's size puts it into recovery; a
// restart brings the stored recovery back although the volume has room again.
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>

#include <functional>

namespace storage_volume_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// Polls condition on the calling thread every 50 ms until it holds or timeoutMs runs out. The
// deadline is checked only between calls, so a slow condition can overrun it.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    // One more look after the deadline, so a change that came during the last 50 ms sleep still
    // counts.
    return condition();
}

// volume_key -> "state@updated_at" of every storage_volume_state row.
QMap<QString, QString> volumeRows(const QString& dbPath)
{
    QMap<QString, QString> rows;
    // Qt registers connections by name, and the polling loops call this function again and again,
    // so each call takes a fresh name instead of replacing a connection of the same name.
    const QString name = QStringLiteral("volumes-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        // db and the query live in an inner scope because removeDatabase below must not run while
        // an object still uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        // A failed open or a failed query leaves the map empty; the waits read that as "not
        // written yet" and try again.
        if (db.open()) {
            QSqlQuery q(db);
            // The role goes in front of the state in the value: role data, state normal and
            // updated_at 5 give "data:normal@5". stateOf takes this text apart again.
            if (q.exec(QStringLiteral("SELECT volume_key, state, updated_at, volume_role FROM storage_volume_state")))
                while (q.next())
                    rows.insert(q.value(0).toString(), q.value(3).toString() + QLatin1Char(':') +
                                                           q.value(1).toString() + QLatin1Char('@') +
                                                           q.value(2).toString());
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// Empties the table but touches neither the reserve files nor the state file. The test calls it
// while the server is stopped, so a row seen later must come from the next process.
void clearVolumeRows(const QString& dbPath)
{
    const QString name = QStringLiteral("volumes-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dbPath);
        if (db.open())
            QSqlQuery(db).exec(QStringLiteral("DELETE FROM storage_volume_state"));
    }
    QSqlDatabase::removeDatabase(name);
}

// Answers only when exactly one volume is stored. With no row or several it returns a null string,
// which equals no expected state, so a wait goes on.
QString stateOf(const QMap<QString, QString>& rows)
{
    // The first section drops the role, the second cuts at the time: "data:recovery_only@5"
    // becomes "recovery_only@5", then "recovery_only".
    return rows.size() == 1 ? rows.first().section(QLatin1Char(':'), 1).section(QLatin1Char('@'), 0, 0) : QString();
}

TEST(StorageRecoveryServer, ReservesStateFileRowsRecoveryAndRestart)
{
    httptest::ensureQtApp();
    ServerProcess proc;
    ASSERT_TRUE(proc.isValid());
    QJsonObject json = zulvas_test::minimalValidConfig(proc.dataRoot());
    // With an hour between passes, only the first pass after each start falls within the 30 second
    // waits, so each start shows the result of one pass.
    zulvas_test::setConfigValue(json, QStringLiteral("maintenance.intervalSeconds"), 3600);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryReserveEnabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryReserveBytes"), 65536);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.inodeReserveCount"), 4);
    // One byte for the stop lines and the hysteresis: a volume with any normal amount of free
    // space lies above them, so the first run must end in normal.
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.systemStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    const QString dbPath = json.value("dbPath").toString();
    const QString configPath = QDir(proc.workDir()).filePath(QStringLiteral("config.json"));
    ASSERT_FALSE(zulvas_test::writeConfigJson(configPath, json).isEmpty());
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
    const QStringList serve{QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QString::number(proc.port())};
    const QString control = QDir(proc.dataRoot()).filePath(QStringLiteral(".vyr-control"));
    const QString stateFile = QDir(proc.workDir()).filePath(QStringLiteral("storage-control-state.json"));

    // The first maintenance pass, shortly after start, sizes the reserves and writes the state.
    ASSERT_TRUE(proc.start(serve));
    ASSERT_TRUE(waitUntil([&] { return stateOf(volumeRows(dbPath)) == QLatin1String("normal"); }))
        << proc.stop().err.toStdString();
    // Read without a further wait, so the reserve files have to be in place by the time the row
    // says normal. 65536 bytes and 4 files are the values configured above.
    EXPECT_EQ(QFileInfo(control + "/recovery-reserve.bin").size(), 65536);
    EXPECT_EQ(QDir(control + "/inode-reserve").entryList(QDir::Files).size(), 4);
    QFile file(stateFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject volumes = QJsonDocument::fromJson(file.readAll()).object().value("volumes").toObject();
    // All directories of the test share one volume, so there is one entry that lists four roles.
    // The assertion also guards begin() below, which needs an element.
    ASSERT_EQ(volumes.size(), 1);
    EXPECT_EQ(volumes.begin()->toObject().value("volumeRole").toString(), "data");
    EXPECT_EQ(volumes.begin()->toObject().value("volumeRoles").toArray().size(), 4);
    file.close();
    ProcessResult stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();

    // A stop line above any volume: the pass finds the volume write_blocked, reports it, and it is held.
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), double(qint64(1) << 52));
    ASSERT_FALSE(zulvas_test::writeConfigJson(configPath, json).isEmpty());
    ASSERT_TRUE(proc.start(serve));
    // The row of the first run still says normal, so this wait cannot end on old data.
    ASSERT_TRUE(waitUntil([&] { return stateOf(volumeRows(dbPath)) == QLatin1String("recovery_only"); }))
        << proc.stop().err.toStdString();
    stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();

    // Room again, but a restart takes over the stored recovery: the new process's first pass writes it again.
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    ASSERT_FALSE(zulvas_test::writeConfigJson(configPath, json).isEmpty());
    clearVolumeRows(dbPath);  // what the new process writes is its own
    ASSERT_TRUE(proc.start(serve));
    // Waits for any row, not for the expected state, so a wrong state fails the next check at once
    // instead of running into the timeout.
    ASSERT_TRUE(waitUntil([&] { return !volumeRows(dbPath).isEmpty(); })) << proc.stop().err.toStdString();
    EXPECT_EQ(stateOf(volumeRows(dbPath)), "recovery_only");
    stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

}  // namespace

}  // namespace storage_volume_test
