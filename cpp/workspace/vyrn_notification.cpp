/*
 * Answers the badge counts of the menus by running COUNT statements from a table of SQL texts, and
 * stores per caller and menu the point up to which changes count as seen. For a menu the cursor is
 * read or created first and then bound as ?3, so the normal count depends on readCursor having
 * run. A clear moves the cursor and then builds its row along the same path as the counts. The SQL
 * is written with numbered parameters, which are turned into positional ones once per process.
 * Tasks held for storage have a count of their own, which is not added to the total.
 */
#include "workspace/vyrn_notification.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QVector>

#include <limits>

namespace {

// The one menu whose cursor is an event id and not a time in seconds, and whose counts go to
// administrators alone. The text has to equal the key in kMenus, or both special cases would stop
// applying.
const QString kAuditAlerts = QStringLiteral("audit-alerts");

// A task that is not a delivery into the library (NULL and '' are user deliveries).
#define NOT_LIBRARY "(t.dst_type IS NULL OR t.dst_type<>'library')"
// Leaves three parentheses open: the whole condition, the EXISTS and its inner group. A statement
// using it has to close them and may add file conditions first. The receive menu appends just
// ")))"; the send menu first adds an OR for files with unfinished chunks, so 3 of 5 chunks counts
// as waiting unless the file's status is F or C.
#define WAITING_OR_FAILED                                                                                       \
    "(t.approval_status IN ('awaiting_files','pending') OR t.status='E' OR COALESCE(t.error_code,'')<>''"     \
    " OR EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND (f.status='E' OR COALESCE(f.error_code,'')<>''"
// A recipient is matched by user name and node, not by user id. The IN keeps a task with several
// matching recipient rows at one count, which a join would not.
#define RECIPIENT_TASKS                                                                                         \
    "t.id IN (SELECT r.task_pk FROM task_recipient r WHERE r.tenant_id=?1 AND r.username=?4 AND r.dst_node=?5)" \
    " AND t.tenant_id=?1"
// Three spellings count as pending. The groups menu uses the list with NOT IN for its normal count
// and with IN for its abnormal one, so a workspace's status cannot put it on both sides.
#define PENDING_WORKSPACE "('pendingApproval','pending','pending_approval')"
// The columns carry no table alias, so this fits a statement over file_outbound_policy alone. A
// revoked share drops out of both counts.
#define LIBRARY_SHARES                                                                                          \
    "tenant_id=?1 AND created_by=?2 AND task_id='__library__' AND revoked_at IS NULL"
// With one argument TRIM strips only spaces; the second argument adds tab, line feed, vertical
// tab, form feed and carriage return. Just the profile's title is trimmed, so an actor_ref with
// blanks around it does not match.
#define TRIMMED(expr) "TRIM(" expr ", ' ' || char(9,10,11,12,13))"

// One line of the menu table. Both texts use the parameter numbers of Params::at, and a number may
// be repeated or left out as the statement needs.
struct MenuSql {
    const char* key;
    const char* normal;
    const char* abnormal;  // nullptr: the menu has no abnormal count
};

// The order here is the order of menuKeys() and of the answered rows. Normal counts compare with
// ?3 by a strict >, so a row stamped exactly at the cursor counts as seen; no abnormal count uses
// ?3, so a clear does not lower it. In groups, UNION drops duplicates: a workspace the caller both
// owns and belongs to counts once, and a pending own workspace "g1" plus pending requests with the
// targets "g1" and "g2" give 2. A request without a target counts under its own id.
const MenuSql kMenus[] = {
    {"send",
     "SELECT COUNT(*) FROM task t WHERE t.tenant_id=?1 AND t.creator_user_id=?2 AND t.updated_at>?3 AND " NOT_LIBRARY
     " AND (t.finished_at IS NOT NULL OR t.approval_status IN ('approved','rejected'))",
     "SELECT COUNT(*) FROM task t WHERE t.tenant_id=?1 AND t.creator_user_id=?2 AND " NOT_LIBRARY
     " AND t.cancelled_at IS NULL AND " WAITING_OR_FAILED
     " OR (f.chunk_cnt>0 AND f.chunk_fin_cnt<f.chunk_cnt AND f.status NOT IN ('F','C')))))"},
    {"receive",
     "SELECT COUNT(*) FROM task t WHERE " RECIPIENT_TASKS " AND " NOT_LIBRARY " AND t.updated_at>?3"
     " AND (t.finished_at IS NOT NULL OR t.approval_status IN ('approved','rejected') OR t.activated_at IS NOT NULL)",
     "SELECT COUNT(*) FROM task t WHERE " RECIPIENT_TASKS " AND " NOT_LIBRARY " AND t.cancelled_at IS NULL"
     " AND " WAITING_OR_FAILED ")))"},
    {"drafts", "SELECT COUNT(*) FROM outbound_draft WHERE tenant_id=?1 AND user_id=?2 AND updated_at>?3", nullptr},
    {"files", "SELECT COUNT(*) FROM file_library WHERE tenant_id=?1 AND owner_user_id=?2 AND updated_at>?3",
     "SELECT COUNT(*) FROM file_library WHERE tenant_id=?1 AND owner_user_id=?2"
     " AND status IN ('scan_failed','blocked','error')"},
    {"extract",
     "SELECT COUNT(*) FROM file_outbound_policy WHERE " LIBRARY_SHARES
     " AND COALESCE(approval_status,'approved')<>'pending' AND updated_at>?3",
     "SELECT COUNT(*) FROM file_outbound_policy WHERE " LIBRARY_SHARES " AND approval_status='pending'"},
    {"groups",
     "SELECT COUNT(*) FROM (SELECT w.id FROM project_workspace w WHERE w.tenant_id=?1 AND w.owner_user_id=?2"
     " AND w.status NOT IN " PENDING_WORKSPACE " AND w.updated_at>?3"
     " UNION SELECT w.id FROM project_workspace_member m"
     " JOIN project_workspace w ON w.corp_id=m.corp_id AND w.workspace_id=m.workspace_id"
     " WHERE m.tenant_id=?1 AND m.user_id=?2 AND w.tenant_id=?1 AND w.status NOT IN " PENDING_WORKSPACE
     " AND (w.updated_at>?3 OR m.updated_at>?3))",
     "SELECT COUNT(*) FROM (SELECT w.workspace_id FROM project_workspace w WHERE w.tenant_id=?1"
     " AND w.owner_user_id=?2 AND w.status IN " PENDING_WORKSPACE
     " UNION SELECT COALESCE(NULLIF(r.target_id,''), r.request_id) FROM approval_request r"
     " WHERE r.tenant_id=?1 AND r.status='pending' AND r.requester_user_id=?2"
     " AND r.approval_type IN ('group.create','group.member.add'))"},
    {"review",
     "SELECT COUNT(*) FROM approval_request r WHERE r.tenant_id=?1 AND r.status IN ('approved','rejected')"
     " AND r.updated_at>?3 AND EXISTS(SELECT 1 FROM approval_step s WHERE s.request_id=r.request_id"
     " AND s.decided_by=?2)",
     "SELECT COUNT(*) FROM approval_request r WHERE r.tenant_id=?1 AND r.status='pending'"
     " AND EXISTS(SELECT 1 FROM approval_step s WHERE s.request_id=r.request_id AND s.status='pending' AND ("
     "(s.actor_type='user' AND s.actor_user_id=?2)"
     " OR (s.actor_type='role' AND (s.actor_ref=?6 OR s.actor_ref IN (SELECT ro.role_key FROM user_role ur"
     " JOIN role ro ON ro.id=ur.role_id WHERE ur.user_id=?2 AND ro.status=0)))"
     " OR (s.actor_type='approval_level_title' AND EXISTS(SELECT 1 FROM user_org_profile p"
     " WHERE p.tenant_id=?1 AND p.user_id=?2 AND p.status=0 AND " TRIMMED("COALESCE(p.title_name,'')") "=s.actor_ref"
     " AND EXISTS(SELECT 1 FROM org_department d WHERE d.tenant_id=?1 AND d.leader_user_id=?2 AND d.status=0)))))"},
    {"audit-alerts",
     "SELECT COUNT(*) FROM audit_alert_event WHERE tenant_id=?1 AND last_audit_event_id>?3", nullptr},
};

// The highest alert event id of the tenant, 0 when it has no alerts. A cursor set to this value
// leaves nothing newer to count.
const char* const kWatermark =
    "SELECT COALESCE(MAX(last_audit_event_id),0) FROM audit_alert_event WHERE tenant_id=?1";
// Shared by the count and the page so that both pick the same tasks. A null first-blocked time is
// left out, as the page sorts by it and each notice's identity contains it.
#define HELD_TASKS                                                                                              \
    " FROM task WHERE tenant_id=?1 AND creator_user_id=?2 AND status='W' AND COALESCE(storage_block_code,'')<>''" \
    " AND storage_first_blocked_at IS NOT NULL"
const char* const kHeldCount = "SELECT COUNT(*)" HELD_TASKS;
// notificationCounts reads these columns by position, 0 to 8, so a change of order here has to be
// made there too. The id settles the order of tasks blocked at the same time, which keeps the cut
// at 100 definite.
const char* const kHeldPage =
    "SELECT task_id, COALESCE(display_no,''), storage_block_code, COALESCE(storage_block_volume_role,''),"
    " COALESCE(storage_required_bytes,0), COALESCE(storage_available_bytes,0), storage_first_blocked_at,"
    " COALESCE(storage_next_retry_at,0), COALESCE(storage_wait_deadline_at,0)" HELD_TASKS
    " ORDER BY storage_first_blocked_at DESC, id DESC LIMIT 100";

const QString kCursorRead = QStringLiteral(
    "SELECT cleared_at FROM user_notification_cursor WHERE tenant_id=? AND user_id=? AND menu_key=?");
const QString kCursorInit = QStringLiteral(
    "{insert_or_ignore} INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, cleared_at, created_at,"
    " updated_at) VALUES(?,?,?,?,?,?,?)");
// The new values stand before the key in this text, so they are bound first, unlike in the two
// inserts.
const QString kCursorRepair = QStringLiteral(
    "UPDATE user_notification_cursor SET cleared_at=?, updated_at=? WHERE tenant_id=? AND user_id=? AND menu_key=?");
// The update leaves corp_id and created_at as first written. The conflict target needs a unique
// index on exactly these three columns, otherwise the statement fails.
const QString kCursorClear = QStringLiteral(
    "INSERT INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, cleared_at, created_at, updated_at)"
    " VALUES(?,?,?,?,?,?,?) ON CONFLICT(tenant_id, user_id, menu_key) DO UPDATE SET"
    " cleared_at=excluded.cleared_at, updated_at=excluded.updated_at");

// A statement written with the numbered parameters ?1..?6, run through plain positional ones: the text with each
// "?N" turned into "?" and the parameter numbers in the order they appear.
struct Positional {
    QString sql;
    // Holds one entry for each converted parameter of sql, from left to right, so a number used
    // twice stands here twice.
    QVector<int> params;
};

// Copies the text in one pass and leaves out the digits: "a=?1 AND b>?3 AND c=?1" becomes "a=? AND
// b>? AND c=?" with the numbers 1, 3, 1.
Positional positional(const QString& numbered)
{
    Positional out;
    out.sql.reserve(numbered.size());
    for (int i = 0; i < numbered.size(); ++i) {
        const QChar c = numbered.at(i);
        // A single digit is read, so parameter numbers have to stay below 10. A question mark
        // inside a quoted SQL text would be converted as well if a digit followed it.
        if (c == QLatin1Char('?') && i + 1 < numbered.size() && numbered.at(i + 1).isDigit()) {
            out.params.append(numbered.at(i + 1).digitValue());
            ++i;
        }
        out.sql.append(c);
    }
    return out;
}

struct Compiled {
    QString key;
    Positional normal;
    Positional abnormal;  // empty sql: none
};

// Built on the first call and not changed afterwards. The initialisation of a local static is
// thread-safe, so several threads may make the first call at once, and later calls read without a
// lock.
const QVector<Compiled>& compiledMenus()
{
    static const QVector<Compiled> menus = [] {
        QVector<Compiled> out;
        for (const MenuSql& m : kMenus)
            out.append({QLatin1String(m.key), positional(QLatin1String(m.normal)),
                        m.abnormal ? positional(QLatin1String(m.abnormal)) : Positional()});
        return out;
    }();
    return menus;
}

// The pointer leads into the static list and stays valid for the life of the process; null means
// an unknown key.
const Compiled* compiledMenu(const QString& key)
{
    for (const Compiled& m : compiledMenus()) {
        if (m.key == key)
            return &m;
    }
    return nullptr;
}

// The values behind ?1 to ?6 for one caller. paramsOf fills them by position, so the order of the
// members matters: with the first two swapped the code would still compile and count for the wrong
// tenant and user.
struct Params {
    qint64 tenantId = 0;
    qint64 userId = 0;
    qint64 cursor = 0;
    QString username;
    QString nodeId;
    QString role;

