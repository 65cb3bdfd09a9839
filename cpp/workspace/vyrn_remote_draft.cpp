/*
 * Keeps a user's outbound drafts in one table and answers them as JSON. Each operation first
 * resolves an owner (tenant, node, user and scope) that limits its SQL; the one statement without
 * that limit reads by a row id which an owner-limited lookup has found. A save normalises the file
 * list, refuses an empty draft, writes the row and then answers through readDraft. Rows become
 * JSON through a memo shared by the process and guarded by a mutex. It compares the stored columns
 * before it reuses an object, so writes and deletes need not tell it anything.
 */
#include "workspace/vyrn_remote_draft.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_name.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_tenant_scope.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMutex>
#include <QSqlError>
#include <QUuid>

#include <cmath>
#include <limits>

namespace {

// Stands in when the body gives no scope or an empty one, so such calls share the drafts saved
// under this name.
const QString kDefaultScope = QStringLiteral("sendAdd");

// bindOwner binds in exactly this order. The statements below are put together from this string at
// program start, so it has to be defined above them.
const QString kOwner = QStringLiteral("tenant_id=? AND local_node=? AND user_id=? AND draft_scope=?");

// Twelve columns, matched by the twelve placeholders in kSave and by the binding order in
// saveDraft.
#define DRAFT_COLUMNS                                                                                           \
    "local_node, corp_id, tenant_id, user_id, username, draft_id, draft_scope, values_json, files_json, "        \
    "policy_json, created_at, updated_at"
// The row id and the same columns for reading a draft, with the three documents as their stored UTF-8 bytes: the
// JSON parser takes them as they are, without a round trip through UTF-16.
#define DRAFT_READ_COLUMNS                                                                                             \
    "id, local_node, corp_id, tenant_id, user_id, username, draft_id, draft_scope, CAST(values_json AS BLOB), "        \
    "CAST(files_json AS BLOB), CAST(policy_json AS BLOB), created_at, updated_at"

// A second save with the same owner and draft id replaces the three documents and keeps
// created_at. The same draft id under another scope is a row of its own.
const QString kSave = QStringLiteral(
    "INSERT INTO outbound_draft(" DRAFT_COLUMNS ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"
    " ON CONFLICT(tenant_id, local_node, user_id, draft_scope, draft_id) DO UPDATE SET"
    " corp_id=excluded.corp_id, username=excluded.username, values_json=excluded.values_json,"
    " files_json=excluded.files_json, policy_json=excluded.policy_json, updated_at=excluded.updated_at");
const QString kLookup = QStringLiteral("SELECT id FROM outbound_draft WHERE ") + kOwner +
                        QStringLiteral(" AND draft_id=? LIMIT 1");
// Has no owner condition, so the id must come from a lookup that had one, as in readDraft.
const QString kRow = QStringLiteral("SELECT " DRAFT_READ_COLUMNS " FROM outbound_draft WHERE id=?");
const QString kCount = QStringLiteral("SELECT COUNT(*) FROM outbound_draft WHERE ") + kOwner;
// updated_at is in whole seconds, so several drafts can share it. The id makes the order definite;
// without it a draft could show up on two pages or on none.
const QString kPage = QStringLiteral("SELECT " DRAFT_READ_COLUMNS " FROM outbound_draft WHERE ") + kOwner +
                      QStringLiteral(" ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?");
const QString kDelete = QStringLiteral("DELETE FROM outbound_draft WHERE ") + kOwner + QStringLiteral(" AND draft_id=?");

// The local static is created on first use. No lock guards the hook, so a test has to set it while
// no list is running.
std::function<void()>& listGapHook()
{
    static std::function<void()> hook;
    return hook;
}

// The driver's own text of the query's error, without the busy classification of dbText.
QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

struct OwnerKey {
    QString corpId;
    qint64 tenantId = 0;
    QString node;
    qint64 userId = 0;
    QString scope;
};

// Appends the first four values, so it has to run before the draft id or the paging values are
// bound.
void bindOwner(QSqlQuery& q, const OwnerKey& key)
{
    q.addBindValue(key.tenantId);
    q.addBindValue(key.node);
    q.addBindValue(key.userId);
    q.addBindValue(key.scope);
}

// The user id comes from the caller and the node from the configuration, not from the body, so a
// body cannot name another user's drafts. A refused tenant scope ends the call before key is
// filled.
bool resolveOwner(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body, OwnerKey* key,
                  QString* err, int* status)
{
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, caller, body, &scope, err, status))
        return false;
    key->corpId = scope.corpId;
    key->tenantId = scope.tenantId;
    key->node = config.nodeId;
    key->userId = caller.userId;
    const QString text = jsonStringValue(body, QStringLiteral("scope"), kDefaultScope);
    // A blank scope names no form: it reads as the default one.
    key->scope = text.isEmpty() ? kDefaultScope : text;
    return true;
}

