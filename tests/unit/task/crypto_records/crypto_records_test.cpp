// The task file's crypto row: the upsert with its cut texts and blobs, the binding of the cipher artifact with the
// consumption of its growth, the all-or-nothing savepoint, the key-service audit that never shows a key identifier,
// and the receiver's fallback marking.
#include "lifecycle_fixture.h"

#include "crypto/vyrn_file_crypto_service.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_crypto.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <vector>

namespace {

// Stores, loads, binds and audits the encryption metadata of task files through VyrnTaskService
// and insertReceivedCryptoMetas, then reads the tables back with SQL. CryptoRecordsTest adds one
// task and one file to the LifecycleTest database and replaces the consumer of storage
// reservations with a recorder that can be told to refuse. Most tests go through its store helper,
// whose bind flag decides whether the cipher file on disk matters; writeCipher has to run before a
// binding that should succeed. ReceiverFallbackTest builds on the same fixture and marks a stored
// row after a simulated key unwrap.
const QString kPlain = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// The digits of kPlain in reverse: both have the 64 hex digits of a SHA-256, yet a mix-up of the
// two digest columns would show.
const QString kCipher = QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
// A distinctive text, because auditRowsContaining searches the audit rows for it and a common word
// could match by chance.
const QString kKeyId = QStringLiteral("kid-very-secret-4711");

// A complete record whose four provider fields agree on yvok, so it counts as one without the key
// service. The other records are made from it by changing single fields, which keeps each
// difference visible in its test.
VyrnCryptoFileMeta localMeta()
{
    VyrnCryptoFileMeta m;
    m.provider = QStringLiteral("yvok");
    m.preferredProvider = QStringLiteral("yvok");
    m.actualProvider = QStringLiteral("yvok");
    m.fallbackProvider = QStringLiteral("yvok");
    m.providerStatus = QStringLiteral("local");
    m.mode = QStringLiteral("localSoftwareKey");
    m.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    m.frameSize = 4096;
    // Each blob has a length and a fill byte of its own, so swapped columns could not go
    // unnoticed.
    m.wrapIv = QByteArray(16, '\x01');
    m.wrappedKey = QByteArray(64, '\x02');
    m.wrappedKeyMac = QByteArray(32, '\x03');
    m.localWrapNodeId = QStringLiteral("node-a");
    m.providerNodeId = QStringLiteral("node-a");
    // The same task and file ids as the rows SetUp creates; the audit test expects to find them in
    // its events.
    m.providerTaskId = QStringLiteral("T-crypto");
    m.providerFileId = QStringLiteral("F000001");
    m.plainSha256 = kPlain;
    m.cipherSha256 = kCipher;
    return m;
}

// Turns the local record into one made with the key service. fallbackProvider stays yvok, so the
// same record can also describe a fallback to the local key.
VyrnCryptoFileMeta keyServiceMeta(const QString& status)
{
    VyrnCryptoFileMeta m = localMeta();
    m.provider = QStringLiteral("xqm-client");
    m.actualProvider = QStringLiteral("xqm-client");
    m.preferredProvider = QStringLiteral("xqmPreferred");
    m.providerStatus = status;
    // Only the status "xqm" means the key service succeeded and leaves the reason empty;
    // "fallback" or "receiver_fallback_pending", for instance, gets xqm_timeout.
    m.fallbackReason = status == QLatin1String("xqm") ? QString() : QStringLiteral("xqm_timeout");
    m.xqmKeyId = kKeyId;
    m.xqmEnvelope = QJsonObject{{QStringLiteral("keyRef"), QStringLiteral("opaque")}};
    return m;
}

// The arguments of one call to the reservation consumer, kept so that a test can check which
// reservation was charged, for which role and by how much.
struct Consumption {
    QString reservationId;
    QString role;
    qint64 bytes = 0;
};

} // namespace

class CryptoRecordsTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the lines below use its config, its row helpers and
        // its tenantId.
        LifecycleTest::SetUp();
        cfg = config();
        cfg.tenant.corpId = QStringLiteral("corp-lc");
        // The reservation that a binding is charged to: the growth test expects this id in the
        // recorded call.
        taskPk = addTask({{"task_id", "T-crypto"}, {"storage_reservation_id", "SR-task"}});
        // The content object is needed for binding; the "ledger refuses" case takes it away and
        // gets an error instead.
        filePk = addFile(taskPk, {{"file_id", "F000001"}, {"content_object_id", addContentObject()}});
        // Relative to cfg.dataRoot. writeCipher creates the file at this path and store hands over
        // the same path, so both must use this one member.
        relPath = QStringLiteral("task/node-a/tenant-%1/T-crypto/F000001/cipher/final.yvok").arg(tenantId);
        setCryptoReservationConsumerForTesting(
            [this](const QString& id, const QString& role, qint64 bytes, QString* err) {
                // Recorded before the refusal is considered, so a refused call appears in the list
                // as well.
                consumed.push_back({id, role, bytes});
                // Empty means accept. Any other text becomes the consumer's error, which store is
                // expected to pass on unchanged.
                if (!refuseConsumption.isEmpty()) {
                    *err = refuseConsumption;
                    return false;
                }
                return true;
            });
    }
    void TearDown() override
    {
        // The hook captures this fixture by pointer and is set outside it, so it must be gone
        // before the object is destroyed.
        setCryptoReservationConsumerForTesting({});
        LifecycleTest::TearDown();
    }

    // Replaces the cipher file with one of exactly this size: truncation lets a later call shrink
    // it, and 0 leaves an existing but empty file. The QFile destructor closes the file on return,
    // so the full size is on disk before a following store looks at it. A failed ASSERT here
    // leaves only this helper, not the calling test.
    void writeCipher(qint64 bytes)
    {
        const QString path = cfg.dataRoot + QLatin1Char('/') + relPath;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(bytes, 'c'));
    }

    bool store(const VyrnCryptoFileMeta& meta, bool bind, QString* err, qint64 file = 0)
    {
        // A new service for each call picks up changes a test has made to cfg in between, such as
        // switching storage admission.
        VyrnTaskService service(cfg, conn());
        // A file of 0 stands for the fixture's own file, so 0 itself cannot be passed as a key.
        return service.insertCryptoMeta(file ? file : filePk, relPath, meta, err, bind);
    }

    qint64 cryptoRows() { return count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto")); }
    qint64 cipherArtifacts()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='cipher'"));
    }
    // Key-service events only, oldest first, each as type and severity, for example
    // "xqm.crypto.fallback/warning". Events of other types do not show up here.
    QStringList auditTypes()
    {
        QStringList out;
        QSqlQuery q(conn());
        q.exec(QStringLiteral("SELECT event_type || '/' || severity FROM audit_event WHERE event_type LIKE 'xqm.%' "
                              "ORDER BY id"));
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    // Every text of every audit row, to show that a value never reaches the audit log in any column.
    qint64 auditRowsContaining(const QString& text)
    {
        // In SQL, joining NULL to a text gives NULL, so without COALESCE a row with one empty
        // column would drop out of the search. The separators keep a match from running across two
        // columns.
        return count(QStringLiteral(
                         "SELECT COUNT(*) FROM audit_event WHERE instr(COALESCE(details_json,'') || '|' || "
                         "COALESCE(error_code,'') || '|' || COALESCE(status,'') || '|' || COALESCE(task_id,'') || "
                         "'|' || COALESCE(file_id,'') || '|' || COALESCE(target_fingerprint,''), ?) > 0"),
                     {text});
    }
    QJsonObject lastAuditDetails()
    {
        // Takes the newest row of whatever event type, so a test that expects a certain event
        // clears the table first.
        return QJsonDocument::fromJson(
                   value(QStringLiteral("SELECT details_json FROM audit_event ORDER BY id DESC LIMIT 1"))
                       .toString()
                       .toUtf8())
            .object();
    }

    VyrnConfig cfg;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString relPath;
    std::vector<Consumption> consumed;
    QString refuseConsumption;
};

