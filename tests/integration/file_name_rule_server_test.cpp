// Every road by which a file name enters the real zulvas-drogon refuses a name outside the file-name rule with
// "bad_file_name" (400), says in "detail" what is wrong with it, and writes nothing: send creation, library upload sessions and drafts take the name from
// the request; delivery cloning and save-from-task take it from a task stored before the rule held.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace file_name_rule_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const std::string kCreate = "/api/v2/transfers/outbound-transfers/create";
const std::string kClone = "/api/v2/transfers/outbound-transfers/mutate";
const std::string kDraft = "/api/v2/transfers/outbound-drafts/save";
const std::string kUpload = "/api/v2/file-access/library-upload-sessions/create-library-upload-session";
using server_api::kSave;
// It has the form of a SHA-256 in hex, 64 digits, but belongs to no content. The tests send no
// file bytes, so nothing is hashed against it.
const QString kSha = QString(64, QLatin1Char('a'));

// Names the rule refuses, one per clause, and each beside the stored name of a seeded task.
struct BadName {
    // A label for the failure trace; it is not sent to the server.
    const char* why;
    QString name;
    const char* detail;  // what the refusal's "detail" says is wrong with the name
    bool trimmedOnTheWay = false;  // upload sessions and drafts trim their names: the ends' blanks never reach the rule
};

