// The text a task file's content version hashes: written directly, it must stay the document's compact JSON.
#include "task/vyrn_content_version_text.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <limits>

namespace
{

TEST(ContentVersionText, IsTheDocumentsCompactJson)
{
    VyrnTaskContentVersionFields plain;
    plain.filePk = 7;
    plain.fileId = QStringLiteral("F1");
    plain.size = 1024;
    plain.fileSha256 = QStringLiteral("ab");
    plain.contentPathSize = 1024;
    // The shape of the document, fixed: a prepared copy is kept under the hash of exactly this text.
    EXPECT_EQ(taskFileContentVersionText(plain),
              QByteArray(R"({"algorithm":"","cipherRelPath":"","cipherSha256":"","contentPathSize":1024,)"
                         R"("crypto":false,"fileId":"F1","filePk":"7","fileSha256":"ab","frameSize":4096,)"
                         R"("plainSha256":"","schema":"task-file-content-v1","size":1024})"));

    VyrnTaskContentVersionFields encrypted = plain;
    encrypted.crypto = true;
    encrypted.cipherRelPath = QStringLiteral("node-a/t1/T-1/F1.cipher");
    encrypted.plainSha256 = QString(64, 'c');
    encrypted.cipherSha256 = QString(64, 'd');
    encrypted.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    encrypted.frameSize = 65536;
    encrypted.size = qint64(5) << 40;

    VyrnTaskContentVersionFields missing = plain;
    missing.contentPathSize = -1;
    missing.fileId = QStringLiteral("文件 \"1\"\\\t");
    missing.filePk = std::numeric_limits<qint64>::max();
    missing.fileSha256.clear();

    for (const VyrnTaskContentVersionFields& fields : {plain, encrypted, missing}) {
        EXPECT_EQ(taskFileContentVersionText(fields),
                  QJsonDocument(taskFileContentVersionDocument(fields)).toJson(QJsonDocument::Compact))
            << fields.fileId.toStdString();
    }
}

}  // namespace
