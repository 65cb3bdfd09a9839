// The mount that holds a path (mount root, file system type, device and the volume's device id), from one parsed
// copy of /proc/self/mountinfo kept for the whole process. The table stays open: the kernel marks it with
// POLLPRI|POLLERR after any mount or unmount in this process's namespace, and only then is it read again. Nothing
// that changes while a volume stays mounted (bytes, inodes, the read-only flag) is kept here.
#pragma once

#include <QString>

#include <sys/types.h>

struct MountIdentity {
    bool found = false;  // a mount holds the path
    QString mountRoot;   // cleaned
    QString device;      // the mount source
    QString fileSystemType;
    QString deviceId;  // volumeDeviceId(device, mountRoot)
};

// The mount that holds the existing path whose stat(2) gave st_dev `device`, chosen as QStorageInfo chooses it:
// the mount of that device when the table has exactly one, else the mount whose folder is the longest one holding
// the path's canonical form. Not found for a path that no longer resolves. A table that cannot be read at all
// answers "/" with no device, as QStorageInfo does.
MountIdentity mountIdentityOf(const QString& existingPath, dev_t device);

// Whether the kernel marked the open mount table `fd` as changed since the last call on it; polls with timeout 0
// and never blocks.
bool mountTableChanged(int fd);

// How many times this process has read and parsed the mount table.
quint64 mountTableReads();

// Tests: forget the table and close its descriptor (a process that entered another mount namespace opens it anew).
void resetMountTableForTesting();
