// The transfer request body of a task for a peer node: every member in the form the receiving node reads, the
// fallbacks of the sender's texts, and the build that gives nothing at all when one file may not leave.
#include "lifecycle_fixture.h"

#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_task.h"
#include "task/vyrn_xfer_payload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <map>
#include <vector>

namespace {

// 64 hex digits in lower case. addSentFile stores this as the server digest unless a test
// overrides it, and localMeta uses it as the plain digest, so a change here must keep the length:
// a digest of 63 digits is refused further down.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// Built from kSha, which must stay defined above it, because constants of one source file are
// initialised in the order they are written.
const QString kShaUpper = kSha.toUpper();

// A record for a key wrapped on the sending node. It has to satisfy cryptoFileMetaFromJson, since
// the first test reads the sent envelope back through that function. Members not set here, such as
// fallbackReason and xqmEnvelope, keep their defaults and are still expected in the envelope.
VyrnCryptoFileMeta localMeta()
{
    VyrnCryptoFileMeta m;
    // All four provider members start out equal. The key-service variants below replace only
    // provider and actualProvider, so their preferred and fallback providers remain "yvok".
    m.provider = m.preferredProvider = m.actualProvider = m.fallbackProvider = QStringLiteral("yvok");
    m.providerStatus = QStringLiteral("local");
    m.mode = QStringLiteral("localSoftwareKey");
    m.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    m.wrapIv = QByteArray(16, '\x01');
    m.wrappedKey = QByteArray(64, '\x02');
    m.wrappedKeyMac = QByteArray(32, '\x03');
    m.localWrapNodeId = QStringLiteral("node-a");
    m.plainSha256 = kSha;
    m.cipherSha256 = QString(64, QLatin1Char('c'));
    return m;
}

// Turns a value's type into a word, so a failed check prints "number" against "string" instead of
// two enum numbers.
const char* jsonTypeName(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::String: return "string";
    case QJsonValue::Double: return "number";
    case QJsonValue::Bool: return "bool";
    case QJsonValue::Array: return "array";
    case QJsonValue::Object: return "object";
    case QJsonValue::Null: return "null";
    // QJsonObject::value gives an Undefined value for a key that is not there, so a missing member
    // ends up here and fails against any expected type.
    default: return "absent";
    }
}

// Every member with the JSON type the receiving node reads it as; nothing more may be sent.
void expectMembers(const QJsonObject& object, const std::map<QString, const char*>& expected, const char* what)
{
    // The first pass finds missing and wrongly typed members, the second finds surplus ones. Both
    // use EXPECT, so one run reports every difference instead of stopping at the first.
    for (const auto& [key, type] : expected)
        EXPECT_STREQ(jsonTypeName(object.value(key)), type) << what << " member " << key.toStdString();
    for (const QString& key : object.keys())
        EXPECT_TRUE(expected.count(key)) << what << " sends an unknown member " << key.toStdString();
}

} // namespace

