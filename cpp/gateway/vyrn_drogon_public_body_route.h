#pragma once
// The anonymous body routes: no caller check and no audit; the client address is the connection's own, whatever
// the body says. Call: QJsonObject (Service::*)(const QJsonObject& body, QString* err, int* status); the service is
// built per request from (const VyrnConfig&, QSqlDatabase) and dropped before the connection. A route whose refusals
// say more than the error envelope passes `refusal`, which answers the service's err and status in its place.
#include "core/vyrn_config.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"

#include <QJsonObject>
#include <QString>

#include <memory>
#include <string>

template <typename Service, typename Call>
void vyrnDrogonRegisterPublicBodyRoute(const VyrnConfig& configuration, const std::string& path, Call call,
                                       VyrnHttpResponse (*refusal)(const QString& err, int status) = nullptr)
{
    auto config = std::make_shared<const VyrnConfig>(configuration);
    vyrnDrogonRegisterDeclaredHandler(
        QString::fromStdString(path),
        [config, call, refusal](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            QString err;
            QJsonObject body = vyrnDrogonRequestJson(*request, &err);
            if (!err.isEmpty()) {
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, 400)));
                return;
            }
            body.insert(QStringLiteral("_publicClientIp"), vyrnDrogonRequestMeta(*request).clientIp);
            VyrnDb db(*config);
            if (!db.open(&err)) {
                const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(refusal.error, refusal.status)));
                return;
            }
            int status = 200;
            QJsonObject result;
            {
                Service service(*config, db.database());
                result = (service.*call)(body, &err, &status);
            }
            if (err.isEmpty())
                reply(vyrnDrogonToResponse(vyrnDrogonDataResponse(result, status)));
            else
                reply(vyrnDrogonToResponse(refusal ? refusal(err, status) : vyrnDrogonErrorResponse(err, status)));
        },
        vyrnDrogonGetPostMethods());
}
