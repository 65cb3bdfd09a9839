/*
 * Turns ids, user addresses, task file locations, loose JSON values and cookie headers into
 * checked or normalised values for the rest of the server. No state is kept between calls, and bad
 * input comes back as an empty string, a false, a caller's default or the kind "invalid", with no
 * exception thrown here. The absolute task paths are built in layers: taskStorageDir joins and
 * cleans the task folder, taskFileStorageDir adds the file id, and the remaining builders append
 * fixed tails. The JSON getters share strict number and boolean converters, so text and numeric
 * forms of a setting are judged by the same rules.
 */
#include "core/vyrn_common.h"

#include "core/vyrn_config.h"

#include <QDateTime>
#include <QDir>
#include <QJsonValue>
#include <QList>
#include <QRandomGenerator>
#include <QUrl>

#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------------------------------------
// Identifiers and storage paths

namespace {

// The 32 symbols stand in ascending ASCII order, which is what makes ids compare as text in the
// same order as the numbers they encode. Reordering them would break the sorting of
// newTimeOrderedId.
const char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Compares code units instead of using QChar's own letter tests, which would also admit letters
// and digits of other scripts.
bool isAsciiLetterOrDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// At most 64 characters, starting with a letter or digit, so "." and ".." can never pass as a
// node. Later characters may be "-", "." or "_".
bool isNodePart(const QString& node)
{
    if (node.isEmpty() || node.size() > 64 || !isAsciiLetterOrDigit(node.at(0)))
        return false;
    for (QChar c : node) {
        if (!isAsciiLetterOrDigit(c) && c != u'-' && c != u'.' && c != u'_')
            return false;
    }
    return true;
}

// A mail domain needs a dot that is neither first nor last. The range 33 to 126 shuts out blanks,
// control characters and non-ASCII text, and both slashes are refused across the whole address.
bool passesEmailTest(const QString& address, const QString& node)
{
    if (!node.contains(u'.') || node.startsWith(u'.') || node.endsWith(u'.'))
        return false;
    for (QChar c : address) {
        const char16_t u = c.unicode();
        if (u < 33 || u > 126 || u == u'/' || u == u'\\')
            return false;
    }
    return true;
}

// Six is a minimum width: 42 gives "000042", but 1234567 keeps all seven digits.
QString padded6(qint64 n)
{
    return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
}

} // namespace

