// Fixture of the upload tests: a fresh database of the project schema in a temporary directory, opened through
// the real handle, with builders for the task, file, leaf, artifact and reservation rows the manifest code reads,
// and the chunk files of the storage layout.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "upload/vyrn_chunk_verify.h"
#include "support/qstring_print.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace upload_test {

// The two hash schemes a file of a task declares.
inline const QString kMerkle = QStringLiteral("chunk-merkle-v1");
inline const QString kWhole = QStringLiteral("whole-sha256-v0");

// Lower-case hex SHA-256 of the bytes.
QString sha256Hex(const QByteArray& bytes);
// Deterministic pseudo-random bytes.
QByteArray patternBytes(qint64 size, quint32 seed);
// The chunk-merkle-v1 root computed here from the description of the scheme, independently of the server's code.
QString referenceMerkleRoot(const QByteArray& content, qint64 chunkSize);
QString referenceEmptyRoot(qint64 chunkSize);

}  // namespace upload_test

class UploadDbTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    const QSqlDatabase& conn() const { return db_; }

    qint64 addTask(const QVariantMap& fields = {});
    // A file of the task with chunk_cnt derived from size and chunk size unless the fields give it; "building" for
    // "chunk-merkle-v1", "legacy" otherwise.
    qint64 addFile(qint64 taskPk, qint64 size, qint64 chunkSize, const QString& scheme,
                   const QVariantMap& fields = {});
    // The file's "chunk" artifact (with its content object), as task creation registers it.
    qint64 addChunkArtifact(qint64 filePk, qint64 physicalSize);
    // An active "data" reservation row; its id goes into the task.
    void addReservation(qint64 taskPk, const QString& reservationId, qint64 granted, qint64 consumed,
                        qint64 reserved);

    QString chunkPath(qint64 filePk, int index);
    QStringList chunkPaths(qint64 filePk);
    QString finalPath(qint64 filePk);
    // Writes the content's chunks (by the file's chunk size) to the storage layout.
    void writeChunks(qint64 filePk, const QByteArray& content);
    // Batch entries of the content's chunks [first, last].
    static QJsonArray entries(const QByteArray& content, qint64 chunkSize, int first, int last);
    // Both halves of an acknowledgement, the second in BEGIN IMMEDIATE under the manifest mutex.
    bool ack(qint64 filePk, int index, qint64 length, const QString& sha, QString* err,
             ChunkHashCheck* check = nullptr);
    // A committed manifest over the content with every chunk acknowledged, as the acknowledgements leave it: full
    // bitmap, chunk_fin_cnt = chunk_cnt, chunk artifact size = file size, task and file in "R".
    void committedFile(qint64* taskPk, qint64* filePk, const QByteArray& content, qint64 chunkSize,
                       const QVariantMap& taskFields = {});

    QVariant value(const QString& sql, const QVariantList& binds = {});
    QString exec(const QString& sql, const QVariantList& binds = {});  // empty on success
    qint64 insert(const QString& table, const QVariantMap& fields);
    // A stable picture of everything the upload code writes for the file (rows of task_file, task, leaves,
    // artifacts and reservations), to show that a failure wrote nothing.
    QString snapshot(qint64 filePk);

    QTemporaryDir dir_;
    VyrnConfig config_;
    std::unique_ptr<VyrnDb> handle_;
    QSqlDatabase db_;
    qint64 tenantId = 0;
    int seq_ = 0;
};