TEST_F(CryptoRecordsTest, UpsertKeepsOneRowWithItsFirstCreationAndTheLaterValues)
{
    QString err;
    ASSERT_TRUE(store(localMeta(), false, &err)) << err.toStdString();
    // Times this small lie far below the current clock, which makes a kept created_at and a
    // renewed updated_at easy to tell apart. exec returns the error text, so an empty string means
    // success.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file_crypto SET created_at=11, updated_at=12, cipher_artifact_id=NULL")),
              QString());
    // A binding made earlier survives an upsert that binds nothing.
    const qint64 object = value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk})
                              .toLongLong();
    // The artifact is linked by SQL rather than by a binding store, so no cipher file is needed
    // for this test.
    const qint64 artifact = addArtifact(object, QStringLiteral("cipher"), QStringLiteral("durable"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file_crypto SET cipher_artifact_id=?"), {artifact}), QString());

    VyrnCryptoFileMeta second = localMeta();
    // Two changed values prove that the second store updates the existing row instead of skipping
    // it.
    second.providerStatus = QStringLiteral("local-again");
    second.frameSize = 8192;
    ASSERT_TRUE(store(second, false, &err)) << err.toStdString();

    EXPECT_EQ(cryptoRows(), 1);
    const QVariantMap r = row(QStringLiteral("task_file_crypto"),
                              value(QStringLiteral("SELECT id FROM task_file_crypto")).toLongLong());
    EXPECT_EQ(r.value("created_at").toLongLong(), 11);
    // Greater than the planted 12: the upsert wrote a new time here while created_at kept its 11.
    EXPECT_GT(r.value("updated_at").toLongLong(), 12);
    EXPECT_EQ(r.value("provider_status").toString(), QStringLiteral("local-again"));
    EXPECT_EQ(r.value("frame_size").toInt(), 8192);
    EXPECT_EQ(r.value("cipher_artifact_id").toLongLong(), artifact);
}

TEST_F(CryptoRecordsTest, StoresCutTextsWholeDigestsAndEmptyBlobsAndLoadsThemBack)
{
    VyrnCryptoFileMeta m = keyServiceMeta(QStringLiteral("xqm"));
    // 10 + 590 = 600 characters, which the checks below expect to be cut to 512.
    m.provider = QStringLiteral("xqm-client") + QString(590, QLatin1Char('p'));
    // With the preferred and actual provider empty, both columns take the provider; an empty
    // fallback provider becomes yvok instead.
    m.preferredProvider.clear();
    m.actualProvider.clear();
    m.fallbackProvider.clear();
    // This character takes two bytes in UTF-8. Comparing with left(512) therefore shows that the
    // cut counts characters, not bytes.
    m.fallbackReason = QString(600, QChar(0x00e9));
    // One character over the limit, the smallest input that must be cut.
    m.providerTaskId = QString(513, QLatin1Char('t'));
    // A cleared QByteArray is null, and a null one could end up as SQL NULL; the typeof check
    // below demands empty blobs.
    m.wrapIv.clear();
    m.wrappedKey.clear();
    m.wrappedKeyMac.clear();
    // Far longer than a real digest, to show that this column is exempt from the cut. The envelope
    // and the path below also exceed 512 characters and must come back whole.
    m.plainSha256 = QString(600, QLatin1Char('a'));
    m.xqmEnvelope = QJsonObject{{QStringLiteral("blob"), QString(700, QLatin1Char('e'))}};
    relPath = QStringLiteral("task/") + QString(600, QLatin1Char('r'));
    QString err;
    // Binding is off, since no file exists under the long path.
    ASSERT_TRUE(store(m, false, &err)) << err.toStdString();

    const qint64 id = value(QStringLiteral("SELECT id FROM task_file_crypto WHERE file_pk=?"), {filePk}).toLongLong();
    const QVariantMap r = row(QStringLiteral("task_file_crypto"), id);
    EXPECT_EQ(r.value("provider").toString(), m.provider.left(512));
    EXPECT_EQ(r.value("preferred_provider").toString(), m.provider.left(512)) << "an empty preference is the provider";
    EXPECT_EQ(r.value("actual_provider").toString(), m.provider.left(512));
    EXPECT_EQ(r.value("fallback_provider").toString(), QStringLiteral("yvok"));
    EXPECT_EQ(r.value("fallback_reason").toString(), m.fallbackReason.left(512));
    EXPECT_EQ(r.value("provider_task_id").toString().size(), 512);
    EXPECT_EQ(r.value("plain_sha256").toString(), m.plainSha256);
    EXPECT_EQ(r.value("cipher_rel_path").toString(), relPath);
    EXPECT_EQ(QJsonDocument::fromJson(r.value("xqm_envelope_json").toByteArray()).object(), m.xqmEnvelope);
    // typeof would answer "null" for a NULL and "text" for a string, so three times "blob" and a
    // length of 0 prove an empty blob was stored.
    EXPECT_EQ(value(QStringLiteral("SELECT typeof(wrap_iv) || typeof(wrapped_key) || typeof(wrapped_key_mac) || "
                                   "length(wrap_iv) FROM task_file_crypto")),
              QVariant(QStringLiteral("blobblobblob0")));

    VyrnTaskService service(cfg, conn());
    VyrnCryptoFileMeta loaded;
    QString loadedPath;
    ASSERT_TRUE(service.loadCryptoMeta(filePk, &loaded, &loadedPath, &err)) << err.toStdString();
    EXPECT_EQ(loadedPath, relPath);
    // Loading returns the stored, cut text; the original 600 characters are gone.
    EXPECT_EQ(loaded.provider, m.provider.left(512));
    EXPECT_EQ(loaded.xqmKeyId, kKeyId);
    EXPECT_EQ(loaded.xqmEnvelope, m.xqmEnvelope);
    EXPECT_TRUE(loaded.wrapIv.isEmpty());
}

TEST_F(CryptoRecordsTest, LoadReportsAMissingRowAndReadsBrokenColumnsAsTheirDefaults)
{
    VyrnTaskService service(cfg, conn());
    VyrnCryptoFileMeta untouched;
    // Values planted to show that a missing row leaves the caller's outputs alone.
    untouched.provider = QStringLiteral("caller's");
    QString relative = QStringLiteral("kept");
    QString err;
    EXPECT_FALSE(service.loadCryptoMeta(filePk, &untouched, &relative, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_meta_not_found"));
    EXPECT_EQ(untouched.provider, QStringLiteral("caller's"));
    EXPECT_EQ(relative, QStringLiteral("kept"));
    // Starts as true, so the false expected below must have been written by the query.
    // loadCryptoMeta treats a missing row as an error, while queryCryptoMeta succeeds and reports
    // it through this flag.
    bool found = true;
    err.clear();
    EXPECT_TRUE(service.queryCryptoMeta(filePk, &untouched, &relative, &found, &err));
    EXPECT_FALSE(found);
    EXPECT_EQ(err, QString()) << "no row is not an error of the query";

    // Written by SQL to get a row with invalid envelope JSON and most columns left out. Loading
    // has to succeed anyway, with an empty envelope and no key id.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, xqm_envelope_json, created_at, "
                                  "updated_at) VALUES(?, 'xqm-client', 'not json', 1, 1)"),
                   {filePk}),
              QString());
    VyrnCryptoFileMeta m;
    ASSERT_TRUE(service.loadCryptoMeta(filePk, &m, &relative, &err)) << err.toStdString();
    EXPECT_TRUE(m.xqmEnvelope.isEmpty());
    EXPECT_EQ(m.xqmKeyId, QString());
    EXPECT_EQ(m.fallbackProvider, QStringLiteral("yvok"));
}

