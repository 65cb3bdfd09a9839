// The encrypted task file a file-channel download streams from: its cipher file, the frame layout it must have
// and its unwrapped content key. The download is decrypted frame by frame as it is sent (vyrn_framed_range_reader.h);
// nothing of it is written to disk in plain.
#pragma once

#include "crypto/vyrn_secure_bytes.h"
#include "task/vyrn_framed_range_reader.h"

#include <QString>

class VyrnTaskService;

struct VyrnTaskCipherSource {
    QString cipherPath;
    VyrnFramedLayout layout;
    SecureBytes contentKey;
};

// Opens the source of an encrypted task file of `plainSize` bytes whose task comes from srcNode: the crypto row
// (with a local envelope added first where only another node's key service wraps the key, as the decrypt worker
// does), the stored cipher copy and the key. The failure codes are the decrypt worker's ("crypto_meta_not_found",
// "key_service_unavailable", "xqm_*", "crypto_*"); mapDownloadPreparationError names their public reason.
bool openTaskCipherSource(VyrnTaskService& tasks, qint64 filePk, const QString& srcNode, qint64 tenantId,
                          const QString& taskId, const QString& fileId, qint64 plainSize, VyrnTaskCipherSource* source,
                          QString* err);