    QVariant at(int n) const
    {
        switch (n) {
        case 1: return tenantId;
        case 2: return userId;
        case 3: return cursor;
        case 4: return username;
        case 5: return nodeId;
        // Number 6, the account role. The review menu compares it with a step's actor_ref, beside
        // the role keys found through user_role.
        default: return role;
        }
    }
};

Params paramsOf(const VyrnConfig& config, const AuthUser& caller, qint64 cursor)
{
    return {caller.tenantId, caller.userId, cursor, caller.username, config.nodeId, caller.role};
}

// Returns before binding when the text could not be prepared, so that lastError still tells the
// reason. Values are bound in text order, and one whose number occurs twice is bound twice.
bool runPositional(VyrnStatement& st, const Positional& p, const Params& values)
{
    if (!st.isPrepared())
        return false;
    for (int n : p.params)
        st->addBindValue(values.at(n));
    return st->exec();
}

// One COUNT statement; false with "notification_count_failed:%1".
bool countOf(const QSqlDatabase& db, const Positional& p, const Params& values, qint64* out, QString* err)
{
    VyrnStatement st(db, p.sql);
    // A COUNT yields a row even over an empty table, so a missing row is a failure too. The output
    // keeps its old value then.
    if (!runPositional(st, p, values) || !st->next()) {
        *err = QStringLiteral("notification_count_failed:%1").arg(st->lastError().text());
        return false;
    }
    *out = st->value(0).toLongLong();
    return true;
}

// Time menus store seconds since the epoch, the alert menu an event id; mixing the two would make
// the SQL compare ids with times.
bool isTimeMenu(const QString& key)
{
    return key != kAuditAlerts;
}

bool isAdministrator(const AuthUser& caller)
{
    return caller.role == QLatin1String("admin");
}

// The cursor goes out as text, which keeps all its digits for a client that reads JSON numbers as
// doubles; the counts stay numbers.
QJsonObject rowObject(const QString& key, qint64 normal, qint64 abnormal, qint64 cursor)
{
    QJsonObject row;
    row.insert(QStringLiteral("menuKey"), key);
    row.insert(QStringLiteral("normalCount"), normal);
    row.insert(QStringLiteral("abnormalCount"), abnormal);
    row.insert(QStringLiteral("count"), normal + abnormal);
    row.insert(QStringLiteral("hasAbnormal"), abnormal > 0);
    row.insert(QStringLiteral("cursor"), QString::number(cursor));
    return row;
}

}  // namespace

