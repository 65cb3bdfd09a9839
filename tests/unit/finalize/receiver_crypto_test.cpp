// Files received from a peer node whose content key the peer's key service wraps: finalize encrypts them with the
// sender's key when this node can unwrap it, and fails them when it cannot and no fresh key is allowed; the download
// side adds a local envelope once the key service answers, and marks the row pending while it does not. The key
// service is the simulated key-service library. A plain copy asked for while the key service is away waits for it in
// the file reads until the decrypt job runs again.
#include "finalize_fixture.h"

#include "../crypto/xqm_test_support.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "task/vyrn_download_preparation.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>

using namespace finalize_test;

namespace {

const QString kPeer = QStringLiteral("node-peer");

}  // namespace

class ReceiverCryptoTest : public FinalizeTest {
protected:
    void SetUp() override
    {
        FinalizeTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(xqmtest::sim().reset) << "simulated key-service library not loadable";
        xqmtest::cleanUpKeyService();
    }
    void TearDown() override
    {
        xqmtest::cleanUpKeyService();
        FinalizeTest::TearDown();
    }

    // The provider of the next call is built afresh from the next configuration; the simulator keeps its session
    // keys, as the peer's key service would.
    static void dropProvider()
    {
        shutdownXqmProvider();
        resetXqmCallGuardForTest();
    }

    // This node's view of the key service: reachable (the simulator) or not configured at all.
    void useKeyService(bool reachable)
    {
        dropProvider();
        config_.crypto.provider = QStringLiteral("xqmPreferred");
        config_.crypto.xqm = xqmtest::simXqmConfig();
        config_.crypto.xqm.enabled = reachable;
    }

    // The peer's encryption of the content: its metadata (key-service envelope, the peer's own local envelope
    // unless the peer required the key service) and its cipher file, placed where the row will say it is.
    VyrnCryptoFileMeta senderEncryption(const QByteArray& content, const QString& peerProvider, const QString& taskId,
                                        const QString& fileId, const QString& cipherRel)
    {
        CryptoConfig peer = xqmtest::keyServiceConfig(peerProvider, true);
        peer.enabled = true;
        const QString work = server_.workDir();
        peer.masterKeyPath = work + QStringLiteral("/peer-keys/m.json");
        VyrnBulkCryptoProvider bulk;
        QString err;
        EXPECT_TRUE(bulk.load(peer, &err)) << err.toStdString();
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &peer);
        crypto.setContext(kPeer, taskId, fileId);
        const QString plain = work + QStringLiteral("/peer-plain.bin");
        EXPECT_TRUE(writeAll(plain, content));
        const QString cipher = config_.dataRoot + QLatin1Char('/') + cipherRel;
        QDir().mkpath(QFileInfo(cipher).absolutePath());
        VyrnCryptoFileMeta meta;
        EXPECT_TRUE(crypto.encryptFile(plain, cipher, peer.masterKeyPath, 4096, &meta, &err)) << err.toStdString();
        EXPECT_EQ(meta.provider, QStringLiteral("xqm-client")) << meta.providerStatus.toStdString();
        dropProvider();
        return meta;
    }

    // A received task file (source node the peer) with the peer's metadata stored for it.
    SeededTask receivedFile(const QByteArray& content, const QString& peerProvider, bool ready = true)
    {
        SeededTask task = seed({FileSpec{content, 4096, QStringLiteral("whole-sha256-v0"), ready}},
                               {{QStringLiteral("srcNode"), kPeer}});
        const SeededFile& f = task.files.at(0);
        const QString rel = QStringLiteral("task/%1/tenant-%2/%3/%4/cipher/final.yvok")
                                .arg(kPeer)
                                .arg(tenantId_)
                                .arg(task.taskId, f.fileId);
        const VyrnCryptoFileMeta meta = senderEncryption(content, peerProvider, task.taskId, f.fileId, rel);
        QString err;
        EXPECT_TRUE(tasks().insertCryptoMeta(f.filePk, rel, meta, &err, false)) << err.toStdString();
        return task;
    }

    QString cryptoRow(qint64 filePk) const
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT * FROM task_file_crypto WHERE file_pk=?"));
        q.addBindValue(filePk);
        if (!q.exec() || !q.next())
            return QString();
        QStringList cells;
        for (int i = 0; i < q.record().count(); ++i)
            cells << q.value(i).toString();
        return cells.join(QLatin1Char('|'));
    }
};

