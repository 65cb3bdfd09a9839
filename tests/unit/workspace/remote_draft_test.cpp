// Outbound drafts against a real database: the stored file descriptions, ids, the content rule, replacement of a
// draft, the owner key, paging, refusals and the account cascade.
#include "workspace_fixture.h"

#include <QRegularExpression>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace remote_draft_test {

namespace {

using namespace zulvas_test;
using Svc = VyrnRemoteDraftService;

// One input element and the whole array it must turn into, both as JSON text, so a dropped element
// shows as an empty array rather than as a null entry.
struct FileCase {
    const char* element;
    const char* expected;  // the stored entries, "[]" when the element is dropped
};

class DraftFileEntries : public ::testing::TestWithParam<FileCase> {};

// The expected side is compared as a whole array, so an extra member in the stored entry fails the
// case just as a missing one does.
TEST_P(DraftFileEntries, DescribeOrDropTheChosenFile)
{
    const FileCase c = GetParam();
    QJsonArray in;
    // The brackets are needed because a QJsonDocument holds an array or an object at its top
    // level. Without them the bare string case could not be parsed and would not reach the
    // function as a string.
    in.append(QJsonDocument::fromJson(QByteArray("[") + c.element + "]").array().at(0));
    EXPECT_EQ(remoteDraftFileEntries(in), jsonArray(c.expected)) << c.element;
}

// A size that is present but not a number becomes 0, as with "12" and null, while an absent size
// stays absent. Fractions are cut toward zero: 1536.9 gives 1536 and -7.8 gives -7, not -8. Text
// is trimmed with its case kept, and a blank name is left out. When "meta" is an object it wins
// even if empty, so the outer name beside an empty "meta" is not used and the element is dropped;
// when "meta" is a plain string, the element's own members are read instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, DraftFileEntries,
    ::testing::Values(
        FileCase{R"({"meta":{"name":"  a.txt ","size":"12"}})", R"([{"meta":{"name":"a.txt","size":0},"needsReselect":true}])"},
        FileCase{R"({"name":"b","size":1536.9})", R"([{"meta":{"name":"b","size":1536},"needsReselect":true}])"},
        FileCase{R"({"meta":"x","type":"t"})", R"([{"meta":{"type":"t"},"needsReselect":true}])"},
        FileCase{R"({"x":1})", "[]"},
        FileCase{R"({"meta":{"lastModified":-7.8,"name":"  "}})", R"([{"meta":{"lastModified":-7},"needsReselect":true}])"},
        FileCase{R"({"meta":{"sha256":" AbC12 ","size":null}})", R"([{"meta":{"sha256":"AbC12","size":0},"needsReselect":true}])"},
        FileCase{R"({"meta":{},"name":"outer"})", "[]"},
        FileCase{R"("a.txt")", "[]"},
        FileCase{R"({"meta":{"name":"c","other":"x"},"blob":"bytes"})", R"([{"meta":{"name":"c"},"needsReselect":true}])"}));

// Each helper passes a service method pointer and a parsed body to drafts() and hands back its
// Answer. Those without a user parameter act as alice, so a test that needs bob there calls
// drafts() itself.
class Drafts : public WorkspaceDbTest {
protected:
    // A null user stands for alice; a test passes an address only to act as someone else.
    Answer save(const char* body, const AuthUser* who = nullptr) { return drafts(&Svc::saveDraft, who ? *who : alice, jsonObject(body)); }
    Answer read(const char* body, const AuthUser* who = nullptr) { return drafts(&Svc::readDraft, who ? *who : alice, jsonObject(body)); }
    Answer list(const QJsonObject& body) { return drafts(&Svc::listDrafts, alice, body); }
    Answer del(const char* body) { return drafts(&Svc::deleteDraft, alice, jsonObject(body)); }
    // Counts the whole table, across users, scopes and nodes, so a row stored under the wrong
    // owner still shows up.
    qint64 rows() { return scalar(QStringLiteral("SELECT COUNT(*) FROM outbound_draft")); }

