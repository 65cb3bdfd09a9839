// Outbound drafts: half-filled send forms a user keeps on the server (field values, descriptions of the chosen
// files, never their bytes, and the policy part). A draft is reachable only through its owner key: the tenant of
// the caller's scope, this node, the caller and the form's scope; every statement filters on all four.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnRemoteDraftService {
public:
    // Keeps a reference to the request's configuration (it outlives the service) and shares the connection.
    VyrnRemoteDraftService(const VyrnConfig& config, const QSqlDatabase& db);

    // Body: corpId, scope (blank: "sendAdd"), pageIdx, pageRow (integral JSON numbers only).
    // Answer: rows (newest first), total, pageIdx, pageRow.
    QJsonObject listDrafts(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Body: corpId, scope, draftId / id / key.
    QJsonObject readDraft(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Body: corpId, scope, draftId / id (a new UUID when empty), values, files, policyDraft / policy.
    // Answers the stored draft as read answers it.
    QJsonObject saveDraft(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Body: corpId, scope, draftId / id / key. Answer: draftId, deleted.
    QJsonObject deleteDraft(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

private:
    QJsonObject draftRowJson(qint64 id, QString* err, int* status);

    const VyrnConfig& config;
    QSqlDatabase db;
};

using RemoteDraftCall = QJsonObject (VyrnRemoteDraftService::*)(const AuthUser& caller, const QJsonObject& body,
                                                                QString* err, int* status);

// The stored description of the files of a save: each element's "meta" object (else the element itself) reduced
// to name, size, lastModified, type and sha256; elements that keep nothing are dropped. Pure.
QJsonArray remoteDraftFileEntries(const QJsonArray& files);

// Runs between the list's count and its page query (tests use it to change the rows in that gap); empty to clear.
void setRemoteDraftListGapHookForTesting(std::function<void()> hook);

// The draft objects kept for reuse by reads and lists (process-wide): how many, and forgetting them all.
int remoteDraftMemoSizeForTesting();
void clearRemoteDraftMemoForTesting();