TEST_F(CryptoRecordsTest, BindingRegistersTheCipherArtifactAndConsumesOnlyItsGrowth)
{
    // Consumption happens only with admission on; the last part of the test switches it off again.
    cfg.storage.admissionEnabled = true;
    QString err;
    writeCipher(100);
    ASSERT_TRUE(store(localMeta(), true, &err)) << err.toStdString();
    // The binding stores the artifact's id in the crypto row, which leads from there to the ledger
    // entry. Its size comes from the file on disk and its digest from the metadata: the file holds
    // only filler, yet sha256 is kCipher.
    const QVariantMap artifact = row(QStringLiteral("content_artifact"),
                                     value(QStringLiteral("SELECT cipher_artifact_id FROM task_file_crypto")).toLongLong());
    EXPECT_EQ(artifact.value("artifact_type").toString(), QStringLiteral("cipher"));
    EXPECT_EQ(artifact.value("physical_size").toLongLong(), 100);
    EXPECT_EQ(artifact.value("sha256").toString(), kCipher);
    EXPECT_EQ(artifact.value("volume_role").toString(), QStringLiteral("data"));
    EXPECT_EQ(artifact.value("manifest_state").toString(), QStringLiteral("verified"));
    EXPECT_EQ(artifact.value("state").toString(), QStringLiteral("durable"));

    // The sizes run 100, 150, 150, 90. The first binding consumes all 100, the second only 150 -
    // 100 = 50, and the last two nothing.
    writeCipher(150);
    ASSERT_TRUE(store(localMeta(), true, &err)) << err.toStdString();
    writeCipher(150);
    ASSERT_TRUE(store(localMeta(), true, &err)) << err.toStdString();
    writeCipher(90);
    ASSERT_TRUE(store(localMeta(), true, &err)) << err.toStdString();

    ASSERT_EQ(consumed.size(), 2u) << "an equal or smaller cipher file consumes nothing";
    EXPECT_EQ(consumed[0].reservationId, QStringLiteral("SR-task"));
    EXPECT_EQ(consumed[0].role, QStringLiteral("data"));
    EXPECT_EQ(consumed[0].bytes, 100);
    EXPECT_EQ(consumed[1].bytes, 50);
    // Four bindings so far with an unchanged relPath, and still a single artifact.
    EXPECT_EQ(cipherArtifacts(), 1) << "the same cipher path updates its artifact";
    EXPECT_EQ(cryptoRows(), 1);

    cfg.storage.admissionEnabled = false;
    // Larger than every earlier size, so this would be consumed as growth if admission were still
    // on.
    writeCipher(400);
    ASSERT_TRUE(store(localMeta(), true, &err)) << err.toStdString();
    EXPECT_EQ(consumed.size(), 2u) << "nothing is consumed with storage admission off";
}

