// The follower of the front proxy's incoming folder: a body written there and then moved into place, as nginx stores
// a chunk, is hashed while it is written; the acknowledgement takes that hash only for that very file unchanged, and
// still compares it with the declared hash and the manifest.
#include "upload_fixture.h"

#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_incoming_chunks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace upload_test;

namespace
{

// What happens to the chunk after the proxy moved it into place, before the acknowledgement looks.
enum class After { Nothing, BytesAppended, ReplacedByAnotherFile };

struct FollowCase {
    const char* name;
    qint64 bytes;
    After after;
};

void PrintTo(const FollowCase& c, std::ostream* os)
{
    *os << c.name;
}

class IncomingChunksTest : public UploadDbTest, public ::testing::WithParamInterface<FollowCase>
{
  public:
    void SetUp() override
    {
        UploadDbTest::SetUp();
        incoming_ = dir_.path() + QStringLiteral("/incoming");
        ASSERT_TRUE(QDir().mkpath(incoming_));
        follower_ = std::make_unique<VyrnIncomingChunks>(incoming_);
        ASSERT_TRUE(follower_->watching());
    }
    void TearDown() override
    {
        follower_.reset();
        UploadDbTest::TearDown();
    }

    // Stores content at `target` as nginx does: a new file in the incoming folder, written in pieces while the
    // follower reads along, renamed into place, and closed after the rename.
    void storeLikeTheProxy(const QString& target, const QByteArray& content)
    {
        const QString body = incoming_ + QStringLiteral("/0000000001");
        const int fd = ::open(QFile::encodeName(body).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The follower takes the body up from its first byte whenever it notices it; wait until it has, so that
        // the case does not depend on how fast the watcher runs.
        QElapsedTimer waited;
        waited.start();
        while (!follower_->following(fd) && waited.elapsed() < 30000)
            std::this_thread::yield();
        ASSERT_TRUE(follower_->following(fd));
        constexpr qint64 kPiece = 256 * 1024 + 3;
        for (qint64 at = 0; at < content.size(); at += kPiece) {
            const qint64 n = std::min(kPiece, content.size() - at);
            ASSERT_EQ(::write(fd, content.constData() + at, size_t(n)), n);
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        ASSERT_EQ(::rename(QFile::encodeName(body).constData(), QFile::encodeName(target).constData()), 0);
        ::close(fd);
    }

    static QByteArray followedHashOf(const QString& path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "cannot open";
        const QByteArray digest = VyrnIncomingChunks::followedHash(fd);
        ::close(fd);
        return digest;
    }

    QString incoming_;
    std::unique_ptr<VyrnIncomingChunks> follower_;
};

TEST_P(IncomingChunksTest, TheAcknowledgementTakesTheFollowedHashOnlyForTheUnchangedFile)
{
    const FollowCase& c = GetParam();
    const QByteArray content = patternBytes(c.bytes, 5);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk, c.bytes, c.bytes, kMerkle);
    const QString chunk = chunkPath(filePk, 0);
    storeLikeTheProxy(chunk, content);
    QByteArray stored = content;
    if (c.after == After::BytesAppended) {
        QFile f(chunk);
        ASSERT_TRUE(f.open(QIODevice::Append));
        ASSERT_EQ(f.write("x", 1), 1);
        stored += 'x';
    } else if (c.after == After::ReplacedByAnotherFile) {
        stored = patternBytes(c.bytes, 6);
        const QString other = dir_.path() + QStringLiteral("/other");
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(stored), stored.size());
        f.close();
        ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(chunk).constData()), 0);
    }

    // Unchanged, the follower has the hash; changed, it has none, or the hash of the bytes as they are now (when
    // it read the change before it saw the move), never the hash of bytes the chunk no longer holds.
    const QByteArray followed = followedHashOf(chunk);
    if (c.after == After::Nothing) {
        EXPECT_EQ(followed, QCryptographicHash::hash(content, QCryptographicHash::Sha256));
    } else {
        EXPECT_TRUE(followed.isEmpty() || followed == QCryptographicHash::hash(stored, QCryptographicHash::Sha256))
            << followed.toHex().constData();
    }

    // Whichever hash the check used, it is the hash of what the chunk holds now: the stored bytes' hash passes
    // (when the length still fits), the followed bytes' hash fails once the chunk changed.
    ChunkHashCheck check;
    QString err;
    const bool passed = checkChunkHash(conn(), filePk, 0, c.bytes, sha256Hex(content), chunk, &check, &err);
    if (stored == content) {
        ASSERT_TRUE(passed) << err.toStdString();
        EXPECT_EQ(check.sha256, sha256Hex(content));
    } else {
        EXPECT_FALSE(passed);
        EXPECT_EQ(err.section(QLatin1Char(':'), 0, 0),
                  c.after == After::BytesAppended ? QStringLiteral("chunk_length_mismatch")
                                                  : QStringLiteral("chunk_hash_mismatch"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingChunksTest,
    ::testing::Values(FollowCase{"Small", 4096, After::Nothing},
                      FollowCase{"SeveralWriteBackSteps", 20 * 1024 * 1024 + 7, After::Nothing},
                      FollowCase{"ExactlyOneWriteBackStep", 8 * 1024 * 1024, After::Nothing},
                      FollowCase{"BytesAppendedAfterTheMove", 4096, After::BytesAppended},
                      FollowCase{"ReplacedByAnotherFile", 4096, After::ReplacedByAnotherFile}),
    [](const ::testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.name); });

// A declared hash that differs from the followed one is refused as it is when the chunk is read.
TEST_F(IncomingChunksTest, AFollowedChunkIsStillComparedWithTheDeclaredHash)
{
    const QByteArray content = patternBytes(8192, 7);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk, content.size(), content.size(), kMerkle);
    storeLikeTheProxy(chunkPath(filePk, 0), content);
    ASSERT_FALSE(followedHashOf(chunkPath(filePk, 0)).isEmpty());
    const QString before = snapshot(filePk);

    ChunkHashCheck check;
    QString err;
    EXPECT_FALSE(checkChunkHash(conn(), filePk, 0, content.size(), sha256Hex(patternBytes(8192, 8)),
                                chunkPath(filePk, 0), &check, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_mismatch"));
    EXPECT_FALSE(check.recordLeaf);
    EXPECT_EQ(snapshot(filePk), before);
}

// A body whose writer ended before it was complete (a killed proxy worker closes it where it lies) is removed: its
// plain bytes would otherwise stay in the data root, with nothing left to move it into place or delete it.
TEST_F(IncomingChunksTest, ABodyClosedInTheFolderIsRemoved)
{
    const QString body = incoming_ + QStringLiteral("/0000000002");
    const int fd = ::open(QFile::encodeName(body).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray part = patternBytes(1024 * 1024, 9);
    ASSERT_EQ(::write(fd, part.constData(), size_t(part.size())), part.size());
    ::close(fd);
    QElapsedTimer waited;
    waited.start();
    while (QFileInfo::exists(body) && waited.elapsed() < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(QFileInfo::exists(body));
}

// At its start the follower removes the bodies older than any the proxy could still be writing, and keeps the rest.
TEST(IncomingChunksFolder, StartRemovesOnlyStaleBodies)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char* name;
        qint64 ageSeconds;
        bool kept;
    } cases[] = {{"0000000010", 0, true}, {"0000000011", 60, true}, {"0000000012", 3 * 60, false},
                 {"0000000013", 86400, false}};
    for (const auto& c : cases) {
        const QString path = dir.path() + QLatin1Char('/') + QLatin1String(c.name);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write("partial", 7), 7);
        f.close();
        const timespec at[2] = {{time(nullptr) - c.ageSeconds, 0}, {time(nullptr) - c.ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), at, 0), 0);
    }
    const VyrnIncomingChunks follower(dir.path());
    ASSERT_TRUE(follower.watching());
    for (const auto& c : cases)
        EXPECT_EQ(QFileInfo::exists(dir.path() + QLatin1Char('/') + QLatin1String(c.name)), c.kept) << c.name;
}

