// Whether a failed write into a server folder failed for want of room, so that the writer waits for space instead
// of failing its work for good. The answer comes from the error number the failed call left, or, when the failing
// call lies in a layer that reports only a code of its own, from the volume itself: the room it has left against
// the bytes the write still needed. Never from the words of an error text. Reads the volume; writes nothing.
#pragma once

#include <QString>
#include <QtGlobal>

// ENOSPC (the volume is full) and EDQUOT (the owner's quota is used up).
bool isOutOfSpaceErrno(int errorNumber);

// Whether the volume holding path (the nearest existing folder above it when it does not exist) has fewer than
// neededBytes free for this process (the blocks kept for root count as free for root), or no file node left.
// False when the volume cannot be read.
bool volumeLacksRoom(const QString& path, qint64 neededBytes);

// A failed write of neededBytes more into path: out of room by its error number or by the volume. errorNumber is
// the errno saved right after the failing call, 0 when the call that failed did not leave one.
bool writeFailedForSpace(int errorNumber, const QString& path, qint64 neededBytes);