TEST_F(ReceiverCryptoTest, AReceivedFileIsEncryptedWithTheSendersKey)
{
    useKeyService(true);
    const QByteArray content = patternBytes(9000, 31);
    const SeededTask task = receivedFile(content, QStringLiteral("xqmPreferred"));
    const qint64 filePk = task.files.at(0).filePk;
    useKeyService(true);
    QString err;
    ASSERT_TRUE(tasks().finalizePendingFile(task.taskPk, filePk, &err)) << err.toStdString();
    EXPECT_EQ(fileState(filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(fact(filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_meta_recovered"));
    EXPECT_EQ(value(QStringLiteral("SELECT provider_node_id || ' ' || plain_sha256 || ' ' || cipher_sha256 "
                                   "FROM task_file_crypto WHERE file_pk=?"),
                    {filePk})
                  .toString(),
              kPeer + QLatin1Char(' ') + sha256Hex(content) + QLatin1Char(' ') +
                  sha256Hex(readAll(taskCipherPath(config_, kPeer, tenantKey(tenantId_), task.taskId,
                                                   task.files.at(0).fileId))));
}

TEST_F(ReceiverCryptoTest, WithoutTheKeyServiceAndNoFreshKeyAllowedTheFileFails)
{
    useKeyService(true);
    const SeededTask task = receivedFile(patternBytes(3000, 32), QStringLiteral("xqmRequired"));
    const qint64 filePk = task.files.at(0).filePk;
    ASSERT_EQ(value(QStringLiteral("SELECT fallback_provider FROM task_file_crypto WHERE file_pk=?"), {filePk})
                  .toString(),
              QStringLiteral("none"));
    useKeyService(false);
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_TRUE(err == QLatin1String("receiver_fallback_encrypt_failed") || err.startsWith(QLatin1String("xqm_")) ||
                err.startsWith(QLatin1String("receiver_")))
        << err.toStdString();
    EXPECT_EQ(fact(filePk, QStringLiteral("crypto")), QStringLiteral("failed/") + err);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(),
              QStringLiteral("E"));
}

TEST_F(ReceiverCryptoTest, ALocallyEncryptedFileKeepsItsMetadata)
{
    const SeededTask task = seed({FileSpec{patternBytes(2500, 33), 4096, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    QString err;
    ASSERT_TRUE(tasks().finalizePendingFile(task.taskPk, f.filePk, &err)) << err.toStdString();
    const QString before = cryptoRow(f.filePk);
    VyrnCryptoFileMeta meta;
    QString rel;
    ASSERT_TRUE(tasks().ensureReceiverFallbackEnvelope(f.filePk, task.taskId, f.fileId, &meta, &rel, &err))
        << err.toStdString();
    EXPECT_EQ(cryptoRow(f.filePk), before);
    EXPECT_EQ(rel, QStringLiteral("task/%1/tenant-%2/%3/%4/cipher/final.yvok")
                       .arg(config_.nodeId)
                       .arg(tenantId_)
                       .arg(task.taskId, f.fileId));
    EXPECT_EQ(meta.plainSha256, sha256Hex(f.content));
}

// The key service down: the row waits marked pending. Back: a local envelope under this node's master key is added,
// which opens the peer's cipher here; a second call changes nothing.
TEST_F(ReceiverCryptoTest, TheLocalEnvelopeIsAddedOnceTheKeyServiceAnswers)
{
    const QByteArray content = patternBytes(6000, 34);
    const SeededTask task = receivedFile(content, QStringLiteral("xqmPreferred"), false);
    const SeededFile& f = task.files.at(0);

    useKeyService(false);
    QString err;
    EXPECT_FALSE(tasks().ensureReceiverFallbackEnvelope(f.filePk, task.taskId, f.fileId, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("key_service_unavailable"));
    EXPECT_EQ(value(QStringLiteral("SELECT provider_status || ' ' || (fallback_reason!='') FROM task_file_crypto "
                                   "WHERE file_pk=?"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("receiver_fallback_pending 1"));

    useKeyService(true);
    err.clear();
    VyrnCryptoFileMeta meta;
    ASSERT_TRUE(tasks().ensureReceiverFallbackEnvelope(f.filePk, task.taskId, f.fileId, &meta, nullptr, &err))
        << err.toStdString();
    EXPECT_EQ(meta.providerStatus, QStringLiteral("receiver_fallback_envelope"));
    EXPECT_EQ(value(QStringLiteral("SELECT provider_status || ' ' || local_wrap_node_id || ' ' || fallback_reason "
                                   "FROM task_file_crypto WHERE file_pk=?"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("receiver_fallback_envelope ") + config_.nodeId + QLatin1Char(' '));
    QString why;
    EXPECT_EQ(independentDecrypt(f.filePk, &why), content) << why.toStdString();
    EXPECT_EQ(toolDecrypt(f.filePk, &why), content) << why.toStdString();

    const QString after = cryptoRow(f.filePk);
    ASSERT_TRUE(tasks().ensureReceiverFallbackEnvelope(f.filePk, task.taskId, f.fileId, nullptr, nullptr, &err))
        << err.toStdString();
    EXPECT_EQ(cryptoRow(f.filePk), after);
}

TEST_F(ReceiverCryptoTest, APlainCopyWaitingForTheKeyServiceShowsTheWaitUntilItsJobRunsAgain)
{
    const QByteArray content = patternBytes(6000, 35);
    const SeededTask task = receivedFile(content, QStringLiteral("xqmPreferred"));
    const SeededFile& f = task.files.at(0);
    auto fileRow = [&] {
        QString err;
        const QJsonArray list = taskFileListJson(tasks(), task.taskPk, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return list.isEmpty() ? QJsonObject() : list.at(0).toObject();
    };
    auto askForCopy = [&] {
        VyrnFilePreparationState state;
        QString err;
        EXPECT_TRUE(tasks().prepareDownloadPlain(f.filePk, kPeer, tenantId_, config_.tenant.corpId, task.taskId,
                                                 f.fileId, true, &state, &err))
            << err.toStdString();
        return state;
    };

    useKeyService(false);
    EXPECT_FALSE(askForCopy().ready);
    EXPECT_FALSE(fileRow().contains(QStringLiteral("waitReason")));  // just queued: no wait yet
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    ASSERT_EQ(tasks().processPendingDownloadDecryptJobs(QStringLiteral("test-worker"), 1, &err), 1)
        << err.toStdString();
    ASSERT_EQ(value(QStringLiteral("SELECT status || ' ' || reason_code FROM backend_job")).toString(),
              QStringLiteral("failed key_service_unavailable"));
    QJsonObject row = fileRow();
    EXPECT_EQ(row.value(QStringLiteral("waitReason")).toString(), QStringLiteral("waiting_for_key_service"));
    EXPECT_EQ(row.value(QStringLiteral("waitMessage")).toString(), QStringLiteral("Waiting for the key service"));
    EXPECT_EQ(row.value(QStringLiteral("waitStep")).toString(), QStringLiteral("download_preparation"));
    EXPECT_GE(row.value(QStringLiteral("waitSince")).toInteger(), before);
    EXPECT_GE(row.value(QStringLiteral("nextRetryAt")).toInteger(), before + 60);

    // The key service is back and the retry is due: the job runs, makes the copy, and the wait is gone.
    useKeyService(true);
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=?"), {before}), QString());
    ASSERT_EQ(tasks().processPendingDownloadDecryptJobs(QStringLiteral("test-worker"), 1, &err), 1)
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM backend_job")).toString(), QStringLiteral("succeeded"));
    row = fileRow();
    for (const char* key : {"waitReason", "waitSince", "nextRetryAt"})
        EXPECT_FALSE(row.contains(QLatin1String(key))) << key;
    EXPECT_TRUE(askForCopy().ready);
}
