// An object-storage recipient created through the real operation, and object-storage tasks frozen on it the way
// send-task creation freezes them (the recipient's endpoint snapshot plus the multipart sizes), with finalized
// files standing on content objects; helpers to read and seed delivery rows.
#pragma once

#include "recipient_fixture.h"

#include "objstore/vyrn_object_storage_delivery.h"

#include <QJsonObject>
#include <QVariantMap>

class DeliveryTest : public RecipientTest
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // The snapshot text a send of this moment would freeze; `extra` replaces or adds members.
    QString snapshotText(const QJsonObject& extra = {}) const;
    // An approved object-storage task at stage "O"/"W" on the recipient with `files` finalized files named
    // "file-<n>.txt"; `fields` replaces task columns. Answers the task key.
    qint64 addTask(const QString& taskId, int files = 2, const QVariantMap& fields = {});
    // One finalized task file (size n*100, a 64-digit upper-case SHA-256 with blanks); answers its key.
    qint64 addTaskFile(qint64 taskPk, const QString& fileId, const QString& name, const QVariantMap& fields = {});

    // Creation inside an open transaction, as finalize and approval activation call it; rolled back on failure.
    bool create(qint64 taskPk, QString* err);

    qint64 jobOf(qint64 taskPk);
    QVariantMap row(const QString& table, qint64 id);
    QList<QVariantMap> filesOf(qint64 jobPk);
    void setRow(const QString& table, qint64 id, const QVariantMap& fields);

    QString recipientId;
    int recipientVersion = 0;
    qint64 now = 1700000000;
};