// Each test starts with one task row from alice to carol on node-b, without files, recipients or
// policies. The helpers hang rows on that task through taskPk, and build() then reads the database
// as it stands, so everything a test wants in the payload must be inserted before build() is
// called.
class XferPayloadTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because config() and addTask() below are taken from the base
        // fixture.
        LifecycleTest::SetUp();
        cfg = config();
        // The helpers write the literal "corp-lc" into their scan, recipient and policy rows, so
        // this id and those literals have to change together.
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        // The destination type, the destination address and the approval payload are left out
        // here. The tests rely on that to see the values the build falls back to.
        taskPk = addTask({{"task_id", "T-X"},
                          {"display_no", 42},
                          {"stage", "X"},
                          {"status", "F"},
                          {"src_user", "alice"},
                          {"dst_user", "carol"},
                          {"dst_node", "node-b"},
                          {"subject", "quarterly figures"}});
    }

    // Adds a file that may leave: finished status, a full digest and, unless scanned is false, a
    // clean scan record. The default sizes agree with each other, as 3000 bytes in chunks of 1024
    // make 1024 + 1024 + 952, which is 3 chunks. Returns the file's row key, which the crypto
    // record and later updates need.
    qint64 addSentFile(const QString& fileId, const QVariantMap& fields = {}, bool scanned = true)
    {
        QVariantMap f{{"file_id", fileId}, {"status", "F"}, {"sha256_server", kSha}, {"size", 3000},
                      {"chunk_size", 1024}, {"chunk_cnt", 3}};
        // insert replaces the value of a key that is already there, so a caller's field wins over
        // the default above and new columns are simply added.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        const qint64 pk = addFile(taskPk, f);
        // The scan row keeps file_size 3000 and an empty sha256 whatever the overrides say. Tests
        // with other file sizes still expect a payload, so those two columns do not have to match
        // the file.
        if (scanned) {
            // exec returns the error text, empty on success. EXPECT is needed here because gtest's
            // ASSERT macros return without a value and cannot be used in a function that returns
            // the row key.
            EXPECT_EQ(exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, file_size, sha256, status, engine_version, signature_version, "
                           "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                           "VALUES('corp-lc', ?, 'task_file', ?, ?, ?, 3000, '', 'clean', 'e1', 's1', 1, 1, 1, 1)",
                           {tenantId, QString::number(pk), taskPk, pk}),
                      QString());
        }
        return pk;
    }
    // The ordinal is passed separately from the order of the calls, so a test can insert
    // recipients in one order and expect them in another.
    void addRecipient(const QString& name, int ordinal, const QString& display)
    {
        insertRow("task_recipient", {{"task_pk", taskPk},
                                     {"corp_id", "corp-lc"},
                                     {"tenant_id", tenantId},
                                     {"task_id", "T-X"},
                                     {"username", name},
                                     {"dst_node", "node-b"},
                                     {"display_text", display},
                                     {"ordinal", ordinal},
                                     {"created_at", 1000}});
    }
    // Only the columns named by the caller are added to the four identifying ones, so a policy
    // without further fields shows what the build makes of unset columns.
    qint64 addOutboundPolicy(const QString& policyId, const QVariantMap& fields = {})
    {
        QVariantMap f{{"policy_id", policyId}, {"corp_id", "corp-lc"}, {"tenant_id", tenantId}, {"task_id", "T-X"}};
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insert("file_outbound_policy", f);
    }
    // A new service for each call, so nothing kept inside an earlier service object can reach the
    // result. An empty object together with a text in err means failure.
    QJsonObject build(QString* err)
    {
        VyrnTaskService service(cfg, conn());
        return service.buildXferPayload(taskPk, err);
    }

    VyrnConfig cfg;
    // Row key of the task, set in SetUp. The insert helpers and build() all refer to it.
    qint64 taskPk = 0;
};

