// Many rows of one kind written with multi-row statements kept with the connection (VyrnPointRead, either engine).
#pragma once

#include "db/vyrn_db_point_read.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlError>

#include <iterator>

// Rows go in statements of these many rows, largest first: a few statements for any number of rows, each text
// prepared once per connection.
class VyrnRowStatements
{
  public:
    static constexpr int kRowsPerStatement[] = {32, 8, 1};

    // The statements `head` row,row,... `tail`: head ends with VALUES, row is one parenthesised row of parameters.
    VyrnRowStatements(const char* head, const char* row, const char* tail = "")
    {
        for (size_t s = 0; s < std::size(kRowsPerStatement); ++s) {
            QByteArray text(head);
            for (int i = 0; i < kRowsPerStatement[s]; ++i) {
                if (i > 0)
                    text += ',';
                text += row;
            }
            texts_[s] = text + tail;
        }
    }

    // Writes `count` rows in order: bindRow(q, position, index) binds row `index` after `position` and returns the
    // last position it bound; written(first, rows) follows each statement. False with *error on a failure, or when
    // a statement changed another number of rows than it has and `exact` is set.
    template <class BindRow, class Written>
    bool write(const QSqlDatabase& db, qsizetype count, bool exact, BindRow bindRow, Written written,
               QSqlError* error) const
    {
        for (qsizetype next = 0; next < count;) {
            size_t s = 0;
            while (count - next < kRowsPerStatement[s])
                ++s;
            const qsizetype rows = kRowsPerStatement[s];
            VyrnPointRead q(db, texts_[s].constData());
            int position = 0;
            for (qsizetype i = next; i < next + rows; ++i)
                position = bindRow(q, position, i);
            if (!q.isPrepared() || q.next() || q.failed() || (exact && q.changedRows() != rows)) {
                *error = q.lastError();
                return false;
            }
            written(next, rows);
            next += rows;
        }
        return true;
    }

  private:
    QByteArray texts_[std::size(kRowsPerStatement)];
};
