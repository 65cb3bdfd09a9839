// The directory import: many accounts of one tenant from the rows of a filled-in directory file, all or nothing.
// Every row is validated without the database first; then the passwords are checked against the tenant's policy
// and hashed, in parallel, before any write lock is taken, because one hash costs about a tenth of a second and
// holding the database's write transaction that long per row would starve every other writer. The write pass then
// creates each row's account, profile, roles, leaderships and whitelist inside one immediate transaction, reporting
// the first failure exactly where the row-by-row order puts it.
#include "admin/vyrn_directory_import.h"

#include "auth/vyrn_auth.h"
#include "core/vyrn_common.h"
#include "db/vyrn_sql_forms.h"
#include "org/vyrn_account_provenance.h"
#include "org/vyrn_ip_whitelist.h"
#include "org/vyrn_org_service.h"
#include "org/vyrn_org_sql.h"
#include "org/vyrn_permission.h"

#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One validated row of a directory import, kept in file order until the write transaction.
struct VyrnDirectoryImportRow {
    QString username;
    QString displayName;
    QString mobile;
    QString email;
    // Holds 1 or 0, turned from the text "1" or "0" by validateRow; any other text refuses the
    // row.
    qint32 status = 0;
    QString role;
    qint32 userLevel = 0;
    QString department;
    // Department codes, not ids, in file order and without repeats. For a department leader
    // validateRow adds the row's own department when the file did not list it.
    QStringList responsibleDepartments;
    QString titleId;
    QString titleName;
    bool departmentLeader = false;
    bool auditor = false;
    QStringList ipWhitelist;
    // Plain text only until checkAndHashPasswords has hashed the rows; it clears this field and
    // confirmPassword before the write transaction starts.
    QString password;
    QString confirmPassword;
    // The number used in error codes, two more than the row's index in the request. It is also
    // stored as the profile's sort_order.
    qint32 rowNumber = 0;
};

// The sixteen columns of the directory file, in the template's order.
const QStringList& importColumns()
{
    // validateRow walks this list for missing fields and again for text types, so its order
    // decides which field is named when several are wrong. A new column added here becomes
    // mandatory in every row, and is required to be text unless isTextColumn excludes it.
    static const QStringList columns{
        QStringLiteral("username"),   QStringLiteral("displayName"), QStringLiteral("mobile"),
        QStringLiteral("email"),      QStringLiteral("status"),      QStringLiteral("role"),
        QStringLiteral("userLevel"),  QStringLiteral("department"),  QStringLiteral("responsibleDepartments"),
        QStringLiteral("titleId"),    QStringLiteral("titleName"),   QStringLiteral("departmentLeader"),
        QStringLiteral("auditor"),    QStringLiteral("ipWhitelist"), QStringLiteral("password"),
        QStringLiteral("confirmPassword")};
    return columns;
}

// The three columns excluded here must arrive as a JSON number or as JSON booleans, and
// validateRow checks each of them on its own.
bool isTextColumn(const QString& key)
{
    return key != QLatin1String("userLevel") && key != QLatin1String("departmentLeader") &&
           key != QLatin1String("auditor");
}

