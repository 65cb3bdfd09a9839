// The reads of VyrnPointRead; taking and giving back the kept statement is in vyrn_db.cpp, beside the connection
// state that keeps it.
#include "db/vyrn_db_point_read.h"

#include <QSqlQuery>

#include <sqlite3.h>

// The message comes from the connection when there is one, else from the code's generic text. An
// extended code is neither SQLITE_ERROR nor SQLITE_MISUSE, so a broken unique key (2067) is
// reported as a ConnectionError with the native code "2067".
void VyrnPointRead::setError(sqlite3* h, int code, const char* what)
{
    failed_ = true;
    error_ = QSqlError(QString::fromLatin1(what), QString::fromUtf8(h ? sqlite3_errmsg(h) : sqlite3_errstr(code)),
                       code == SQLITE_ERROR || code == SQLITE_MISUSE ? QSqlError::StatementError
                                                                     : QSqlError::ConnectionError,
                       QString::number(code));
}

// SQLite refuses to bind on a statement that has been stepped and not reset, so the binds call
// this first. Parameters not bound again keep their values, which is why held_ is left alone:
// their bindings still point into it. Before the first step it does nothing, so the error of a
// failed prepare stays.
void VyrnPointRead::restart()
{
    if (!stepped_)
        return;
    if (stmt_)
        sqlite3_reset(stmt_);
    else if (query_)
        query_->finish();
    stepped_ = false;
    failed_ = false;
    error_ = QSqlError();
}

void VyrnPointRead::bindValue(int position, const QVariant& value)
{
    restart();
    // QSqlQuery counts placeholders from 0, this class from 1.
    query_->bindValue(position - 1, value);
}

void VyrnPointRead::bind(int position, qint64 value)
{
    if (query_)
        return bindValue(position, QVariant(value));
    if (!stmt_)
        return;
    restart();
    sqlite3_bind_int64(stmt_, position, value);
}

