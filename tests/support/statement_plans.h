// Records the SQL a connection runs while a trace lives and reads each statement's query plan, so that a test can
// show that a whole operation searches its tables by index instead of scanning them.
#pragma once

#include <QSqlDatabase>
#include <QStringList>

namespace zulvas_test
{

class StatementTrace
{
  public:
    explicit StatementTrace(const QSqlDatabase& db);
    ~StatementTrace();
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    // The distinct statements run so far (parameters unexpanded), in the order they first ran.
    QStringList statements() const
    {
        return statements_;
    }
    // The statements that name one of the tables and whose plan scans it (a "SCAN" step on the table or its alias
    // without an index), each followed by its plan.
    QStringList scanning(const QStringList& tables) const;
    // True when some statement run so far names the table.
    bool touched(const QString& table) const;

  private:
    static int onStatement(unsigned type, void* ctx, void* statement, void* text);
    QSqlDatabase db_;
    void* handle_ = nullptr;
    QStringList statements_;
};

}  // namespace zulvas_test
