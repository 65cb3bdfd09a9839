// One storage reservation cycle of a send with an archive copy (reserve, validate, consume, release) against a
// reference that runs the same SQL statements, prepared once, inside one BEGIN IMMEDIATE with one statvfs per role,
// in the same run. The printed ratio reference / ours should stay at 0.3 or above. The state file written inside
// the reservation transaction (a rename and an fsync under the write lock) is measured on its own, and its share of
// one cycle printed.
#include "bench_median_reporter.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_storage_control.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <sys/statvfs.h>

#include <cstdio>
#include <memory>

namespace {

// Measures the four calls of a reservation's life against hand-written SQL on the same connection,
// plus the control file write alone. prepare sets up the configuration, the schema and one tenant,
// which the benchmarks then share through globals. Each cycle takes a new owner and idempotency
// key from a common counter, so no pass finds an earlier reservation to reuse. Rows stay in the
// table after release, but the sums over active reservations skip them. main turns the medians
// into the ratio and the file write's share.
VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;
// Shared by both cycles and never reset. In a full run the reference takes R1 to R1000 and the
// service T1001 to T2000, so keys never repeat, even across repetitions.
int g_seq = 0;

// Used by both benchmarks, so the reference inserts the same roles, bytes and inodes that the
// service is asked to reserve.
StorageRequirements sendRequirements()
{
    StorageAdmissionRequest r;
    r.operationType = QStringLiteral("send");
    r.payloadBytes = 1 << 20;
    r.fileCount = 1;
    r.chunkCount = 1;
    r.includeArchive = true;
    return storageRequirementsFor(r);
}

// Completes the configuration before VyrnDb is built from it, then creates the schema before
// opening the connection the benchmarks use. The order of the two SQL statements matters as well:
// the quota update needs the tenant id from the insert.
bool prepare(const QString& dir, QString* err)
{
    benchDatabaseConfig(&g_config, dir, QStringLiteral("single"));
    g_config.configPath = dir + QStringLiteral("/etc/zulvas.json");
    g_config.archive.rootDir = dir + QStringLiteral("/archive");
    g_config.storage.admissionEnabled = true;
    // Limits of one byte keep the result from depending on how full the disk of the machine is.
    g_config.storage.dataStopLineBytes = 1;
    g_config.storage.systemStopLineBytes = 1;
    g_config.storage.recoveryHysteresisBytes = 1;
    for (const QString& sub : {QStringLiteral("/etc"), QStringLiteral("/data"), QStringLiteral("/archive")})
        QDir().mkpath(dir + sub);
    g_db = std::make_unique<VyrnDb>(g_config);
    if (!benchInitFreshSchema(*g_db) || !g_db->open(err))
        return false;
    QSqlQuery q(g_db->database());
    if (!q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                               "VALUES('corp-r', 'R', 1, 1)"))) {
        *err = q.lastError().text();
        return false;
    }
    g_tenant = q.lastInsertId().toLongLong();
    // The quota is 2^62 bytes, half the range of a signed 64-bit integer: far above what the
    // cycles reserve, with room left for sums that are compared with it.
    if (!q.exec(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=4611686018427387904 WHERE tenant_id=%1")
                    .arg(g_tenant))) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// Runs the calls in the order a reservation lives: the id from reserve feeds the others, 4096
// bytes of the data role are checked and then consumed, and release ends it. The chain stops at
// the first call that fails, and the message carries the error texts.
void BM_ReservationCycle(benchmark::State& state)
{
    const StorageRequirements needs = sendRequirements();
    QSqlDatabase db = g_db->database();
    for (auto _ : state) {
        // Built inside the loop, so the cost of constructing the service is part of each measured
        // cycle.
        VyrnStorageControlService storage(g_config, db);
        const QString owner = QStringLiteral("T%1").arg(++g_seq);
        // 86400 is the same lifetime that the reference adds to its own time value.
        const StorageReservationResult r = storage.reserve(g_tenant, QStringLiteral("corp-r"), QStringLiteral("send"),
                                                           QStringLiteral("task"), owner, QStringLiteral("send:") + owner,
                                                           needs, 86400);
        StorageError error;
        QString err;
        if (!r.ok() ||
            !storage.validateReservation(r.reservationId, g_tenant, owner, QStringLiteral("data"), 4096, &error) ||
            !storage.consumeReservation(r.reservationId, QStringLiteral("data"), 4096, &err) ||
            !storage.releaseReservation(r.reservationId, QStringLiteral("done"), &err)) {
            state.SkipWithError(qPrintable(QStringLiteral("cycle failed: %1 %2 %3")
                                               .arg(r.error.code, error.code, err)));
            break;
        }
    }
}

