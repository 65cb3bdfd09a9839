// Fixture of the approval material tests: the approval fixture's tenant "C1" with one submitter, bodies with
// attachments of given sizes, the commit inside a transaction the test ends, and reads of single values.
#pragma once

#include "approval_fixture.h"

#include <QSqlError>
#include <QSqlQuery>

namespace zulvas_test
{

struct MaterialOutcome {
    bool ok = false;
    QString err;
    int status = 0;
};

class MaterialDbTest : public ApprovalDbTest
{
  protected:
    void SetUp() override
    {
        ApprovalDbTest::SetUp();
        // No antivirus module: scans are recorded as skipped. The scan tests point it at their own clamd.
        config.antivirus.enabled = false;
        amyId = person(QStringLiteral("amy"));
        amy = caller(amyId);
        amy.username = QStringLiteral("amy");
        assertSeeded();
    }
    void TearDown() override
    {
        QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
        ApprovalDbTest::TearDown();
    }

  public:
    // Base64 of `size` bytes of the given fill.
    static QString content(qint64 size, char fill = 'a')
    {
        return QString::fromLatin1(QByteArray(size, fill).toBase64());
    }
    static QJsonObject attachment(const QString& name, const QString& mimeType, const QString& contentB64)
    {
        return QJsonObject{{QStringLiteral("name"), name},
                           {QStringLiteral("mimeType"), mimeType},
                           {QStringLiteral("contentBase64"), contentB64}};
    }
    static QJsonObject png(qint64 size, const QString& name = QStringLiteral("a.png"))
    {
        return attachment(name, QStringLiteral("image/png"), content(size));
    }
    static QJsonObject bodyWith(const QJsonArray& attachments)
    {
        return QJsonObject{{QStringLiteral("approvalAttachments"), attachments}};
    }

    // The commit in a transaction that commits on success and rolls back on failure, as a submitting service does.
    MaterialOutcome commit(const QJsonObject& body, const QString& targetId = QStringLiteral("T1"),
                           const QString& requestId = QString(),
                           const QString& reservation = QStringLiteral("admission-disabled"),
                           QList<DeferredApprovalMaterialScan>* deferred = nullptr,
                           const QString& approvalType = QStringLiteral("task.send"),
                           const QString& targetType = QStringLiteral("task"))
    {
        MaterialOutcome out;
        QSqlDatabase conn = db();
        EXPECT_TRUE(conn.transaction());
        out.ok = service().commitApprovalMaterials(amy, approvalType, targetType, targetId, requestId, body,
                                                   reservation, &out.err, &out.status, deferred);
        if (out.ok)
            EXPECT_TRUE(conn.commit());
        else
            conn.rollback();
        return out;
    }

    QVariant value(const QString& sql, const QVariantList& binds = {}) const
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& b : binds)
            q.addBindValue(b);
        if (!q.exec()) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return QVariant();
        }
        return q.next() ? q.value(0) : QVariant();
    }
    qint64 number(const QString& sql, const QVariantList& binds = {}) const
    {
        return value(sql, binds).toLongLong();
    }
    void run(const QString& sql, const QVariantList& binds = {}) const
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant& b : binds)
            q.addBindValue(b);
        ASSERT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }

    qint64 amyId = 0;
    AuthUser amy;
};

}  // namespace zulvas_test