// The first of the keys whose member is a string or a number, read as text; a string that trims to nothing
// still ends the search.
QString draftIdFrom(const QJsonObject& body, std::initializer_list<const char*> keys)
{
    for (const char* name : keys) {
        const QString key = QLatin1String(name);
        const QJsonValue v = body.value(key);
        // {"draftId": null, "id": 7} goes on to id and gives "7", while {"draftId": "", "id": 7}
        // stops at the empty text: a save then makes a new id, and a read or delete is refused.
        if (v.isString() || v.isDouble())
            return jsonStringValue(body, key, QString());
    }
    return QString();
}

// Every operation answers 200 unless it says otherwise, and starts from the caller's owner key.
bool startCall(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body, OwnerKey* key,
               QString* err, int* status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    return resolveOwner(config, caller, body, key, err, status);
}

// Read and delete address one draft, by "draftId", "id" or "key".
bool startKeyedCall(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body, OwnerKey* key,
                    QString* draftId, QString* err, int* status)
{
    if (!startCall(config, caller, body, key, err, status))
        return false;
    *draftId = draftIdFrom(body, {"draftId", "id", "key"});
    if (!draftId->isEmpty())
        return true;
    refuseJson(err, status, QStringLiteral("missing_draft_id"), 400);
    return false;
}

// Cuts toward zero: 12.9 gives 12 and -12.9 gives -12. Text, null and other kinds give 0.
qint64 truncatedNumber(const QJsonValue& v)
{
    if (!v.isDouble())
        return 0;
    const double d = std::trunc(v.toDouble());
    if (!std::isfinite(d))
        return 0;
    // As a double the literal rounds up to 2^63, one more than the largest qint64, so >= is
    // needed: casting a double that is out of range is undefined behaviour. The next smaller
    // double, 2^63 - 1024, fits.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

// An integral number in the 32-bit range, else the default.
int pagingNumber(const QJsonObject& body, const QString& key, int def)
{
    const QJsonValue v = body.value(key);
    if (!v.isDouble())
        return def;
    const double d = v.toDouble();
    // 3.0 passes as 3, while 2.5 falls back to the default. The range is tested before the cast,
    // which would be undefined for a larger value.
    if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
        return def;
    return static_cast<int>(d);
}

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonArray& a)
{
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// Numbers, booleans and nulls in values do not count: {"title": " ", "urgent": true} is an empty
// draft, {"title": "x"} is not. An array counts by its length, so [""] is content.
bool hasContent(const QJsonObject& values, const QJsonArray& files, const QJsonObject& policy)
{
    if (!files.isEmpty() || !policy.isEmpty())
        return true;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if ((v.isString() && !v.toString().trimmed().isEmpty()) || (v.isArray() && !v.toArray().isEmpty()) ||
            (v.isObject() && !v.toObject().isEmpty()))
            return true;
    }
    return false;
}

// The 13 members of a draft object, each null until a row fills it in.
const QJsonObject& draftObjectShape()
{
    static const QJsonObject shape = [] {
        QJsonObject o;
        for (const char* key : {"key", "draftId", "nodeId", "corpId", "tenantId", "userId", "user", "scope", "values",
                                "files", "policyDraft", "createdAt", "updatedAt"})
            o.insert(QLatin1String(key), QJsonValue());
        return o;
    }();
    return shape;
}