// Gives the text with its numbered parameters, not the converted one. An unknown menu yields an
// empty string.
QString notificationNormalCountSql(const QString& menuKey)
{
    for (const MenuSql& m : kMenus) {
        if (menuKey == QLatin1String(m.key))
            return QLatin1String(m.normal);
    }
    return QString();
}

// Empty both for an unknown menu and for one without an abnormal count, which are drafts and
// audit-alerts.
QString notificationAbnormalCountSql(const QString& menuKey)
{
    for (const MenuSql& m : kMenus) {
        if (menuKey == QLatin1String(m.key))
            return m.abnormal ? QString(QLatin1String(m.abnormal)) : QString();
    }
    return QString();
}

QString notificationStorageBlockCountSql()
{
    return QLatin1String(kHeldCount);
}

QString notificationStorageBlockPageSql()
{
    return QLatin1String(kHeldPage);
}

// Derived from kMenus, so a line added there appears in the counts and is accepted by the clear
// without a second list to keep in step.
const QStringList& VyrnNotificationService::menuKeys()
{
    static const QStringList keys = [] {
        QStringList out;
        for (const MenuSql& m : kMenus)
            out.append(QLatin1String(m.key));
        return out;
    }();
    return keys;
}

VyrnNotificationService::VyrnNotificationService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(connection)
{
}