// Accepts ASCII letters, digits, dot, underscore and hyphen, up to 64 characters. An empty name
// passes the loop untouched, so the caller has to refuse emptiness first, as validateRow does.
bool validUsername(const QString& name)
{
    if (name.size() > 64)
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Builds the code for a fault in one field: "directory_import_bad_status" with row 5 and field
// "status" gives "directory_import_bad_status:row_5:field_status".
QString rowCode(const char* code, int row, const char* field)
{
    return QStringLiteral("%1:row_%2:field_%3").arg(QLatin1String(code)).arg(row).arg(QLatin1String(field));
}

// Turns an empty text into a typed null, so the column stores NULL instead of an empty string.
QVariant nullableText(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// What the password steps of one row will answer in the write pass, worked out before the transaction.
struct PasswordOutcome {
    bool checked = false;  // complexity ran
    // Empty means the policy accepted the password; checkRowPassword reads any other text as a
    // refusal. checkAndHashPasswords keeps to this on both paths.
    QString complexityErr;
    int complexityStatus = 200;
    // Stays false when hashing failed and also for rows that hashing never reached, so salt, hash
    // and iterations count only when it is true.
    bool hashed = false;
    QByteArray salt;
    QByteArray hash;
    int iterations = 0;
};

// Validates one row object; on success fills *out. `earlier*` hold what previous rows claimed.
bool validateRow(const QJsonValue& value, int rowNumber, const AuthUser& caller, const QSet<QString>& earlierUsers,
                 const QSet<QString>& earlierEmails, const QSet<QString>& earlierLeads, VyrnDirectoryImportRow* out,
                 QString* err, int* status)
{
    // The shape of the row is settled before any value is read: object, all columns present, no
    // extra ones, then types. Only after that are values trimmed and judged, so a shape fault is
    // reported ahead of a bad value.
    if (!value.isObject())
        return refuse(err, status, QStringLiteral("directory_import_bad_row:row_%1").arg(rowNumber), 400);
    const QJsonObject row = value.toObject();
    const QStringList& columns = importColumns();
    for (const QString& key : columns) {
        if (!row.contains(key))
            return refuse(
                err, status, QStringLiteral("directory_import_missing_field:row_%1:field_%2").arg(rowNumber).arg(key),
                400);
    }
    // All columns are known to be present here, so a larger size is proof of an extra key, and an
    // equal size means the key set is exact and the search can be skipped.
    if (row.size() > columns.size()) {
        QStringList keys = row.keys();
        // With sorted keys the same row always names the same unexpected field.
        std::sort(keys.begin(), keys.end());
        for (const QString& key : std::as_const(keys)) {
            if (!columns.contains(key))
                return refuse(
                    err, status,
                    QStringLiteral("directory_import_unexpected_field:row_%1:field_%2").arg(rowNumber).arg(key), 400);
        }
    }
    for (const QString& key : columns) {
        if (isTextColumn(key) && !row.value(key).isString())
            return refuse(
                err, status,
                QStringLiteral("directory_import_bad_field_type:row_%1:field_%2").arg(rowNumber).arg(key), 400);
    }
    const QJsonValue level = row.value(QStringLiteral("userLevel"));
    const double levelValue = level.toDouble();
    if (!level.isDouble() || !std::isfinite(levelValue) || std::trunc(levelValue) != levelValue ||
        levelValue < double(std::numeric_limits<qint32>::min()) ||
        levelValue > double(std::numeric_limits<qint32>::max()))
        return refuse(err, status, rowCode("directory_import_bad_field_type", rowNumber, "userLevel"), 400);
    if (!row.value(QStringLiteral("departmentLeader")).isBool())
        return refuse(err, status, rowCode("directory_import_bad_boolean", rowNumber, "departmentLeader"), 400);
    if (!row.value(QStringLiteral("auditor")).isBool())
        return refuse(err, status, rowCode("directory_import_bad_boolean", rowNumber, "auditor"), 400);

    // Trims every text field, so a field of blanks counts as empty in the required-field checks
    // below.
    auto text = [&row](const char* key) { return row.value(QLatin1String(key)).toString().trimmed(); };
    VyrnDirectoryImportRow r;
    r.rowNumber = rowNumber;
    r.username = text("username");
    r.displayName = text("displayName");
    r.mobile = text("mobile");
    r.email = text("email");
    const QString statusText = text("status");
    r.role = text("role");
    r.userLevel = qint32(levelValue);
    r.department = text("department");
    r.titleId = text("titleId");
    r.titleName = text("titleName");
    r.departmentLeader = row.value(QStringLiteral("departmentLeader")).toBool();
    r.auditor = row.value(QStringLiteral("auditor")).toBool();
    r.password = text("password");
    r.confirmPassword = text("confirmPassword");

    // Empty parts are dropped ("A;;B"); a part of blanks is an error ("A; ;B").
    const QStringList parts = text("responsibleDepartments").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Codes are compared after trimming, so "A; A" is a repeat. A repeat and a blank part both
    // answer the same 409 code.
    QSet<QString> seenCodes;
    for (const QString& part : parts) {
        const QString code = part.trimmed();
        if (code.isEmpty() || seenCodes.contains(code))
            return refuse(err, status,
                          rowCode("directory_import_duplicate_responsible_department", rowNumber,
                                  "responsibleDepartments"),
                          409);
        seenCodes.insert(code);
        r.responsibleDepartments.append(code);
    }
    // A leader also leads the department the row belongs to: department "D1" with responsible "D2"
    // gives D2, D1, and nothing is added if D1 is already listed. An empty department is passed
    // over here and refused below. Codes listed in responsibleDepartments count as led even when
    // departmentLeader is false.
    if (r.departmentLeader && !r.department.isEmpty() && !seenCodes.contains(r.department))
        r.responsibleDepartments.append(r.department);

    // The parser's own message is not passed on; the caller gets the row's code for the field
    // instead.
    QString ipErr;
    if (!parseIpWhitelist(splitIpWhitelist(text("ipWhitelist")), &r.ipWhitelist, &ipErr))
        return refuse(err, status, rowCode("directory_import_bad_ip_whitelist", rowNumber, "ipWhitelist"), 400);

    // From here on the order of the checks decides what a row with several faults reports. An
    // empty password, for instance, is answered before a mismatch with its confirmation.
    if (r.username.isEmpty())
        return refuse(err, status, rowCode("directory_import_bad_required_field", rowNumber, "username"), 400);
    if (r.password.isEmpty())
        return refuse(err, status, rowCode("directory_import_bad_required_field", rowNumber, "password"), 400);
    if (r.confirmPassword.isEmpty())
        return refuse(err, status,
                      rowCode("directory_import_bad_required_field", rowNumber, "confirmPassword"), 400);
    if (r.password != r.confirmPassword)
        return refuse(err, status, rowCode("directory_import_password_mismatch", rowNumber, "confirmPassword"),
                      400);
    if (!validUsername(r.username))
        return refuse(err, status, rowCode("directory_import_bad_username", rowNumber, "username"), 400);
    if (statusText != QLatin1String("0") && statusText != QLatin1String("1"))
        return refuse(err, status, rowCode("directory_import_bad_status", rowNumber, "status"), 400);
    r.status = statusText == QLatin1String("1") ? 1 : 0;
    if (r.role != QLatin1String("user") && r.role != QLatin1String("admin"))
        return refuse(err, status, rowCode("directory_import_bad_role", rowNumber, "role"), 400);
    // Only a caller who is an admin may import an admin row. readImportRoles relies on this, since
    // its own check of held role keys covers the auditor role alone.
    if (r.role == QLatin1String("admin") && caller.role != QLatin1String("admin"))
        return refuse(err, status, rowCode("role_scope_forbidden", rowNumber, "role"), 403);
    if (r.userLevel < 0 || r.userLevel > 12)
        return refuse(err, status, rowCode("directory_import_bad_user_level", rowNumber, "userLevel"), 400);
    // Without a department there is nothing for the leader flag to apply to.
    if (r.departmentLeader && r.department.isEmpty())
        return refuse(err, status,
                      rowCode("directory_import_department_required_for_leader", rowNumber, "department"), 400);
    // The comparisons with earlier rows come last, and only within the file; checkRowIsNew looks
    // for accounts already in the tenant. User names are compared exactly, e-mail addresses
    // without regard to case.
    if (earlierUsers.contains(r.username))
        return refuse(err, status, rowCode("directory_import_duplicate_user", rowNumber, "username"), 409);
    if (!r.email.isEmpty() && earlierEmails.contains(r.email.toCaseFolded()))
        return refuse(err, status, rowCode("directory_import_duplicate_email", rowNumber, "email"), 409);
    // A department can have one leader, so two rows may not claim the same code. This list already
    // includes the row's own department when it was added above, so two leaders of "D1" collide
    // even if neither row lists it.
    for (const QString& code : std::as_const(r.responsibleDepartments)) {
        if (earlierLeads.contains(code))
            return refuse(err, status,
                          rowCode("directory_import_duplicate_leader", rowNumber, "responsibleDepartments"),
                          409);
    }
    *out = r;
    // The result is copied out only after every check has passed, so a refused row leaves *out as
    // it was.
    return true;
}

// Hashes rows [0, count) on worker threads. hashPassword reads only the configuration and OpenSSL, never the
// connection, so one service object serves every thread.
void hashPasswords(const VyrnAuth& auth, const QList<VyrnDirectoryImportRow>& rows, qsizetype count,
                   std::vector<PasswordOutcome>* outcomes)
{
    // Hands out row indexes. Each fetch_add gives an index to exactly one thread, so no two
    // threads write the same outcome and no lock is needed. The outcomes vector must already have
    // its full size, because growing it would move elements under the workers.
    std::atomic<qsizetype> next{0};
    auto work = [&]() {
        for (qsizetype i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            PasswordOutcome& o = (*outcomes)[size_t(i)];
            QString hashErr;
            // Each worker writes into its own row's outcome; a failure shows only as hashed ==
            // false, which the write pass turns into a refusal.
            o.hashed = auth.hashPassword(rows.at(i).password, &o.salt, &o.hash, &o.iterations, &hashErr);
        }
    };
    // hardware_concurrency may return 0 when the number is unknown, and one thread is then
    // assumed.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const qsizetype threads = std::min<qsizetype>(count, qsizetype(hw));
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread does a share itself. Ten rows on four hardware
    // threads start three workers plus the caller; two rows start one. With a count of 0 none is
    // started and work returns at once.
    for (qsizetype t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // The workers hold references to this function's locals and to the caller's rows, so all must
    // have ended before it returns. After this the outcomes are complete and can be read without
    // synchronisation.
    for (std::thread& t : pool)
        t.join();
}

}  // namespace

VyrnDirectoryImportService::VyrnDirectoryImportService(const VyrnConfig& config, QSqlDatabase db)
    : config(config), db(std::move(db))
{
}

namespace {

// What refuses the import inside its write transaction: the caller rolls back and answers it.
struct ImportRefusal {
    QString code;
    int status = 0;
};

// Returns false in every case, so a failing step can record its reason and leave in one statement.
bool refuseImport(ImportRefusal* refusal, const QString& code, int status)
{
    refusal->code = code;
    refusal->status = status;
    return false;
}

// Where the rows go, and who imports them.
struct ImportScope {
    // Borrowed, not owned: it points at the caller argument of directoryImport and is valid only
    // during that call.
    const AuthUser* caller = nullptr;
    QString corpId;
    qint64 tenantId = 0;
    // One time stamp for the whole import, so all its accounts, profiles and provenance records
    // carry the same moment.
    qint64 now = 0;
};

// Every row validated without the database, in file order; a row may not repeat a user name, an e-mail address or
// a led department of an earlier one.
bool readImportRows(const QJsonObject& body, const AuthUser& caller, QList<VyrnDirectoryImportRow>* rows, QString* err,
                    int* status)
{
    const QJsonArray input = body.value(QStringLiteral("rows")).toArray();
    // toArray yields an empty array for anything that is not one, so a missing, mistyped or empty
    // "rows" all end in the same code.
    if (!body.value(QStringLiteral("rows")).isArray() || input.isEmpty()) {
        refuse(err, status, QStringLiteral("missing_directory_rows"), 400);
        return false;
    }
    rows->reserve(input.size());
    QSet<QString> users, emails, leads;
    for (qsizetype i = 0; i < input.size(); ++i) {
        VyrnDirectoryImportRow row;
        // Row numbers start at 2: the element at index 0 is reported as row 2, and index 3 as row
        // 5.
        if (!validateRow(input.at(i), int(i) + 2, caller, users, emails, leads, &row, err, status))
            return false;
        // A row's claims are added only after it has passed, so it is never compared with itself.
        // E-mail addresses go in case-folded, the same form validateRow looks them up in, and
        // empty ones are left out so that many rows may lack an address.
        users.insert(row.username);
        if (!row.email.isEmpty())
            emails.insert(row.email.toCaseFolded());
        for (const QString& code : std::as_const(row.responsibleDepartments))
            leads.insert(code);
        rows->append(row);
    }
    return true;
}

// Password policy and hashing, outside the write transaction. The import stops at the first row whose password the
// policy refuses, so rows after it are never hashed; their outcome is never looked at. The plain passwords are
// forgotten afterwards.
std::vector<PasswordOutcome> checkAndHashPasswords(const VyrnAuth& auth, const QString& corpId,
                                                   QList<VyrnDirectoryImportRow>* rows)
{
    std::vector<PasswordOutcome> outcomes(size_t(rows->size()));
    // The number of leading rows to hash; it shrinks to the index of the first refused password.
    qsizetype toHash = rows->size();
    for (qsizetype i = 0; i < rows->size(); ++i) {
        PasswordOutcome& o = outcomes[size_t(i)];
        o.checked = true;
        // With five rows and a refusal at index 2, rows 0 and 1 are hashed, row 2 keeps its error,
        // and rows 3 and 4 stay unchecked. The refusal is not answered here, because a database
        // fault of row 0 or 1 has to be reported first; the write pass finds it when it reaches
        // row 2.
        if (!auth.checkPasswordComplexity(corpId, rows->at(i).password, &o.complexityErr, &o.complexityStatus)) {
            // A refusal without a text would look like a pass to checkRowPassword, so it gets a
            // general one.
            if (o.complexityErr.isEmpty())
                o.complexityErr = QStringLiteral("password_validation_failed");
            toHash = i;
            break;
        }
        // Removes any text a successful check may have left, since a text here means refusal.
        o.complexityErr.clear();
    }
    hashPasswords(auth, *rows, toHash, &outcomes);
    // Has to follow hashPasswords, whose workers read these fields. Rows that were not hashed are
    // cleared as well.
    for (VyrnDirectoryImportRow& row : *rows) {
        row.password.clear();
        row.confirmPassword.clear();
    }
    return outcomes;
}

// The ids of the built-in roles the rows need. Only the built-in rows: a tenant may name a role of its own
// "auditor" or "user", and an import must never hand out another tenant's role. Every account gets the base role;
// the auditor role is the importer's choice, so its keys are a grant.
bool readImportRoles(const VyrnConfig& config, QSqlDatabase conn, const ImportScope& scope,
                     const QList<VyrnDirectoryImportRow>& rows, QHash<QString, qint64>* roleIds,
                     ImportRefusal* refusal)
{
    {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT role_key, id FROM role WHERE role_key IN ('user', 'system_admin', "
                                          "'auditor') AND status=0 AND tenant_id IS NULL AND scope IN ('builtin', "
                                          "'platform') ORDER BY id")))
            return refuseImport(
                refusal, QStringLiteral("directory_import_role_lookup_failed:%1").arg(q.lastError().text()), 500);
        while (q.next()) {
            // The rows come ordered by id and the first one is kept, so a key that occurs more
            // than once resolves to its lowest id.
            if (!roleIds->contains(q.value(0).toString()))
                roleIds->insert(q.value(0).toString(), q.value(1).toLongLong());
        }
    }
    // Only roles that some row uses are demanded: a missing auditor role does not stop an import
    // without auditors. Checking this before the first row is written lets writeImportedRoles take
    // the ids for granted.
    QStringList needed{QStringLiteral("user")};
    if (std::any_of(rows.cbegin(), rows.cend(), [](const VyrnDirectoryImportRow& r) { return r.role == QLatin1String("admin"); }))
        needed << QStringLiteral("system_admin");
    if (std::any_of(rows.cbegin(), rows.cend(), [](const VyrnDirectoryImportRow& r) { return r.auditor; }))
        needed << QStringLiteral("auditor");
    for (const QString& key : std::as_const(needed)) {
        if (!roleIds->contains(key))
            return refuseImport(refusal, QStringLiteral("directory_import_required_role_not_found:%1").arg(key), 500);
    }
    // Asked once for the whole import, before any row, so a caller who may not grant the role is
    // refused ahead of any fault in a single row.
    if (needed.contains(QStringLiteral("auditor"))) {
        QString grantErr;
        int grantStatus = 200;
        if (!VyrnPermissionService(config, conn)
                 .requireHeldRoleKeys(*scope.caller, {roleIds->value(QStringLiteral("auditor"))}, scope.tenantId,
                                      &grantErr, &grantStatus))
            return refuseImport(refusal, grantErr, grantStatus);
    }
    return true;
}

// The department the row's profile names, in force (a null text for none).
bool readRowDepartment(QSqlDatabase conn, const ImportScope& scope, const VyrnDirectoryImportRow& r,
                       QVariant* profileDepartment, ImportRefusal* refusal)
{
    // Leaves *profileDepartment as the caller set it, which importRow does with a typed null.
    if (r.department.isEmpty())
        return true;
    QSqlQuery q(conn);
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT department_id FROM org_department WHERE tenant_id=? AND "
                                      "dept_code=? AND status=0 LIMIT 1"),
                       {scope.tenantId, r.department}))
        return refuseImport(
            refusal, QStringLiteral("directory_import_department_lookup_failed:%1").arg(q.lastError().text()), 500);
    // A department that exists but has a status other than 0 is answered as not found too.
    if (!q.next())
        return refuseImport(refusal, rowCode("directory_import_department_not_found", r.rowNumber, "department"),
                            400);
    *profileDepartment = q.value(0).toString();
    return true;
}