    // A stored draft of alice with a fixed update time.
    void stored(const QString& draftId, qint64 updatedAt, const QString& scope = QStringLiteral("sendAdd"))
    {
        // Written straight into the table because saveDraft stamps the current time, which would
        // leave ordering tests without control over it. Both times get the same value, and the
        // files and policy columns are not set here.
        row(QStringLiteral("outbound_draft"),
            {{"local_node", "node-a"}, {"corp_id", "C1"}, {"tenant_id", tenant}, {"user_id", aliceId},
             {"username", "alice"}, {"draft_id", draftId}, {"draft_scope", scope},
             {"values_json", R"({"subject":"s"})"}, {"created_at", updatedAt}, {"updated_at", updatedAt}});
    }
    static QStringList ids(const QJsonObject& page)
    {
        // Keeps the order of the answered page, so comparing the result with a list checks sorting
        // as well as membership.
        QStringList out;
        for (const QJsonValue& v : page.value("rows").toArray())
            out << v.toObject().value("draftId").toString();
        return out;
    }
};

TEST_F(Drafts, SaveWithoutIdStoresANewDraftAndAnswersItsThirteenMembers)
{
    // Taken before the save and in whole seconds like the stored times, so the later check can
    // only be "not earlier": the clock may tick over during the call.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Answer a = save(R"({"values":{"subject":"Plans","n":3},"files":[{"name":"a.bin","size":5}],"policyDraft":{"mode":"x"}})");
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    ASSERT_TRUE(a.err.isEmpty());
    const QString id = a.body.value("draftId").toString();
    // Lower-case hex in groups of 8-4-4-4-12, anchored at both ends, so an id with braces or
    // capitals fails.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    // The expected names are in sorted order to match sortedKeys, and the comparison is exact: a
    // member added to the answer must be added here too.
    EXPECT_EQ(sortedKeys(a.body), (QStringList{"corpId", "createdAt", "draftId", "files", "key", "nodeId",
                                               "policyDraft", "scope", "tenantId", "updatedAt", "user", "userId",
                                               "values"}));
    EXPECT_EQ(a.body.value("key").toString(), id);
    EXPECT_EQ(a.body.value("nodeId").toString(), "node-a");
    EXPECT_EQ(a.body.value("corpId").toString(), "C1");
    // The numeric ids are answered as decimal strings. Comparing QJsonValue objects makes the type
    // count, so a JSON number with the same digits would not match.
    EXPECT_EQ(a.body.value("tenantId"), QJsonValue(QString::number(tenant)));
    EXPECT_EQ(a.body.value("userId"), QJsonValue(QString::number(aliceId)));
    EXPECT_EQ(a.body.value("user").toString(), "alice");
    EXPECT_EQ(a.body.value("scope").toString(), "sendAdd");
    EXPECT_EQ(a.body.value("values").toObject(), jsonObject(R"({"subject":"Plans","n":3})"));
    EXPECT_EQ(a.body.value("files").toArray(), jsonArray(R"([{"meta":{"name":"a.bin","size":5},"needsReselect":true}])"));
    EXPECT_EQ(a.body.value("policyDraft").toObject(), jsonObject(R"({"mode":"x"})"));
    EXPECT_GE(a.body.value("createdAt").toInteger(), before);
    // A new draft has equal creation and update times, even when the second changes while it is
    // being saved.
    EXPECT_EQ(a.body.value("createdAt"), a.body.value("updatedAt"));

    // A draftId of spaces counts as no id, so a fresh one is generated. Two drafts with the same
    // subject stay separate: content plays no part in matching.
    const Answer second = save(R"({"draftId":"  ","values":{"subject":"Plans"}})");
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.body.value("draftId").toString(), id);
    EXPECT_EQ(rows(), 2);
}

struct IdCase {
    const char* saveBody;
    const char* storedId;  // empty: generated
};

// Takes WithParamInterface beside the Drafts fixture; TestWithParam would bring in a second
// testing::Test base.
class DraftIds : public Drafts, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DraftIds, SaveReadsTheIdFromDraftIdThenIdButNeverKey)
{
    const IdCase c = GetParam();
    const Answer a = save(c.saveBody);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QString id = a.body.value("draftId").toString();
    // A generated id cannot be predicted, so only its length is checked: 32 hex digits and 4
    // hyphens make 36.
    if (QByteArray(c.storedId).isEmpty())
        EXPECT_EQ(id.size(), 36) << id.toStdString();
    else
        EXPECT_EQ(id, QString::fromLatin1(c.storedId));
    // Looks the answered id up in the table, which proves that the id given to the caller is the
    // one the row is stored under.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM outbound_draft WHERE draft_id=?"), {id}), 1);
}

