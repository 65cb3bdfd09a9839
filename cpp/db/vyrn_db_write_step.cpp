#include "db/vyrn_db_write_step.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_read_snapshot.h"

#include <QSqlError>
#include <QSqlQuery>

namespace
{

bool run(const QSqlDatabase& db, const QString& sql, QString* text)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (text)
        *text = sqliteErrorText(q.lastError());
    return false;
}

void setCodeAndText(QString* err, const QString& code, const QString& text)
{
    if (err)
        *err = code + u':' + text;
}

}  // namespace

VyrnWriteStep::~VyrnWriteStep()
{
    rollback();
}

bool VyrnWriteStep::begin(const QSqlDatabase& db, const QString& savepoint, const QString& failureCode, QString* err,
                          const std::function<void(int)>& sleepMs)
{
    rollback();
    db_ = db;
    name_ = savepoint;
    // A read snapshot of this thread on the connection is no caller's transaction to nest in: its write would have
    // to upgrade the read, which is what the step must not do.
    VyrnReadSnapshot::endOn(db_);
    ownsTransaction_ = !vyrnConnectionInTransaction(db_);
    if (ownsTransaction_) {
        QSqlDatabase connection = db_;
        const bool begun = sleepMs ? beginImmediateTransaction(connection, err, failureCode, kBeginAttempts, sleepMs)
                                   : beginImmediateTransaction(connection, err, failureCode, kBeginAttempts);
        if (!begun) {
            ownsTransaction_ = false;
            return false;
        }
    }
    QString text;
    if (!run(db_, QStringLiteral("SAVEPOINT %1").arg(name_), &text)) {
        if (ownsTransaction_)
            run(db_, QStringLiteral("ROLLBACK"), nullptr);
        ownsTransaction_ = false;
        setCodeAndText(err, failureCode, text);
        return false;
    }
    active_ = true;
    return true;
}

bool VyrnWriteStep::release(const QString& failureCode, QString* err)
{
    if (!active_)
        return true;
    QString text;
    // A release that commits can fail (a deferred constraint, a full disk); the transaction then stays open and must
    // not keep this step's writes.
    if (!run(db_, QStringLiteral("RELEASE SAVEPOINT %1").arg(name_), &text) ||
        (ownsTransaction_ && !run(db_, QStringLiteral("COMMIT"), &text))) {
        setCodeAndText(err, failureCode, text);
        rollback();
        return false;
    }
    active_ = false;
    ownsTransaction_ = false;
    return true;
}

void VyrnWriteStep::rollback()
{
    if (!active_)
        return;
    active_ = false;
    if (ownsTransaction_) {
        ownsTransaction_ = false;
        // SQLite may have ended the transaction itself after the failure (a full disk, an I/O error).
        if (vyrnConnectionInTransaction(db_))
            run(db_, QStringLiteral("ROLLBACK"), nullptr);
        return;
    }
    run(db_, QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(name_), nullptr);
    run(db_, QStringLiteral("RELEASE SAVEPOINT %1").arg(name_), nullptr);
}