// The same statements, prepared once, in one immediate transaction, with one statvfs per role.
void BM_ReservationReference(benchmark::State& state)
{
    QSqlDatabase db = g_db->database();
    // The statements are owned by the benchmark function and live through all its iterations, so
    // preparing them stays outside the timed loop. Forward-only spares Qt from caching rows that
    // are read just once.
    auto prepared = [&](const QString& sql) {
        auto q = std::make_unique<QSqlQuery>(db);
        q->setForwardOnly(true);
        if (!q->prepare(sql))
            std::fprintf(stderr, "prepare failed: %s\n", qPrintable(q->lastError().text()));
        return q;
    };
    // With a new key on every pass this finds no row; it is run for the cost of the lookup.
    auto reuse = prepared(QStringLiteral(
        "SELECT reservation_id, expires_at, volume_key, volume_role, granted_bytes, reserved_bytes, reserved_inodes "
        "FROM storage_reservation WHERE tenant_id=? AND idempotency_key=? AND state='active' AND expires_at>? "
        "ORDER BY id"));
    // TOTAL returns 0.0 when no row matches, where SUM would return NULL.
    auto usage = prepared(QStringLiteral(
        "SELECT (SELECT TOTAL(physical_size) FROM content_artifact WHERE tenant_id=? AND physical_accounting='file' "
        "AND state<>'deleted'), (SELECT TOTAL(reserved_bytes) FROM storage_reservation WHERE tenant_id=? AND "
        "state='active' AND expires_at>?)"));
    auto quota = prepared(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=?"));
    // Sums over the volume without a tenant filter, since all tenants share its space. COALESCE
    // turns the NULL of an empty sum into 0.
    auto held = prepared(QStringLiteral("SELECT COALESCE(SUM(reserved_bytes), 0), COALESCE(SUM(reserved_inodes), 0) "
                                        "FROM storage_reservation WHERE volume_key=? AND state='active' AND "
                                        "expires_at>?"));
    // The first pass inserts the row for bench-volume; later passes hit the conflict and update
    // only the state, the available bytes and the time.
    auto volume = prepared(QStringLiteral(
        "INSERT INTO storage_volume_state(volume_key, volume_role, root_path, device_id, file_system_type, state, "
        "bytes_total, bytes_available, stop_line_bytes, recovery_line_bytes, reserve_target_bytes, "
        "reserve_allocated_bytes, reserve_target_inodes, reserve_allocated_inodes, state_since, updated_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(volume_key) DO UPDATE SET state=excluded.state, "
        "bytes_available=excluded.bytes_available, updated_at=excluded.updated_at"));
    // The volume role is part of the conflict key, so the roles of one send get separate rows
    // under the same reservation id and idempotency key.
    auto upsert = prepared(QStringLiteral(
        "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, owner_key, "
        "idempotency_key, volume_key, volume_role, granted_bytes, consumed_bytes, reserved_bytes, reserved_inodes, "
        "state, created_at, updated_at, expires_at) VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,'active',?,?,?) "
        "ON CONFLICT(tenant_id, idempotency_key, volume_key, volume_role) DO UPDATE SET "
        "reservation_id=excluded.reservation_id"));
    auto validate = prepared(QStringLiteral("SELECT tenant_id, owner_key, state, expires_at, volume_role, "
                                            "reserved_bytes, volume_key FROM storage_reservation WHERE "
                                            "reservation_id=? ORDER BY id"));
    // Moves bytes from reserved to consumed. The last condition keeps reserved_bytes from going
    // below zero: a row with 4095 bytes left does not match a request for 4096.
    auto consume = prepared(QStringLiteral("UPDATE storage_reservation SET consumed_bytes=consumed_bytes+?, "
                                           "reserved_bytes=reserved_bytes-?, updated_at=? WHERE reservation_id=? AND "
                                           "volume_role=? AND state='active' AND reserved_bytes>=?"));
    // Matches by reservation id alone, so one statement releases the rows of every role and clears
    // what they still hold.
    auto release = prepared(QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                           "reserved_inodes=0, released_at=?, release_reason=?, updated_at=? WHERE "
                                           "reservation_id=? AND state='active'"));
    QSqlQuery tx(db);
    const StorageRequirements needs = sendRequirements();
    const QByteArray dataRoot = g_config.dataRoot.toUtf8();
    const QByteArray archiveRoot = g_config.archive.rootDir.toUtf8();
    // A fixed value, so the reference does not depend on the clock: expires_at is 1700086400 and
    // stays later than now in every query.
    const qint64 now = 1700000000;
    // Binds the values in order, executes, and steps through every row so that a SELECT does its
    // full work. finish() resets the statement, so no open read lingers at the COMMIT, and it
    // stays prepared for the next pass. An UPDATE that matches no row still counts as success.
    auto run = [](QSqlQuery& q, const QVariantList& values) {
        for (const QVariant& v : values)
            q.addBindValue(v);
        const bool ok = q.exec();
        while (ok && q.isSelect() && q.next()) {
        }
        q.finish();
        return ok;
    };
    for (auto _ : state) {
        const QString owner = QStringLiteral("R%1").arg(++g_seq);
        const QString key = QStringLiteral("send:") + owner;
        const QString id = QStringLiteral("SRVREF%1").arg(g_seq);
        struct statvfs fs {};
        // Both calls fill the same struct, so the volume row below carries the figures of the
        // archive root.
        statvfs(dataRoot.constData(), &fs);
        statvfs(archiveRoot.constData(), &fs);
        // IMMEDIATE takes the write lock before the reads, so no other writer can change the sums
        // between reading them and inserting the reservation. From here each step runs only if the
        // ones before it succeeded.
        bool ok = tx.exec(QStringLiteral("BEGIN IMMEDIATE"));
        ok = ok && run(*reuse, {g_tenant, key, now});
        ok = ok && run(*usage, {g_tenant, g_tenant, now});
        ok = ok && run(*quota, {g_tenant});
        ok = ok && run(*held, {QStringLiteral("bench-volume"), now});
        // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000.
        // f_bavail is the part open to unprivileged processes.
        ok = ok && run(*volume, {QStringLiteral("bench-volume"), QStringLiteral("data"), g_config.dataRoot,
                                 QStringLiteral("dev"), QStringLiteral("fs"), QStringLiteral("normal"),
                                 qint64(fs.f_blocks) * qint64(fs.f_frsize), qint64(fs.f_bavail) * qint64(fs.f_frsize),
                                 1, 2, 3, 0, 0, 0, now, now});
        // One row per role. The amount is bound twice because a new reservation has all its
        // granted bytes still reserved.
        for (auto it = needs.bytesByRole.constBegin(); ok && it != needs.bytesByRole.constEnd(); ++it)
            ok = run(*upsert, {id, QStringLiteral("corp-r"), g_tenant, QStringLiteral("send"), QStringLiteral("task"),
                               owner, key, QStringLiteral("bench-volume"), it.key(), it.value(), it.value(),
                               needs.inodesByRole.value(it.key()), now, now, now + 86400});
        ok = ok && tx.exec(QStringLiteral("COMMIT"));
        // The last three statements run after the COMMIT, each in its own implicit transaction, so
        // one pass commits three writes: the reservation, the consumption and the release.
        ok = ok && run(*validate, {id});
        ok = ok && run(*consume, {4096, 4096, now, id, QStringLiteral("data"), 4096});
        ok = ok && run(*release, {now, QStringLiteral("done"), now, id});
        if (!ok) {
            state.SkipWithError("reference failed");
            break;
        }
    }
}

