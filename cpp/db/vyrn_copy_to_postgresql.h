// The move of a stopped node from its SQLite file to PostgreSQL: every table of the SQLite database (dbPath) copied
// into an empty PostgreSQL database (database.postgresql.connection) in one transaction, checked row count and
// digest per table, identity sequences moved past every id SQLite handed out. Reads the SQLite file under its
// exclusive lock and writes nothing to it; the data folder is not touched.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct VyrnCopiedTable {
    QString name;
    qint64 rows = 0;
    // SHA-256 over the sorted SHA-256s of the rows' canonical texts (each value's kind, length and bytes): the same
    // on both sides exactly when both hold the same rows, whatever order a side reads them in.
    QByteArray digest;
};

struct VyrnCopyReport {
    QString source;  // the SQLite file
    QList<VyrnCopiedTable> tables;  // in the order they were copied (every table after those it references)
    qint64 rows = 0;
};

// Refusals, all before anything is written: "copy_source_missing:<path>", "copy_source_in_use:<path>" (another
// process has the file open), "copy_source_open_failed:<driver text>", "copy_source_schema_version:<found>:<current>",
// "copy_source_node_running:<instance>" (a server instance of the file with a fresh heartbeat),
// "copy_target_connection_missing", "copy_target_not_empty:<tables>", "copy_schema_mismatch:<what>". A failed copy
// or check rolls the whole transaction back: "copy_table_failed:<table>:<driver text>",
// "copy_verify_failed:<table>:<what>", and "copy_<step>_failed:<driver text>" for the steps around them.
bool vyrnCopyDbToPostgresql(const VyrnConfig& config, VyrnCopyReport* report, QString* err);

// What the operator reads after a copy: the tables with their row counts and digests, and what to change in the
// configuration to start the node on PostgreSQL.
QString vyrnCopyReportText(const VyrnConfig& config, const VyrnCopyReport& report);
