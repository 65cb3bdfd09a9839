// How many rows the next multi-row statement of a call writes.
#pragma once

#include <QtGlobal>

// The most one statement takes, else the largest power of two that fits, so that a connection keeps a few
// statement texts however many rows its calls write.
inline qsizetype vyrnStatementRows(qsizetype remaining, qsizetype most)
{
    if (remaining >= most)
        return most;
    qsizetype rows = 1;
    while (rows * 2 <= remaining)
        rows *= 2;
    return rows;
}