// Each case makes the binding fail for another reason, inside a transaction the test opened
// itself. The crypto row and the artifact must vanish while the caller's earlier write stays.
TEST_F(CryptoRecordsTest, AFailedBindingLeavesNothingBehindAndKeepsTheCallersTransaction)
{
    struct Case {
        const char* what;
        qint64 cipherBytes;  // -1: no cipher file
        QString refuse;
        // Makes the test pass filePk + 1000, a key that belongs to no task file.
        bool unknownFile;
        bool noContentObject;
        QString expected;  // exact, or a prefix ending in ':'
    };
    // The order matters for the last case: it removes the file's content object and nothing puts
    // it back, so a case added after it would fail for that reason too.
    const Case cases[] = {
        {"no cipher file", -1, {}, false, false, "crypto_cipher_output_missing"},
        {"empty cipher file", 0, {}, false, false, "crypto_cipher_output_missing"},
        {"reservation refuses", 50, "storage_reservation_insufficient", false, false,
         "storage_reservation_insufficient"},
        {"unknown task file", 50, {}, true, false, "crypto_task_file_missing"},
        {"ledger refuses", 50, {}, false, true, "content_artifact_object_missing"},
    };
    cfg.storage.admissionEnabled = true;
    for (const Case& c : cases) {
        // Removes the file of the previous case, otherwise the cases with -1 would find it.
        QFile::remove(cfg.dataRoot + QLatin1Char('/') + relPath);
        if (c.cipherBytes >= 0)
            writeCipher(c.cipherBytes);
        // Set on each round, so the refusal of one case does not carry over into the next.
        refuseConsumption = c.refuse;
        if (c.noContentObject) {
            // Runs before BEGIN and is therefore not undone by the ROLLBACK at the end of the
            // round.
            ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET content_object_id=NULL WHERE id=?"), {filePk}),
                      QString());
        }
        ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
        // A write of the caller, made before the failing step, to see whether undoing that step
        // goes too far.
        ASSERT_EQ(exec(QStringLiteral("UPDATE task SET subject='caller write' WHERE id=?"), {taskPk}), QString());
        QString err;
        EXPECT_FALSE(store(localMeta(), true, &err, c.unknownFile ? filePk + 1000 : 0)) << c.what;
        EXPECT_EQ(err, c.expected) << c.what;
        // Counted while the transaction is still open: the zeros prove that store undid its own
        // work, not that the ROLLBACK below did.
        EXPECT_EQ(cryptoRows(), 0) << c.what;
        EXPECT_EQ(cipherArtifacts(), 0) << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT subject FROM task WHERE id=?"), {taskPk}).toString(),
                  QStringLiteral("caller write"))
            << c.what << ": only the crypto step is undone";
        // Ends the transaction so that the next round can begin its own.
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
        EXPECT_TRUE(auditTypes().isEmpty()) << c.what;
    }
}