// The departments the row is to lead: each in force and without a leader, with its leader revision.
bool readRowLeadDepartments(QSqlDatabase conn, const ImportScope& scope, const VyrnDirectoryImportRow& r,
                            QStringList* leadIds, QHash<QString, qint64>* revisions, ImportRefusal* refusal)
{
    const int n = r.rowNumber;
    // Earlier rows' appointments are visible to this lookup, as it runs on the same connection
    // inside the transaction.
    for (const QString& code : r.responsibleDepartments) {
        QSqlQuery q(conn);
        if (!vyrn_org::run(q,
                           QStringLiteral("SELECT department_id, COALESCE(leader_user_id, 0), leader_revision FROM "
                                          "org_department WHERE tenant_id=? AND dept_code=? AND status=0 LIMIT 1"),
                           {scope.tenantId, code}))
            return refuseImport(
                refusal, QStringLiteral("directory_import_department_lookup_failed:%1").arg(q.lastError().text()),
                500);
        if (!q.next())
            return refuseImport(refusal, rowCode("directory_import_department_not_found", n, "responsibleDepartments"),
                                400);
        // COALESCE turns a missing leader into 0, so a value above 0 means the post is taken. The
        // import never replaces a leader.
        if (q.value(1).toLongLong() > 0)
            return refuseImport(
                refusal, rowCode("directory_import_department_leader_conflict", n, "responsibleDepartments"), 409);
        // Ids and revisions are gathered here, before the account exists, and handed together to
        // setDepartmentLeaders. The revisions are keyed by department id, not by code.
        leadIds->append(q.value(0).toString());
        revisions->insert(q.value(0).toString(), q.value(2).toLongLong());
    }
    return true;
}