// Puts both kinds of file and both extremes of a policy into one payload: a plain and an encrypted
// file, a policy with every optional column set and one with none. The member lists are exact, so
// adding a member to the payload means extending them here as well.
TEST_F(XferPayloadTest, OnePayloadReadsAsTheReceiverExpectsMemberByMember)
{
    ASSERT_EQ(exec("UPDATE task SET approval_payload_json=? WHERE id=?",
                   {QStringLiteral("{\"srcDisplayText\":\"Alice A.\",\"srcUsername\":\"alice\",\"srcName\":\"Alice\","
                                   "\"srcDepartment\":\"Finance\",\"srcTitle\":\"Lead\",\"dstDisplayText\":\"ignored\"}"),
                    taskPk}),
              QString());
    // Inserted against their ordinals on purpose: carol is the first row but has ordinal 1.
    // Reading in row order would give Carol before Dave and fail below.
    addRecipient("carol", 1, "Carol C.");
    addRecipient("dave", 0, "Dave D.");
    // With an empty server digest the client's one has to be sent. It is in upper case, so any
    // change of case on the way would show.
    const qint64 plain = addSentFile("F000001", {{"sha256_server", ""}, {"sha256_client", kShaUpper}});
    const qint64 encrypted = addSentFile("F000002");
    {
        VyrnTaskService service(cfg, conn());
        QString err;
        // This record is what makes the second file an encrypted one. Without it the file would be
        // listed with the plain members only.
        ASSERT_TRUE(service.insertCryptoMeta(encrypted, "task/node-a/tenant-1/T-X/F000002/cipher/final.yvok",
                                             localMeta(), &err, false))
            << err.toStdString();
    }
    // Revoked, approved and rejected are all set at once, so that every optional time appears in
    // one policy. The hash starts with a zero byte and is given in mixed case: the bytes 00 AB FF
    // 10 must come out as "00abff10", with the leading zeros kept.
    addOutboundPolicy("P1", {{"file_id", "F000002"},
                             {"permission_mode", "previewOnly"},
                             {"extract_code_hash", QByteArray::fromHex("00ABff10")},
                             {"extract_code_display", "12**"},
                             {"extract_count_limit", 5},
                             {"valid_from", 1700000000},
                             {"valid_until", 1800000000},
                             {"recipient_scope", "{\"users\":[\"carol\"]}"},
                             {"encryption_required", 1},
                             {"revoked_at", 1750000000},
                             {"approval_status", "approved"},
                             {"approved_at", 1700000100},
                             {"rejected_at", 1700000200}});
    // A null QVariant binds as NULL, giving a policy that names no file. Its fileId is expected as
    // an empty string, not as a missing member.
    addOutboundPolicy("P2", {{"file_id", QVariant()}});

    QString err;
    const QJsonObject p = build(&err);
    ASSERT_EQ(err, QString());

    // displayNo is stored as the number 42 but must travel as text, which is why it is listed as a
    // string.
    expectMembers(p,
                  {{"capabilities", "array"},   {"srcNode", "string"},        {"corpId", "string"},
                   {"taskId", "string"},        {"displayNo", "string"},      {"srcUser", "string"},
                   {"dstUser", "string"},       {"srcAddress", "string"},     {"srcDisplayText", "string"},
                   {"srcUsername", "string"},   {"srcName", "string"},        {"srcDepartment", "string"},
                   {"srcTitle", "string"},      {"receiverParty", "string"},  {"dstType", "string"},
                   {"dstAddress", "string"},    {"dstDisplayText", "string"}, {"recipients", "array"},
                   {"subject", "string"},       {"fileList", "array"},        {"fileOutboundPolicies", "array"}},
                  "top level");
    // Arrays compare element by element, so the order of the capabilities counts too.
    EXPECT_EQ(p.value("capabilities").toArray(),
              (QJsonArray{QStringLiteral("storage_admission_v1"), QStringLiteral("account_quota_v1")}));
    EXPECT_EQ(p.value("srcNode").toString(), QStringLiteral("node-a"));
    EXPECT_EQ(p.value("corpId").toString(), QStringLiteral("corp-lc"));
    EXPECT_EQ(p.value("taskId").toString(), QStringLiteral("T-X"));
    EXPECT_EQ(p.value("displayNo").toString(), QStringLiteral("42"));
    EXPECT_EQ(p.value("srcAddress").toString(), QStringLiteral("alice@node-a"));
    EXPECT_EQ(p.value("srcDisplayText").toString(), QStringLiteral("Alice A."));
    EXPECT_EQ(p.value("srcDepartment").toString(), QStringLiteral("Finance"));
    EXPECT_EQ(p.value("dstType").toString(), QStringLiteral("user")) << "NULL reads as user";
    // No address is stored for this task, so it is put together from the destination user and
    // node.
    EXPECT_EQ(p.value("dstAddress").toString(), QStringLiteral("carol@node-b"));
    EXPECT_EQ(p.value("receiverParty").toString(), QStringLiteral("node-b"));
    // The names are joined with the ideographic comma U+3001 and no blank, giving "Dave D.", the
    // comma, then "Carol C.".
    EXPECT_EQ(p.value("dstDisplayText").toString(), QStringLiteral("Dave D.") + QChar(0x3001) + "Carol C.")
        << "the recipients' summary, in ordinal order, replaces the stored text";
    EXPECT_EQ(p.value("subject").toString(), QStringLiteral("quarterly figures"));
    const QJsonArray recipients = p.value("recipients").toArray();
    // ASSERT, because the lines after it index into the array. The same holds for the size checks
    // on the files and policies.
    ASSERT_EQ(recipients.size(), 2);
    EXPECT_EQ(recipients[0].toObject().value("username").toString(), QStringLiteral("dave"));
    EXPECT_EQ(recipients[1].toObject().value("dstNode").toString(), QStringLiteral("node-b"));

    const QJsonArray files = p.value("fileList").toArray();
    ASSERT_EQ(files.size(), 2);
    const std::map<QString, const char*> fileMembers{{"fileId", "string"},    {"name", "string"},
                                                     {"size", "number"},      {"sha256", "string"},
                                                     {"chunkSize", "number"}, {"chunkCnt", "number"}};
    expectMembers(files[0].toObject(), fileMembers, "plain file");
    EXPECT_EQ(files[0].toObject().value("fileId").toString(), QStringLiteral("F000001")) << "files in row order";
    EXPECT_EQ(files[0].toObject().value("sha256").toString(), kShaUpper) << "the client digest, sent unchanged";
    EXPECT_EQ(files[0].toObject().value("size").toInteger(), 3000);
    EXPECT_EQ(files[0].toObject().value("chunkCnt").toInt(), 3);
    // The encrypted file has all the plain members and exactly two more. For the plain file the
    // same two would be reported as unknown, so an envelope that slipped into it is caught.
    auto withEnvelope = fileMembers;
    withEnvelope.insert({{"cryptoEnvelopeVersion", "number"}, {"cryptoEnvelope", "object"}});
    const QJsonObject second = files[1].toObject();
    expectMembers(second, withEnvelope, "encrypted file");
    EXPECT_EQ(second.value("cryptoEnvelopeVersion").toInt(), 1);
    const QJsonObject envelope = second.value("cryptoEnvelope").toObject();
    // Members that localMeta left unset must still be present, with an empty string or object of
    // the right type. Only their type is checked here, not their content.
    expectMembers(envelope,
                  {{"version", "number"},        {"provider", "string"},         {"preferredProvider", "string"},
                   {"actualProvider", "string"}, {"fallbackProvider", "string"}, {"fallbackReason", "string"},
                   {"providerStatus", "string"}, {"mode", "string"},             {"algorithm", "string"},
                   {"frameSize", "number"},      {"plainSha256", "string"},      {"cipherSha256", "string"},
                   {"wrapIv", "string"},         {"wrappedKey", "string"},       {"wrappedKeyMac", "string"},
                   {"localWrapNodeId", "string"}, {"xqmKeyId", "string"},        {"xqmEnvelope", "object"},
                   {"providerNodeId", "string"}, {"providerTaskId", "string"},   {"providerFileId", "string"},
                   {"cipherRelPath", "string"}},
                  "envelope");
    // The path is not part of the crypto record. It is the one handed to insertCryptoMeta, added
    // to the envelope beside the record's members.
    EXPECT_EQ(envelope.value("cipherRelPath").toString(), QStringLiteral("task/node-a/tenant-1/T-X/F000002/cipher/final.yvok"));
    // The receiver applies the sidecar rules to the envelope: it must pass them.
    VyrnCryptoFileMeta read;
    // The reader must also accept the additional cipherRelPath, since it is given the envelope
    // exactly as sent.
    EXPECT_TRUE(cryptoFileMetaFromJson(envelope, &read, &err)) << err.toStdString();
    // The key is raw bytes in the record but text in the envelope, so this shows that the bytes
    // survive the way out and back.
    EXPECT_EQ(read.wrappedKey, QByteArray(64, '\x02'));

    const QJsonArray policies = p.value("fileOutboundPolicies").toArray();
    ASSERT_EQ(policies.size(), 2);
    const QJsonObject full = policies[0].toObject();
    // Times travel as decimal text, so 1700000000 becomes "1700000000", while the count limit
    // stays a number and the encryption flag, stored as 1, becomes a bool.
    expectMembers(full,
                  {{"fileId", "string"},          {"permissionMode", "string"},     {"extractCodeHashHex", "string"},
                   {"extractCodeDisplay", "string"}, {"extractCountLimit", "number"}, {"validFrom", "string"},
                   {"validUntil", "string"},      {"recipientScope", "string"},     {"encryptionRequired", "bool"},
                   {"revokedAt", "string"},       {"approvalStatus", "string"},     {"approvedAt", "string"},
                   {"rejectedAt", "string"}},
                  "full policy");
    EXPECT_EQ(full.value("extractCodeHashHex").toString(), QStringLiteral("00abff10"));
    EXPECT_EQ(full.value("validFrom").toString(), QStringLiteral("1700000000"));
    EXPECT_EQ(full.value("rejectedAt").toString(), QStringLiteral("1700000200"));
    EXPECT_EQ(full.value("recipientScope").toString(), QStringLiteral("{\"users\":[\"carol\"]}"));
    EXPECT_TRUE(full.value("encryptionRequired").toBool());
    EXPECT_EQ(full.value("extractCountLimit").toInt(), 5);
    const QJsonObject bare = policies[1].toObject();
    // The seven members for the extract code and the times disappear when their columns are unset.
    // The other six stay, with "{}" for the recipient scope, an empty approval status and false
    // for the encryption flag.
    expectMembers(bare,
                  {{"fileId", "string"},         {"permissionMode", "string"},     {"extractCountLimit", "number"},
                   {"recipientScope", "string"}, {"encryptionRequired", "bool"},   {"approvalStatus", "string"}},
                  "bare policy");
    EXPECT_EQ(bare.value("fileId").toString(), QString());
    EXPECT_EQ(bare.value("recipientScope").toString(), QStringLiteral("{}"));
    EXPECT_EQ(bare.value("approvalStatus").toString(), QString());
    EXPECT_FALSE(bare.value("encryptionRequired").toBool());
    Q_UNUSED(plain);
}