void VyrnPointRead::bind(int position, const QString& value)
{
    // A null string is NULL, as QSqlQuery binds it; an empty one is ''.
    if (query_)
        return bindValue(position, value.isNull() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(value));
    if (!stmt_)
        return;
    restart();
    if (value.isNull()) {
        sqlite3_bind_null(stmt_, position);
        return;
    }
    // Bound without a copy: the bytes stay in held_ until the statement is reset.
    held_.append(value.toUtf8());
    // Growing held_ past its 8 inline entries moves the QByteArray handles, not the bytes they
    // own, so pointers bound earlier stay valid.
    const QByteArray& bytes = held_.last();
    sqlite3_bind_text(stmt_, position, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
}

void VyrnPointRead::bind(int position, const QByteArray& value)
{
    if (query_)
        return bindValue(position, value.isNull() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(value));
    if (!stmt_)
        return;
    restart();
    if (value.isNull()) {
        sqlite3_bind_null(stmt_, position);
        return;
    }
    // The array is implicitly shared: if the caller modifies its own afterwards, that one detaches
    // and the bound bytes stay as they were.
    held_.append(value);
    const QByteArray& bytes = held_.last();
    sqlite3_bind_blob(stmt_, position, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
}

void VyrnPointRead::bindNull(int position)
{
    if (query_)
        return bindValue(position, QVariant());
    if (!stmt_)
        return;
    restart();
    sqlite3_bind_null(stmt_, position);
}

// With QSqlQuery the first call executes the statement and then fetches; with SQLite one step does
// both. After a failed step it keeps returning false until a bind restarts the read.
bool VyrnPointRead::next()
{
    if (failed_)
        return false;
    if (query_) {
        if (!stepped_) {
            stepped_ = true;
            if (!query_->exec()) {
                failed_ = true;
                error_ = query_->lastError();
                return false;
            }
        }
        // The cached bytes belong to the row being left. Clearing the flags makes rowBytes convert
        // again for the new row, while the slots stay allocated.
        rowBytesRead_.assign(rowBytesRead_.size(), false);
        return query_->next();
    }
    if (!stmt_)
        return false;
    stepped_ = true;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    // The extended code, which tells a broken unique key from other constraints as PostgreSQL's SQLSTATE does.
    sqlite3* h = sqlite3_db_handle(stmt_);
    if (rc != SQLITE_DONE)
        setError(h, sqlite3_extended_errcode(h), "Unable to fetch row");
    return false;
}

qint64 VyrnPointRead::changedRows() const
{
    if (query_)
        return stepped_ ? query_->numRowsAffected() : 0;
    // SQLite keeps this count per connection, not per statement, so read it before another
    // statement changes rows on the same connection.
    return stmt_ ? sqlite3_changes64(sqlite3_db_handle(stmt_)) : 0;
}

bool VyrnPointRead::isNull(int column) const
{
    if (query_)
        return query_->isNull(column);
    // SQLite defines the column type only until a value is converted, so ask this before reading
    // the column as another type.
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

qint64 VyrnPointRead::int64(int column) const
{
    if (query_)
        return query_->value(column).toLongLong();
    return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

QString VyrnPointRead::text(int column) const
{
    if (query_) {
        const QVariant v = query_->value(column);
        if (v.isNull())
            return QString();
        // A boolean reads as SQLite's 0 or 1 would, not as "true" or "false".
        if (v.typeId() == QMetaType::Bool)
            return QString::number(v.toBool() ? 1 : 0);
        return v.toString();
    }
    if (!stmt_)
        return QString();
    // The text call comes before the byte count because it may convert the value: an integer 42
    // becomes "42", and the count is then 2. Taking the length from SQLite also keeps text after
    // an embedded NUL.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p)
        return QString();
    return QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column));
}

// Converts a column once per row and returns a view into the kept slot, since the QVariant itself
// is gone on return. Asking for column 2 first grows both vectors to 3; growth moves the array
// handles, not their bytes, so views of other columns stay valid.
QByteArrayView VyrnPointRead::rowBytes(int column) const
{
    if (column < 0)
        return QByteArrayView();
    if (size_t(column) >= rowBytes_.size()) {
        rowBytes_.resize(size_t(column) + 1);
        rowBytesRead_.resize(size_t(column) + 1, false);
    }
    if (!rowBytesRead_[size_t(column)]) {
        const QVariant v = query_->value(column);
        if (v.isNull())
            rowBytes_[size_t(column)] = QByteArray();
        else if (v.typeId() == QMetaType::QByteArray)
            rowBytes_[size_t(column)] = v.toByteArray();
        else
            rowBytes_[size_t(column)] = text(column).toUtf8();
        rowBytesRead_[size_t(column)] = true;
    }
    return QByteArrayView(rowBytes_[size_t(column)]);
}

QByteArrayView VyrnPointRead::utf8(int column) const
{
    if (query_)
        return rowBytes(column);
    if (!stmt_)
        return QByteArrayView();
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p)
        return QByteArrayView();
    return QByteArrayView(p, sqlite3_column_bytes(stmt_, column));
}

QByteArray VyrnPointRead::blob(int column) const
{
    // The copy lets the result outlive the row that the view points into.
    return blobView(column).toByteArray();
}

QByteArrayView VyrnPointRead::blobView(int column) const
{
    if (query_)
        return rowBytes(column);
    if (!stmt_)
        return QByteArrayView();
    const void* p = sqlite3_column_blob(stmt_, column);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
    // empty view here; isNull tells them apart.
    if (!p)
        return QByteArrayView();
    return QByteArrayView(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, column));
}

int VyrnPointRead::byteCount(int column) const
{
    if (query_)
        return int(rowBytes(column).size());
    // A number is measured as its text: 1234 counts as 4 bytes.
    return stmt_ ? sqlite3_column_bytes(stmt_, column) : 0;
}
