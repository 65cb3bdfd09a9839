// Fewer writes to the write-ahead log.
//
// SQLite appends a commit to the log one frame at a time, and each frame as two writes: its 24-byte header, then the
// page. A commit of twenty pages is forty system calls, each paying the kernel's entry and page-cache lookup for a
// few bytes. A file layer under every connection holds a log's frames in memory while they are appended one after
// the other and hands them to the file system in one write when the commit's last frame is complete (a frame header
// names the commit's database size only in the commit frame), before anything else is done with the file (a read, a
// sync, a size query, a truncation, a write elsewhere, closing) and whenever the held bytes reach a bound.
//
// What other connections see does not change: they read a frame only once the commit that holds it is recorded in the
// shared log index, which SQLite does after the commit frame's write has returned, and by then the whole commit is in
// the file. The writing connection itself reads its own uncommitted frames (a transaction that spilled pages) only
// through a read of the file, which writes what is held first. A sync covers what was written before it, as before.
// Only frames of a commit still being written are held; when the process dies then, the commit was not done.
#pragma once

// Puts the layer over SQLite's default file system, once per process; connections opened from then on use it. False
// when SQLite refused it (connections then write as SQLite does by itself).
bool vyrnInstallLogWriteBatching();

// Tests: the writes the layer handed to the file system for write-ahead logs, and those SQLite asked of it.
long long vyrnLogWritesIssuedForTesting();
long long vyrnLogWritesAskedForTesting();