bool isIdentifierToken(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        if (!isAsciiLetterOrDigit(c) && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

// "000042" yields 42. The fixed length caps the result at 999999, so the sum cannot overflow an
// int, and *value is left untouched on failure.
bool parseSixDigitId(const QString& text, int* value)
{
    if (text.size() != 6)
        return false;
    int v = 0;
    for (QChar c : text) {
        if (!c.isDigit())
            return false;
        v = v * 10 + c.digitValue();
    }
    if (value)
        *value = v;
    return true;
}

// Ids made within the same millisecond differ only in their random tail, so their order among
// themselves is arbitrary.
QString newTimeOrderedId()
{
    quint64 ms = quint64(QDateTime::currentMSecsSinceEpoch());
    QString id(26, QLatin1Char('0'));
    // Filled from right to left, five bits per symbol, so the most significant symbol ends up
    // first. A clock value of 33 would give "0000000011": 33 & 31 is 1, and 33 >> 5 is 1 again.
    for (int i = 9; i >= 0; --i) {
        id[i] = QLatin1Char(kCrockford[ms & 0x1f]);
        ms >>= 5;
    }
    QRandomGenerator* rng = QRandomGenerator::system();
    // Shifting a 32-bit number right by 27 keeps its top five bits, so the index stays within 0 to
    // 31. Sixteen symbols carry 80 random bits.
    for (int i = 10; i < 26; ++i)
        id[i] = QLatin1Char(kCrockford[rng->generate() >> 27]);
    return id;
}

QString sixDigitId(qint64 n)
{
    return n > 0 ? padded6(n) : QString();
}

QString fileDisplayId(int n)
{
    return n > 0 ? QStringLiteral("F") + padded6(n) : QString();
}

// Zero is a valid index here, unlike in the id formatters above. The upper bound keeps every name
// at six digits, so names sort in numeric order.
QString chunkIndexName(int n)
{
    return (n >= 0 && n <= 999999) ? padded6(n) : QString();
}

QString tenantKey(qint64 tenantId)
{
    return tenantId > 0 ? QStringLiteral("tenant-%1").arg(tenantId) : QString();
}

VyrnUserAddress parseUserAddress(const QString& text)
{
    VyrnUserAddress out;
    out.kind = QStringLiteral("invalid");
    const QString s = text.trimmed();
    if (s.isEmpty())
        return out;
    const qsizetype at = s.indexOf(u'@');
    if (at < 0) {
        if (isIdentifierToken(s)) {
            out.kind = QStringLiteral("user");
            out.subKind = QStringLiteral("user");
            out.name = s;
            out.original = s;
        }
        return out;
    }
    // Past this check there is exactly one at sign, with text on both sides.
    if (s.count(u'@') > 1 || at == 0 || at == s.size() - 1)
        return out;
    const QString name = s.left(at);
    const QString node = s.mid(at + 1);
    if (passesEmailTest(s, node)) {
        out.kind = QStringLiteral("email");
        out.subKind = QStringLiteral("email");
    } else if (isIdentifierToken(name) && isNodePart(node)) {
        out.kind = QStringLiteral("xferUser");
        out.subKind = QStringLiteral("user");
    } else {
        return out;
    }
    out.name = name;
    out.node = node;
    out.original = s;
    return out;
}

namespace
{

// True when QDir::cleanPath leaves the path as it is: no empty segment after the first (doubled or trailing
// separator), no "." or ".." segment.
bool isCleanPath(const QString& path)
{
    qsizetype start = 0;
    const qsizetype n = path.size();
    // Running while start equals n as well lets the empty segment after a trailing separator be
    // seen: for "/a/" the last round starts at 3, finds length 0 and answers false. Only the empty
    // segment before a leading "/" is allowed.
    while (start <= n) {
        qsizetype end = path.indexOf(u'/', start);
        if (end < 0)
            end = n;
        const qsizetype length = end - start;
        if (length == 0 && start > 0)
            return false;
        if (length == 1 && path.at(start) == u'.')
            return false;
        if (length == 2 && path.at(start) == u'.' && path.at(start + 1) == u'.')
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

QString taskStorageDir(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId)
{
    // Every file access builds one of these: the join is cleaned only when it needs it.
    if (!config.dataRoot.isEmpty()) {
        // A root of "/data/" produces "/data//task/...", which fails the check and takes the
        // slower route below to "/data/task/...".
        const QString joined = config.dataRoot + QLatin1String("/task/") + sourceNode + QLatin1Char('/') + tenantKey +
                               QLatin1Char('/') + taskId;
        if (isCleanPath(joined))
            return joined;
    }
    // An empty data root also lands here and gives a path relative to the working directory. The
    // three-argument arg() substitutes in one pass, so a "%1" inside a component is not expanded
    // again.
    const QString tail = QStringLiteral("task/%1/%2/%3").arg(sourceNode, tenantKey, taskId);
    return QDir::cleanPath(QDir(config.dataRoot).filePath(tail));
}

QString taskFileStorageDir(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                           const QString& taskId, const QString& fileId)
{
    return taskStorageDir(config, sourceNode, tenantKey, taskId) + QLatin1Char('/') + fileId;
}

QString taskChunkPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                      const QString& taskId, const QString& fileId, int chunkIndex)
{
    // An index outside 0..999999 has an empty name, which leaves the path ending in "/chunk/".
    return taskFileStorageDir(config, sourceNode, tenantKey, taskId, fileId) + QStringLiteral("/chunk/") +
           chunkIndexName(chunkIndex);
}

QString taskFinalPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                      const QString& taskId, const QString& fileId)
{
    return taskFileStorageDir(config, sourceNode, tenantKey, taskId, fileId) + QStringLiteral("/final");
}

QString taskCipherPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId, const QString& fileId)
{
    return taskFileStorageDir(config, sourceNode, tenantKey, taskId, fileId) + QStringLiteral("/cipher/final.yvok");
}

QString taskPlainFinalPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                           const QString& taskId, const QString& fileId)
{
    return taskFileStorageDir(config, sourceNode, tenantKey, taskId, fileId) + QStringLiteral("/plain/final");
}

QString taskPreparedPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                         const QString& taskId, const QString& fileId, const QString& part1, const QString& part2)
{
    return taskFileStorageDir(config, sourceNode, tenantKey, taskId, fileId) +
           QStringLiteral("/plain/prepared/%1/%2/final").arg(part1, part2);
}

// Spells out the layout below the data root, with a leading slash. It is not derived from
// taskStorageDir, so a change of layout there has to be repeated in the relative builders.
QString taskFinalRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                         const QString& fileId)
{
    return QStringLiteral("/task/%1/%2/%3/%4/final").arg(sourceNode, tenantKey, taskId, fileId);
}

QString taskPlainFinalRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                              const QString& fileId)
{
    return QStringLiteral("/task/%1/%2/%3/%4/plain/final").arg(sourceNode, tenantKey, taskId, fileId);
}

QString taskPreparedRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                            const QString& fileId, const QString& part1, const QString& part2)
{
    return QStringLiteral("/task/%1/%2/%3/%4/plain/prepared/%5/%6/final")
        .arg(sourceNode, tenantKey, taskId, fileId, part1, part2);
}

// ---------------------------------------------------------------------------------------------------------------
// JSON value helpers and paging

