#include "storage/vyrn_content_ledger.h"

#include <QRandomGenerator>

// No ledger rows exist in this build: artifact and lease bookkeeping has nothing to write, and callers use the task's
// own storage paths.

bool VyrnContentLedgerService::updateArtifact(qint64, qint64, const QString&, const QString&, const QString&, bool,
                                              QString*)
{
    return true;
}

bool VyrnContentLedgerService::abandonFailedOutput(qint64, qint64, const QString&, QString*)
{
    return true;
}

bool VyrnContentLedgerService::upsertArtifact(qint64, const QString&, const QString&, const QString&, const QString&,
                                              qint64, const QString&, const QString&, const QString&, bool,
                                              qint64* artifactId, QString*)
{
    if (artifactId)
        *artifactId = 0;
    return true;
}

QString VyrnContentLedgerService::acquireLease(qint64, qint64, qint64, const QString&, const QString&, const QString&,
                                               const QString&, int, QString*)
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words, 4);
    return QStringLiteral("CL") +
           QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex().toUpper());
}

bool VyrnContentLedgerService::releaseLease(const QString&, const QString&, QString*)
{
    return true;
}