// No account of the tenant holds the row's user name or e-mail address yet.
bool checkRowIsNew(QSqlDatabase conn, const ImportScope& scope, const VyrnDirectoryImportRow& r,
                   ImportRefusal* refusal)
{
    const int n = r.rowNumber;
    {
        // Runs on the writing connection, so it sees accounts that earlier rows have just inserted
        // as well as those from before.
        QSqlQuery q(conn);
        if (!vyrn_org::run(q, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"),
                           {scope.tenantId, r.username}))
            return refuseImport(
                refusal, QStringLiteral("directory_import_user_lookup_failed:%1").arg(q.lastError().text()), 500);
        if (q.next())
            return refuseImport(refusal, rowCode("directory_import_user_exists", n, "username"), 409);
    }
    // Accounts without an address do not conflict with one another, so there is nothing to look
    // up.
    if (r.email.isEmpty())
        return true;
    QSqlQuery q(conn);
    if (!vyrn_org::run(q,
                       QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND lower(email)=lower(?) "
                                      "LIMIT 1"),
                       {scope.tenantId, r.email}))
        return refuseImport(refusal,
                            QStringLiteral("directory_import_email_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (q.next())
        return refuseImport(refusal, rowCode("directory_import_email_exists", n, "email"), 409);
    return true;
}

// The row's password as the pass before the transaction left it: checked, within the policy, and hashed.
bool checkRowPassword(const PasswordOutcome& pw, int n, ImportRefusal* refusal)
{
    // An unchecked row follows a refused one in the file, and the write pass stops at the refused
    // one. Reaching this is therefore an internal error and not a fault in the row.
    if (!pw.checked)
        return refuseImport(refusal, QStringLiteral("directory_import_password_validation_failed"), 500);
    if (!pw.complexityErr.isEmpty()) {
        // These two codes are something the person who filled in the file can correct, so they
        // name the row and keep the policy's status, as in
        // "directory_import_password_too_short:row_4:field_password". Any other text becomes a
        // general 500 without its detail.
        if (pw.complexityErr == QLatin1String("password_too_short") ||
            pw.complexityErr == QLatin1String("password_complexity_failed"))
            return refuseImport(
                refusal, QStringLiteral("directory_import_%1:row_%2:field_password").arg(pw.complexityErr).arg(n),
                pw.complexityStatus);
        return refuseImport(refusal, QStringLiteral("directory_import_password_validation_failed"), 500);
    }
    if (!pw.hashed)
        return refuseImport(refusal, QStringLiteral("directory_import_password_hash_failed"), 500);
    return true;
}

// The account, and the provenance records of its creation and of an auditor's approver power.
bool insertImportedUser(QSqlDatabase conn, const ImportScope& scope, const VyrnDirectoryImportRow& r,
                        const PasswordOutcome& pw, qint64* userId, ImportRefusal* refusal)
{
    {
        QSqlQuery q(conn);
        // The values are bound by position, so columns, placeholders and list must stay in step;
        // algo and pepper_version are literals in the statement and have no bound value.
        if (!vyrn_org::run(q,
                           QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, "
                                          "password_hash, salt, algo, iterations, pepper_version, role, "
                                          "display_name, created_at, updated_at, status) VALUES(?, ?, ?, ?, ?, ?, "
                                          "?, 'pbkdf2_sha256', ?, 1, ?, ?, ?, ?, ?) RETURNING id"),
                           {scope.corpId, scope.tenantId, r.username, nullableText(r.email), nullableText(r.mobile),
                            pw.hash, pw.salt, pw.iterations, r.role, r.displayName, scope.now, scope.now, r.status})) {
            const QString text = q.lastError().text();
            // A uniqueness violation is recognised by the word "unique" in the driver's message
            // and answered with the same 409 code as the lookup in checkRowIsNew.
            if (text.contains(QLatin1String("unique"), Qt::CaseInsensitive))
                return refuseImport(refusal, rowCode("directory_import_user_exists", r.rowNumber, "username"), 409);
            return refuseImport(refusal, QStringLiteral("directory_import_user_create_failed:%1").arg(text), 500);
        }
        *userId = vyrnInsertReturningId(q);
    }
    namespace provenance = vyrn_account_provenance;
    QString provenanceErr;
    int provenanceStatus = 200;
    // The creation is recorded first, and the approver record follows only for an auditor. If
    // either fails the row is refused and the rollback removes the account too, so no imported
    // account stays without its records.
    if (!provenance::record(conn, *scope.caller, scope.corpId, scope.tenantId, *userId, provenance::kCreated,
                            scope.now, &provenanceErr, &provenanceStatus) ||
        (r.auditor && !provenance::record(conn, *scope.caller, scope.corpId, scope.tenantId, *userId,
                                          provenance::kApproverPowerGranted, scope.now, &provenanceErr,
                                          &provenanceStatus)))
        return refuseImport(refusal, provenanceErr, provenanceStatus);
    return true;
}

