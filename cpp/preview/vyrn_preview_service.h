// The preview service as the approval workflow reaches it: a value of a configuration copy and a database handle
// copy with the one operation that checks a preview source and opens the preview. Until the preview service is
// built, opening refuses with 503 "preview_service_unavailable" and touches nothing; a test seam answers in its
// place. Replace it with the real service (same class name and signature); callers need no change.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

class VyrnPreviewService
{
  public:
    VyrnPreviewService(const VyrnConfig& config, const QSqlDatabase& db);

    // The preview of one source ({"sourceType", "corpId", ...}) for the caller: the reply object, or an empty
    // object with the code and status set.
    QJsonObject open(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);

    using OpenHook =
        std::function<QJsonObject(const AuthUser& caller, const QJsonObject& request, QString* err, int* status)>;
    // Tests, process-wide: a non-empty hook answers every open; an empty one restores the refusal.
    static void setOpenHookForTesting(const OpenHook& hook);

  private:
    VyrnConfig config;
    QSqlDatabase db;
};
