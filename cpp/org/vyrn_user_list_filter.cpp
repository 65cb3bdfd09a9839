/*
 * Reads the filter members of a JSON request body into a validated VyrnUserFilter and turns such a
 * filter back into JSON or into an SQL condition with bind values. Parsing checks member types
 * first, then settles status, department and scope in that order, because a missing scope is
 * inferred from the department. The SQL step does no validation of its own and relies on what
 * parsing has established. Nothing is shared between calls except constant tables.
 */
#include "org/vyrn_user_list_filter.h"

#include <QJsonValue>
#include <QStringList>

namespace {

// The members the filter reads, in the order their types are checked.
const char* const kFilterMembers[] = {"kw",           "keyword",       "statusFilter", "effectiveStatus",
                                      "scope",        "departmentId",  "department_id", "deptCode",
                                      "dept_code",    "departmentCode"};

// A string member counts as supplied even when it trims to nothing; absent and null do not.
bool supplied(const QJsonObject& body, const char* name, QString* value)
{
    const QJsonValue v = body.value(QLatin1String(name));
    if (!v.isString())
        return false;
    *value = v.toString().trimmed();
    return true;
}

// The first name holding a string wins, even a blank one: {"kw":" ","keyword":"ann"} gives an
// empty keyword. The default is returned only when none of the names holds a string.
QString firstSupplied(const QJsonObject& body, std::initializer_list<const char*> names, const QString& def,
                      bool* any = nullptr)
{
    QString value;
    for (const char* name : names) {
        if (supplied(body, name, &value)) {
            if (any)
                *any = true;
            return value;
        }
    }
    if (any)
        *any = false;
    return def;
}

// Replaces each UTF-16 unit outside ASCII letters, digits, '_' and '-' with '_', keeping the
// trimmed length: "R&D 2" becomes "R_D_2".
QString sanitizedCode(const QString& code)
{
    QString out = code.trimmed();
    for (QChar& c : out) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                          u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return out;
}

QString keywordPattern(const QString& keyword)
{
    QString escaped = keyword;
    // Backslashes go first; done later, this step would double the ones added for '%' and '_'. The
    // keyword "50%_a" ends up as "%50\%\_a%".
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("%"), QLatin1String("\\%"));
    escaped.replace(QLatin1String("_"), QLatin1String("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

}  // namespace

bool parseUserFilter(const QJsonObject& body, VyrnUserFilter* out, QString* err)
{
    // The later reads treat a wrong type like an absent member, so without this pass {"kw":5}
    // would list users with no text condition instead of being refused.
    for (const char* name : kFilterMembers) {
        const QJsonValue v = body.value(QLatin1String(name));
        if (!v.isUndefined() && !v.isNull() && !v.isString()) {
            if (err)
                *err = QStringLiteral("bad_user_filter_field:%1").arg(QLatin1String(name));
            return false;
        }
    }

    VyrnUserFilter filter;
    filter.keyword = firstSupplied(body, {"kw", "keyword"}, QString());

    filter.statusFilter = firstSupplied(body, {"statusFilter", "effectiveStatus"}, QStringLiteral("normal"));
    // A blank status counts as supplied, so the default above did not apply to it.
    if (filter.statusFilter.isEmpty())
        filter.statusFilter = QStringLiteral("normal");
    static const QStringList statuses{QStringLiteral("normal"), QStringLiteral("active"), QStringLiteral("disabled"),
                                      QStringLiteral("deleted")};
    if (!statuses.contains(filter.statusFilter)) {
        if (err)
            *err = QStringLiteral("bad_user_status_filter");
        return false;
    }

    const QString code = sanitizedCode(firstSupplied(body, {"deptCode", "dept_code", "departmentCode"}, QString()));
    // An empty code must not turn into the bare id "dept_". The derived id is only a default:
    // "sales" gives "dept_sales" unless departmentId or department_id is a string.
    const QString derived = code.isEmpty() ? QString() : QStringLiteral("dept_") + code;
    filter.departmentId = firstSupplied(body, {"departmentId", "department_id"}, derived);

    bool scopeGiven = false;
    filter.scope = firstSupplied(body, {"scope"}, QString(), &scopeGiven);
    // Only an absent or null scope is inferred. A blank one was supplied and is refused by the
    // next check.
    if (!scopeGiven)
        filter.scope = filter.departmentId.isEmpty() ? QStringLiteral("global") : QStringLiteral("department");
    if (filter.scope != QLatin1String("global") && filter.scope != QLatin1String("department")) {
        if (err)
            *err = QStringLiteral("bad_user_filter_scope");
        return false;
    }
    if (filter.scope == QLatin1String("department") && filter.departmentId.isEmpty()) {
        if (err)
            *err = QStringLiteral("missing_user_filter_department");
        return false;
    }
    // A department sent along with global scope is dropped, which keeps departmentId non-empty
    // only for department scope.
    if (filter.scope == QLatin1String("global"))
        filter.departmentId.clear();

    if (out)
        *out = filter;
    if (err)
        err->clear();
    return true;
}

QJsonObject userFilterJson(const VyrnUserFilter& filter)
{
    return QJsonObject{{QStringLiteral("keyword"), filter.keyword},
                       {QStringLiteral("statusFilter"), filter.statusFilter},
                       {QStringLiteral("scope"), filter.scope},
                       {QStringLiteral("departmentId"), filter.departmentId}};
}

void appendUserFilterSql(qint64 tenantId, const VyrnUserFilter& filter, QString* whereSql, QVariantList* binds)
{
    QStringList conditions{QStringLiteral("u.tenant_id=?")};
    QVariantList values{QVariant::fromValue<qint64>(tenantId)};

    // "normal" takes every status but 9, so it covers both "active" (0) and "disabled" (neither 0
    // nor 9).
    if (filter.statusFilter == QLatin1String("deleted"))
        conditions << QStringLiteral("u.status=9");
    else if (filter.statusFilter == QLatin1String("disabled"))
        conditions << QStringLiteral("u.status!=0 AND u.status!=9");
    else if (filter.statusFilter == QLatin1String("active"))
        conditions << QStringLiteral("u.status=0");
    else
        conditions << QStringLiteral("u.status!=9");

    if (filter.scope == QLatin1String("department")) {
        conditions << QStringLiteral("p.department_id=?");
        values << filter.departmentId;
    }

    if (!filter.keyword.isEmpty()) {
        // The outer parentheses keep the ORs from widening the tenant condition they are joined to
        // with AND.
        conditions << QStringLiteral(
            "({ilike(u.username, ?, '\\')} OR {ilike(COALESCE(u.display_name, ''), ?, '\\')} OR "
            "{ilike(COALESCE(u.email, ''), ?, '\\')} OR {ilike(COALESCE(u.mobile, ''), ?, '\\')} OR "
            "{ilike(COALESCE(d.name, ''), ?, '\\')} OR {ilike(COALESCE(p.title_name, ''), ?, '\\')})");
        const QString pattern = keywordPattern(filter.keyword);
        // One value for each of the six placeholders above; both must change together. Department
        // scope with a keyword binds eight values: tenant, department, then the pattern six times.
        for (int i = 0; i < 6; ++i)
            values << pattern;
    }

    if (whereSql)
        *whereSql = conditions.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}