// Inserts the profile or, if one already exists for this tenant and user, overwrites it in place
// and sets it active while keeping its created_at. The row number goes into sort_order, so the
// profiles keep the order of the file.
bool writeImportedProfile(QSqlDatabase conn, const ImportScope& scope, const VyrnDirectoryImportRow& r,
                          qint64 userId, const QVariant& profileDepartment, ImportRefusal* refusal)
{
    QSqlQuery q(conn);
    if (!vyrn_org::run(
            q,
            QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                           "title_name, user_level, sort_order, status, created_at, updated_at) VALUES(?, ?, "
                           "?, ?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT(tenant_id, user_id) DO UPDATE SET "
                           "department_id=excluded.department_id, title_id=excluded.title_id, "
                           "title_name=excluded.title_name, user_level=excluded.user_level, "
                           "sort_order=excluded.sort_order, status=0, updated_at=excluded.updated_at"),
            {scope.corpId, scope.tenantId, userId, profileDepartment, nullableText(r.titleId),
             nullableText(r.titleName), r.userLevel, r.rowNumber, scope.now, scope.now}))
        return refuseImport(refusal, QStringLiteral("directory_import_profile_failed:%1").arg(q.lastError().text()),
                            500);
    return true;
}

// Called for every row, also with an empty list of departments. The account must already exist,
// because its id becomes the leader's.
bool appointImportedLeader(const VyrnOrgService& org, QSqlDatabase conn, const ImportScope& scope,
                           const VyrnDirectoryImportRow& r, qint64 userId, const QStringList& leadIds,
                           const QHash<QString, qint64>& revisions, ImportRefusal* refusal)
{
    QString leadErr;
    int leadStatus = 200;
    if (org.setDepartmentLeaders(conn, scope.corpId, scope.tenantId, userId, leadIds, revisions, true,
                                 scope.caller->userId, scope.caller->username, nullptr, &leadErr, &leadStatus,
                                 QString(), scope.caller))
        return true;
    // Who may make approvers is the caller's standing, not a fault of the row: the one code for it.
    if (leadErr == QLatin1String("approver_power_not_held"))
        return refuseImport(refusal, leadErr, leadStatus);
    // Service errors are wrapped with the row and field: a code "x" on row 3 becomes
    // "directory_import_x:row_3:field_responsibleDepartments". A failure that left the status
    // below 400, such as the initial 200, is answered as 409 so it cannot pass for success.
    const QString code = leadErr.isEmpty() ? QStringLiteral("department_leader_update_failed") : leadErr;
    return refuseImport(
        refusal, QStringLiteral("directory_import_%1:row_%2:field_responsibleDepartments").arg(code).arg(r.rowNumber),
        leadStatus >= 400 ? leadStatus : 409);
}