// The state-file write of one volume, as the reservation does it inside its transaction.
void BM_StateFileWrite(benchmark::State& state)
{
    // An invalid database handle is enough here, as the benchmark only probes the volume and
    // writes the file. The probe is made once, outside the loop, so it is not timed.
    VyrnStorageControlService storage(g_config, QSqlDatabase());
    const VolumeState volume = storage.probeVolume(QStringLiteral("data"));
    for (auto _ : state) {
        if (!storage.writeControlState(volume)) {
            state.SkipWithError("state file write failed");
            break;
        }
    }
}

// A fixed count gives every repetition the same number of rows to add. Wall time is used because
// waiting for the disk in fsync does not appear in CPU time.
BENCHMARK(BM_ReservationReference)->Iterations(200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReservationCycle)->Iterations(200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateFileWrite)->Iterations(200)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_storage_reserve: no temporary directory\n");
        return 1;
    }
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_storage_reserve: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_ReservationCycle"];
    const double reference = reporter.median["BM_ReservationReference"];
    const double stateFile = reporter.median["BM_StateFileWrite"];
    // Without both medians there is nothing to divide, and the line is left out. The share is a
    // percentage of one cycle: 100 us of 400 us prints as 25 %.
    if (ours > 0 && reference > 0)
        std::printf("reserve, validate, consume and release of a two-role send: reference %.1f us, ours %.1f us, "
                    "ratio reference / ours %.3f (target >= 0.3); the state file write %.1f us, %.0f %% of ours\n",
                    reference, ours, reference / ours, stateFile, 100.0 * stateFile / ours);
    // The database and this thread's connections are closed before dir goes out of scope and
    // deletes the files under them.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}