// Numbers are accepted and cut to an integer, so 12.9 is stored as "12", and strings are trimmed.
// The boolean is passed over and the search goes on to "id", but an empty string ends it: with
// draftId "" and id "next" the draft gets a generated id, not "next".
INSTANTIATE_TEST_SUITE_P(
    Cases, DraftIds,
    ::testing::Values(IdCase{R"({"draftId":42,"values":{"a":"x"}})", "42"},
                      IdCase{R"({"draftId":12.9,"values":{"a":"x"}})", "12"},
                      IdCase{R"({"draftId":" d1 ","values":{"a":"x"}})", "d1"},
                      IdCase{R"({"draftId":true,"id":"from-id","values":{"a":"x"}})", "from-id"},
                      IdCase{R"({"id":"only-id","key":"k","values":{"a":"x"}})", "only-id"},
                      IdCase{R"({"key":"ignored","values":{"a":"x"}})", ""},
                      IdCase{R"({"draftId":"","id":"next","values":{"a":"x"}})", ""}));

// Reading and deleting accept "key" as a further name for the id, which saving ignores.
TEST_F(Drafts, ReadAndDeleteFallBackToKeyButABlankDraftIdEndsTheSearch)
{
    ASSERT_EQ(save(R"({"draftId":"k1","values":{"a":"x"}})").status, 200);
    const Answer byKey = read(R"({"key":"k1"})");
    ASSERT_EQ(byKey.status, 200) << byKey.err.toStdString();
    EXPECT_EQ(byKey.body.value("draftId").toString(), "k1");

    // The blank string ends the search just as it does in a save, but here no id can be generated,
    // so the answer is a refusal even though "key" names a stored draft.
    const Answer blank = read(R"({"draftId":" ","key":"k1"})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.err, "missing_draft_id");
    EXPECT_TRUE(blank.body.isEmpty());
    EXPECT_EQ(del(R"({"draftId":" ","key":"k1"})").err, "missing_draft_id");
    // The refused delete must not have reached the row that "key" names.
    EXPECT_EQ(rows(), 1);

    const Answer gone = del(R"({"key":"k1"})");
    ASSERT_EQ(gone.status, 200);
    // The answer gives the id that was resolved, under "draftId", although the request sent it as
    // "key".
    EXPECT_EQ(gone.body, jsonObject(R"({"draftId":"k1","deleted":true})"));
    EXPECT_EQ(rows(), 0);
}

TEST_F(Drafts, ContentRuleCountsOnlyUsableValuesFilesOrPolicy)
{
    // None of these is content: a number, a boolean, null, blank text, an empty array or an empty
    // object. The file entry has no usable member and is dropped, and an empty policy does not
    // count either, so nothing remains to save.
    const Answer empty = save(R"({"draftId":"d","values":{"a":1,"b":true,"c":null,"d":"  ","e":[],"f":{}},"files":[{"x":1}],"policyDraft":{}})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.err, "missing_draft_content");
    EXPECT_TRUE(empty.body.isEmpty());
    EXPECT_EQ(rows(), 0);

    // One non-blank text is enough for the whole draft to pass. The values are then stored
    // complete, including the entries that would not have counted by themselves.
    const Answer withText = save(R"({"draftId":"d","values":{"a":1,"b":true,"c":null,"d":"  ","s":"x"}})");
    ASSERT_EQ(withText.status, 200) << withText.err.toStdString();
    EXPECT_EQ(withText.body.value("values").toObject(), jsonObject(R"({"a":1,"b":true,"c":null,"d":"  ","s":"x"})"));

    // A non-empty array or object counts whatever it holds, even a lone 0. A described file or a
    // policy is also enough without any values.
    for (const char* body : {R"({"draftId":"e","values":{"list":[0]}})", R"({"draftId":"f","values":{"o":{"k":0}}})",
                             R"({"draftId":"g","files":[{"name":"n"}]})", R"({"draftId":"h","policy":{"p":1}})"})
        EXPECT_EQ(save(body).status, 200) << body;
    // The draft "d" from the accepted save plus "e", "f", "g" and "h"; the refused save added
    // none.
    EXPECT_EQ(rows(), 5);
}

TEST_F(Drafts, PolicyIsThePolicyDraftUnlessItIsEmpty)
{
    // An empty policyDraft counts as absent, so the object under "policy" is stored and answered
    // as policyDraft.
    EXPECT_EQ(save(R"({"draftId":"a","policyDraft":{},"policy":{"from":"policy"}})").body.value("policyDraft").toObject(),
              jsonObject(R"({"from":"policy"})"));
    EXPECT_EQ(save(R"({"draftId":"b","policyDraft":{"from":"draft"},"policy":{"from":"policy"}})")
                  .body.value("policyDraft")
                  .toObject(),
              jsonObject(R"({"from":"draft"})"));
    // Neither member is an object, so the policy ends up empty instead of causing a refusal. The
    // values give this draft content of its own, so the save does not depend on the policy.
    EXPECT_EQ(save(R"({"draftId":"c","values":{"a":"x"},"policyDraft":[1],"policy":"text"})").body.value("policyDraft").toObject(),
              QJsonObject());
}

TEST_F(Drafts, SavingTheSameKeyReplacesTheDraftWholeAndKeepsItsCreationTime)
{
    ASSERT_EQ(save(R"({"draftId":"d","values":{"a":"1","b":"2"},"files":[{"name":"f"}],"policyDraft":{"p":1}})").status, 200);
    // Moves the row into the past, since both saves can fall within one second and a kept creation
    // time would then look the same as a new one. The changed name shows whether the next save
    // rewrites it.
    exec(QStringLiteral("UPDATE outbound_draft SET created_at=1000, updated_at=1000, username='old-name'"));
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Answer again = save(R"({"draftId":"d","values":{"c":"3"}})");
    ASSERT_EQ(again.status, 200) << again.err.toStdString();
    // The second save names only "c", so "a" and "b" must be gone: values are replaced, not
    // merged. Files and policy, which it leaves out, are emptied in the same way.
    EXPECT_EQ(again.body.value("values").toObject(), jsonObject(R"({"c":"3"})"));
    EXPECT_EQ(again.body.value("files").toArray(), QJsonArray());
    EXPECT_EQ(again.body.value("policyDraft").toObject(), QJsonObject());
    EXPECT_EQ(again.body.value("createdAt").toInteger(), 1000);
    EXPECT_GE(again.body.value("updatedAt").toInteger(), before);
    EXPECT_EQ(again.body.value("user").toString(), "alice");
    EXPECT_EQ(rows(), 1);
}

// One id can be held once per scope. The row count of 2 shows that the second save did not replace
// the first.
TEST_F(Drafts, TheScopeIsPartOfTheOwnerKeyAndABlankScopeIsTheDefaultForm)
{
    ASSERT_EQ(save(R"({"draftId":"d","values":{"a":"default"}})").status, 200);
    ASSERT_EQ(save(R"({"draftId":"d","scope":"other","values":{"a":"other"}})").status, 200);
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(read(R"({"draftId":"d","scope":"other"})").body.value("values").toObject(), jsonObject(R"({"a":"other"})"));
    // A scope of spaces finds the draft that was saved with no scope at all, so both lead to the
    // same default.
    EXPECT_EQ(read(R"({"draftId":"d","scope":"  "})").body.value("values").toObject(), jsonObject(R"({"a":"default"})"));

    const Answer other = list(jsonObject(R"({"scope":"other"})"));
    ASSERT_EQ(other.status, 200);
    // The total is counted within the requested scope: 1, although alice has 2 drafts.
    EXPECT_EQ(other.body.value("total").toInteger(), 1);
    EXPECT_EQ(other.body.value("rows").toArray().at(0).toObject().value("scope").toString(), "other");
}

TEST_F(Drafts, OwnerKeyHidesOtherUsersDrafts)
{
    ASSERT_EQ(save(R"({"draftId":"mine","values":{"a":"x"}})").status, 200);
    // Bob gets the same code as for an id that does not exist, so the answer does not reveal that
    // the draft is there.
    const Answer foreign = read(R"({"draftId":"mine"})", &bob);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.err, "draft_not_found");
    EXPECT_EQ(drafts(&Svc::listDrafts, bob, {}).body.value("total").toInteger(), 0);
    // Deleting another user's draft is no error but reports that nothing was deleted; the row
    // count after it confirms that.
    EXPECT_EQ(drafts(&Svc::deleteDraft, bob, jsonObject(R"({"draftId":"mine"})")).body.value("deleted").toBool(), false);
    EXPECT_EQ(rows(), 1);
    // Another node's row with the same key is another draft.
    exec(QStringLiteral("UPDATE outbound_draft SET local_node='node-b'"));
    EXPECT_EQ(read(R"({"draftId":"mine"})").err, "draft_not_found");
}

TEST_F(Drafts, RefusalsAnswerTheirCodesAndChangeNothing)
{
    ASSERT_EQ(save(R"({"draftId":"d","values":{"a":"x"}})").status, 200);
    const Answer unknown = read(R"({"draftId":"x"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.err, "draft_not_found");
    // Unlike a read, a delete of an unknown id succeeds with "deleted" false, so a repeated delete
    // does no harm.
    const Answer none = del(R"({"draftId":"x"})");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, jsonObject(R"({"draftId":"x","deleted":false})"));
    const Answer noId = read("{}");
    EXPECT_EQ(noId.status, 400);
    EXPECT_EQ(noId.err, "missing_draft_id");

    // The one body carries an id and valid content, so it suits all four calls and the foreign
    // corpId is left as the reason to refuse.
    for (RemoteDraftCall op : {&Svc::listDrafts, &Svc::readDraft, &Svc::saveDraft, &Svc::deleteDraft}) {
        const Answer foreignCorp = drafts(op, alice, jsonObject(R"({"corpId":"C2","draftId":"d","values":{"a":"y"}})"));
        EXPECT_EQ(foreignCorp.status, 403);
        EXPECT_EQ(foreignCorp.err, "forbidden");
        EXPECT_TRUE(foreignCorp.body.isEmpty());
    }
    // Had the refused save or delete gone through, the value would now be "y" or the row would be
    // gone.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(read(R"({"draftId":"d"})").body.value("values").toObject(), jsonObject(R"({"a":"x"})"));
}

TEST_F(Drafts, TenantIdentityTriggerAbortsASaveWhoseTenantAndCorpDisagree)
{
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    // A copy of alice who keeps her corp but carries the tenant id of C2, so the two halves of the
    // identity contradict each other.
    AuthUser odd = alice;
    odd.tenantId = other;
    const Answer a = save(R"({"draftId":"d","values":{"a":"x"}})", &odd);
    EXPECT_EQ(a.status, 500);
    // The database's own message follows the service's prefix. Only the start is compared, which
    // leaves room for text after the trigger's message.
    EXPECT_TRUE(a.err.startsWith("draft_save_failed:tenant_id_corp_mismatch")) << a.err.toStdString();
    EXPECT_EQ(rows(), 0);
}

TEST_F(Drafts, DeletingTheOwnersAccountDeletesTheirDrafts)
{
    ASSERT_EQ(save(R"({"draftId":"a","values":{"a":"x"}})").status, 200);
    ASSERT_EQ(save(R"({"draftId":"b","values":{"a":"x"}})", &bob).status, 200);
    // Removes the account by plain SQL, without calling the draft service, so the drafts must go
    // by the database's own rules. Bob's draft is the one row left.
    exec(QStringLiteral("DELETE FROM app_user WHERE id=?"), {aliceId});
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM outbound_draft WHERE user_id=?"), {aliceId}), 0);
    EXPECT_EQ(rows(), 1);
}

// The index and size are those expected back in the answer, after clamping, not those sent. The
// index counts from 0, while the rank counts from 1.
struct PageCase {
    const char* body;
    int pageIdx;
    int pageRow;
    int first;  // 1-based rank (newest first) of the first listed draft; 0: none listed
    int count;
};

class DraftPages : public Drafts, public ::testing::WithParamInterface<PageCase> {};

TEST_P(DraftPages, PageSizeAndIndexAreClampedAndEchoed)
{
    // d01 is the oldest, d35 the newest.
    for (int i = 1; i <= 35; ++i)
        stored(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')), 1000 + i);
    const PageCase c = GetParam();
    const Answer a = list(jsonObject(c.body));
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(sortedKeys(a.body), (QStringList{"pageIdx", "pageRow", "rows", "total"}));
    // The total covers all the matching drafts and does not shrink with the page, even when the
    // page is empty.
    EXPECT_EQ(a.body.value("total").toInteger(), 35);
    EXPECT_EQ(a.body.value("pageIdx").toInteger(), c.pageIdx);
    EXPECT_EQ(a.body.value("pageRow").toInteger(), c.pageRow);
    QStringList expected;
    // Rank 1 is the newest, d35, so a rank maps to the number 36 - rank: rank 21 is d15. A first
    // rank of 0 keeps the loop from running and leaves the expected list empty.
    for (int rank = c.first; c.first > 0 && rank < c.first + c.count; ++rank)
        expected << QStringLiteral("d%1").arg(36 - rank, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(ids(a.body), expected);
}

// A size of 0 is raised to 1 and 1000 is lowered to 200, while 2.5 and "10" are not whole JSON
// numbers and give the default of 100. Index 2 with size 10 skips 20 drafts and lists ranks 21 to
// 30; index 3 has only the last 5 left. The largest index times 200 is 429496729400, beyond 32
// bits, so the offset must be computed in a wider type to get an empty page.
INSTANTIATE_TEST_SUITE_P(
    Cases, DraftPages,
    ::testing::Values(PageCase{"{}", 0, 100, 1, 35}, PageCase{R"({"pageRow":0})", 0, 1, 1, 1},
                      PageCase{R"({"pageRow":1000})", 0, 200, 1, 35}, PageCase{R"({"pageRow":2.5})", 0, 100, 1, 35},
                      PageCase{R"({"pageRow":"10"})", 0, 100, 1, 35}, PageCase{R"({"pageIdx":-3,"pageRow":5})", 0, 5, 1, 5},
                      PageCase{R"({"pageIdx":2,"pageRow":10})", 2, 10, 21, 10},
                      PageCase{R"({"pageIdx":3,"pageRow":10})", 3, 10, 31, 5},
                      PageCase{R"({"pageIdx":"2","pageRow":10})", 0, 10, 1, 10},
                      PageCase{R"({"pageIdx":2147483647,"pageRow":200})", 2147483647, 200, 0, 0}));

TEST_F(Drafts, EqualUpdateTimesListTheLaterCreatedDraftFirst)
{
    // The two drafts share their creation time as well as their update time, so neither column can
    // separate them; what differs is which was inserted first.
    stored(QStringLiteral("first"), 5000);
    stored(QStringLiteral("second"), 5000);
    stored(QStringLiteral("older"), 4000);
    EXPECT_EQ(ids(list({}).body), (QStringList{"second", "first", "older"}));
}

TEST_F(Drafts, ADraftDeletedBetweenCountAndPageIsLeftOutOfTheList)
{
    for (int i = 1; i <= 3; ++i)
        stored(QStringLiteral("d%1").arg(i), 1000 + i);
    // QSqlDatabase is a handle, so the copy captured by the lambda still refers to the same
    // connection.
    const QSqlDatabase conn = db();
    setRemoteDraftListGapHookForTesting([conn] {
        QSqlQuery q(conn);
        q.exec(QStringLiteral("DELETE FROM outbound_draft WHERE draft_id='d2'"));
    });
    const Answer a = list({});
    // Cleared before the first ASSERT, which would leave the test on failure and let the hook
    // delete rows in later tests.
    setRemoteDraftListGapHookForTesting({});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(ids(a.body), (QStringList{"d3", "d1"}));
    // The count was taken while d2 still existed, so the total stays 3 although two drafts are
    // listed. A caller cannot rely on the two agreeing.
    EXPECT_EQ(a.body.value("total").toInteger(), 3);
    EXPECT_EQ(rows(), 2);
}

struct ChangeCase {
    const char* set;     // the SET clause applied to the listed draft, its update time unchanged
    const char* member;  // the member of the draft object it changes
    const char* expected;
    // Only the case that changes draft_id needs its own body, because the draft can no longer be
    // found under "d" afterwards.
    const char* readBody = R"({"draftId":"d"})";
};

class ChangedDrafts : public Drafts, public ::testing::WithParamInterface<ChangeCase>
{
};

// Lists and reads reuse the objects of drafts they built before; a row changed in any column since, even within
// the same second, must be answered as it is stored now.
TEST_P(ChangedDrafts, AChangedRowIsNeverAnsweredAsItWasBefore)
{
    const ChangeCase c = GetParam();
    ASSERT_EQ(
        save(R"({"draftId":"d","values":{"subject":"s","n":"1"},"files":[{"name":"f"}],"policyDraft":{"p":1}})").status,
        200);
    // Its update time of 1000 is far older than that of the saved draft, so "d" stays at index 0
    // of the list, where the checks below look for it.
    stored(QStringLiteral("other"), 1000);
    // The list and the read both run before the change, so each has had the chance to keep an
    // object that the change makes stale.
    ASSERT_EQ(list({}).status, 200);
    ASSERT_EQ(read(R"({"draftId":"d"})").status, 200);
    // Goes past the service and leaves updated_at alone, so reuse decided by the update time alone
    // would answer the old row.
    exec(QStringLiteral("UPDATE outbound_draft SET %1 WHERE draft_id='d'").arg(QLatin1String(c.set)));

    const Answer page = list({});
    const Answer one = read(c.readBody);
    ASSERT_EQ(page.status, 200) << page.err.toStdString();
    ASSERT_EQ(one.status, 200) << one.err.toStdString();
    const QJsonObject listed = page.body.value("rows").toArray().at(0).toObject();
    // The member is wrapped in an array because a number or string cannot be a QJsonDocument by
    // itself. QJsonObject keeps its keys sorted, which is why the expected text has "n" before
    // "subject".
    EXPECT_EQ(QJsonDocument(QJsonArray{listed.value(c.member)}).toJson(QJsonDocument::Compact),
              QByteArray("[") + c.expected + "]")
        << c.set;
    EXPECT_EQ(one.body, listed);
    // The same answers as from a fresh start.
    clearRemoteDraftMemoForTesting();
    // Rebuilds the answers from the table after dropping the kept objects; a difference would mean
    // that the earlier answers mixed old and new state.
    EXPECT_EQ(list({}).body, page.body);
    EXPECT_EQ(read(c.readBody).body, one.body);
}

// The cases change the three JSON columns, the user name, the creation time and the id, one at a
// time. The id case checks "key", which must follow the new draft_id.
INSTANTIATE_TEST_SUITE_P(Cases, ChangedDrafts,
                         ::testing::Values(ChangeCase{R"(values_json='{"subject":"t","n":"1"}')", "values",
                                                      R"({"n":"1","subject":"t"})"},
                                           ChangeCase{R"(files_json='[]')", "files", "[]"},
                                           ChangeCase{R"(policy_json='{"p":2}')", "policyDraft", R"({"p":2})"},
                                           ChangeCase{"username='alice2'", "user", R"("alice2")"},
                                           ChangeCase{"created_at=7", "createdAt", "7"},
                                           ChangeCase{"draft_id='e'", "key", R"("e")", R"({"draftId":"e"})"}));

TEST_F(Drafts, ASecondSaveInTheSameSecondIsListedWithItsNewValues)
{
    // The saves follow each other closely, so they normally share one update time. Listing after
    // each one gives the list an object to reuse wrongly in the next round.
    for (const char* subject : {"one", "two", "three"}) {
        // The first literal stops right after the opening quote of the subject and the last one
        // begins with its closing quote, so the word lands inside a JSON string.
        const QByteArray body = QByteArray(R"({"draftId":"d","values":{"subject":")") + subject + R"("}})";
        ASSERT_EQ(save(body.constData()).status, 200);
        const QJsonArray page = list({}).body.value("rows").toArray();
        ASSERT_EQ(page.size(), 1);
        EXPECT_EQ(page.at(0).toObject().value("values").toObject().value("subject").toString(), subject);
    }
}

TEST_F(Drafts, StoredDocumentsOfTheWrongKindReadAsEmpty)
{
    stored(QStringLiteral("bad"), 1000);
    // An array where an object belongs, an object where an array belongs, and text that is not
    // JSON at all. Such a row must still be readable instead of failing the request.
    exec(QStringLiteral("UPDATE outbound_draft SET values_json='[1]', files_json='{}', policy_json='not json'"));
    const Answer a = read(R"({"draftId":"bad"})");
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // Compared as QJsonValue because toObject() also returns an empty object for a missing member
    // or one of another type, which would hide a wrong answer.
    EXPECT_EQ(a.body.value("values"), QJsonValue(QJsonObject()));
    EXPECT_EQ(a.body.value("files"), QJsonValue(QJsonArray()));
    EXPECT_EQ(a.body.value("policyDraft"), QJsonValue(QJsonObject()));
}

}  // namespace

}  // namespace remote_draft_test
