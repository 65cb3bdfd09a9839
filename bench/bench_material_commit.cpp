// Commit of approval materials: one commit of five attachments of 1 MiB decoded each (the body already parsed in
// memory, storage admission off, no antivirus module), through VyrnApprovalService::commitApprovalMaterials inside a
// transaction, against a reference that Base64-decodes each attachment once, hashes it once and inserts the same
// text and the three ledger rows in one transaction, on the same database in the same run.
//
// Prints reference time / commit time (target >= 0.7), best of five rounds each, and the peak heap growth of one
// commit and of one reference run next to three times the decoded total (the commit's bound). The heap is counted
// by this binary's own malloc family, which forwards to glibc's.
#include "approval/vyrn_approval.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

// ---------------------------------------------------------------------------------------------------------------
// Heap accounting: every allocation of the process passes through here.

extern "C" {
// glibc's own entry points. The replacements below forward to them, since calling malloc by its
// usual name would recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace
{

// Usable bytes of all live blocks, and the highest value seen since peakGrowth last set it. Both
// are atomic because any thread may allocate, and constant-initialised, so they are valid for
// allocations made before main.
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};

// Adds the usable size of the block, which can exceed the requested size. Since uncounted asks for
// the same figure, the sum balances without a header on each block. Null, from a failed
// allocation, is ignored.
void counted(void* p)
{
    if (!p)
        return;
    const long long now = g_current.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends once this
    // value is stored or another thread has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

// Must run before the block is released, because its size can no longer be asked for afterwards.
void uncounted(void* p)
{
    if (p)
        g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
void* malloc(size_t n)
{
    void* p = __libc_malloc(n);
    counted(p);
    return p;
}
void* calloc(size_t a, size_t b)
{
    void* p = __libc_calloc(a, b);
    counted(p);
    return p;
}
// The old block is taken off the count first, since the call may free or move it. Growing a block
// of 100 usable bytes to 200 subtracts 100 and then adds 200.
void* realloc(void* old, size_t n)
{
    uncounted(old);
    void* p = __libc_realloc(old, n);
    // A null result with n above 0 means failure, and the old block is still alive, so it is
    // counted again. With n equal to 0 a null result means the block was freed, and nothing is
    // added.
    counted(p ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p)
{
    uncounted(p);
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n)
{
    void* p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t n)
{
    // Goes through the memalign above, which already counts the block; counting here as well would
    // double it.
    return memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n)
{
    // Reports failure through the return value and leaves the caller's pointer untouched in that
    // case.
    void* p = memalign(alignment, n);
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace
{

constexpr int kAttachments = 5;
constexpr qint64 kBytes = 1048576;
constexpr int kRounds = 5;

// Gives the first column of the first row, or the last inserted id when there is no row, or -1
// after printing the error. The transaction statements also go through it, with the result
// ignored.
qint64 exec(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak heap growth over the run, in bytes.
long long peakGrowth(const std::function<void()>& run)
{
    // Starts the peak at the current level, or an older and higher peak would be reported. The
    // live count itself is not zeroed, because later frees of older blocks would drive it
    // negative. Runs must not overlap, as they share one peak.
    const long long base = g_current.load();
    g_peak.store(base);
    run();
    return g_peak.load() - base;
}

// Builds the same body in each process run: the seeds 1 to 5 are fixed and differ, so the five
// attachments have different content. Each 1048576 bytes become 1398104 Base64 characters.
QJsonObject makeBody()
{
    QJsonArray items;
    for (int i = 0; i < kAttachments; ++i) {
        QByteArray bytes(kBytes, Qt::Uninitialized);
        QRandomGenerator gen(quint32(i + 1));
        // Fills 262144 words of four bytes, which covers the uninitialised array completely
        // because kBytes is a multiple of 4.
        gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        items.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("page-%1.png").arg(i)},
                                 {QStringLiteral("mimeType"), QStringLiteral("image/png")},
                                 {QStringLiteral("size"), kBytes},
                                 {QStringLiteral("contentBase64"), QString::fromLatin1(bytes.toBase64())}});
    }
    return QJsonObject{{QStringLiteral("approvalNote"), QStringLiteral("please look")},
                       {QStringLiteral("approvalAttachments"), items}};
}

// Opens and ends the transaction itself, as the service call runs inside it. A refused commit is
// rolled back, so it leaves no open transaction that would make the next BEGIN fail.
bool commitThroughService(const VyrnConfig& config, QSqlDatabase c, const AuthUser& user, const QJsonObject& body,
                          const QString& target)
{
    exec(c, QStringLiteral("BEGIN IMMEDIATE"));
    VyrnApprovalService approval(config, c);
    QString err;
    int status = 0;
    const bool ok =
        approval.commitApprovalMaterials(user, QStringLiteral("task.send"), QStringLiteral("task"), target, QString(),
                                         body, QStringLiteral("admission-disabled"), &err, &status, nullptr);
    if (!ok) {
        std::printf("commit failed: %s (%d)\n", qPrintable(err), status);
        exec(c, QStringLiteral("ROLLBACK"));
        return false;
    }
    exec(c, QStringLiteral("COMMIT"));
    return true;
}

void commitReference(QSqlDatabase c, const AuthUser& user, const QJsonObject& body, const QString& target)
{
    // Prepared anew on each call, so preparation counts in the reference time, spread over five
    // attachments.
    QSqlQuery material(c), object(c), bind(c), artifact(c), reference(c);
    material.prepare(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, "
                                    "target_type, target_id, material_kind, name, mime_type, size, original_size, "
                                    "sha256, content_b64, material_expires_at, created_by, created_at, updated_at) "
                                    "VALUES(?,?,?,'task.send','task',?,'attachment',?,?,?,?,?,?,?,?,?,?)"));
    object.prepare(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, "
                                  "sha256, hash_scheme, origin_kind, origin_key, state, created_at, updated_at) "
                                  "VALUES(?,?,?,'bench',?,?,'whole-sha256-v0','approval_material',?,'active',?,?)"));
    bind.prepare(QStringLiteral("UPDATE approval_material SET content_object_id=? WHERE id=?"));
    artifact.prepare(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, "
                                    "artifact_type, external_path, volume_role, physical_accounting, sha256, "
                                    "manifest_state, state, created_at, updated_at) VALUES(?,?,?,?,"
                                    "'approval_attachment',?,'database','container',?,'verified','verified',?,?)"));
    reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                     "tenant_id, reference_type, reference_key, owner_user_id, created_at, updated_at, "
                                     "expires_at) VALUES(?,?,?,?,'approval',?,?,?,?,?)"));
    exec(c, QStringLiteral("BEGIN IMMEDIATE"));
    // Read once, so all rows of a commit carry the same time. The expiry used below is 604800
    // seconds, or seven days, later.
    const qint64 t = QDateTime::currentSecsSinceEpoch();
    const QJsonArray items = body.value(QStringLiteral("approvalAttachments")).toArray();
    int n = 0;
    for (const QJsonValue& v : items) {
        const QJsonObject item = v.toObject();
        // QString stores two bytes per character, so this text alone takes about 2.7 MiB, more
        // than twice the decoded attachment. It weighs heavily in the peak heap figure.
        const QString text = item.value(QStringLiteral("contentBase64")).toString();
        const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        // The target number grows with each call, so ids such as r-4-1 to r-4-5 do not repeat
        // across rounds.
        const QString mid = QStringLiteral("%1-%2").arg(target).arg(++n);
        for (const QVariant& b :
             QVariantList{user.corpId, user.tenantId, mid, target, item.value(QStringLiteral("name")).toString(),
                          item.value(QStringLiteral("mimeType")).toString(), bytes.size(), bytes.size(), sha, text,
                          t + 604800, user.userId, t, t})
            material.addBindValue(b);
        material.exec();
        // The row id is needed twice, as the origin key of the content object and for the update
        // that links the two. It must be read before the object insert replaces the connection's
        // last id.
        const qint64 row = material.lastInsertId().toLongLong();
        for (const QVariant& b : QVariantList{QStringLiteral("approval-object:") + mid, user.corpId, user.tenantId,
                                              bytes.size(), sha, QString::number(row), t, t})
            object.addBindValue(b);
        object.exec();
        const qint64 obj = object.lastInsertId().toLongLong();
        // The link can only be set now: the material row had to exist before the object, and the
        // object's id is known only after its own insert.
        bind.addBindValue(obj);
        bind.addBindValue(row);
        bind.exec();
        // The content stays in the database, so the path names the material row, for example
        // sqlite:approval_material:12, rather than a file.
        for (const QVariant& b :
             QVariantList{QStringLiteral("approval-artifact:") + mid, obj, user.corpId, user.tenantId,
                          QStringLiteral("sqlite:approval_material:%1").arg(row), sha, t, t})
            artifact.addBindValue(b);
        artifact.exec();
        for (const QVariant& b : QVariantList{QStringLiteral("approval-reference:") + mid, obj, user.corpId,
                                              user.tenantId, mid, user.userId, t, t, t + 604800})
            reference.addBindValue(b);
        reference.exec();
    }
    exec(c, QStringLiteral("COMMIT"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    config.antivirus.enabled = false;  // the scan is recorded as skipped
    {
        VyrnDb init(config);
        QString err;
        if (!init.initFreshSchema(&err)) {
            std::printf("schema failed: %s\n", qPrintable(err));
            return 1;
        }
    }
    VyrnDb handle(config);
    QString err;
    if (!handle.open(&err)) {
        std::printf("open failed: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = handle.database();
    AuthUser user;
    user.corpId = QStringLiteral("corp-bench");
    // Looks for an existing tenant first and inserts one only when no positive id comes back.
    user.tenantId = exec(c, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-bench'"));
    if (user.tenantId <= 0)
        user.tenantId = exec(c, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                               "VALUES('corp-bench','bench',0,1,1)"));
    user.username = QStringLiteral("alice");
    user.userId = exec(c,
                       QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                      "created_at, updated_at) VALUES('corp-bench',?,'alice','user',0,1,1)"),
                       {user.tenantId});

    // Generated before any clock starts, so neither the random data nor the Base64 encoding is
    // timed.
    const QJsonObject body = makeBody();
    // Shared by all calls below, which raise it before use: the warm-up takes 1 and 2, the rounds
    // 3 to 12 and the heap runs 13 and 14. No two commits therefore use the same target.
    int target = 0;
    // Warm both paths (statements, page cache) once.
    if (!commitThroughService(config, c, user, body, QStringLiteral("warm-%1").arg(++target)))
        return 1;
    commitReference(c, user, body, QStringLiteral("warm-%1").arg(++target));

    // Starts far above any real time, so the first round always replaces it.
    double service = 1e9, reference = 1e9;
    // The two paths alternate, so the growing database affects both alike, and the minimum drops
    // rounds slowed by other load.
    for (int r = 0; r < kRounds; ++r) {
        service = std::min(service, seconds([&] {
                               commitThroughService(config, c, user, body, QStringLiteral("s-%1").arg(++target));
                           }));
        reference =
            std::min(reference, seconds([&] { commitReference(c, user, body, QStringLiteral("r-%1").arg(++target)); }));
    }
    // Heap growth is taken in runs of its own after the timing. The allocation counters are active
    // throughout, so both timed paths carry their cost too.
    const long long servicePeak =
        peakGrowth([&] { commitThroughService(config, c, user, body, QStringLiteral("m-%1").arg(++target)); });
    const long long referencePeak =
        peakGrowth([&] { commitReference(c, user, body, QStringLiteral("m-%1").arg(++target)); });
    // 5 * 1048576 gives 5242880 bytes, so the printed bound of three times that is 15.00 MiB.
    const double decoded = double(kAttachments) * double(kBytes);

    std::printf("bench_material_commit: %d attachments of %lld bytes decoded\n", kAttachments, kBytes);
    std::printf("  commit    %.2f ms (best of %d)\n", service * 1000.0, kRounds);
    std::printf("  reference %.2f ms\n", reference * 1000.0);
    // A reference of 40 ms against a commit of 50 ms gives 0.80, which meets the target.
    std::printf("  ratio reference/commit %.2f (target >= 0.7)\n", reference / service);
    // Going over the bound changes only the printed word; the exit code is 0 either way.
    std::printf("  peak heap growth: commit %.2f MiB, reference %.2f MiB, bound 3 x decoded = %.2f MiB (%s)\n",
                servicePeak / 1048576.0, referencePeak / 1048576.0, 3 * decoded / 1048576.0,
                servicePeak <= 3 * decoded ? "within" : "OVER");
    return 0;
}
