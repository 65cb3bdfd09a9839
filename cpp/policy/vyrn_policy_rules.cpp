/*
 * Checks and normalises the values policy rules are made of: category, subject type, time zone,
 * schedule, action key and loosely typed JSON members. The functions keep no state beyond tables
 * built once on first use, so they can be called in any order. validatePolicySchedule combines the
 * time zone and time-of-day checks, and wholeIntInRange serves both its day numbers and
 * jsonEnabledValue. Validators answer with a bool, while the JSON readers fall back to a default
 * instead of failing.
 */
#include "policy/vyrn_access_policy.h"

#include "core/vyrn_drogon_api_declarations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimeZone>

#include <cmath>
#include <limits>

namespace {

// Differs from the rate-limit set below in one entry: an access rule cannot name a node.
const QSet<QString>& accessSubjectTypes()
{
    static const QSet<QString> types{QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("group"),
                                     QStringLiteral("all")};
    return types;
}

const QSet<QString>& rateLimitSubjectTypes()
{
    static const QSet<QString> types{QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("group"),
                                     QStringLiteral("node"), QStringLiteral("all")};
    return types;
}

// The table never changes while the process runs, so its audit actions are read once.
const QSet<QString>& validActionKeys()
{
    // The lambda runs once, under the thread-safe initialisation of a local static. A key found in
    // both lists is kept once.
    static const QSet<QString> keys = [] {
        QSet<QString> out;
        for (const QString& key : builtinPolicyActions())
            out.insert(key);
        for (const QString& key : declaredAuditActions())
            out.insert(key);
        return out;
    }();
    return keys;
}

// Refuses NaN, infinities and fractions: for the range 1 to 7, 3.0 passes while 2.5 and 8 do not.
bool wholeIntInRange(double d, int low, int high)
{
    return std::isfinite(d) && std::trunc(d) == d && d >= low && d <= high;
}

}  // namespace

// Maps the accepted spellings to one canonical name and its policy table. Matching is
// case-sensitive after trimming, so "Access" is refused, and on false the category is left
// untouched. The pointer must not be null.
bool resolvePolicyCategory(const QString& text, PolicyCategory* category)
{
    const QString t = text.trimmed();
    if (t == QLatin1String("access")) {
        *category = {QStringLiteral("access"), QStringLiteral("access_policy")};
        return true;
    }
    if (t == QLatin1String("rateLimit") || t == QLatin1String("rate_limit") || t == QLatin1String("rate-limit")) {
        *category = {QStringLiteral("rateLimit"), QStringLiteral("rate_limit_policy")};
        return true;
    }
    return false;
}

bool isValidPolicySubjectType(const QString& subjectType, bool isRateLimit)
{
    return (isRateLimit ? rateLimitSubjectTypes() : accessSubjectTypes()).contains(subjectType);
}

// The answer depends on the time zone data Qt finds on the host, so the same id may pass on one
// machine and fail on another.
bool isValidPolicyTimezone(const QString& zoneId)
{
    const QByteArray id = zoneId.trimmed().toUtf8();
    return !id.isEmpty() && QTimeZone::isTimeZoneIdAvailable(id);
}

// Accepts exactly HH:MM and gives the minutes since midnight: "09:30" becomes 9 * 60 + 30 = 570.
// "9:30" fails on its length and "24:00" on its hour. A null minutes pointer asks for the check
// alone.
bool parsePolicyTimeOfDay(const QString& text, int* minutes)
{
    if (text.size() != 5 || text.at(2) != QLatin1Char(':'))
        return false;
    // Only ASCII digits may pass, because the sums below subtract '0' from each character.
    for (int i : {0, 1, 3, 4}) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    const int hour = (text.at(0).unicode() - '0') * 10 + (text.at(1).unicode() - '0');
    const int minute = (text.at(3).unicode() - '0') * 10 + (text.at(4).unicode() - '0');
    if (hour > 23 || minute > 59)
        return false;
    if (minutes)
        *minutes = hour * 60 + minute;
    return true;
}

// An absent or null schedule passes before the zone is looked at, but any object, even an empty
// one, needs a known zone. Start and end must be given together. They are not compared with each
// other, so "22:00" to "06:00" passes.
bool validatePolicySchedule(const QJsonValue& schedule, const QString& zoneId, QString* err)
{
    const auto fail = [err] {
        if (err)
            *err = QStringLiteral("bad_policy_schedule");
        return false;
    };
    if (schedule.isUndefined() || schedule.isNull())
        return true;
    if (!schedule.isObject() || !isValidPolicyTimezone(zoneId))
        return fail();
    const QJsonObject object = schedule.toObject();
    if (object.contains(QStringLiteral("days"))) {
        const QJsonValue days = object.value(QStringLiteral("days"));
        if (!days.isArray())
            return fail();
        // An empty days array passes, since there is no element to refuse.
        for (const QJsonValue day : days.toArray()) {
            if (!day.isDouble() || !wholeIntInRange(day.toDouble(), 1, 7))
                return fail();
        }
    }
    const QJsonValue startValue = object.value(QStringLiteral("start"));
    const QJsonValue endValue = object.value(QStringLiteral("end"));
    const QString start = startValue.isString() ? startValue.toString() : QString();
    const QString end = endValue.isString() ? endValue.toString() : QString();
    if (start.isEmpty() && end.isEmpty())
        return true;
    if (start.isEmpty() || end.isEmpty())
        return fail();
    if (!parsePolicyTimeOfDay(start, nullptr) || !parsePolicyTimeOfDay(end, nullptr))
        return fail();
    return true;
}

const QStringList& builtinPolicyActions()
{
    static const QStringList keys{QStringLiteral("api.read"), QStringLiteral("identity.login"),
                                  QStringLiteral("file.upload"), QStringLiteral("file.download"),
                                  QStringLiteral("transfer.cross_node")};
    return keys;
}

bool isValidPolicyAction(const QString& actionKey)
{
    const QString key = actionKey.trimmed();
    return key == QLatin1String("*") || validActionKeys().contains(key);
}

// Objects and arrays become compact JSON. A string is returned trimmed but not parsed, so it need
// not hold valid JSON. Blank strings, numbers, booleans and null give the fallback.
QString policyJsonText(const QJsonValue& value, const QString& fallback)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return fallback;
}

// A number loses its fraction towards zero, so 3.9 gives 3 and -3.9 gives -3. A string must be a
// whole decimal number: " 42 " gives 42, but "3.9" gives the default.
qint64 jsonLongValue(const QJsonObject& obj, const QString& key, qint64 def)
{
    const QJsonValue v = obj.value(key);
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // A magnitude a 64-bit integer cannot hold (or NaN) is not a value.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return def;
        // The range check has to come first, because converting a double outside the range of
        // qint64 is undefined in C++.
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 parsed = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? parsed : def;
    }
    return def;
}

// Enabled is the default: a missing key, null, an array and an unlisted string all give true.
// Numbers are stricter, as only a non-zero whole number in int range enables: 1 gives true, while
// 0 and 0.5 give false.
bool jsonEnabledValue(const QJsonObject& obj, const QString& key)
{
    const QJsonValue v = obj.value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isDouble()) {
        const double d = v.toDouble();
        return d != 0 && wholeIntInRange(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    }
    if (v.isString()) {
        const QString t = v.toString().trimmed().toLower();
        return !(t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no") ||
                 t == QLatin1String("disabled"));
    }
    return true;
}
