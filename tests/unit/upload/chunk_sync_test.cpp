// A chunk passes its check only once its bytes and its directory entry are on the disk: the client drops its copy
// when the acknowledgement answers. The file and directory syncs of this binary go through the recorder below
// (defined here, it takes the place of the C library's for the code linked into this binary), which logs the
// path of every synced descriptor and can make the sync of one path fail.
#include "upload_fixture.h"

#include "upload/vyrn_chunk_verify.h"

#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <mutex>
#include <ostream>
#include <string>
#include <unistd.h>

using namespace upload_test;

namespace
{

struct SyncRecorder {
    std::mutex mutex;
    bool recording = false;
    QStringList synced;  // the paths of the synced descriptors, in call order
    QString failPath;    // a sync of this path fails with EIO
};

SyncRecorder& recorder()
{
    static SyncRecorder* r = new SyncRecorder;
    return *r;
}

QString pathOfDescriptor(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? QString::fromLocal8Bit(target, int(n)) : QString();
}

// True when this sync is to fail.
bool recordSync(int fd)
{
    SyncRecorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.recording)
        return false;
    const QString path = pathOfDescriptor(fd);
    r.synced << path;
    return !r.failPath.isEmpty() && path == r.failPath;
}

using SyncCall = int (*)(int);

SyncCall libraryCall(const char* name)
{
    return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd)
{
    static const SyncCall real = libraryCall("fdatasync");
    if (recordSync(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fsync(int fd)
{
    static const SyncCall real = libraryCall("fsync");
    if (recordSync(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace
{

enum class FailOn { Nothing, ChunkFile, ChunkDirectory };

struct SyncCase {
    const char* name;
    bool merkle;
    qint64 chunkBytes;  // one chunk of this size; from 8 MiB on a second thread reads ahead while the hash runs
    FailOn failOn;
};

void PrintTo(const SyncCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChunkSyncTest : public UploadDbTest, public ::testing::WithParamInterface<SyncCase>
{
  public:
    void TearDown() override
    {
        stopRecording();
        UploadDbTest::TearDown();
    }
    void startRecording(const QString& failPath)
    {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().synced.clear();
        recorder().failPath = failPath;
        recorder().recording = true;
    }
    QStringList stopRecording()
    {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().recording = false;
        recorder().failPath.clear();
        return recorder().synced;
    }
};

TEST_P(ChunkSyncTest, TheCheckPassesOnlyAfterTheChunkAndItsDirectoryAreSynced)
{
    const SyncCase& c = GetParam();
    const QByteArray content = patternBytes(c.chunkBytes, 11);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk, c.chunkBytes, c.chunkBytes, c.merkle ? kMerkle : kWhole);
    writeChunks(filePk, content);
    const QString chunk = QFileInfo(chunkPath(filePk, 0)).canonicalFilePath();
    const QString directory = QFileInfo(chunk).absolutePath();
    ASSERT_FALSE(chunk.isEmpty());
    const QString before = snapshot(filePk);

    startRecording(c.failOn == FailOn::ChunkFile ? chunk : c.failOn == FailOn::ChunkDirectory ? directory : QString());
    ChunkHashCheck check;
    QString err;
    const bool passed = checkChunkHash(conn(), filePk, 0, c.merkle ? c.chunkBytes : -1,
                                       c.merkle ? sha256Hex(content) : QString(), chunkPath(filePk, 0), &check, &err);
    const QStringList synced = stopRecording();

    EXPECT_TRUE(synced.contains(chunk)) << synced.join(QLatin1Char(' ')).toStdString();
    if (c.failOn != FailOn::ChunkFile) {
        EXPECT_TRUE(synced.contains(directory)) << synced.join(QLatin1Char(' ')).toStdString();
    }
    if (c.failOn == FailOn::Nothing) {
        ASSERT_TRUE(passed) << err.toStdString();
        EXPECT_EQ(check.length, c.chunkBytes);
        EXPECT_EQ(check.sha256, c.merkle ? sha256Hex(content) : QString());
        return;
    }
    EXPECT_FALSE(passed);
    EXPECT_EQ(err, QStringLiteral("chunk_sync_failed"));
    EXPECT_FALSE(check.recordLeaf);
    EXPECT_TRUE(check.sha256.isEmpty());
    EXPECT_EQ(snapshot(filePk), before);
}

constexpr qint64 kLarge = 9 * 1024 * 1024 + 5;

INSTANTIATE_TEST_SUITE_P(Cases, ChunkSyncTest,
                         ::testing::Values(SyncCase{"MerkleSmall", true, 4096, FailOn::Nothing},
                                           SyncCase{"MerkleLarge", true, kLarge, FailOn::Nothing},
                                           SyncCase{"Whole", false, 4096, FailOn::Nothing},
                                           SyncCase{"MerkleChunkSyncFails", true, 4096, FailOn::ChunkFile},
                                           SyncCase{"MerkleLargeChunkSyncFails", true, kLarge, FailOn::ChunkFile},
                                           SyncCase{"MerkleDirectorySyncFails", true, 4096, FailOn::ChunkDirectory},
                                           SyncCase{"WholeChunkSyncFails", false, 4096, FailOn::ChunkFile},
                                           SyncCase{"WholeDirectorySyncFails", false, 4096, FailOn::ChunkDirectory}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

}  // namespace