namespace {

// A JSON number that is a whole number inside the int range.
bool wholeInt(double d, int* out)
{
    // The range is checked before the cast because converting an out-of-range double to int is
    // undefined. 2.0 passes, 2.5 does not.
    if (!std::isfinite(d) || std::floor(d) != d || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
        return false;
    *out = int(d);
    return true;
}

// Accepts blanks around the text and one sign, so " +7 " gives 7, while "-", "1e3" and "2.0" are
// refused.
bool parseDecimalInt(const QString& text, int* out)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    qsizetype i = 0;
    if (t.at(0) == u'+' || t.at(0) == u'-')
        i = 1;
    if (i >= t.size())
        return false;
    for (qsizetype j = i; j < t.size(); ++j) {
        if (t.at(j) < u'0' || t.at(j) > u'9')
            return false;
    }
    bool ok = false;
    // Only digits remain at this point, so a failure means the value does not fit an int, as with
    // "2147483648".
    const int v = t.toInt(&ok, 10);
    if (!ok)
        return false;
    *out = v;
    return true;
}

// Numbers never fall back to def: 2 is true, while 0, 0.5 and anything outside the int range are
// false. Unrecognised text, null, arrays, objects and missing keys do give def.
bool boolFromValue(const QJsonValue& v, bool def, bool acceptEnabledWords)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double: {
        int n = 0;
        return wholeInt(v.toDouble(), &n) && n != 0;
    }
    case QJsonValue::String: {
        const QString s = v.toString().trimmed().toLower();
        if (s == u"true" || s == u"1" || s == u"yes" || (acceptEnabledWords && s == u"enabled"))
            return true;
        if (s == u"false" || s == u"0" || s == u"no" || (acceptEnabledWords && s == u"disabled"))
            return false;
        return def;
    }
    default:
        return def;
    }
}

} // namespace

int jsonIntValue(const QJsonObject& obj, const QString& key, int def)
{
    const QJsonValue v = obj.value(key);
    int out = 0;
    if (v.isDouble())
        return wholeInt(v.toDouble(), &out) ? out : def;
    if (v.isString())
        return parseDecimalInt(v.toString(), &out) ? out : def;
    return def;
}

// The fallback key is read only when the first key is absent. A first key that is present but null
// yields def, not the fallback's value.
bool jsonBoolValue(const QJsonObject& obj, const QString& key, const QString& fallbackKey, bool def)
{
    const QJsonValue v = obj.contains(key) ? obj.value(key) : obj.value(fallbackKey);
    return boolFromValue(v, def, true);
}

// Without the enabled/disabled words, the text "enabled" counts as unrecognised here and yields
// def.
bool jsonFlagValue(const QJsonObject& obj, const QString& key, bool def)
{
    return boolFromValue(obj.value(key), def, false);
}

// A string is returned even when trimming leaves it empty, so def does not replace blank text.
// Booleans and null yield def.
QString jsonStringValue(const QJsonObject& obj, const QString& key, const QString& def)
{
    const QJsonValue v = obj.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        // Cut toward zero; a magnitude beyond 64 bits saturates instead of overflowing the conversion.
        const double d = std::trunc(v.toDouble());
        // The literal rounds to 2^63 as a double, one above the largest qint64, so ">=" is needed
        // to keep that value away from the cast below.
        if (d >= 9223372036854775807.0)
            return QString::number(std::numeric_limits<qint64>::max());
        if (d <= -9223372036854775808.0)
            return QString::number(std::numeric_limits<qint64>::min());
        return QString::number(qint64(d));
    }
    return def;
}

// Rounds the page count up: 21 rows at 10 a page give (21 + 9) / 10 = 3, and 20 give 2. A pageRow
// below 1 gives 0 pages and avoids dividing by zero. The index and rows are passed on unchecked.
QJsonObject makePageInfo(int total, int pageIdx, int pageRow, const QJsonArray& rows)
{
    // 64-bit so that a total near the int limit does not wrap the rounding-up sum.
    const qint64 pages = pageRow >= 1 ? (qint64(total) + pageRow - 1) / pageRow : 0;
    QJsonObject page;
    page.insert(QStringLiteral("pageCnt"), double(pages));
    page.insert(QStringLiteral("pageIdx"), pageIdx);
    page.insert(QStringLiteral("pageRow"), pageRow);
    page.insert(QStringLiteral("rows"), rows);
    page.insert(QStringLiteral("total"), total);
    return page;
}

// ---------------------------------------------------------------------------------------------------------------
// Request helpers

QByteArray cookieValueFromHeader(const QByteArray& cookieHeader, const QByteArray& name)
{
    const QList<QByteArray> pieces = cookieHeader.split(';');
    for (const QByteArray& raw : pieces) {
        const QByteArray piece = raw.trimmed();
        if (piece.isEmpty())
            continue;
        // Splits at the first "=", so a value may itself contain more of them: "a=b=c" yields
        // "b=c".
        const qsizetype eq = piece.indexOf('=');
        if (eq <= 0)
            continue;
        if (piece.left(eq).trimmed() != name)
            continue;
        // A match with an empty value also returns empty, so callers cannot tell it from a missing
        // cookie. A "+" stays a plus sign.
        return QUrl::fromPercentEncoding(piece.mid(eq + 1).trimmed()).toUtf8();
    }
    return QByteArray();
}

// Even "active" maps to workspace_not_active, so this is for use after the status has already been
// refused.
QString workspaceStateError(const QString& workspaceStatus)
{
    return workspaceStatus == u"closed" ? QStringLiteral("workspace_closed")
                                        : QStringLiteral("workspace_not_active");
}
