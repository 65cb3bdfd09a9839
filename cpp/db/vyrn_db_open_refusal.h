// The reply to a request whose database connection could not be opened, the same on every road that opens one.
// On SQLite the open's own error is the reply, status 500, as it always was. On PostgreSQL a server that could not
// give a session (stopped, restarting, failing over, out of connections) is the database volume's retryable
// refusal, 507 "storage_metadata_unavailable" with a wait, kept as this thread's storage refusal for the reply
// built next on it; libpq's text names hosts, sockets and accounts, so it goes to the log and never to the client.
#pragma once

#include <QString>

class VyrnDb;

// The wait a client is asked to keep before it asks again while the database server is away: long enough for a
// restart or a standby's promotion, short enough that a client comes back soon after it.
constexpr int kDatabaseUnavailableRetryAfterSeconds = 5;

struct VyrnDbOpenRefusal {
    QString error;  // the reply's error text
    int status = 500;
};

// The reply to the failed open of `db`, whose error was openErr; logs libpq's text when the server was away.
VyrnDbOpenRefusal vyrnDbOpenRefusal(const VyrnDb& db, const QString& openErr);

// Opens `db` for a request: true when it is open, else false with the reply's error text and status from
// vyrnDbOpenRefusal in *err and *status (either may be null).
bool vyrnOpenDbForRequest(VyrnDb& db, QString* err, int* status);