// The stored columns a draft object is made of (DRAFT_READ_COLUMNS after the id).
struct DraftColumns {
    QString node, corpId, username, draftId, scope;
    qint64 tenantId = 0, userId = 0, createdAt = 0, updatedAt = 0;
    QByteArray values, files, policy;

    // Positions 1 to 12 follow DRAFT_READ_COLUMNS; position 0, the row id, is left to draftObject.
    // The query has to stand on a row.
    static DraftColumns read(const QSqlQuery& q)
    {
        DraftColumns c;
        c.node = q.value(1).toString();
        c.corpId = q.value(2).toString();
        c.tenantId = q.value(3).toLongLong();
        c.userId = q.value(4).toLongLong();
        c.username = q.value(5).toString();
        c.draftId = q.value(6).toString();
        c.scope = q.value(7).toString();
        c.values = q.value(8).toByteArray();
        c.files = q.value(9).toByteArray();
        c.policy = q.value(10).toByteArray();
        c.createdAt = q.value(11).toLongLong();
        c.updatedAt = q.value(12).toLongLong();
        return c;
    }
    // Covers every column the object is built from; one left out here could change without the
    // memo noticing. The numbers come first, so a draft with a new updated_at is told apart
    // without comparing its documents.
    bool operator==(const DraftColumns& o) const
    {
        return updatedAt == o.updatedAt && createdAt == o.createdAt && tenantId == o.tenantId && userId == o.userId &&
               values == o.values && files == o.files && policy == o.policy && draftId == o.draftId &&
               scope == o.scope && node == o.node && corpId == o.corpId && username == o.username;
    }
    // An estimate for the kept bytes and the object built from them: documents of 1000, 498 and 2
    // bytes weigh 256 + 3 * 1500 = 4756. It depends on the columns alone, so the memo can later
    // subtract exactly what it added.
    qint64 weight() const
    {
        return 256 + 3 * (values.size() + files.size() + policy.size());
    }
};

// A stored document that does not parse, or is of the wrong kind, becomes an empty object or
// array, so the reader still finds the expected type.
QJsonObject buildDraftObject(const DraftColumns& c)
{
    const QJsonDocument values = QJsonDocument::fromJson(c.values);
    const QJsonDocument files = QJsonDocument::fromJson(c.files);
    const QJsonDocument policy = QJsonDocument::fromJson(c.policy);
    // Filling in a copy of the shape replaces values in place; inserting the members one by one into an empty
    // object cost about twice as much, a page of drafts being many such objects.
    QJsonObject o = draftObjectShape();
    // The first write detaches the copy from the shared shape, which therefore keeps its null
    // members.
    o[QLatin1String("key")] = c.draftId;
    o[QLatin1String("draftId")] = c.draftId;
    o[QLatin1String("nodeId")] = c.node;
    o[QLatin1String("corpId")] = c.corpId;
    // Tenant and user id go out as text, which keeps all digits where JSON numbers are read as
    // doubles; the two times stay numbers.
    o[QLatin1String("tenantId")] = QString::number(c.tenantId);
    o[QLatin1String("userId")] = QString::number(c.userId);
    o[QLatin1String("user")] = c.username;
    o[QLatin1String("scope")] = c.scope;
    o[QLatin1String("values")] = values.isObject() ? values.object() : QJsonObject();
    o[QLatin1String("files")] = files.isArray() ? files.array() : QJsonArray();
    o[QLatin1String("policyDraft")] = policy.isObject() ? policy.object() : QJsonObject();
    o[QLatin1String("createdAt")] = c.createdAt;
    o[QLatin1String("updatedAt")] = c.updatedAt;
    return o;
}

// Draft objects already built, by row id, each kept with the columns it was built from. An object is reused only
// when every column read now equals the kept ones, so a changed row (also one saved twice in the same second, or a
// row of another database with the same id) is built afresh: no answer can be stale. Parsing the three documents
// costs about twice the page query itself, and a user pages through the same drafts again and again. Shared by all
// connections of the process, bounded in entries and in kept bytes; when full, arbitrary entries make room.
class DraftObjectMemo
{
  public:
    static DraftObjectMemo& instance()
    {
        static DraftObjectMemo memo;
        return memo;
    }