// The account's roles: the base role, an administrator's and an auditor's.
bool writeImportedRoles(QSqlDatabase conn, const VyrnDirectoryImportRow& r, qint64 userId,
                        const QHash<QString, qint64>& roleIds, ImportRefusal* refusal)
{
    // Clears whatever role rows the account has by now, so that it ends up with exactly the roles
    // listed below.
    QSqlQuery q(conn);
    if (!vyrn_org::run(q, QStringLiteral("DELETE FROM user_role WHERE user_id=?"), {userId}))
        return refuseImport(
            refusal, QStringLiteral("directory_import_role_delete_failed:%1").arg(q.lastError().text()), 500);
    QStringList keys{QStringLiteral("user")};
    if (r.role == QLatin1String("admin"))
        keys << QStringLiteral("system_admin");
    if (r.auditor)
        keys << QStringLiteral("auditor");
    // value() would give 0 for a missing key; readImportRoles has already ensured that every key
    // used here has an id.
    for (const QString& key : std::as_const(keys)) {
        QSqlQuery ins(conn);
        if (!vyrn_org::run(ins, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"),
                           {userId, roleIds.value(key)}))
            return refuseImport(
                refusal, QStringLiteral("directory_import_role_insert_failed:%1").arg(ins.lastError().text()), 500);
    }
    return true;
}