// Runs a table of cases over the same task row. Each case writes all three columns it depends on,
// so no value from the case before can remain.
TEST_F(XferPayloadTest, SenderTextsFallBackWithoutAnApprovalPayloadOrRecipients)
{
    struct Case {
        const char* what;
        // An invalid QVariant stands for NULL, meaning that the task has no approval payload.
        QVariant approvalPayload;
        // For this member and the next an empty string means that the column is NULL. The members
        // after them are the expected results.
        QString dstAddress;
        QString dstType;
        QString srcDisplay, srcUsername, dstDisplay, address, party;
    };
    // An empty srcDisplayText falls back to the task's source user, but an empty srcUsername is
    // sent empty. Only a missing or non-string srcUsername falls back: the value 7 gives "alice".
    // A stored address replaces the built one and leaves the receiver party at node-b, whereas an
    // email destination gives the bare "carol" and the party "email".
    const Case cases[] = {
        {"no payload", QVariant(), "", "", "alice", "alice", "", "carol@node-b", "node-b"},
        {"payload not JSON", "{broken", "", "", "alice", "alice", "", "carol@node-b", "node-b"},
        {"payload with empty texts", "{\"srcDisplayText\":\"\",\"srcUsername\":\"\",\"dstDisplayText\":\"Carol\"}",
         "", "", "alice", "", "Carol", "carol@node-b", "node-b"},
        {"username not a string", "{\"srcUsername\":7}", "", "", "alice", "alice", "", "carol@node-b", "node-b"},
        {"stored address", QVariant(), "carol@elsewhere", "", "alice", "alice", "", "carol@elsewhere", "node-b"},
        {"email destination", QVariant(), "", "email", "alice", "alice", "", "carol", "email"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(exec("UPDATE task SET approval_payload_json=?, dst_address=?, dst_type=? WHERE id=?",
                       {c.approvalPayload, c.dstAddress.isEmpty() ? QVariant() : QVariant(c.dstAddress),
                        c.dstType.isEmpty() ? QVariant() : QVariant(c.dstType), taskPk}),
                  QString());
        QString err;
        const QJsonObject p = build(&err);
        ASSERT_EQ(err, QString()) << c.what;
        EXPECT_EQ(p.value("srcDisplayText").toString(), c.srcDisplay) << c.what;
        EXPECT_EQ(p.value("srcUsername").toString(), c.srcUsername) << c.what;
        // toString() gives an empty string for a missing member as well, so isString() is what
        // proves that the member is sent.
        for (const char* key : {"srcName", "srcDepartment", "srcTitle"})
            EXPECT_TRUE(p.value(key).isString() && p.value(key).toString().isEmpty()) << c.what << " " << key;
        // With no recipients to summarise, the payload's own dstDisplayText is used, and without
        // that the member is empty.
        EXPECT_EQ(p.value("dstDisplayText").toString(), c.dstDisplay) << c.what;
        EXPECT_EQ(p.value("dstAddress").toString(), c.address) << c.what;
        EXPECT_EQ(p.value("receiverParty").toString(), c.party) << c.what;
        // toArray() of a missing member is empty too, hence the isArray() check. Without files the
        // list is still sent, as an empty array.
        EXPECT_TRUE(p.value("fileList").isArray() && p.value("fileList").toArray().isEmpty()) << c.what;
        EXPECT_TRUE(p.value("recipients").isArray()) << c.what;
        // Unlike the file list and the recipients, the policy list is left out altogether when the
        // task has no policies.
        EXPECT_FALSE(p.contains("fileOutboundPolicies")) << c.what;
    }
}

// Every case begins with a file that could be sent, then spoils something else. A build that
// skipped the bad file and sent the rest would return a non-empty object and fail.
TEST_F(XferPayloadTest, AnyFileThatMayNotLeaveGivesNoPayloadAtAll)
{
    struct Case {
        const char* what;
        // Runs after the good first file has been added. An ASSERT inside such a function leaves
        // only that function, so the loop still goes on to build and roll back.
        std::function<void()> setup;
        QString expected;  // exact, or a prefix ending in ':'
    };
    const Case cases[] = {
        {"second file not scanned", [this] { addSentFile("F000002", {}, false); }, "history_unscanned"},
        {"second file infected",
         [this] {
             // The file is first added with its clean record, then that record is turned into an
             // infected one, which gives a different error from having no record.
             const qint64 pk = addSentFile("F000002");
             ASSERT_EQ(exec("UPDATE antivirus_scan_record SET status='infected', "
                            "reason_code='virus_signature_detected' WHERE file_pk=?",
                            {pk}),
                       QString());
         },
         "virus_scan_blocked"},
        {"second file's clean scan without versions",
         [this] {
             // The status stays "clean", yet a clean result counts only when it names its
             // versions. With the signature version blank it is an error, not a pass.
             const qint64 pk = addSentFile("F000002");
             ASSERT_EQ(exec("UPDATE antivirus_scan_record SET signature_version='' WHERE file_pk=?", {pk}), QString());
         },
         "virus_scan_error"},
        {"scan records unreadable",
         [this] {
             // Renaming a column makes the lookup itself fail. That must be told apart from a file
             // without a record, which gives "history_unscanned".
             ASSERT_EQ(exec("ALTER TABLE antivirus_scan_record RENAME COLUMN engine_version TO engine"), QString());
         },
         "antivirus_scan_identity_lookup_failed:"},
        {"no digest at all",
         [this] {
             addSentFile("F000002", {{"sha256_server", ""}, {"sha256_client", ""}});
         },
         "xfer_payload_file_sha256_missing"},
        {"a digest of 63 digits",
         [this] {
             // A digest one digit short gets the same error as no digest at all.
             addSentFile("F000002", {{"sha256_server", kSha.left(63)}});
         },
         "xfer_payload_file_sha256_missing"},
        {"policy table unreadable",
         [this] { ASSERT_EQ(exec("ALTER TABLE file_outbound_policy RENAME TO fop_gone"), QString()); },
         "xfer_payload_policy_query_failed:"},
        {"recipients unreadable",
         [this] { ASSERT_EQ(exec("ALTER TABLE task_recipient RENAME TO tr_gone"), QString()); },
         "task_recipient_query_failed:"},
    };
    for (const Case& c : cases) {
        // The transaction is what lets the cases share one task. Without it F000001 would be added
        // again each time, and a renamed table or column would break every case that follows.
        ASSERT_EQ(exec("BEGIN"), QString());
        addSentFile("F000001");
        c.setup();
        QString err;
        const QJsonObject p = build(&err);
        // EXPECT here and on the error text, so that a failing case still reaches its ROLLBACK.
        EXPECT_TRUE(p.isEmpty()) << c.what;
        EXPECT_TRUE(err.startsWith(c.expected)) << c.what << ": " << err.toStdString();
        ASSERT_EQ(exec("ROLLBACK"), QString());
    }

    QString err;
    VyrnTaskService service(cfg, conn());
    // No row has this key. The query runs and finds nothing, so no database message follows the
    // colon.
    EXPECT_TRUE(service.buildXferPayload(taskPk + 999, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("xfer_payload_task_query_failed:")) << "a missing task has no detail";
}

// Checks that nothing carries over from one file to the next. The expected objects are rebuilt
// from the stored rows and crypto records, then compared whole, so a missing, surplus or
// neighbour's member fails.
TEST_F(XferPayloadTest, NeighbouringFilesEachCarryTheirOwnMembersAndEnvelope)
{
    // Files in id order: two with alike records, one plain, one with a key-service record, one plain of other
    // sizes, and a last one with a record again.
    VyrnCryptoFileMeta second = localMeta();
    // Only the plain digest and the IV differ from the first record, so an envelope reused from
    // the previous file would be noticed by these two values.
    second.plainSha256 = QString(64, QLatin1Char('d'));
    second.wrapIv = QByteArray(16, '\x05');
    VyrnCryptoFileMeta keyService = localMeta();
    keyService.provider = keyService.actualProvider = QStringLiteral("xqm-client");
    keyService.providerStatus = QStringLiteral("xqm");
    keyService.xqmKeyId = QStringLiteral("kid-1");
    keyService.xqmEnvelope = QJsonObject{{QStringLiteral("wrapped"), QStringLiteral("AAEC")}};
    struct File {
        const char* id;
        QVariantMap fields;
        // Null for a plain file, which then has no relPath either. Otherwise it points to one of
        // the records declared in this test, and they have to outlive the array.
        const VyrnCryptoFileMeta* meta;
        const char* relPath;
    };
    const VyrnCryptoFileMeta first = localMeta();
    // F000004 repeats the path of F000002 with another record, and F000006 repeats the record of
    // F000001 with another path, so neither one alone can identify an envelope. The sizes of
    // F000005 agree as well: 4096 + 4096 + 808 is 9000 bytes in 3 chunks.
    const File files[] = {
        {"F000001", {}, &first, "task/a/cipher/final.yvok"},
        {"F000002", {{"name", "b.bin"}}, &second, "task/b/cipher/final.yvok"},
        {"F000003", {{"sha256_server", kSha.left(63) + "e"}}, nullptr, nullptr},
        {"F000004", {}, &keyService, "task/b/cipher/final.yvok"},
        {"F000005", {{"size", 9000}, {"chunk_size", 4096}, {"chunk_cnt", 3}}, nullptr, nullptr},
        {"F000006", {}, &first, "task/f/cipher/final.yvok"},
    };
    // Row keys in the order of the files array; the same index is used below for both and for the
    // sent list.
    std::vector<qint64> pks;
    for (const File& f : files) {
        pks.push_back(addSentFile(f.id, f.fields));
        if (f.meta) {
            VyrnTaskService service(cfg, conn());
            QString err;
            ASSERT_TRUE(service.insertCryptoMeta(pks.back(), f.relPath, *f.meta, &err, false)) << err.toStdString();
        }
    }
    QString err;
    const QJsonArray list = build(&err).value("fileList").toArray();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(list.size(), 6);
    VyrnTaskService service(cfg, conn());
    for (int i = 0; i < 6; ++i) {
        QSqlQuery q(conn());
        // Reading the row back picks up the names and other columns that addFile filled in by
        // itself, so they need not be repeated here.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT file_id, name, size, sha256_server, chunk_size, chunk_cnt FROM "
                                          "task_file WHERE id=%1")
                               .arg(pks[i])) &&
                    q.next());
        QJsonObject expected{{"fileId", q.value(0).toString()},      {"name", q.value(1).toString()},
                             {"size", q.value(2).toLongLong()},      {"sha256", q.value(3).toString()},
                             {"chunkSize", q.value(4).toLongLong()}, {"chunkCnt", q.value(5).toInt()}};
        // For a plain file nothing is added, so the comparison also proves that no envelope was
        // sent with it.
        if (files[i].meta) {
            VyrnCryptoFileMeta stored;
            QString rel;
            ASSERT_TRUE(service.loadCryptoMeta(pks[i], &stored, &rel, &err)) << err.toStdString();
            // Written from the record as loaded again, so the envelope must hold what is stored,
            // with the path as the only addition.
            QJsonObject envelope = cryptoFileMetaToJson(stored);
            envelope.insert("cipherRelPath", rel);
            expected.insert("cryptoEnvelopeVersion", 1);
            expected.insert("cryptoEnvelope", envelope);
        }
        EXPECT_EQ(list.at(i).toObject(), expected) << files[i].id;
    }
}