// Stores one record per case over the same file and checks the single event it causes. The status
// picks the event: "xqm" gives an envelope event and the fallback statuses a fallback event, which
// is a warning for receiver_fallback_pending.
TEST_F(CryptoRecordsTest, KeyServiceRecordsAreAuditedWithoutTheirKeyIdentifier)
{
    struct Case {
        VyrnCryptoFileMeta meta;
        QString expected;  // "" for no event
    };
    // provider still says yvok and the status is "local"; the actual provider and the key id are
    // all that point to the key service, and that must be enough for an envelope event.
    VyrnCryptoFileMeta actualOnly = localMeta();
    actualOnly.actualProvider = QStringLiteral("xqm-client");
    actualOnly.xqmKeyId = kKeyId;
    const Case cases[] = {
        {localMeta(), QString()},
        {keyServiceMeta(QStringLiteral("xqm")), QStringLiteral("xqm.crypto.envelope/info")},
        {keyServiceMeta(QStringLiteral("fallback")), QStringLiteral("xqm.crypto.fallback/info")},
        {keyServiceMeta(QStringLiteral("receiver_fallback_pending")), QStringLiteral("xqm.crypto.fallback/warning")},
        {actualOnly, QStringLiteral("xqm.crypto.envelope/info")},
    };
    for (const Case& c : cases) {
        // Leaves at most the event of this case in the table. The query for the task, file and
        // node further down has no WHERE and relies on that.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM audit_event")), QString());
        QString err;
        ASSERT_TRUE(store(c.meta, false, &err)) << err.toStdString();
        const QStringList types = auditTypes();
        EXPECT_EQ(types, c.expected.isEmpty() ? QStringList() : QStringList{c.expected})
            << c.meta.providerStatus.toStdString();
        // A local record has no event whose details could be read.
        if (c.expected.isEmpty())
            continue;
        const QJsonObject details = lastAuditDetails();
        // The event carries a hash in place of the identifier, so events about the same key can
        // still be matched.
        EXPECT_EQ(details.value("keyIDSha256").toString(), keyIdSha256Hex(kKeyId));
        EXPECT_FALSE(details.contains("xqmKeyId"));
        EXPECT_EQ(details.value("providerTaskId").toString(), QStringLiteral("T-crypto"));
        EXPECT_EQ(value(QStringLiteral("SELECT task_id || '/' || file_id || '/' || node_id FROM audit_event")),
                  QVariant(QStringLiteral("T-crypto/F000001/node-a")));
        EXPECT_EQ(auditRowsContaining(kKeyId), 0);
    }
}

