// Keeps a connection's statement journals in memory for one long write transaction.
#pragma once

#include <QSqlDatabase>

// Keeps the connection's temporary storage in memory while it lives, then puts the setting back. Create it before
// the transaction begins: SQLite reads the setting when a transaction starts. A transaction that runs many
// statements on tables with triggers or many indexes gets a statement journal for each; once one statement journals
// more than 64 KiB, the journal moves to a temporary file for the rest of the transaction and every later statement
// writes its pages there. Changing the setting drops the connection's temporary tables, triggers and views, so a
// connection that holds any keeps its setting. Best effort: a setting that cannot change only costs time.
class VyrnStatementJournalInMemory
{
  public:
    explicit VyrnStatementJournalInMemory(const QSqlDatabase& connection);
    ~VyrnStatementJournalInMemory();
    VyrnStatementJournalInMemory(const VyrnStatementJournalInMemory&) = delete;
    VyrnStatementJournalInMemory& operator=(const VyrnStatementJournalInMemory&) = delete;

  private:
    QSqlDatabase db;
    int previous = 0;
    bool changed = false;
};
