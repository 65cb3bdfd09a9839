// The rules a person meets when sharing: the one form of an extract code, held by both roads that make a share (a
// task file and library files) before anything is written; what the share form is offered (only what this account
// may share); and the approval request of a task share naming the file and the task's subject for its approver.
#include "task_share_fixture.h"

#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"
#include "policy/vyrn_file_policy.h"
#include "support/approval_hooks.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace
{

using library_test::json;
using library_test::LibraryRow;
using library_test::Reply;
using library_test::TaskShareTest;

struct CodeCase {
    const char* name;
    QString code;
    bool valid;
};

class ExtractCodeFormTest : public ::testing::TestWithParam<CodeCase>
{
};

TEST_P(ExtractCodeFormTest, OnlyFourToSixteenAsciiLettersOrDigits)
{
    EXPECT_EQ(isValidExtractCodeForm(GetParam().code), GetParam().valid) << GetParam().code.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ExtractCodeFormTest,
    ::testing::Values(CodeCase{"Empty", QString(), false}, CodeCase{"TwoCharacters", QStringLiteral("K7"), false},
                      CodeCase{"ThreeCharacters", QStringLiteral("Zz9"), false},
                      CodeCase{"FourDigits", QStringLiteral("4821"), true},
                      CodeCase{"SixMixedCase", QStringLiteral("K7q2M9"), true},
                      CodeCase{"SixteenCharacters", QStringLiteral("ABCDEFGHJK234567"), true},
                      CodeCase{"SeventeenCharacters", QStringLiteral("ABCDEFGHJK2345678"), false},
                      CodeCase{"InnerSpace", QStringLiteral("48 21"), false},
                      CodeCase{"Punctuation", QStringLiteral("48-21"), false},
                      CodeCase{"Underscore", QStringLiteral("ab_cd"), false},
                      CodeCase{"AccentedLetter", QStringLiteral("caf\u00e9"), false},
                      CodeCase{"ChineseCharacters", QStringLiteral("\u63d0\u53d6\u7801\u7801"), false},
                      CodeCase{"FullWidthDigits", QStringLiteral("\uff11\uff12\uff13\uff14"), false}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

class ShareRulesTest : public TaskShareTest
{
  protected:
    void SetUp() override
    {
        TaskShareTest::SetUp();
        zulvas_test::installApprovalHooks();
        config.nodeId = QStringLiteral("node-a");
        const qint64 auditor = seed.builtinRole(QStringLiteral("auditor"));
        for (const char* name : {"ann", "ben", "cy"})
            seed.assign(seed.user(tenant, QStringLiteral("1001"), QString::fromLatin1(name), QStringLiteral("user")),
                        auditor);
        // Every library file passes its scan but the one named "FL-unscanned".
        setLibraryScanCheckForTesting([](qint64, const QString& fileId, QString* err, int* status, QJsonObject*) {
            if (fileId != QLatin1String("FL-unscanned"))
                return true;
            *err = QStringLiteral("history_unscanned");
            *status = 409;
            return false;
        });
    }
    void TearDown() override
    {
        setLibraryScanCheckForTesting({});
        TaskShareTest::TearDown();
    }

    // A ready library file with its content object.
    void readyLibraryFile(const QString& id, qint64 owner, const QString& name)
    {
        const qint64 object =
            sql(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, "
                               "created_at, updated_at) VALUES(?, '1001', ?, 'library', ?, 1, 1)"),
                {QStringLiteral("CO-") + id, tenant, id})
                .toLongLong();
        libraryRow({id, owner, owner == adminId ? QStringLiteral("admin") : QStringLiteral("bob"), name, 7, {}, {},
                    QStringLiteral("library/") + id});
        sql(QStringLiteral("UPDATE file_library SET content_object_id=? WHERE file_id=?"), {object, id});
    }
    void recipient(const QString& taskId, const QString& username, const QString& node, const QVariant& expires = {})
    {
        sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                           "created_at, file_expires_at) SELECT id, '1001', ?, task_id, ?, ?, 1, ? FROM task "
                           "WHERE task_id=?"),
            {tenant, username, node, expires, taskId});
    }
    Reply choices(const AuthUser& who)
    {
        Reply r;
        r.data = service().shareableSrh(who, QJsonObject(), &r.err, &r.status);
        return r;
    }
    static QStringList ids(const QJsonObject& reply, const char* list)
    {
        QStringList out;
        for (const QJsonValue& v : reply.value(QLatin1String(list)).toArray()) {
            const QJsonObject o = v.toObject();
            const QString task = o.value(QStringLiteral("taskId")).toString();
            out << (task.isEmpty() ? QString() : task + QLatin1Char('/')) + o.value(QStringLiteral("fileId")).toString();
        }
        return out;
    }
    qint64 writtenShares()
    {
        return count(QStringLiteral("file_outbound_policy")) + count(QStringLiteral("approval_request"));
    }
};