    // Looks up under the lock, builds without it and stores under it again, so a long parse does
    // not hold up other threads. Two threads may build the same row at once; each returns the
    // object for the columns it read, and the later one stored replaces the earlier.
    QJsonObject object(qint64 rowId, const DraftColumns& columns)
    {
        {
            QMutexLocker lock(&mutex);
            const auto it = entries.constFind(rowId);
            if (it != entries.constEnd() && it->columns == columns)
                return it->object;
        }
        const QJsonObject built = buildDraftObject(columns);
        const qint64 weight = columns.weight();
        // The limit is 24 MiB / 16 = 1572864, which documents of 524203 bytes together exceed.
        // Such an object is answered but not kept, so a single draft cannot push out a large share
        // of the others. An older entry of the row may stay; it differs from the new columns and
        // is not reused for them.
        if (weight > kMaxWeight / 16)
            return built;
        QMutexLocker lock(&mutex);
        // Searched anew, as another thread may have stored the row since the first look. The old
        // entry leaves together with its weight before room is made, so it is not counted beside
        // its successor.
        auto it = entries.find(rowId);
        if (it != entries.end()) {
            weightTotal -= it->columns.weight();
            entries.erase(it);
        }
        // One loop serves both bounds: at 4096 entries one has to leave, and for the weight as
        // many as it takes. The new weight is at most a sixteenth of the maximum, so it fits once
        // the memo is empty at the latest.
        while (!entries.isEmpty() && (entries.size() >= kMaxEntries || weightTotal + weight > kMaxWeight)) {
            auto victim = entries.begin();
            weightTotal -= victim->columns.weight();
            entries.erase(victim);
        }
        entries.insert(rowId, Entry{columns, built});
        weightTotal += weight;
        return built;
    }

    // The weight has to go back to 0 together with the entries, or the memo would make room too
    // early from then on.
    void clear()
    {
        QMutexLocker lock(&mutex);
        entries.clear();
        weightTotal = 0;
    }

    int size()
    {
        QMutexLocker lock(&mutex);
        return static_cast<int>(entries.size());
    }

  private:
    static constexpr int kMaxEntries = 4096;
    // Measured in DraftColumns::weight(), which is an estimate and not the real memory use.
    static constexpr qint64 kMaxWeight = 24LL * 1024 * 1024;
    struct Entry {
        DraftColumns columns;
        QJsonObject object;
    };
    // Guards entries and weightTotal together, since the two have to change as one.
    QMutex mutex;
    QHash<qint64, Entry> entries;
    // Equals the sum of weight() over the entries whenever the mutex is free.
    qint64 weightTotal = 0;
};

// The draft object of one row in DRAFT_READ_COLUMNS order.
QJsonObject draftObject(const QSqlQuery& q)
{
    // The three documents are fetched even on a hit, because the comparison needs them; what a hit
    // saves is the parsing.
    return DraftObjectMemo::instance().object(q.value(0).toLongLong(), DraftColumns::read(q));
}

}  // namespace

void setRemoteDraftListGapHookForTesting(std::function<void()> hook)
{
    // An empty function takes the hook away, since listDrafts tests it before the call.
    listGapHook() = std::move(hook);
}

int remoteDraftMemoSizeForTesting()
{
    return DraftObjectMemo::instance().size();
}

void clearRemoteDraftMemoForTesting()
{
    DraftObjectMemo::instance().clear();
}

