// The front proxy's auth sub-request routes (registered by registerVyrnDrogonBatch11GateRoutes) and their refusal.
#pragma once

#include "gateway/vyrn_http_reply.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The refusal of an auth sub-request: {"err": code} (the text before the first ':', "forbidden" when empty),
// X-Vyr-Error, X-Vyr-Status (the status as given) and the decision's headers. In auth-request mode the reply
// status becomes 401 for 507 or a storage code, 500 for 503, else 403.
VyrnHttpResponse fileChannelAuthErrorReply(const QString& errorText, int status,
                                           const QList<QPair<QByteArray, QByteArray>>& headers, bool authRequestMode);
