// Helpers of the tests in which two real servers exchange a file: the configuration of a node that trusts one peer
// over mutual TLS through the peer's node front, a send seeded by the pipeline tool as an uploaded and approved task,
// and a recipient's download of a task file through a front proxy of the node's own. Nothing here starts a node.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <string>

namespace zulvas_test {

// Whether the condition holds within the time, asked every 50 ms.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000);

// What a node needs to trust its peer: the authority and its own client certificate, the peer's identity, where the
// peer's front listens and which certificate of the peer it pins.
struct PeerTrust {
    QString nodeId;
    QString peerId;
    quint16 peerFrontPort = 0;
    QString peerCertSha256;
    QString caPath;
    QString certPath;
    QString keyPath;
    QString crlPath;
};

// Sets the keys of a two-node test on `config`: the node and its tenant "corp-x", storage lines that let every
// write through, encryption with the OpenSSL provider and a master key in `workDir`, the clamd at `clamdSocket`, the
// chunk size, quick transfer retries, and mutual TLS with the one peer. Admission is on for the receiver only.
void setPeerNodeConfig(QJsonObject& config, const PeerTrust& trust, const QString& workDir, const QString& clamdSocket,
                       qint64 chunkSize, bool admission);

// A send of alice to bob@node-b with one file of the bytes at contentPath, seeded by `tests/pipeline_tool
// seed-task` with the sending node's configuration as an uploaded and approved task, its recipient row written into
// the sending node's SQLite file (while its server runs, a busy answer is tried again). taskPk 0 and the words of
// the first refusal in error when a step failed.
struct SeededTask {
    qint64 taskPk = 0;
    QString taskId;
    std::string error;
};
SeededTask seedSendToBob(const QString& configPath, const QString& dbPath, qint64 tenant, const QString& contentPath,
                         const QString& fileName, qint64 chunkSize);
// The same for a sending node of any engine: its recipient row is written through `senderSql`, which runs one
// statement with its values on the sending node's database and answers the driver's words of a failure (empty when
// it ran).
using SenderSql = std::function<QString(const QString& sql, const QVariantList& values)>;
SeededTask seedSendToBob(const QString& configPath, const SenderSql& senderSql, qint64 tenant,
                         const QString& contentPath, const QString& fileName, qint64 chunkSize);

// A recipient's download of a task file through a front proxy started for it before the server at serverPort (its
// uploads and downloads under dataRoot): the download is prepared, authorized and fetched with curl into outPath.
// The bytes it got; empty with the failure in *failure when a step was refused.
QByteArray downloadTaskFileThroughFront(quint16 serverPort, const QString& dataRoot, const QString& token,
                                        const QString& taskId, const QString& fileId, const QString& outPath,
                                        std::string* failure);

}  // namespace zulvas_test