// Reduces each element to the five known members under meta and drops the rest: {"name": "a.pdf",
// "size": 12.7, "path": "x"} becomes {"meta": {"name": "a.pdf", "size": 12}, "needsReselect":
// true}. Entries in the output form are accepted as input, so a draft that was read can be saved
// back.
QJsonArray remoteDraftFileEntries(const QJsonArray& files)
{
    QJsonArray out;
    for (const QJsonValue& element : files) {
        const QJsonObject item = element.toObject();
        const QJsonValue metaValue = item.value(QStringLiteral("meta"));
        // Takes both forms, a description nested in meta and a flat one. A meta that is not an
        // object is ignored and the element itself is read.
        const QJsonObject description = metaValue.isObject() ? metaValue.toObject() : item;
        QJsonObject meta;
        for (const char* key : {"name", "type", "sha256"}) {
            const QString name = QLatin1String(key);
            const QString text = jsonStringValue(description, name, QString());
            if (!text.isEmpty())
                meta.insert(name, text);
        }
        for (const char* key : {"size", "lastModified"}) {
            const QString name = QLatin1String(key);
            // An absent member stays absent, while one that is present but not a number becomes 0.
            if (description.contains(name))
                meta.insert(name, truncatedNumber(description.value(name)));
        }
        // Elements that are not objects or hold none of the known members end here, so the result
        // may be shorter than the input, or empty.
        if (meta.isEmpty())
            continue;
        QJsonObject entry;
        entry.insert(QStringLiteral("meta"), meta);
        entry.insert(QStringLiteral("needsReselect"), true);
        out.append(entry);
    }
    return out;
}

VyrnRemoteDraftService::VyrnRemoteDraftService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

// Answers 404 when the row vanished between the lookup in readDraft and this query.
QJsonObject VyrnRemoteDraftService::draftRowJson(qint64 id, QString* err, int* status)
{
    VyrnStatement q(db, kRow);
    q->addBindValue(id);
    if (!q.isPrepared() || !q->exec())
        return refuseJson(err, status, QStringLiteral("draft_row_failed:%1").arg(driverText(q.query())), 500);
    if (!q->next())
        return refuseJson(err, status, QStringLiteral("draft_not_found"), 404);
    return draftObject(q.query());
}

// The checks come before the write, so a refused save leaves the stored draft as it was. The
// documents are replaced as a whole and not merged: a value left out of the body is gone after the
// save.
QJsonObject VyrnRemoteDraftService::saveDraft(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    OwnerKey key;
    if (!startCall(config, caller, body, &key, err, status))
        return QJsonObject();
    // Unlike read and delete, a save does not look at "key"; a body with only that member gets a
    // new id.
    QString draftId = draftIdFrom(body, {"draftId", "id"});
    if (draftId.isEmpty())
        draftId = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const QJsonObject values = body.value(QStringLiteral("values")).toObject();
    const QJsonArray files = remoteDraftFileEntries(body.value(QStringLiteral("files")).toArray());
    // A draft may describe a file without its name; a name it does give is held to the rule of every other name.
    for (const QJsonValue& entry : files) {
        const QJsonObject meta = entry.toObject().value(QStringLiteral("meta")).toObject();
        const QString name = meta.value(QStringLiteral("name")).toString();
        if (!name.isEmpty() && !isAcceptableFileName(name))
            return refuseJson(err, status, refuseFileName(name), 400);
    }
    QJsonObject policy = body.value(QStringLiteral("policyDraft")).toObject();
    // policy is read when policyDraft is missing, empty or not an object.
    if (policy.isEmpty() && body.value(QStringLiteral("policy")).isObject())
        policy = body.value(QStringLiteral("policy")).toObject();
    // Judged after the file list is normalised, so a list of unusable entries does not count as
    // content.
    if (!hasContent(values, files, policy))
        return refuseJson(err, status, QStringLiteral("missing_draft_content"), 400);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        VyrnStatement q(db, kSave);
        q->addBindValue(key.node);
        q->addBindValue(key.corpId);
        q->addBindValue(key.tenantId);
        q->addBindValue(key.userId);
        q->addBindValue(caller.username);
        q->addBindValue(draftId);
        q->addBindValue(key.scope);
        q->addBindValue(compact(values));
        q->addBindValue(compact(files));
        q->addBindValue(compact(policy));
        // Bound twice, as created_at and as updated_at; for an existing row the statement takes
        // just the second.
        q->addBindValue(now);
        q->addBindValue(now);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status, QStringLiteral("draft_save_failed:%1").arg(driverText(q.query())), 500);
    }
    // Built from the resolved values and not from the caller's body, so the read looks for the row
    // just written even when the id was generated or the scope left out. If the read fails, the
    // call answers that error, but nothing here takes the save back.
    QJsonObject readBody;
    readBody.insert(QStringLiteral("corpId"), key.corpId);
    readBody.insert(QStringLiteral("draftId"), draftId);
    readBody.insert(QStringLiteral("scope"), key.scope);
    return readDraft(caller, readBody, err, status);
}

