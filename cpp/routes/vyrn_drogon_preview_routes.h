// The preview route group: the signed-in and public open and status routes (JSON), and the two resource routes
// that stream the previewed bytes inline, paced per read by the rate limiter. The public resource route answers its
// refusals with an HTML page.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "http/http_message.h"

#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct VyrnPreviewResource;

// The state of one streamed preview body. The HTTP layer calls read on one stream lane thread, one call at a time,
// after the handler has returned. Each pacing call takes that thread's idle database
// connection and gives it back, so the streams a lane serves share one connection instead of holding one each.
class PacedPreviewStream
{
  public:
    static constexpr qint64 kMaxRead = 65536;

    PacedPreviewStream(std::shared_ptr<const VyrnConfig> config, std::shared_ptr<QFile> file, qint64 size,
                       qint64 tenantId, QString corpId, QString label, std::optional<AuthUser> user);
    ~PacedPreviewStream();
    PacedPreviewStream(const PacedPreviewStream&) = delete;
    PacedPreviewStream& operator=(const PacedPreviewStream&) = delete;

    // At most min(left, 65536, len) bytes, each read paced first; 0 ends the body (also a refused pacing call, a
    // null buffer or a short file: the client then sees fewer bytes than announced).
    std::size_t read(char* dst, std::size_t len);
    bool isClosed() const
    {
        return closed_.load();
    }

    using PaceCall =
        std::function<bool(const PacedPreviewStream& stream, qint64 bytes, const std::function<bool()>& goOn)>;
    // Tests, process-wide: a non-empty call replaces the rate limiter's pacing of every preview stream.
    static void setPaceForTesting(PaceCall call);

    const QString& label() const
    {
        return label_;
    }
    bool hasUser() const
    {
        return user_.has_value();
    }

  private:
    bool pace(qint64 bytes);
    void close();

    std::shared_ptr<const VyrnConfig> config_;
    std::shared_ptr<QFile> file_;
    qint64 size_ = 0;
    qint64 tenantId_ = 0;
    QString corpId_;
    QString label_;
    std::optional<AuthUser> user_;
    qint64 offset_ = 0;
    std::atomic<bool> closed_{false};
};

// The 200 answer of a resource route: the resource's served type, inline, no-store, the stored-bytes headers
// (nosniff and the sandboxing policy), unbuffered at the front proxy, with the byte rate for it when one applies.
// HEAD: the same headers and no body.
zhttp::HttpResponse vyrnDrogonPreviewResourceResponse(const std::shared_ptr<const VyrnConfig>& config,
                                                      const VyrnPreviewResource& resource, qint64 tenantId,
                                                      const QString& corpId, const QString& label, const AuthUser* user,
                                                      bool head, qint64 bytesPerSecond);
// The refusal page of the public resource route, titled by the code (the part before the first ':'), with the
// stored-bytes headers.
zhttp::HttpResponse vyrnDrogonPublicPreviewErrorPage(const QString& err, int status);
// The title that page shows for a code.
QString publicPreviewErrorTitle(const QString& err);

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonPreviewRoutes(const VyrnConfig& config);
