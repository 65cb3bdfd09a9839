/*
 * Holds the small free functions the task area leans on: reading JSON values leniently, retrying a
 * busy database, deciding who may see a task, finding a file's content, and turning addresses,
 * names and times into text. They keep no state between calls; what they need comes in as
 * arguments or from the connection. Bad input mostly yields a fallback, an empty text or 0 instead
 * of an error, so a caller that must refuse it has to test for that value. The reservation guard's
 * destructor at the end gives storage back when an operation ends without committing.
 */
#include "task/vyrn_task.h"

#include "db/vyrn_db_point_read.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QThread>

#include <cmath>

void assignErrorText(QString* err, const char* text)
{
    if (!err)
        return;
    *err = text ? QString::fromUtf8(text) : QString();
}

QString jsonCompactString(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A missing key or a value that is no array gives an empty array, and entries that are not strings
// or are blank are dropped: ["a ", 3, " "] becomes ["a"]. Positions may therefore differ from the
// input.
QJsonArray jsonStringArray(const QJsonObject& object, const QString& key)
{
    QJsonArray out;
    for (const QJsonValue& v : object.value(key).toArray()) {
        if (!v.isString())
            continue;
        const QString text = v.toString().trimmed();
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

// A text is parsed as a decimal integer, so ids above 2^53 keep every digit when sent as text,
// which a double cannot promise. "12" gives 12, while "1.5", an overflowing text, a bool or null
// gives the fallback.
qint64 jsonInt64Value(const QJsonValue& value, qint64 fallback)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().toLongLong(&ok, 10);
        return ok ? n : fallback;
    }
    if (value.isDouble()) {
        // The range test must come before the cast, because casting a double outside the qint64
        // range is undefined behaviour in C++. 12.0 passes as 12; 12.5 fails the trunc test.
        const double d = value.toDouble();
        // 2^63 itself is out of range; -2^63 is the smallest value.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0 || std::trunc(d) != d)
            return fallback;
        return static_cast<qint64>(d);
    }
    return fallback;
}

// Error texts here have the form "code:detail", so "peer_lookup_failed:disk I/O error" gives
// "peer_lookup_failed". A text without a colon, or with one at the very start, comes back whole.
QString errorCodeOf(const QString& err)
{
    const QString trimmed = err.trimmed();
    const int colon = trimmed.indexOf(QLatin1Char(':'));
    if (colon > 0)
        return trimmed.left(colon);
    return trimmed;
}

void rollbackTransaction(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// Runs the loop below with a real thread sleep, which blocks the calling thread, and the wall
// clock. The deadline is therefore in epoch milliseconds, and 0 or less means none.
bool retryOnSqliteBusy(const QString& label, const std::function<bool(QString*)>& step, QString* err,
                       qint64 deadlineMs)
{
    return retryOnSqliteBusy(
        label, step, err, deadlineMs, [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); },
        [] { return QDateTime::currentMSecsSinceEpoch(); });
}

// Repeats the step only while its error reads as a busy database. The pauses grow by 50 ms and are
// capped at 500: 50, 100, up to 500, then 500 four more times. Without a deadline that makes at
// most 14 attempts and 4750 ms of pauses. The step can run several times, so it must leave nothing
// half done when it fails.
bool retryOnSqliteBusy(const QString& label, const std::function<bool(QString*)>& step, QString* err,
                       qint64 deadlineMs, const std::function<void(int)>& sleepMs,
                       const std::function<qint64()>& nowMs)
{
    int delay = 50;
    bool attempted = false;
    QString last;
    for (;;) {
        // Checked before each attempt, so a deadline that has already passed means the step never
        // runs; `attempted` then stays false and the error is built from the label.
        if (deadlineMs > 0 && nowMs() >= deadlineMs)
            break;
        QString attemptErr;
        attempted = true;
        if (step(&attemptErr))
            return true;
        last = attemptErr;
        // Any other error would come back the same on a retry, so it is handed over at once.
        if (!isSqliteBusyText(attemptErr)) {
            if (err)
                *err = attemptErr;
            return false;
        }
        const int pause = qMin(delay, 500);
        if (deadlineMs > 0) {
            // The clock is read again because the step itself may have used up the time; the pause
            // is then cut to what is left, so 500 ms with 120 left sleeps 120.
            const qint64 left = deadlineMs - nowMs();
            if (left <= 0)
                break;
            sleepMs(static_cast<int>(qMin<qint64>(pause, left)));
        } else {
            sleepMs(pause);
        }
        delay += 50;
        if (delay >= 750)
            break;
    }
    if (err)
        *err = attempted ? last : QStringLiteral("%1:database is locked").arg(label);
    return false;
}

// The checks that need only the arguments come first, and the recipient table is queried only when
// none of them has already granted access.
bool isTaskVisibleToUser(QSqlDatabase db, qint64 taskPk, qint64 tenantId, qint64 creatorUserId, const QString& dstUser,
                         const QString& dstNode, const QString& nodeId, const AuthUser& user)
{
    if (user.role == QLatin1String("admin"))
        return true;
    if (user.userId == creatorUserId)
        return true;
    // A destination user on another node is another person, whatever the local account's name.
    if (dstNode == nodeId && user.username == dstUser)
        return true;
    // Asked on every task and download check by a listed recipient: a statement kept with the connection.
    VyrnPointRead q(db, "SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? AND username=? AND dst_node=? "
                        "LIMIT 1");
    q.bind(1, taskPk);
    q.bind(2, tenantId);
    q.bind(3, user.username);
    q.bind(4, nodeId);
    return q.next();
}

// The content ledger decides first; the legacy paths are used only when it answers without finding
// an artifact, and a failed lookup returns false instead of falling back. Each output pointer may
// be null.
bool VyrnTaskService::resolveFileContentPath(QSqlDatabase connection, qint64 filePk, const QStringList& artifactTypes,
                                             const QString& legacyAbsolutePath, const QString& legacyRelativePath,
                                             QString* absolutePath, QString* relativePath, qint64* artifactId,
                                             QString* err) const
{
    VyrnContentLedgerService ledger(config, connection);
    ContentArtifactResolution resolution;
    if (!ledger.resolveArtifact(filePk, artifactTypes, &resolution, err))
        return false;
    if (resolution.found) {
        if (absolutePath)
            *absolutePath = resolution.absolutePath;
        if (relativePath)
            *relativePath = resolution.relativeUri;
        if (artifactId)
            *artifactId = resolution.artifactId;
        return true;
    }
    if (absolutePath)
        *absolutePath = legacyAbsolutePath;
    if (relativePath)
        *relativePath = legacyRelativePath;
    // 0 tells the caller that the paths are the legacy ones and no ledger artifact stands behind
    // them.
    if (artifactId)
        *artifactId = 0;
    return true;
}

QString formatEpochSeconds(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The four plain formats are read as local time, the counterpart of formatEpochSeconds. Blank or
// unreadable text gives 0, so 0 has to be treated as "no time".
qint64 parseDateTimeText(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return 0;
    static const QStringList formats{QStringLiteral("yyyy-MM-dd HH:mm:ss"), QStringLiteral("yyyy-MM-dd HH:mm"),
                                     QStringLiteral("yyyy-MM-ddTHH:mm:ss"), QStringLiteral("yyyy-MM-ddTHH:mm")};
    for (const QString& format : formats) {
        QDateTime dt = QDateTime::fromString(trimmed, format);
        if (dt.isValid()) {
            dt.setTimeSpec(Qt::LocalTime);
            return dt.toSecsSinceEpoch();
        }
    }
    // Qt's ISO reader takes any separator in the date ("2026/03/04"); ISO 8601 has only '-'.
    if (trimmed.size() < 10 || trimmed.at(4) != QLatin1Char('-') || trimmed.at(7) != QLatin1Char('-'))
        return 0;
    // Reached by texts the plain formats reject, such as "2026-03-04T10:00:00Z", whose UTC mark or
    // offset Qt takes into account.
    const QDateTime iso = QDateTime::fromString(trimmed, Qt::ISODate);
    return iso.isValid() ? iso.toSecsSinceEpoch() : 0;
}

QString userAtNode(const QString& user, const QString& node)
{
    if (!user.isEmpty() && !node.isEmpty())
        return QStringLiteral("%1@%2").arg(user, node);
    return user;
}

QString partyAddressText(const QString& partyType, const QString& explicitText, const QString& address,
                         const QString& node)
{
    if (!explicitText.isEmpty())
        return explicitText;
    if (partyType != QLatin1String("user"))
        return address;
    return userAtNode(address, node);
}

// Gives the display name followed by the username in full-width parentheses. When one of them is
// blank or both are equal, the name appears once, without parentheses.
QString displayNameWithUsername(const QString& usernameIn, const QString& displayNameIn)
{
    const QString username = usernameIn.trimmed();
    const QString displayName = displayNameIn.trimmed();
    if (displayName.isEmpty())
        return username;
    if (username.isEmpty() || username == displayName)
        return displayName;
    return displayName + QChar(0xFF08) + username + QChar(0xFF09);
}

// A failed query or an unknown user falls back to the trimmed username, so this never reports an
// error.
QString userDisplayText(QSqlDatabase db, qint64 tenantId, const QString& usernameIn)
{
    const QString username = usernameIn.trimmed();
    if (username.isEmpty())
        return {};
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT username, display_name FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(username);
    if (q.exec() && q.next()) {
        const QString text = displayNameWithUsername(q.value(0).toString(), q.value(1).toString());
        if (!text.isEmpty())
            return text;
    }
    return username;
}

QString taskReceiverParty(const QString& dstType, const QString& dstAddress, const QString& dstDisplayText)
{
    if (dstType == QLatin1String("user")) {
        if (!dstDisplayText.isEmpty())
            return dstDisplayText;
        // The part after the last '@' is the node: "li@n2" gives "n2". Without an '@', or with
        // nothing on one side of it, the receiver counts as local.
        const int at = dstAddress.lastIndexOf(QLatin1Char('@'));
        if (at > 0 && at + 1 < dstAddress.size())
            return dstAddress.mid(at + 1);
        return QStringLiteral("localSystem");
    }
    if (dstType == QLatin1String("email"))
        return QStringLiteral("email");
    if (dstType == QLatin1String("objectStorage") || dstType == QLatin1String("object_storage"))
        return QStringLiteral("objectStorage");
    if (dstType == QLatin1String("netdisk") || dstType == QLatin1String("net_disk"))
        return QStringLiteral("netdisk");
    return dstType;
}

QString recipientsDisplaySummary(const QJsonArray& recipients)
{
    QStringList items;
    for (const QJsonValue& v : recipients) {
        const QJsonObject o = v.toObject();
        QString item;
        for (const char* key : {"displayText", "dstAddress", "username"}) {
            item = o.value(QLatin1String(key)).toString().trimmed();
            if (!item.isEmpty())
                break;
        }
        items.append(item);
    }
    return items.join(QChar(0x3001));
}

// Adds one condition and its values in the order of the placeholders: "li@n1" gives (first=? AND
// second=?) with "li" and "n1", while "li" or "li@" is compared whole with the first column. The
// column names go into the SQL text unbound, so they must be fixed names from code and never user
// input.
void sqlColumnPairFilter(QStringList* clauses, QList<QVariant>* binds, const QString& firstColumn,
                         const QString& secondColumn, const QString& value)
{
    const int at = value.lastIndexOf(QLatin1Char('@'));
    if (at > 0 && at + 1 < value.size()) {
        clauses->append(QStringLiteral("(%1=? AND %2=?)").arg(firstColumn, secondColumn));
        binds->append(value.left(at));
        binds->append(value.mid(at + 1));
        return;
    }
    clauses->append(QStringLiteral("%1=?").arg(firstColumn));
    binds->append(value);
}

// Releases the reservation on each way out of the scope that did not commit, early returns
// included. The service must outlive the guard.
StorageReservationGuard::~StorageReservationGuard()
{
    if (committed_ || !service_ || reservationId_.isEmpty())
        return;
    service_->releaseReservation(reservationId_, QStringLiteral("operation_rolled_back"));
}