// Both roads that make a share hold the same form, refuse with the same code and write nothing for it; a code in
// the form is stored and verifies.
TEST_F(ShareRulesTest, BothShareRoadsHoldTheOneCodeForm)
{
    readyLibraryFile(QStringLiteral("FL1"), bobId, QStringLiteral("notes.txt"));
    struct Road {
        const char* name;
        std::function<Reply(const QString& code)> make;
    };
    const Road roads[] = {
        {"task file",
         [&](const QString& code) {
             Reply r;
             r.data = service().policySet(bob(),
                                          QJsonObject{{"taskId", "T5"}, {"fileId", "F000009"}, {"extractCode", code},
                                                      {"approverUsername", "carol"}},
                                          &r.err, &r.status);
             return r;
         }},
        {"library file",
         [&](const QString& code) {
             Reply r;
             r.status = 200;
             r.data = VyrnFileStoreService(config, db())
                          .fileExtractCreate(bob(),
                                             QJsonObject{{"fileIds", QJsonArray{"FL1"}},
                                                         {"extractCode", code},
                                                         {"approvalNote", "for the partner"},
                                                         {"approverUsernames", QJsonArray{"ann", "ben", "cy"}}},
                                             &r.err, &r.status);
             return r;
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        for (const QString& bad : {QStringLiteral("K7"), QStringLiteral("Zz9"), QStringLiteral("ABCDEFGHJK2345678"),
                                   QStringLiteral("48-21"), QStringLiteral("\u63d0\u53d6\u7801\u7801")}) {
            const qint64 before = writtenShares();
            const Reply r = road.make(bad);
            EXPECT_EQ(r.err, QStringLiteral("bad_extract_code")) << bad.toStdString();
            EXPECT_EQ(r.status, 400) << bad.toStdString();
            EXPECT_EQ(writtenShares(), before) << bad.toStdString();
        }
        const Reply ok = road.make(QStringLiteral("K7q2"));
        ASSERT_EQ(ok.err, QString());
        const QString policyId = ok.data.value("policyId").toString();
        EXPECT_EQ(column(policyId, "hex(extract_code_hash)"),
                  QString::fromLatin1(service().extractCodeHash(QStringLiteral("K7q2")).toHex().toUpper()));
    }
}

// A change of a share goes through the same check.
TEST_F(ShareRulesTest, AChangeOfAShareHoldsTheCodeFormToo)
{
    shareRow({QStringLiteral("FOPbob"), QStringLiteral("T5"), QStringLiteral("F000009"), QStringLiteral("download"),
              QStringLiteral("rejected"), {}, {}, {}, {}, {}, bobId});
    Reply r;
    r.data = service().policyMod(bob(), QJsonObject{{"policyId", "FOPbob"}, {"extractCode", "12"},
                                                    {"approverUsername", "carol"}},
                                 &r.err, &r.status);
    EXPECT_EQ(r.err, QStringLiteral("bad_extract_code"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(column(QStringLiteral("FOPbob"), "approval_status"), QStringLiteral("rejected"));
}

// The form is offered what this account may share and nothing else: its own open sends' finished files, its own
// library files that pass their scan, and the finished files it received here (shared from a library copy).
TEST_F(ShareRulesTest, TheFormIsOfferedOnlyWhatTheAccountMayShare)
{
    // bob's sends: T5 (finished, open) is fixture's; a cancelled one, one refused by its approver, one whose file is
    // still uploading.
    taskFile(task(QStringLiteral("T-cancelled"), bobId, QStringLiteral("C")), QStringLiteral("F000001"),
             QStringLiteral("gone.txt"), 0);
    taskFile(task(QStringLiteral("T-refused"), bobId, QStringLiteral("F"), QStringLiteral("rejected")),
             QStringLiteral("F000001"), QStringLiteral("no.txt"), 0);
    const qint64 uploading = task(QStringLiteral("T-uploading"), bobId, QStringLiteral("W"));
    taskFile(uploading, QStringLiteral("F000001"), QStringLiteral("half.bin"), 0);
    sql(QStringLiteral("UPDATE task_file SET status='W' WHERE task_pk=?"), {uploading});
    // What bob received: admin's T4 on this node; a task for a "bob" of another node; an expired copy; a task that
    // still waits for its approval.
    recipient(QStringLiteral("T4"), QStringLiteral("bob"), QStringLiteral("node-a"));
    const qint64 t6 = task(QStringLiteral("T6"), adminId);
    taskFile(t6, QStringLiteral("F000001"), QStringLiteral("elsewhere.txt"), 0);
    recipient(QStringLiteral("T6"), QStringLiteral("bob"), QStringLiteral("node-b"));
    const qint64 t7 = task(QStringLiteral("T7"), adminId);
    taskFile(t7, QStringLiteral("F000001"), QStringLiteral("expired.txt"), 0);
    recipient(QStringLiteral("T7"), QStringLiteral("bob"), QStringLiteral("node-a"), now - 10);
    const qint64 t8 = task(QStringLiteral("T8"), adminId, QStringLiteral("F"), QStringLiteral("pending"));
    taskFile(t8, QStringLiteral("F000001"), QStringLiteral("waiting.txt"), 0);
    recipient(QStringLiteral("T8"), QStringLiteral("bob"), QStringLiteral("node-a"));
    // Library: bob's ready file, his unscanned one, his deleted one, admin's.
    readyLibraryFile(QStringLiteral("FL-bob"), bobId, QStringLiteral("bob.txt"));
    readyLibraryFile(QStringLiteral("FL-unscanned"), bobId, QStringLiteral("unscanned.txt"));
    readyLibraryFile(QStringLiteral("FL-deleted"), bobId, QStringLiteral("deleted.txt"));
    sql(QStringLiteral("UPDATE file_library SET status='deleted' WHERE file_id='FL-deleted'"));
    readyLibraryFile(QStringLiteral("FL-admin"), adminId, QStringLiteral("admin.txt"));

    const Reply r = choices(bob());
    ASSERT_EQ(r.err, QString());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ids(r.data, "taskFiles"), QStringList{QStringLiteral("T5/F000009")});
    EXPECT_EQ(ids(r.data, "receivedFiles"),
              (QStringList{QStringLiteral("T4/F000001"), QStringLiteral("T4/F000002"), QStringLiteral("T4/F000003")}));
    EXPECT_EQ(ids(r.data, "libraryFiles"), QStringList{QStringLiteral("FL-bob")});
    const QJsonObject sent = r.data.value("taskFiles").toArray().at(0).toObject();
    EXPECT_EQ(sent.value("name").toString(), QStringLiteral("bob-notes.txt"));
    EXPECT_EQ(sent.value("size").toInteger(), 5);

    // The rules beside them are the ones the two share roads apply.
    EXPECT_EQ(r.data.value("extractCode").toObject().value("minLength").toInt(), kExtractCodeMinLength);
    EXPECT_EQ(r.data.value("extractCode").toObject().value("maxLength").toInt(), kExtractCodeMaxLength);
    EXPECT_EQ(r.data.value("library").toObject().value("approvalNoteRequired"), QJsonValue(true));
    EXPECT_EQ(r.data.value("task").toObject().value("approvalNoteRequired"), QJsonValue(false));

    // Each offered task file is one the share set takes.
    const Reply set = [&] {
        Reply s;
        s.data = service().policySet(
            bob(), QJsonObject{{"taskId", "T5"}, {"fileId", "F000009"}, {"extractCode", "4821"}, {"approver", "carol"}},
            &s.err, &s.status);
        return s;
    }();
    EXPECT_EQ(set.err, QString());
    // And a received file is not: the share set refuses it, which is why the form shares it from the library.
    Reply refused;
    refused.data = service().policySet(
        bob(), QJsonObject{{"taskId", "T4"}, {"fileId", "F000001"}, {"extractCode", "4821"}, {"approver", "carol"}},
        &refused.err, &refused.status);
    EXPECT_EQ(refused.err, QStringLiteral("permission_denied"));

    // A caller of another corporation is refused by the tenant scope.
    AuthUser stranger = bob();
    Reply other;
    other.data = service().shareableSrh(stranger, QJsonObject{{"corpId", "2002"}}, &other.err, &other.status);
    EXPECT_FALSE(other.err.isEmpty());
    EXPECT_GE(other.status, 400);
}

// An account with nothing to share is offered nothing, and told the rules all the same.
TEST_F(ShareRulesTest, AnAccountWithNothingIsOfferedNothing)
{
    const Reply r = choices(carol());
    ASSERT_EQ(r.err, QString());
    for (const char* list : {"taskFiles", "libraryFiles", "receivedFiles"}) {
        ASSERT_TRUE(r.data.value(QLatin1String(list)).isArray()) << list;
        EXPECT_TRUE(r.data.value(QLatin1String(list)).toArray().isEmpty()) << list;
    }
    EXPECT_TRUE(r.data.value("extractCode").isObject());
}

// The approver of a task share reads the file by name and the task by its subject.
TEST_F(ShareRulesTest, ATaskShareRequestNamesTheFileAndTheTaskSubject)
{
    sql(QStringLiteral("UPDATE task SET subject='Quarterly figures' WHERE task_id='T4'"));
    for (const auto& [fileId, names] :
         {std::pair{QStringLiteral("F000002"), QStringList{QStringLiteral("minutes.txt")}},
          std::pair{QString(), QStringList{QStringLiteral("Report-Q1.pdf"), QStringLiteral("minutes.txt"),
                                           QStringLiteral("draft.doc")}}}) {
        Reply r;
        QJsonObject body{{"taskId", "T4"}, {"extractCode", "4821"}, {"approverUsername", "carol"}};
        if (!fileId.isEmpty())
            body.insert("fileId", fileId);
        r.data = service().policySet(admin(), body, &r.err, &r.status);
        ASSERT_EQ(r.err, QString());
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT payload_json FROM approval_request WHERE request_id=?"));
        q.addBindValue(r.data.value("approvalRequestId").toString());
        ASSERT_TRUE(q.exec() && q.next());
        const QJsonObject payload = QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
        EXPECT_EQ(payload.value("taskSubject").toString(), QStringLiteral("Quarterly figures"));
        QStringList got;
        for (const QJsonValue& f : payload.value("sharedFiles").toArray())
            got << f.toObject().value("name").toString();
        EXPECT_EQ(got, names);
        // The request carries no member that would make its files previewable to the approver as a send's are.
        EXPECT_FALSE(payload.contains("files"));
        sql(QStringLiteral("DELETE FROM file_outbound_policy"));
    }
}

// A share of a task file is a policy over that file, so it holds for the task's own recipients too: while it waits
// for approval their download waits, and a share with a code lets them download once they gave the code.
TEST_F(ShareRulesTest, AShareOfATaskFileGovernsItsRecipientsDownloadToo)
{
    const auto allowed = [&](QString* err) {
        int status = 0;
        return checkShareDownloadAllowed(config, db(), bob(), QStringLiteral("1001"), QStringLiteral("T4"),
                                         QStringLiteral("F000001"), false, err, &status);
    };
    QString err;
    ASSERT_TRUE(allowed(&err)) << "no share: the recipient downloads";

    shareRow({QStringLiteral("FOPrcpt"), QStringLiteral("T4"), QStringLiteral("F000001")});
    sql(QStringLiteral("UPDATE file_outbound_policy SET extract_code_hash=?, valid_until=? WHERE policy_id='FOPrcpt'"),
        {service().extractCodeHash(QStringLiteral("RCPT42")), now + 3600});
    EXPECT_FALSE(allowed(&err));
    EXPECT_EQ(err, QStringLiteral("extract_pending_approval"));

    sql(QStringLiteral("UPDATE file_outbound_policy SET approval_status='approved' WHERE policy_id='FOPrcpt'"));
    err.clear();
    EXPECT_FALSE(allowed(&err));
    EXPECT_EQ(err, QStringLiteral("extract_code_required"));

    Reply wrong;
    wrong.data = service().extractVerifyCode(bob(), QJsonObject{{"policyId", "FOPrcpt"}, {"code", "RCPT41"}},
                                             &wrong.err, &wrong.status);
    EXPECT_EQ(wrong.err, QStringLiteral("extract_code_required"));
    err.clear();
    EXPECT_FALSE(allowed(&err));

    Reply right;
    right.data = service().extractVerifyCode(bob(), QJsonObject{{"policyId", "FOPrcpt"}, {"code", "RCPT42"}},
                                             &right.err, &right.status);
    ASSERT_EQ(right.err, QString());
    err.clear();
    EXPECT_TRUE(allowed(&err)) << err.toStdString();
}

}  // namespace
