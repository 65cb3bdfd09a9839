// The file-channel stream of an encrypted task file, on the task area's side: which file a download lease the
// download decision took stands for, the single claim of that lease, the opened cipher source and the body that
// decrypts it frame by frame as it is sent. Reads processing_lease, task and task_file; writes only the lease's
// claim mark, the audit event of a failed stream and the streamed-bytes metric. Knows nothing of HTTP: the caller
// reads the request and writes the reply.
#pragma once

#include "core/vyrn_config.h"
#include "task/vyrn_task_download_stream.h"

#include <QString>

#include <functional>
#include <memory>

struct VyrnDataPlaneAuthRequest;

// What the lease and the file row say about the file being sent.
struct VyrnTaskStreamFile {
    qint64 tenantId = 0;
    QString corpId;
    qint64 userId = 0;  // from the lease's owner key; 0 when it names none
    QString taskId;
    QString fileId;
    qint64 filePk = 0;
    QString srcNode;
    qint64 size = 0;
    QString name;
};

// Why a stream was not opened: `code` (its part before the first ':' is the public reason) and the HTTP `status`.
// `rangeUnsatisfiable` when the caller's range check refused the file's size; the code is then empty and the
// answer is the byte-range refusal.
struct VyrnTaskStreamRefusal {
    QString code;
    int status = 500;
    bool rangeUnsatisfiable = false;
};

// The body of one stream: the range's verified plain bytes, then, on the final call (a null buffer or the end), the
// streamed-bytes metric and the audit of an integrity failure. All calls come on one thread, one at a time.
class VyrnTaskDownloadStream {
public:
    VyrnTaskDownloadStream(std::shared_ptr<const VyrnConfig> config, VyrnTaskStreamFile file,
                           VyrnTaskCipherSource source, qint64 offset, qint64 length);
    bool open(QString* err);
    const VyrnTaskStreamFile& file() const { return file_; }
    qint64 offset() const { return offset_; }
    qint64 length() const { return length_; }
    // Bytes written into buffer; 0 ends the body.
    std::size_t read(char* buffer, std::size_t capacity);

private:
    std::shared_ptr<const VyrnConfig> config_;
    VyrnTaskStreamFile file_;
    VyrnFramedRangeReader reader_;
    qint64 offset_;
    qint64 length_;
    bool finished_ = false;
};

// The caller's reading of the request's byte range against the file's plain size: false when it cannot be served,
// else the range's offset and length.
using VyrnTaskStreamRangeCheck = std::function<bool(qint64 size, qint64* offset, qint64* length)>;

// Opens the stream a granted file-channel download of `parsed` (a well-formed "download" request) asks for with
// lease `leaseId`, in this order: the lease must be an active download lease of the front proxy's decision on the
// content of the named file in the request's tenant (else 403 "forbidden"); the lease is claimed once (403 for it
// again); `rangeFits` reads the range; the cipher source opens (a plain file whose final copy went missing is 404
// "file_content_unavailable", any other failure the decrypt worker's public reason, 503 when retrying can help,
// else 409); the body's reader opens (a failure is audited and refused with 409). False with *refusal on any step.
bool openTaskDownloadStream(const std::shared_ptr<const VyrnConfig>& config, const VyrnDataPlaneAuthRequest& parsed,
                            const QString& leaseId, const VyrnTaskStreamRangeCheck& rangeFits,
                            std::shared_ptr<VyrnTaskDownloadStream>* stream, VyrnTaskStreamRefusal* refusal);
