// Follows the chunk bodies the front proxy is writing into its incoming folder (the client_body_temp_path of the
// chunk PUT location, "<dataRoot>/incoming"): each body is hashed as its bytes arrive and its write-back to the disk
// is started as it grows, so that when the PUT ends the chunk's SHA-256 is known and most of its bytes are on the
// disk already. It removes only the bodies the proxy will never move into place: one closed while still in the
// folder (its writer was killed), one that gained no byte for two minutes, and at its start one older than that.
// The acknowledgement still syncs the chunk before it answers, and hashes the chunk itself whenever no follower saw
// exactly the bytes the stored chunk holds.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class VyrnIncomingChunks
{
  public:
    // Watches `folder` until destroyed; watching() is false when it cannot (no such folder: a front that keeps its
    // bodies elsewhere), and then nothing is followed.
    explicit VyrnIncomingChunks(const QString& folder);
    ~VyrnIncomingChunks();
    VyrnIncomingChunks(const VyrnIncomingChunks&) = delete;
    VyrnIncomingChunks& operator=(const VyrnIncomingChunks&) = delete;

    bool watching() const;
    // True once this follower has taken up the file open as `fd` (by device and inode).
    bool following(int fd) const;

    // The process's follower of "<dataRoot>/incoming", started on the first call for that data root and kept for
    // the life of the process.
    static void followDataRoot(const QString& dataRoot);

    // The 32-byte SHA-256 that a live follower computed of the file open as `fd`, when that follower read this very
    // file (same device and inode) to its end after the proxy moved it into place and the file has not changed
    // since (same size, modification and change times); empty otherwise. Waits while a follower is still reading
    // the last bytes of that file.
    static QByteArray followedHash(int fd);

  private:
    struct State;
    std::shared_ptr<State> state_;
};
