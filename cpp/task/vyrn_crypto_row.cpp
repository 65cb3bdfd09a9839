/*
 * Copies one selected row into encryption metadata by column position, counted from an offset so
 * that the columns may follow others in a join. Nothing here checks column names, so a query that
 * changes its order has to change together with these offsets.
 */
#include "task/vyrn_crypto_row.h"

#include "db/vyrn_db_point_read.h"

#include <QJsonDocument>

void readCryptoMetaRow(const VyrnPointRead& q, int first, VyrnCryptoFileMeta* meta, QString* cipherRelPath)
{
    if (meta) {
        // Filled apart and assigned whole, so nothing from an earlier row survives in *meta when a
        // caller reuses it.
        VyrnCryptoFileMeta m;
        m.provider = q.text(first);
        m.mode = q.text(first + 1);
        m.algorithm = q.text(first + 2);
        // A NULL leaves the frame size that the metadata type starts with.
        if (!q.isNull(first + 3))
            m.frameSize = int(q.int64(first + 3));
        m.plainSha256 = q.text(first + 4);
        m.cipherSha256 = q.text(first + 5);
        m.wrapIv = q.blob(first + 6);
        m.wrappedKey = q.blob(first + 7);
        m.wrappedKeyMac = q.blob(first + 8);
        const QString preferred = q.text(first + 9);
        const QString actual = q.text(first + 10);
        const QString fallback = q.text(first + 11);
        // Needs provider to be read already: a row with provider "xqm-client" and an empty
        // preferred_provider gets "xqm-client" here.
        m.preferredProvider = preferred.isEmpty() ? m.provider : preferred;
        m.actualProvider = actual.isEmpty() ? m.provider : actual;
        m.fallbackProvider = fallback.isEmpty() ? QStringLiteral("yvok") : fallback;
        m.fallbackReason = q.text(first + 12);
        m.providerStatus = q.text(first + 13);
        m.localWrapNodeId = q.text(first + 14);
        m.xqmKeyId = q.text(first + 15);
        // Most records carry no key-service envelope: an empty text or "{}" is the empty object without a parse.
        const QString envelope = q.text(first + 16);
        // For text that fails to parse, or that holds an array, object() gives an empty object, so
        // a bad envelope doesn't stop the read.
        if (!envelope.isEmpty() && envelope != QLatin1String("{}"))
            m.xqmEnvelope = QJsonDocument::fromJson(envelope.toUtf8()).object();
        m.providerNodeId = q.text(first + 17);
        m.providerTaskId = q.text(first + 18);
        m.providerFileId = q.text(first + 19);
        *meta = m;
    }
    // Independent of meta, so a caller may ask for the path alone.
    if (cipherRelPath)
        *cipherRelPath = q.text(first + 20);
}
