// The task-log filter: keyword, file hash, object-storage delivery job and creation-time window over the send-task
// table (alias t), and its WHERE clause with positional bind values. Pure: no connection, configuration or state.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantList>

struct VyrnTaskLogFilter {
    VyrnTaskLogFilter() = default;
    // The five request texts, trimmed; the times parsed; a hash that is not a SHA-256 makes the filter impossible.
    // The job id comes last.
    VyrnTaskLogFilter(const QString& kw, const QString& hash, const QString& begin, const QString& end,
                      const QString& jobId);
    // Rebuilt from its JSON form: the texts again, then the stored beginAt, endAt and impossible win.
    explicit VyrnTaskLogFilter(const QJsonObject& json);

    QString kw;
    QString hash;
    QString jobId;
    QString begin;
    QString end;
    qint64 beginAt = 0;  // Unix seconds; 0 = open
    qint64 endAt = 0;
    bool impossible = false;
};

// {kw, hash, jobId, begin, end, beginAt, endAt (decimal texts), impossible}
QJsonObject taskLogFilterJson(const VyrnTaskLogFilter& filter);
// Local "yyyy-MM-dd HH:mm[:ss]" (space or T), else ISO 8601; 0 when empty or unreadable.
qint64 parseTaskLogTime(const QString& text);
// A number cut toward zero, a base-10 string, else 0.
qint64 taskLogJsonInt64(const QJsonObject& json, const QString& key);
// The conditions joined with " AND " (no WHERE) and their bind values in placeholder order; either output may be
// null.
void buildTaskLogWhere(qint64 tenantId, const VyrnTaskLogFilter& filter, QString* whereOut, QVariantList* bindsOut);