// Four policies in a row: a full one, one differing in four values, a bare one, and the first
// one's fields again. Only F000001 exists as a file, so policies are expected in the payload even
// when the file they name is not in the list.
TEST_F(XferPayloadTest, NeighbouringPoliciesEachCarryTheirOwnMembers)
{
    addSentFile("F000001");
    const QVariantMap full{{"file_id", "F000001"},
                           {"permission_mode", "download"},
                           {"extract_code_hash", QByteArray::fromHex("00ff")},
                           {"extract_code_display", "12**"},
                           {"extract_count_limit", 3},
                           {"valid_from", 1700000000},
                           {"valid_until", 1800000000},
                           {"recipient_scope", "{}"},
                           {"encryption_required", 1},
                           {"approval_status", "approved"},
                           {"approved_at", 1700000100}};
    QVariantMap other = full;
    other.insert("file_id", "F000002");
    other.insert("extract_code_hash", QByteArray::fromHex("01ee"));
    other.insert("valid_until", 1900000000);
    other.insert("encryption_required", 0);
    addOutboundPolicy("P1", full);
    addOutboundPolicy("P2", other);
    // Placed after a full policy so that any optional value left over from that one would turn up
    // here.
    addOutboundPolicy("P3", {{"file_id", "F000003"}, {"permission_mode", "previewOnly"}});
    addOutboundPolicy("P4", full);
    // revokedAt and rejectedAt are missing because their columns are not set above. The object is
    // compared whole, so their presence would fail.
    const QJsonObject fullJson{
        {"fileId", "F000001"},          {"permissionMode", "download"}, {"extractCountLimit", 3},
        {"recipientScope", "{}"},       {"encryptionRequired", true},   {"approvalStatus", "approved"},
        {"extractCodeHashHex", "00ff"}, {"extractCodeDisplay", "12**"}, {"validFrom", "1700000000"},
        {"validUntil", "1800000000"},   {"approvedAt", "1700000100"}};
    QJsonObject otherJson = fullJson;
    otherJson.insert("fileId", "F000002");
    otherJson.insert("extractCodeHashHex", "01ee");
    otherJson.insert("validUntil", "1900000000");
    otherJson.insert("encryptionRequired", false);
    QString err;
    const QJsonArray policies = build(&err).value("fileOutboundPolicies").toArray();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(policies.size(), 4);
    EXPECT_EQ(policies.at(0).toObject(), fullJson);
    EXPECT_EQ(policies.at(1).toObject(), otherJson);
    const QJsonObject bare = policies.at(2).toObject();
    EXPECT_EQ(bare.value("fileId").toString(), QStringLiteral("F000003"));
    EXPECT_EQ(bare.value("permissionMode").toString(), QStringLiteral("previewOnly"));
    for (const char* absent : {"extractCodeHashHex", "extractCodeDisplay", "validFrom", "validUntil", "revokedAt",
                               "approvedAt", "rejectedAt"})
        EXPECT_FALSE(bare.contains(QLatin1String(absent))) << absent;
    // After the bare policy every optional member has to come back, equal to the first policy's.
    EXPECT_EQ(policies.at(3).toObject(), fullJson);
}