// The statement binds the tenant alone, so the cursor of 0 passed here has no effect on the
// result.
bool VyrnNotificationService::alertWatermark(const AuthUser& caller, qint64* watermark, QString* err)
{
    static const Positional sql = positional(QLatin1String(kWatermark));
    return countOf(db, sql, paramsOf(config, caller, 0), watermark, err);
}

// Finds the cursor to count from in one of four ways: the stored time, the stored event id, an
// event id lowered to the watermark, or a new row on the first visit. The output may be used only
// after a true return.
bool VyrnNotificationService::readCursor(const AuthUser& caller, const QString& menuKey, qint64 now, qint64* cursor,
                                         QString* err)
{
    bool found = false;
    qint64 stored = 0;
    {
        // The enclosing block ends this read before the repair or the insert runs on the same
        // connection.
        VyrnStatement st(db, kCursorRead);
        st->addBindValue(caller.tenantId);
        st->addBindValue(caller.userId);
        st->addBindValue(menuKey);
        if (!st.isPrepared() || !st->exec()) {
            *err = QStringLiteral("notification_cursor_read_failed:%1").arg(st->lastError().text());
            return false;
        }
        if (st->next()) {
            found = true;
            stored = st->value(0).toLongLong();
        }
    }
    if (found && isTimeMenu(menuKey)) {
        *cursor = stored;
        return true;
    }
    if (found) {
        qint64 watermark = 0;
        if (!alertWatermark(caller, &watermark, err))
            return false;
        // Up to the watermark the cursor still fits the table. With 50 stored and 30 as the
        // highest id left, new alerts with ids 31 to 50 would go uncounted, so the cursor is
        // written back as 30.
        if (stored <= watermark) {
            *cursor = stored;
            return true;
        }
        // Alert events were removed under the cursor: it comes down to what is left.
        VyrnStatement st(db, kCursorRepair);
        st->addBindValue(watermark);
        st->addBindValue(now);
        st->addBindValue(caller.tenantId);
        st->addBindValue(caller.userId);
        st->addBindValue(menuKey);
        if (!st.isPrepared() || !st->exec()) {
            *err = QStringLiteral("notification_cursor_repair_failed:%1").arg(st->lastError().text());
            return false;
        }
        *cursor = watermark;
        return true;
    }
    // First visit: nothing older than now counts on a time menu; every alert counts.
    *cursor = isTimeMenu(menuKey) ? now : 0;
    // Stored at once, so that later reads count from this visit and not from their own time. A
    // time menu first read at 1000 counts rows whose updated_at is 1001 or more.
    VyrnStatement st(db, kCursorInit);
    st->addBindValue(caller.corpId);
    st->addBindValue(caller.tenantId);
    st->addBindValue(caller.userId);
    st->addBindValue(menuKey);
    st->addBindValue(*cursor);
    st->addBindValue(now);
    st->addBindValue(now);
    if (!st.isPrepared() || !st->exec()) {
        *err = QStringLiteral("notification_cursor_init_failed:%1").arg(st->lastError().text());
        return false;
    }
    return true;
}

