// The route declaration table: the one static list of every path served through a guarded
// handler, with its owner, auth mode, permission key, platform access, API class and audit action.
// Rows are constant program data; this file never touches the database or the HTTP layer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <span>

enum VyrnApiAuthMode : qint32 {
    VyrnApiAuthPublic = 0,
    VyrnApiAuthBearerSession = 1,
    VyrnApiAuthBearerRbac = 2,
    VyrnApiAuthNodeInternal = 3,
    VyrnApiAuthInternalSupport = 4,
    VyrnApiAuthMetricsToken = 5,
};

// One row. Absent texts are nullptr; present ones are non-empty UTF-8 literals.
struct VyrnApiDeclaration {
    const char* path;
    const char* owner;
    const char* permission;        // present exactly on bearer_rbac rows
    VyrnApiAuthMode authMode;
    bool platformAllowed;
    const char* apiClass;
    const char* auditAction;
    const char* auditTargetFields; // comma-separated, no blanks; dots address nested members
};

// All rows in table order (for the index, the registrars' self-checks and tests).
std::span<const VyrnApiDeclaration> vyrnApiDeclarations();

// Path -> row, built on first use; a duplicate path is fatal.
const QHash<QByteArray, const VyrnApiDeclaration*>& declarationIndex();

// Normalises the seven pattern prefixes, then looks the path up exactly (case-sensitive, no
// trimming, no trailing-slash folding, no percent-decoding). nullptr when there is no row.
const VyrnApiDeclaration* findApiDeclaration(const QByteArray& path);
const VyrnApiDeclaration* findApiDeclaration(const QString& path);
// Keeps string literals unambiguous between the two forms above.
inline const VyrnApiDeclaration* findApiDeclaration(const char* path) {
    return findApiDeclaration(QByteArray(path));
}

// "public", "bearer_session", "bearer_rbac", "node_internal", "internal_support"; "unknown" otherwise.
QString apiAuthModeName(int mode);

// The distinct non-empty audit actions of the table, sorted case-insensitively.
QStringList declaredAuditActions();