// The server starts before the front proxy makes its body folder: following the data root makes the folder, so a
// body the proxy's first PUT leaves there is already followed (and removed once its writer is gone).
TEST(IncomingChunksFolder, FollowingTheDataRootMakesItsIncomingFolder)
{
    QTemporaryDir dataRoot;
    ASSERT_TRUE(dataRoot.isValid());
    VyrnIncomingChunks::followDataRoot(dataRoot.path());
    const QString incoming = dataRoot.path() + QStringLiteral("/incoming");
    ASSERT_TRUE(QFileInfo(incoming).isDir());
    EXPECT_EQ(QFileInfo(incoming).permissions(), QFileInfo(dataRoot.path()).permissions());
    const QString body = incoming + QStringLiteral("/0000000001");
    QFile f(body);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write("partial", 7), 7);
    f.close();
    QElapsedTimer waited;
    waited.start();
    while (QFileInfo::exists(body) && waited.elapsed() < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(QFileInfo::exists(body));
}

TEST(IncomingChunksFolder, NoFolderMeansNothingIsFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const VyrnIncomingChunks follower(dir.path() + QStringLiteral("/missing"));
    EXPECT_FALSE(follower.watching());
    const QString file = dir.path() + QStringLiteral("/chunk");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write("abc", 3), 3);
    f.close();
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(follower.following(fd));
    EXPECT_TRUE(VyrnIncomingChunks::followedHash(fd).isEmpty());
    ::close(fd);
}

}  // namespace