// Covers buildXferPayloadText, which writes the body as bytes. It must hold the same content as
// build(), and its last argument decides whether the digests are tidied.
TEST_F(XferPayloadTest, TheTextIsTheSerialisedPayloadAndTheSenderPostsTidyDigests)
{
    // Texts that need escaping, a digest in upper case with blanks around it, a key-service envelope with an
    // object of its own, a plain file between encrypted ones, and policies with and without their optional members.
    ASSERT_EQ(exec("UPDATE task SET subject=?, approval_payload_json=? WHERE id=?",
                   {QStringLiteral("Q3 \"final\" \\ 报告\n\t\u0001"),
                    QStringLiteral("{\"srcDisplayText\":\"Ünal \\\"U\\\"\",\"srcTitle\":\"Lead/Chef\"}"), taskPk}),
              QString());
    addRecipient("carol", 0, QStringLiteral("Carol \u00e9"));
    VyrnCryptoFileMeta keyService = localMeta();
    keyService.provider = keyService.actualProvider = QStringLiteral("xqm-client");
    keyService.providerStatus = QStringLiteral("xqm");
    keyService.xqmKeyId = QStringLiteral("kid-1");
    // Holds a whole number, a fraction and a text, so each kind has to keep its form when the
    // nested object is written.
    keyService.xqmEnvelope = QJsonObject{{QStringLiteral("wrapped"), QStringLiteral("AAEC")},
                                         {QStringLiteral("alg"), QJsonArray{1, 2.5, QStringLiteral("x")}}};
    // Quotes and a backslash need escaping, and the emoji lies outside the 16-bit range, so it is
    // a surrogate pair in the QString and four bytes in UTF-8.
    const qint64 first = addSentFile("F000001", {{"name", QStringLiteral("a \"b\" \\ c\u00ff\U0001F600.bin")}});
    // 66 characters with the blanks, yet the build must accept it: the 64 digits inside are
    // complete.
    addSentFile("F000002", {{"sha256_server", QStringLiteral(" ") + kShaUpper + QStringLiteral(" ")}});
    const qint64 third =
        addSentFile("F000003", {{"size", qint64(5) << 40}, {"chunk_size", qint64(1) << 30}, {"chunk_cnt", 5120}});
    {
        VyrnTaskService service(cfg, conn());
        QString err;
        ASSERT_TRUE(service.insertCryptoMeta(first, "task/a/cipher/final.yvok", localMeta(), &err, false))
            << err.toStdString();
        ASSERT_TRUE(service.insertCryptoMeta(third, "task/c/cipher/final.yvok", keyService, &err, false))
            << err.toStdString();
    }
    // Only some of the optional members are set, which leaves gaps between those written. The
    // recipient scope is JSON held as a string, so its own quotes must be escaped in the text.
    addOutboundPolicy("P1", {{"file_id", "F000001"},
                             {"permission_mode", "download"},
                             {"extract_code_hash", QByteArray::fromHex("00ABff10")},
                             {"extract_code_display", "1\"2"},
                             {"valid_from", 1700000000},
                             {"rejected_at", 1700000200},
                             {"recipient_scope", "{\"users\":[\"carol\"]}"}});
    addOutboundPolicy("P2", {{"file_id", QVariant()}});

    QString err;
    const QByteArray text = buildXferPayloadText(cfg, conn(), taskPk, &err, false);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    // fromJson gives a null document for text that is not valid JSON, which fails here and prints
    // the text.
    ASSERT_TRUE(doc.isObject()) << text.toStdString();
    // Parsing and writing again gives every key in a QJsonObject's order and every value in Qt's form: the same
    // bytes only when the text was written that way.
    EXPECT_EQ(text, doc.toJson(QJsonDocument::Compact));
    // Links the two ways of building: what is written as text must parse to the very object that
    // build() returns.
    EXPECT_EQ(doc.object(), build(&err));
    const QJsonArray files = doc.object().value("fileList").toArray();
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[1].toObject().value("sha256").toString(), QStringLiteral(" ") + kShaUpper + QStringLiteral(" "))
        << "sent unchanged unless the sender asks";
    EXPECT_EQ(files[2].toObject().value("size").toInteger(), qint64(5) << 40);
    EXPECT_EQ(files[2].toObject().value("cryptoEnvelope").toObject().value("xqmEnvelope").toObject(),
              keyService.xqmEnvelope);
    EXPECT_EQ(doc.object().value("subject").toString(), QStringLiteral("Q3 \"final\" \\ 报告\n\t\u0001"));

    // As the sender posts it: the same body with every digest trimmed and in lower case.
    const QByteArray posted = buildXferPayloadText(cfg, conn(), taskPk, &err, true);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Only the second file's digest has blanks around it and capitals, so replacing that one text
    // in the first body must give the second body exactly, two bytes shorter.
    EXPECT_EQ(posted, QByteArray(text).replace((" " + kShaUpper + " ").toLatin1(), kSha.toLatin1()));
    // Needed because replace does nothing when the text is not found. Two equal bodies would then
    // pass the comparison above without any digest having been tidied.
    EXPECT_NE(posted, text);

    // A failure gives no text at all.
    ASSERT_EQ(exec("UPDATE task_file SET sha256_server='' WHERE id=?", {third}), QString());
    // The first two files could still be sent, but the third has lost its digest, and a partly
    // written body must not be returned.
    EXPECT_TRUE(buildXferPayloadText(cfg, conn(), taskPk, &err, true).isEmpty());
    EXPECT_EQ(err, QStringLiteral("xfer_payload_file_sha256_missing"));
}