// Echoes the row as imported, with department codes instead of ids and with the leader's own
// department included. Nothing about the password goes into it.
QJsonObject importedRowResult(const VyrnDirectoryImportRow& r)
{
    QJsonArray led;
    for (const QString& code : r.responsibleDepartments)
        led.append(code);
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("username"), r.username},
                       {QStringLiteral("status"), r.status},
                       {QStringLiteral("role"), r.role},
                       {QStringLiteral("auditor"), r.auditor},
                       {QStringLiteral("department"), r.department},
                       {QStringLiteral("responsibleDepartments"), led}};
}

// One row's account with its profile, leaderships, roles and whitelist, after the row's checks against the tenant.
bool importRow(const VyrnOrgService& org, const VyrnAuth& auth, QSqlDatabase conn, const ImportScope& scope,
               const QHash<QString, qint64>& roleIds, const VyrnDirectoryImportRow& r, const PasswordOutcome& pw,
               ImportRefusal* refusal)
{
    QString checkErr;
    int checkStatus = 200;
    // The policy is given the mobile number and whether the account will be active. A refusal
    // without a code is reported as a missing mobile number, and a status below 400 is raised to
    // 409.
    if (!auth.accountPolicySmsEnabled(scope.corpId, r.mobile, r.status != 0, &checkErr, &checkStatus)) {
        const QString code = checkErr.isEmpty() ? QStringLiteral("sms_active_user_mobile_missing") : checkErr;
        return refuseImport(refusal,
                            QStringLiteral("directory_import_%1:row_%2:field_mobile").arg(code).arg(r.rowNumber),
                            checkStatus >= 400 ? checkStatus : 409);
    }
    QVariant profileDepartment(QMetaType::fromType<QString>());
    QStringList leadIds;
    QHash<QString, qint64> revisions;
    qint64 userId = 0;
    // The chain stops at the first step that fails, so its order is the order in which faults are
    // reported: a user name already taken comes before a weak password. All the lookups precede
    // the first insert, and the steps after insertImportedUser depend on the userId it fills in.
    if (!readRowDepartment(conn, scope, r, &profileDepartment, refusal) ||
        !readRowLeadDepartments(conn, scope, r, &leadIds, &revisions, refusal) ||
        !checkRowIsNew(conn, scope, r, refusal) || !checkRowPassword(pw, r.rowNumber, refusal) ||
        !insertImportedUser(conn, scope, r, pw, &userId, refusal) ||
        !writeImportedProfile(conn, scope, r, userId, profileDepartment, refusal) ||
        !appointImportedLeader(org, conn, scope, r, userId, leadIds, revisions, refusal) ||
        !writeImportedRoles(conn, r, userId, roleIds, refusal))
        return false;
    QString ipErr;
    // Runs last, since it needs the id of the new account. An empty error text is replaced, so the
    // refusal always has a code.
    if (!writeUserIpWhitelist(conn, scope.tenantId, scope.corpId, userId, r.username, r.ipWhitelist, &ipErr))
        return refuseImport(refusal, ipErr.isEmpty() ? QStringLiteral("directory_import_ip_policy_failed") : ipErr,
                            500);
    return true;
}

}  // namespace