// Writes the same 41 records twice, one insertCryptoMeta call per record for the first task and a
// single insertReceivedCryptoMetas call for the twin. The first result serves as the expected
// value for the second, so a change to one way of writing has to be made in the other too.
TEST_F(CryptoRecordsTest, ReceivedRecordsAreTheRowsAndEventsOfRecordingFileAfterFile)
{
    // Records of every kind: local, each key-service status, cut texts, empty blobs, an envelope.
    std::vector<VyrnCryptoFileMeta> metas{localMeta(), keyServiceMeta(QStringLiteral("xqm")),
                                          keyServiceMeta(QStringLiteral("fallback")),
                                          keyServiceMeta(QStringLiteral("receiver_fallback_pending"))};
    // The fifth kind, a local one: a reason that must be cut, empty providers that need defaults,
    // empty blobs and an envelope without a key service.
    VyrnCryptoFileMeta odd = localMeta();
    odd.fallbackReason = QString(600, QLatin1Char('r'));
    odd.preferredProvider.clear();
    odd.actualProvider.clear();
    odd.fallbackProvider.clear();
    odd.wrapIv.clear();
    odd.wrappedKey.clear();
    odd.xqmEnvelope = QJsonObject{{QStringLiteral("a"), 1}};
    metas.push_back(odd);
    // Enough records for a statement of every size the rows are written with.
    for (size_t kinds = metas.size(); metas.size() < 41;)
        metas.push_back(metas[metas.size() % kinds]);

    ASSERT_EQ(exec(QStringLiteral("DELETE FROM audit_event")), QString());
    // Its files get the same file_id values as those of the first task, so the rows can be
    // compared although their keys differ.
    const qint64 twin = addTask({{"task_id", "T-twin"}});
    std::vector<qint64> fileByFile, atOnce;
    for (size_t i = 0; i < metas.size(); ++i) {
        fileByFile.push_back(addFile(taskPk, {{"file_id", QStringLiteral("G%1").arg(i)}}));
        atOnce.push_back(addFile(twin, {{"file_id", QStringLiteral("G%1").arg(i)}}));
    }
    // No file is written under this path, which is why the records are stored without binding.
    const QString path = QStringLiteral("task/node-a/x/cipher/final.yvok");
    QString err;
    for (size_t i = 0; i < metas.size(); ++i) {
        VyrnTaskService service(cfg, conn());
        ASSERT_TRUE(service.insertCryptoMeta(fileByFile[i], path, metas[i], &err, false)) << err.toStdString();
    }
    // Splits the audit log: events up to this id come from the single calls, later ones from the
    // call for the whole list. It must be read between the two.
    const qint64 firstEvent = value(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_event")).toLongLong();
    // The records point into metas, so that vector must not grow or go away until the insert below
    // has returned.
    QList<ReceivedCryptoMeta> records;
    for (size_t i = 0; i < metas.size(); ++i)
        records.append(ReceivedCryptoMeta{atOnce[i], path, &metas[i]});
    ASSERT_TRUE(insertReceivedCryptoMetas(cfg, conn(), records, &err)) << err.toStdString();

    // Row by row in file order, every column but the ids and the two times (the database's clock).
    auto rows = [this](qint64 task) {
        QStringList out;
        QSqlQuery q(conn());
        EXPECT_TRUE(q.exec(
            QStringLiteral(
                // quote() tells NULL from '' and a number from its text.
                "SELECT quote(c.provider), quote(c.preferred_provider), quote(c.actual_provider), "
                "quote(c.fallback_provider), quote(c.fallback_reason), quote(c.provider_status), quote(c.mode), "
                "quote(c.algorithm), quote(c.frame_size), quote(c.cipher_rel_path), quote(c.plain_sha256), "
                "quote(c.cipher_sha256), quote(c.wrap_iv), quote(c.wrapped_key), quote(c.wrapped_key_mac), "
                "quote(c.local_wrap_node_id), quote(c.xqm_key_id), quote(c.xqm_envelope_json), "
                "quote(c.provider_node_id), quote(c.provider_task_id), quote(c.provider_file_id), "
                "quote(c.cipher_artifact_id), typeof(c.created_at), c.created_at=c.updated_at, "
                "f.file_id FROM task_file_crypto c JOIN task_file f ON f.id=c.file_pk WHERE f.task_pk=%1 ORDER BY c.id")
                .arg(task)));
        while (q.next()) {
            QStringList columns;
            // The number of columns in the SELECT above. A column added there is compared only if
            // this count grows with it.
            for (int i = 0; i < 25; ++i)
                columns << q.value(i).toString();
            out << columns.join(QLatin1Char('|'));
        }
        return out;
    };
    const QStringList expected = rows(taskPk);
    // Guards the next comparison, which would also pass if both lists were empty.
    EXPECT_EQ(expected.size(), int(metas.size()));
    EXPECT_EQ(rows(twin), expected);

    // The same key-service events in the same order, one per key-service record.
    auto events = [this](bool later, qint64 from) {
        QStringList out;
        QSqlQuery q(conn());
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT event_type, severity, status, error_code, task_id, file_id, "
                                          "details_json FROM audit_event WHERE id %1 %2 ORDER BY id")
                               .arg(later ? QStringLiteral(">") : QStringLiteral("<="))
                               .arg(from)));
        while (q.next()) {
            QStringList columns;
            // Matches the seven selected columns. Ids and times are left out, as they differ
            // between the two runs; task_id is expected to agree although the files belong to
            // different tasks, since both runs use the same metas.
            for (int i = 0; i < 7; ++i)
                columns << q.value(i).toString();
            out << columns.join(QLatin1Char('|'));
        }
        return out;
    };
    // Three of the five kinds are key-service records: 8 rounds of them among the 41 records.
    EXPECT_EQ(events(false, firstEvent).size(), 24);
    // The 41 records repeat the five kinds: indexes 0 to 39 are eight full rounds, and index 40 is
    // 40 % 5 = 0, a local record without an event. That gives 8 * 3 = 24 events on each side.
    EXPECT_EQ(events(true, firstEvent), events(false, firstEvent));
}

// Adds the receiver's side: a stored record is followed by an unwrap whose outcome is planted
// rather than computed.
class ReceiverFallbackTest : public CryptoRecordsTest {
protected:
    void record(const VyrnCryptoFileMeta& meta, const QString& unwrapProvider, const QString& reason,
                const QString& taskId = QStringLiteral("T-crypto"))
    {
        // Built without its collaborators, since nothing is decrypted here. The planted provider
        // and reason are all that recordReceiverCryptoFallback gets to learn about the unwrap.
        VyrnFileCryptoService crypto(nullptr, nullptr, nullptr);
        crypto.setLastUnwrapForTesting(unwrapProvider, reason);
        VyrnTaskService service(cfg, conn());
        service.recordReceiverCryptoFallback(conn(), filePk, tenantId, taskId, QStringLiteral("F000001"), meta,
                                             crypto);
    }
    // Reads without a WHERE, which works because these tests keep a single crypto row.
    QString status() { return value(QStringLiteral("SELECT provider_status FROM task_file_crypto")).toString(); }
};

