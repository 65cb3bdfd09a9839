// The export download: a succeeded export job's CSV file handed to its tenant, whole or as one byte range, paced by
// the download byte limits. The database checks run on the request pool; the file checks (confinement, size,
// digest), the headers and the reply run on a pool of their own, so hashing a large file holds neither an I/O
// loop nor a request thread. The body is read by PacedExportStream on the HTTP layer's stream threads.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "gateway/vyrn_drogon_registrar.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class VyrnDb;

// The body of one export download: `length` bytes from `offset`, at most 64 KiB per read, each chunk paced before
// it is read (as the caller when `user` is set, else as the system with `ownerKey`). The file is opened on the
// first read and the database connection on the first pacing; both are closed when the body ends, and all calls
// come on one thread, one at a time.
class PacedExportStream
{
  public:
    static constexpr qint64 kMaxRead = 65536;

    PacedExportStream(std::shared_ptr<const VyrnConfig> config, QString filePath, qint64 tenantId, QString corpId,
                      QString ownerKey, std::optional<AuthUser> user, qint64 offset, qint64 length);
    ~PacedExportStream();
    PacedExportStream(const PacedExportStream&) = delete;
    PacedExportStream& operator=(const PacedExportStream&) = delete;

    // Bytes written into data; 0 ends the body (a null data ends it too).
    std::size_t read(char* data, unsigned long long len);
    bool isFinished() const
    {
        return finished.load();
    }
    // Ends the body at the next read and any pacing wait now.
    void finish();

    // Tests: replaces the rate limiter's pacing call (bytes, continue test) -> granted.
    std::function<bool(qint64 bytes, const std::function<bool()>& keepGoing)> paceOverride;

  private:
    bool pace(qint64 bytes);
    void close();

    std::shared_ptr<const VyrnConfig> config;
    QFile file;
    qint64 tenantId;
    QString corpId;
    QString ownerKey;
    std::optional<AuthUser> user;
    qint64 offset;
    qint64 remaining;
    std::atomic<bool> finished{false};
    std::unique_ptr<VyrnDb> db;
};

// The handler of the download route (GET and HEAD); answers through reply exactly once.
void exportDownloadHandler(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply);
