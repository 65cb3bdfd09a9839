// Department level and path walks for list routes that ask them row after row. Each department in force is read at
// most once per walker, so a page of contacts in a deep tree costs one statement per distinct department instead of
// one per ancestor per row. Answers are those of departmentLevel (without error output) and departmentPath.
// Internal to cpp/org; one walker lives for one request on that request's connection.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QString>

class VyrnDepartmentWalker {
public:
    VyrnDepartmentWalker(QSqlDatabase db, qint64 tenantId);

    // departmentLevel(db, tenantId, code) without error output: 0 under a broken, not-in-force or looping chain.
    int level(const QString& deptCode);
    // departmentPath(db, tenantId, code).
    QString path(const QString& deptCode);
    // VyrnOrgService::departmentLeaderships with the paths taken from this walker.
    QJsonArray leaderships(qint64 userId, QString* err);

    // Statements run so far (benchmarks and tests compare it with the row count).
    int statements() const { return statements_; }

private:
    struct Node {
        bool ok = false;     // the statement ran
        bool found = false;  // a row in force answered
        QString name;
        QString parent;
    };
    Node node(const QString& code);

    QSqlDatabase db_;
    qint64 tenantId_;
    QHash<QString, Node> nodes_;
    QHash<QString, QString> paths_;
    int statements_ = 0;
};