TEST_F(ReceiverFallbackTest, MarksOnlyAKeyServiceFileThatTheLocalKeyOpened)
{
    struct Case {
        const char* what;
        VyrnCryptoFileMeta meta;
        QString unwrap;
        QString reason;
    };
    // Each case lacks one of the three conditions for a mark: a key-service record, an unwrap by
    // the local key, and a reason. The other two hold, so each condition is shown to be necessary.
    const Case unchanged[] = {
        {"local record", localMeta(), "yvok", "xqm_timeout"},
        {"key service answered", keyServiceMeta("xqm"), "xqm-client", "xqm_timeout"},
        {"no reason", keyServiceMeta("xqm"), "yvok", ""},
    };
    for (const Case& c : unchanged) {
        QString err;
        ASSERT_TRUE(store(c.meta, false, &err));
        // Storing a key-service record writes an audit event itself, which would spoil the count
        // of zero below.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM audit_event")), QString());
        record(c.meta, c.unwrap, c.reason);
        EXPECT_EQ(status(), c.meta.providerStatus) << c.what;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 0) << c.what;
    }
}

TEST_F(ReceiverFallbackTest, RecordsTheCutReasonAndAuditsTheTasksPartiesWithTheKeyHashed)
{
    // The nodes are set to known values so that the event's source and destination can be checked
    // against the task row.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET src_node='node-b', dst_node='node-a' WHERE id=?"), {taskPk}),
              QString());
    // Close to the expected "receiver_fallback" but not equal, so the check on the status proves
    // that the row was rewritten.
    const VyrnCryptoFileMeta meta = keyServiceMeta(QStringLiteral("receiver_fallback_envelope"));
    QString err;
    ASSERT_TRUE(store(meta, false, &err));
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM audit_event")), QString());
    // 18 + 300 = 318 characters. The mark cuts the reason to 256, less than the 512 that storing a
    // record allows.
    const QString reason = QStringLiteral("xqm_unwrap_failed:") + QString(300, QLatin1Char('r'));
    record(meta, QStringLiteral("yvok"), reason);

    EXPECT_EQ(status(), QStringLiteral("receiver_fallback"));
    // Replaces the xqm_timeout that was stored with the record.
    EXPECT_EQ(value(QStringLiteral("SELECT fallback_reason FROM task_file_crypto")).toString(), reason.left(256));
    ASSERT_EQ(auditTypes(), QStringList{QStringLiteral("xqm.crypto.fallback/warning")});
    // The cut reason also serves as the event's error code, and the corp id is the one SetUp put
    // into cfg.
    EXPECT_EQ(value(QStringLiteral("SELECT corp_id || '|' || src_node || '|' || dst_node || '|' || status || '|' || "
                                   "error_code FROM audit_event")),
              QVariant(QStringLiteral("corp-lc|node-b|node-a|receiver_fallback|") + reason.left(256)));
    const QJsonObject details = lastAuditDetails();
    EXPECT_EQ(details.value("keyIDSha256").toString(), keyIdSha256Hex(kKeyId));
    // Remains the provider named in the record, although yvok opened the key; the latter appears
    // as the fallback provider.
    EXPECT_EQ(details.value("actualProvider").toString(), QStringLiteral("xqm-client"));
    EXPECT_EQ(details.value("fallbackProvider").toString(), QStringLiteral("yvok"));
    EXPECT_EQ(details.value("fallbackReason").toString(), reason.left(256));
    EXPECT_EQ(auditRowsContaining(kKeyId), 0);

    // A task this node does not know gets its row marked but no audit event.
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM audit_event")), QString());
    // Overwrites the mark from the first call, so that the same status afterwards must come from
    // the second one.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file_crypto SET provider_status='x'")), QString());
    record(meta, QStringLiteral("yvok"), reason, QStringLiteral("T-elsewhere"));
    EXPECT_EQ(status(), QStringLiteral("receiver_fallback"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 0);
}
