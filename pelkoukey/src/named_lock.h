// Machine-wide named locks: an in-process owner record per name (threads) plus flock on one lock
// file per name (processes). A thread may take a lock it already holds again, as with the named
// mutexes the token protocol was designed around. A dying process releases its locks.
#pragma once

#include <cstdint>
#include <string>

namespace pelko {

struct NamedMutex;

// Takes the lock of that name, waiting without limit. Returns 0 or an errno value.
int createSharedMutex(const std::string &name, NamedMutex **out);
// As createSharedMutex with the ASCII letters of the name upper-cased.
int createSharedMutexW(const std::string &name, NamedMutex **out);
void releaseSharedMutex(NamedMutex *m);

struct UkeyLockPair {
    NamedMutex *local = nullptr;
    NamedMutex *global = nullptr;
};

// Takes name and then "Global\<name>_EX"; releases what it took on failure.
uint32_t acquireLockPair(const std::string &name, UkeyLockPair **out);
// Releases local first, then global, and frees the pair.
void releaseLockPair(UkeyLockPair *pair);

// The directory of the lock files now in use.
std::string lockDirectory();
// Times a lock file was opened by this process (each is opened once and kept).
uint64_t lockFileOpens();

}  // namespace pelko