// Finds the row id under the owner's conditions and then loads the row by that id. A draft of
// another user, node or scope answers the same 404 as one that does not exist.
QJsonObject VyrnRemoteDraftService::readDraft(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status)
{
    OwnerKey key;
    QString draftId;
    if (!startKeyedCall(config, caller, body, &key, &draftId, err, status))
        return QJsonObject();
    qint64 id = 0;
    {
        VyrnStatement q(db, kLookup);
        bindOwner(q.query(), key);
        q->addBindValue(draftId);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status, QStringLiteral("draft_lookup_failed:%1").arg(driverText(q.query())), 500);
        if (!q->next())
            return refuseJson(err, status, QStringLiteral("draft_not_found"), 404);
        id = q->value(0).toLongLong();
    }
    return draftRowJson(id, err, status);
}

QJsonObject VyrnRemoteDraftService::listDrafts(const AuthUser& caller, const QJsonObject& body, QString* err,
                                               int* status)
{
    OwnerKey key;
    if (!startCall(config, caller, body, &key, err, status))
        return QJsonObject();
    // With no usable paging values in the body, the first 100 drafts are listed.
    int pageIdx = pagingNumber(body, QStringLiteral("pageIdx"), 0);
    int pageRow = pagingNumber(body, QStringLiteral("pageRow"), 100);

    qint64 total = 0;
    {
        VyrnStatement q(db, kCount);
        bindOwner(q.query(), key);
        if (!q.isPrepared() || !q->exec() || !q->next())
            return refuseJson(err, status, QStringLiteral("draft_count_failed:%1").arg(driverText(q.query())), 500);
        total = q->value(0).toLongLong();
    }
    // A pageRow of 500 becomes 200 and 0 becomes 1; a pageIdx of -3 becomes 0. The answer carries
    // the adjusted values, so the client can tell which page it got.
    pageRow = qBound(1, pageRow, 200);
    pageIdx = qMax(0, pageIdx);
    // Lets a test change the table between the count and the page query.
    if (listGapHook())
        listGapHook()();

    // The page carries whole rows: a draft deleted after the count is simply not listed.
    QJsonArray rows;
    {
        VyrnStatement q(db, kPage);
        bindOwner(q.query(), key);
        q->addBindValue(pageRow);
        // Widened before multiplying: page 20000000 with 200 rows starts at offset 4000000000,
        // which a signed 32-bit integer cannot hold.
        q->addBindValue(static_cast<qint64>(pageRow) * pageIdx);
        if (!q.isPrepared() || !q->exec())
            return refuseJson(err, status, QStringLiteral("draft_query_failed:%1").arg(driverText(q.query())), 500);
        while (q->next())
            rows.append(draftObject(q.query()));
    }
    QJsonObject out;
    out.insert(QStringLiteral("rows"), rows);
    // Comes from the earlier count, so it can differ from what the pages hold when drafts change
    // in between.
    out.insert(QStringLiteral("total"), total);
    out.insert(QStringLiteral("pageIdx"), pageIdx);
    out.insert(QStringLiteral("pageRow"), pageRow);
    return out;
}

// Deleting a draft that is not there answers 200 with deleted false and not a 404, so the call can
// be repeated. The memo may keep an entry for the row; this has no effect, since an object is
// handed out only for a row that was just read.
QJsonObject VyrnRemoteDraftService::deleteDraft(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                int* status)
{
    OwnerKey key;
    QString draftId;
    if (!startKeyedCall(config, caller, body, &key, &draftId, err, status))
        return QJsonObject();
    VyrnStatement q(db, kDelete);
    bindOwner(q.query(), key);
    q->addBindValue(draftId);
    if (!q.isPrepared() || !q->exec())
        return refuseJson(err, status, QStringLiteral("draft_delete_failed:%1").arg(driverText(q.query())), 500);
    QJsonObject out;
    out.insert(QStringLiteral("draftId"), draftId);
    out.insert(QStringLiteral("deleted"), q->numRowsAffected() > 0);
    return out;
}
