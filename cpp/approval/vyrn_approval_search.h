// The conditions of the approval search, built apart from the search itself so tests can read their query plans.
#pragma once

#include "core/vyrn_common.h"

#include <QJsonObject>
#include <QString>
#include <QVariantList>

// The WHERE text over approval_request and its bound values, in order: tenant, type, status, keyword (five
// times), view, then the participation of a caller who is not an administrator. "permission_denied" (403) for a
// leader-change view asked by a non-administrator, "bad_approval_view_scope" (400) for an unknown view.
bool approvalSearchStatement(const AuthUser& caller, qint64 tenantId, const QJsonObject& body, QString* where,
                             QVariantList* values, QString* err, int* status);