QJsonObject VyrnDirectoryImportService::directoryImport(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                        int* status) const
{
    if (status)
        *status = 200;
    ImportScope scope;
    scope.caller = &caller;
    const VyrnOrgService org(config, db);
    // The target tenant is settled before the rows are looked at, so a caller without a manageable
    // scope learns nothing about the file's contents.
    if (!org.resolveManageScope(caller, body, &scope.corpId, &scope.tenantId, err, status))
        return QJsonObject();
    QList<VyrnDirectoryImportRow> rows;
    if (!readImportRows(body, caller, &rows, err, status))
        return QJsonObject();
    // Copies of a QSqlDatabase share one underlying connection, so the transaction opened below on
    // conn also covers the work done through org and auth.
    QSqlDatabase conn = db;
    const VyrnAuth auth(config, conn);
    const std::vector<PasswordOutcome> outcomes = checkAndHashPasswords(auth, scope.corpId, &rows);

    // Taken after hashing, which can last long for a big file, so the stamps are close to the
    // moment of writing.
    scope.now = vyrn_org::nowSeconds();
    QString beginErr;
    // From here to the commit or rollback no other writer can slip in, so what the lookups find
    // about names, addresses and leaders still holds when the rows are inserted. If the
    // transaction does not begin there is nothing to roll back.
    if (!beginImmediateTransaction(conn, &beginErr, QStringLiteral("directory_import_tx_begin_failed"), 5)) {
        refuse(err, status, beginErr, 500);
        return QJsonObject();
    }
    ImportRefusal refusal;
    QHash<QString, qint64> roleIds;
    QJsonArray results;
    bool imported = readImportRoles(config, conn, scope, rows, &roleIds, &refusal);
    // Rows are written strictly in file order and the loop ends at the first refusal. outcomes has
    // one entry per row at the same index, so the two are read in step.
    for (qsizetype i = 0; imported && i < rows.size(); ++i) {
        imported = importRow(org, auth, conn, scope, roleIds, rows.at(i), outcomes[size_t(i)], &refusal);
        if (imported)
            results.append(importedRowResult(rows.at(i)));
    }
    QString commitErr;
    // A failed commit is turned into a refusal and takes the same way out as a failed row, with a
    // rollback and no results.
    if (imported && !vyrn_org::commit(conn, &commitErr)) {
        refusal = ImportRefusal{QStringLiteral("directory_import_commit_failed:%1").arg(commitErr), 500};
        imported = false;
    }
    if (!imported) {
        // Undoes the accounts of all earlier rows as well, and the results gathered so far are
        // dropped with them.
        vyrn_org::rollback(conn);
        refuse(err, status, refusal.code, refusal.status);
        return QJsonObject();
    }
    // Reached only when every row went in, so accepted equals the number of rows and skipped is
    // always 0.
    return QJsonObject{{QStringLiteral("accepted"), double(results.size())},
                       {QStringLiteral("skipped"), 0},
                       {QStringLiteral("results"), results}};
}