// Reads the cursor before counting, since the normal count binds it, and sets row only on success.
bool VyrnNotificationService::menuRow(const AuthUser& caller, const QString& menuKey, qint64 now, QJsonObject* row,
                                      QString* err)
{
    // Other callers get a zero row, so the answer keeps its full list of menus, and neither the
    // cursor nor the alerts are read for them.
    if (menuKey == kAuditAlerts && !isAdministrator(caller)) {
        *row = rowObject(menuKey, 0, 0, 0);
        return true;
    }
    const Compiled* menu = compiledMenu(menuKey);
    qint64 cursor = 0;
    // An unknown key fails without an error text, so callers have to pass one from menuKeys(): the
    // counts loop over that list and the clear checks against it.
    if (!menu || !readCursor(caller, menuKey, now, &cursor, err))
        return false;
    const Params values = paramsOf(config, caller, cursor);
    qint64 normal = 0;
    qint64 abnormal = 0;
    if (!countOf(db, menu->normal, values, &normal, err))
        return false;
    if (!menu->abnormal.sql.isEmpty() && !countOf(db, menu->abnormal, values, &abnormal, err))
        return false;
    *row = rowObject(menuKey, normal, abnormal, cursor);
    return true;
}

// One failing menu or storage query turns the whole answer into a 500; partial counts are not
// returned.
QJsonObject VyrnNotificationService::notificationCounts(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status)
{
    Q_UNUSED(body);
    if (err)
        err->clear();
    if (status)
        *status = 200;
    // Taken once, so that the time cursors created during this call are equal.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString code;
    QJsonArray rows;
    QJsonObject counts;
    qint64 total = 0;
    for (const QString& key : menuKeys()) {
        QJsonObject row;
        if (!menuRow(caller, key, now, &row, &code))
            return refuseJson(err, status, code, 500);
        const qint64 count = row.value(QStringLiteral("count")).toInteger();
        counts.insert(key, count);
        total += count;
        rows.append(row);
    }

    const Params values = paramsOf(config, caller, 0);
    qint64 held = 0;
    {
        // Counted apart from the page, which stops at 100: with 130 held tasks the answer lists
        // 100 and reports 130.
        static const Positional sql = positional(QLatin1String(kHeldCount));
        VyrnStatement st(db, sql.sql);
        if (!runPositional(st, sql, values) || !st->next())
            return refuseJson(err, status,
                              QStringLiteral("storage_block_notification_count_failed:%1").arg(st->lastError().text()),
                              500);
        held = st->value(0).toLongLong();
    }
    QJsonArray blocks;
    {
        static const Positional sql = positional(QLatin1String(kHeldPage));
        VyrnStatement st(db, sql.sql);
        if (!runPositional(st, sql, values))
            return refuseJson(err, status,
                              QStringLiteral("storage_block_notification_query_failed:%1").arg(st->lastError().text()),
                              500);
        while (st->next()) {
            const QString taskId = st->value(0).toString();
            const QString blockCode = st->value(2).toString();
            const qint64 firstBlockedAt = st->value(6).toLongLong();
            QJsonObject notice;
            // The first-blocked time is part of the identity, so a task released and blocked anew
            // at another time makes a different notice.
            notice.insert(QStringLiteral("identity"), QStringLiteral("%1:%2").arg(taskId).arg(firstBlockedAt));
            notice.insert(QStringLiteral("taskId"), taskId);
            notice.insert(QStringLiteral("displayNo"), st->value(1).toString());
            notice.insert(QStringLiteral("code"), blockCode);
            notice.insert(QStringLiteral("message"), storageErrorUserMessage(blockCode));
            notice.insert(QStringLiteral("volumeRole"), st->value(3).toString());
            notice.insert(QStringLiteral("requiredBytes"), st->value(4).toLongLong());
            notice.insert(QStringLiteral("availableBytes"), st->value(5).toLongLong());
            notice.insert(QStringLiteral("firstBlockedAt"), firstBlockedAt);
            notice.insert(QStringLiteral("nextRetryAt"), st->value(7).toLongLong());
            notice.insert(QStringLiteral("deadlineAt"), st->value(8).toLongLong());
            blocks.append(notice);
        }
        // next() returns false both at the end and on an error while stepping. Without this check
        // a page cut short would pass as complete.
        if (st->lastError().isValid())
            return refuseJson(err, status,
                              QStringLiteral("storage_block_notification_query_failed:%1").arg(st->lastError().text()),
                              500);
    }

    QJsonObject out;
    out.insert(QStringLiteral("counts"), counts);
    out.insert(QStringLiteral("rows"), rows);
    out.insert(QStringLiteral("total"), total);
    out.insert(QStringLiteral("storageBlocks"), blocks);
    // Capped at 2147483647, so the number fits a signed 32-bit integer.
    out.insert(QStringLiteral("storageBlockTotal"),
               static_cast<qint64>(qMin<qint64>(held, std::numeric_limits<int>::max())));
    return out;
}