// seed() and both refusal tests call this separately and link their work by position: entry i
// belongs to task TN<i>. The list must therefore come out the same on every call. Adding an entry
// is enough to have it seeded and tried on the roads it applies to.
QList<BadName> badNames()
{
    // Several names break more than one clause, and the detail pins which one is reported: three
    // blanks count as empty and not as starting with a blank, ".." as a folder and not as ending
    // with a dot, and "a\r\nb.txt" names its first control character, U+000D. 256 bytes is the
    // shortest length refused; the last test sends 255.
    return {
        {"blank", QStringLiteral("   "), "the name is empty or only blanks"},
        {"climbs out", QStringLiteral("../x.txt"), "the name holds a path separator ('/' or '\\')"},
        {"slash", QStringLiteral("a/b.txt"), "the name holds a path separator ('/' or '\\')"},
        {"backslash", QStringLiteral("a\\b.txt"), "the name holds a path separator ('/' or '\\')"},
        {"line break", QStringLiteral("a\r\nb.txt"), "the name holds a control character (U+000D)"},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral(".txt"), "the name holds a control character (U+0000)"},
        {"tab", QStringLiteral("a\tb.txt"), "the name holds a control character (U+0009)"},
        {"dot-dot", QStringLiteral(".."), "the name is \".\" or \"..\", which names a folder"},
        {"right-to-left override", QStringLiteral("invoice") + QChar(0x202E) + QStringLiteral("fdp.exe"), "the name holds an invisible or bidirectional mark (U+202E)"},
        {"C1 next line", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b.txt"), "the name holds a control character (U+0085)"},
        {"zero-width space", QStringLiteral("report") + QChar(0x200B) + QStringLiteral(".pdf"), "the name holds an invisible or bidirectional mark (U+200B)"},
        {"byte-order mark", QStringLiteral("report") + QChar(0xFEFF) + QStringLiteral(".pdf"), "the name holds an invisible or bidirectional mark (U+FEFF)"},
        {"paragraph separator", QStringLiteral("a") + QChar(0x2029) + QStringLiteral("b.txt"), "the name holds a line or paragraph separator (U+2029)"},
        {"256 bytes", QString(256, QLatin1Char('n')), "the name is 256 bytes of UTF-8, more than 255"},
        {"64 KiB", QString(64 * 1024, QLatin1Char('n')), "the name is 65536 bytes of UTF-8, more than 255"},
        {"trailing dot", QStringLiteral("report.pdf."), "the name ends with a dot"},
        {"leading blank", QStringLiteral(" report.pdf"), "the name starts with a blank", true},
        {"trailing ideographic space", QStringLiteral("report.pdf") + QChar(0x3000), "the name ends with a blank", true},
    };
}

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// One server and one seeded database serve the tests. Refusals are judged by comparing row counts
// before and after a request, so rows added by another test, such as the accepted names in the
// last one, do not disturb them.
class FileNameRuleServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        // Configuration and database come first, then the seed rows, and the server starts
        // listening last, so it finds the stored names already in place. A failure at a step
        // leaves its message in failure_ and the later steps are not tried.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        // seed() takes the database path, corp id and node from s_, so they have to be filled in
        // before it is called.
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->node = init.nodeId;
        if (!seed(QString::fromUtf8(init.sessionPepper)))
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // Alice and bob; one finished, approved, clean task from alice to bob per bad name, each with one file of
    // that name, complete in every other respect, so that cloning it or saving it gets as far as the name.
    static bool seed(const QString& pepper)
    {
        // The rows are written directly through SQL, past the server's own checks; that is how
        // names outside the rule get into the tables.
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), pepper.toUtf8());
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        const qint64 alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        const qint64 bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        // Both sessions are needed: alice, the sender, clones a task, and bob, its recipient,
        // saves the file from it.
        s_->aliceToken = org.tenantSession(alice, s_->tenant, corp);
        s_->bobToken = org.tenantSession(bob, s_->tenant, corp);
        org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                 {corp, s_->tenant});
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QList<BadName> names = badNames();
        for (int i = 0; i < names.size(); ++i) {
            // The second test builds the same id from the same index, so the two formats must stay
            // alike.
            const QString taskId = QStringLiteral("TN%1").arg(i);
            // The scan record below refers to this key, but no file is written under it: the
            // finished content exists as rows alone.
            const QString key = QStringLiteral("task/%1/tenant-%2/%3/F000001/final").arg(s_->node).arg(s_->tenant).arg(taskId);
            // The value returned by the insert is used as the new row's id, which the later rows
            // refer to as task_pk. The display number is padded to six digits, so the task at
            // index 3 gets 000903.
            const qint64 task = org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, "
                                                        "src_node, src_user, dst_user, display_no, creator_user_id, "
                                                        "status, approval_status, file_cnt, total_size, created_at, "
                                                        "updated_at) VALUES(?, ?, ?, ?, ?, 'alice', 'bob', ?, ?, 'F', "
                                                        "'approved', 1, 10, ?, ?)"),
                                         {taskId, corp, s_->tenant, s_->node, s_->node,
                                          QStringLiteral("%1").arg(900 + i, 6, 10, QLatin1Char('0')), alice, now, now})
                                    .toLongLong();
            // Inserted before the file because task_file points to it through content_object_id.
            const qint64 object = org.exec(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                          "logical_size, origin_kind, origin_key, created_at, "
                                                          "updated_at) VALUES(?, ?, ?, 10, 'task_file', ?, ?, ?)"),
                                           {QStringLiteral("CO-") + taskId, corp, s_->tenant, taskId, now, now})
                                      .toLongLong();
            // The 10 bytes fit into one chunk of 1048576, and the count of finished chunks (1) and
            // the bitmap (x'01') agree with that, so the file counts as fully received.
            const qint64 file = org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, "
                                                        "sha256_server, chunk_size, chunk_cnt, chunk_fin_cnt, "
                                                        "chunk_bitmap, stage, status, content_object_id, created_at, "
                                                        "updated_at) VALUES(?, 'F000001', ?, 10, ?, 1048576, 1, 1, "
                                                        "x'01', 'F', 'F', ?, ?, ?)"),
                                         {task, names[i].name, kSha, object, now, now})
                                    .toLongLong();
            // Makes bob a recipient of the task, as he is the one who saves from it.
            org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                    "dst_node, created_at) VALUES(?, ?, ?, ?, 'bob', ?, ?)"),
                     {task, corp, s_->tenant, taskId, s_->node, now});
            // Without a clean scan result the request might be stopped for that reason and not for
            // the name.
            org.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                    "task_pk, file_pk, storage_key, status, reason_code, engine_version, "
                                    "signature_version, signature_db_updated_at, updated_at) VALUES(?, ?, "
                                    "'task_file', ?, ?, ?, ?, 'clean', 'virus_scan_clean', 'e1', 's1', 1, 1)"),
                     {corp, s_->tenant, QString::number(file), task, file, key});
        }
        // Errors are collected over the whole loop, so one check here covers every row seeded.
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    void SetUp() override
    {
        // A fatal failure here skips the test body, which would otherwise call a server that is
        // not listening.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token)
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, token);
    }
    // A table name cannot be bound as an SQL parameter, so it is joined to the statement; the
    // callers pass literals.
    static qint64 count(const QString& table)
    {
        TestSql conn(s_->dbPath);
        return conn.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table).toLongLong();
    }
    // The rows every road may write: tasks and their files, library rows, drafts, reservations of quota.
    static QList<qint64> written()
    {
        return {count(QStringLiteral("task")), count(QStringLiteral("task_file")),
                count(QStringLiteral("file_library")), count(QStringLiteral("outbound_draft")),
                count(QStringLiteral("content_object"))};
    }
    // Checks the whole refusal: status, error code, exact detail text and unchanged row counts.
    // The counts are taken immediately around the call, so whatever earlier requests wrote is
    // already in both.
    static void expectRefusedWithoutWrites(const std::string& target, const std::string& body, const QString& token,
                                           const char* detail)
    {
        const QList<qint64> before = written();
        const httptest::ApiReply r = call(target, body, token);
        EXPECT_EQ(r.status, 400) << r.raw;
        EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("bad_file_name")) << r.raw;
        EXPECT_EQ(r.body.value("detail").toString(), QString::fromUtf8(detail)) << r.raw;
        EXPECT_EQ(written(), before);
    }

    struct State {
        QString dbPath, corpId, node, aliceToken, bobToken;
        qint64 tenant = 0;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* FileNameRuleServer::proc_ = nullptr;
std::string* FileNameRuleServer::failure_ = nullptr;
FileNameRuleServer::State* FileNameRuleServer::s_ = nullptr;

// The file's size and the list's totalSize are both 5000 and fileCnt matches the one entry, so the
// name is the part that varies. Here the file names a hashScheme where the upload body carries a
// sha256.
QJsonObject sendBody(const QString& name)
{
    const QJsonObject file{{"name", name}, {"size", 5000}, {"hashScheme", "chunk-merkle-v1"}};
    return {{"recipients", QJsonArray{"bob"}},
            {"subject", "Plans"},
            {"dst", "bob"},
            {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", 5000}, {"fileList", QJsonArray{file}}}}};
}

QJsonObject uploadBody(const QString& name)
{
    return {{"name", name}, {"size", 5000}, {"sha256", kSha}};
}

// The name sits deeper than in the other bodies, under files[].meta. The draft id is the same each
// time, so the requests all address draft d1.
QJsonObject draftBody(const QString& name)
{
    return {{"draftId", "d1"},
            {"values", QJsonObject{{"subject", "Plans"}}},
            {"files", QJsonArray{QJsonObject{{"meta", QJsonObject{{"name", name}, {"size", 12}}}}}}};
}

// Of the 18 names, send creation gets all, upload sessions 16 (without the two that trimming
// mends) and drafts 15 (without the blank one too).
TEST_F(FileNameRuleServer, NamesInTheRequestAreRefusedBeforeAnythingIsWritten)
{
    for (const BadName& bad : badNames()) {
        SCOPED_TRACE(bad.why);
        {
            SCOPED_TRACE("send creation");
            expectRefusedWithoutWrites(kCreate, json(sendBody(bad.name)), s_->aliceToken, bad.detail);
        }
        // " report.pdf" would arrive at the rule as "report.pdf" and be accepted. The name of
        // three blanks stays in, because trimming leaves it empty and that is refused as well.
        if (!bad.trimmedOnTheWay) {
            SCOPED_TRACE("library upload session");
            expectRefusedWithoutWrites(kUpload, json(uploadBody(bad.name)), s_->aliceToken, bad.detail);
        }
        // A draft drops a name that is blank after trimming rather than refusing it: a draft may lack names.
        if (!bad.name.trimmed().isEmpty() && !bad.trimmedOnTheWay) {
            SCOPED_TRACE("draft");
            expectRefusedWithoutWrites(kDraft, json(draftBody(bad.name)), s_->aliceToken, bad.detail);
        }
    }
}

// Here all 18 names run on both roads, including those with blanks at their ends: a stored name is
// judged as it stands, without trimming.
TEST_F(FileNameRuleServer, StoredNamesOutsideTheRuleAreNotCopiedIntoNewRows)
{
    const QList<BadName> names = badNames();
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].why);
        const QString taskId = QStringLiteral("TN%1").arg(i);
        {
            SCOPED_TRACE("delivery cloning");
            // The request carries no file name at all. The server reads it from the stored task,
            // so the refusal shows that stored names are tested again before being copied.
            expectRefusedWithoutWrites(kClone, json({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"bob"}}}),
                                       s_->aliceToken, names[i].detail);
        }
        {
            SCOPED_TRACE("save from task");
            // F000001 is the file id that seed() gives to the single file of every task.
            expectRefusedWithoutWrites(kSave, json({{"taskId", taskId}, {"fileId", "F000001"}}), s_->bobToken,
                                       names[i].detail);
        }
    }
}

// The same roads take a name that keeps to the rule, so the refusals above are the name's doing.
TEST_F(FileNameRuleServer, ANameThatKeepsToTheRulePasses)
{
    // 252 letters and ".tx" make 255 characters of one byte each, the longest length allowed; one
    // more gives the "256 bytes" case of the list.
    const QString name = QString(252, QLatin1Char('n')) + QStringLiteral(".tx");  // 255 bytes
    const httptest::ApiReply send = call(kCreate, json(sendBody(name)), s_->aliceToken);
    EXPECT_EQ(send.status, 200) << send.raw;
    const httptest::ApiReply upload = call(kUpload, json(uploadBody(name)), s_->aliceToken);
    EXPECT_EQ(upload.status, 200) << upload.raw;
    // Uses the same body builder as the refusals, so the two requests differ in the name alone.
    const httptest::ApiReply draft = call(kDraft, json(draftBody(name)), s_->aliceToken);
    EXPECT_EQ(draft.status, 200) << draft.raw;
}

}  // namespace

}  // namespace file_name_rule_server_test
