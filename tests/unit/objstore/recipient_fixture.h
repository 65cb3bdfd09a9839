// A project database with one tenant ("C1" on node "node-a"), an administrator, a sender holding the built-in user
// role and a user without roles; the endpoint configuration admits "https://s3.example.com" (which resolves through
// the test resolver to what the test sets) and the listed private address 10.0.0.5.
#pragma once

#include "support/org_support.h"

#include "core/vyrn_common.h"
#include "objstore/vyrn_object_storage.h"

#include <QStringList>

#include <optional>

class RecipientTest : public zulvas_test::OrgDbTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    VyrnObjectStorageService service()
    {
        return VyrnObjectStorageService(config, db());
    }
    // s3.example.com resolves to these addresses from now on; nullopt: the lookup fails.
    void resolvesTo(std::optional<QStringList> addresses);

    // The body of a valid create; `extra` replaces or adds members.
    QJsonObject createBody(const QString& name, const QJsonObject& extra = {}) const;
    // Creates through the service as the administrator; the reply (the test fails unless it answers 201).
    QJsonObject created(const QString& name, const QJsonObject& extra = {});

    struct Answer {
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    using Operation = QJsonObject (VyrnObjectStorageService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
    Answer call(Operation op, const QJsonObject& body, const AuthUser* as = nullptr);

    qint64 count(const QString& sql, const QVariantList& values = {})
    {
        return seed.count(sql, values);
    }
    QVariant value(const QString& sql, const QVariantList& values = {})
    {
        return seed.exec(sql, values);
    }

    qint64 tenantId = 0;
    AuthUser admin;
    AuthUser sender;
    AuthUser plain;
};