// Stores the cursor first and counts afterwards, so the answered row already reflects the clear.
// Its abnormal count may stay above 0.
QJsonObject VyrnNotificationService::clearNotificationMenu(const AuthUser& caller, const QJsonObject& body,
                                                           QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QString menuKey =
        jsonStringValue(body, QStringLiteral("menuKey"), jsonStringValue(body, QStringLiteral("menu"), QString()));
    // Checked before the write, so a clear cannot create cursor rows for unknown menus.
    if (!menuKeys().contains(menuKey))
        return refuseJson(err, status, QStringLiteral("bad_notification_menu"), 400);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString code;
    qint64 cursor = now;
    // The watermark is read before the cursor is stored. An alert with a higher id that arrives in
    // between still counts as new.
    if (!isTimeMenu(menuKey) && !alertWatermark(caller, &cursor, &code))
        return refuseJson(err, status, code, 500);
    {
        // Inserts or updates, so a clear also works for a menu whose counts the caller has never
        // read.
        VyrnStatement st(db, kCursorClear);
        st->addBindValue(caller.corpId);
        st->addBindValue(caller.tenantId);
        st->addBindValue(caller.userId);
        st->addBindValue(menuKey);
        st->addBindValue(cursor);
        st->addBindValue(now);
        st->addBindValue(now);
        if (!st.isPrepared() || !st->exec())
            return refuseJson(err, status, QStringLiteral("notification_clear_failed:%1").arg(st->lastError().text()),
                              500);
    }
    QJsonObject row;
    if (!menuRow(caller, menuKey, now, &row, &code))
        return refuseJson(err, status, code, 500);
    return row;
}
