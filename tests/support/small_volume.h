// A small volume for the tests of writers that meet a full disk: a tmpfs of a given size mounted on a folder of the
// test's own, which a filler file makes full and gives back. Mounting needs root; where it is refused the volume
// says why, and the test skips with that reason.
#pragma once

#include <QString>
#include <QtGlobal>

class SmallVolume {
public:
    // Mounts a tmpfs of sizeBytes on dir (created when missing); fileNodes above 0 limits its file nodes as well
    // (1: not one file or folder can be made in it).
    SmallVolume(const QString& dir, qint64 sizeBytes, int fileNodes = 0);
    // Removes the filler and unmounts (lazily, so that a file a failed test left open does not keep it).
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    QString reason() const { return reason_; }
    QString path() const { return dir_; }
    QString fillerPath() const;

    // Writes the filler until at most leaveBytes stay free; false when the volume is not mounted or not filled.
    bool fill(qint64 leaveBytes);
    // Removes the filler: the space returns.
    void release();
    qint64 freeBytes() const;

private:
    QString dir_;
    QString reason_;
    bool mounted_ = false;
};

// Skips the running test when the volume could not be mounted.
#define SKIP_WITHOUT_SMALL_VOLUME(volume)                                                                        \
    do {                                                                                                         \
        if (!(volume).mounted())                                                                                 \
            GTEST_SKIP() << "needs a tmpfs mount (root): " << (volume).reason().toStdString();                   \
    } while (0)
