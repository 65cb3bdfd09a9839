// Assembly of the final file from the chunk files: copy, clone and merge on the file system of the temporary
// directory (ext4 here, which cannot clone) and, as root, on a loop-mounted XFS image made with reflink support,
// where the clone's shared extents are checked with FIEMAP.
#include "upload_fixture.h"

#include "core/vyrn_common.h"
#include "upload/vyrn_final_assembly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

using namespace upload_test;

namespace {

// A 512 MiB sparse XFS image with reflink, loop-mounted under the directory; unmounted and removed at the end.
class XfsVolume {
public:
    // A busy volume refuses the plain umount; the lazy one then detaches it from the tree at once.
    // The image goes last, and also when mkfs or the mount failed, because its name is set before
    // either runs.
    ~XfsVolume()
    {
        if (mounted_ && QProcess::execute(QStringLiteral("umount"), {mountPoint}) != 0)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint});
        if (!image_.isEmpty())
            QFile::remove(image_);
    }
    // Empty on success, else why the volume is not available.
    QString mount(const QString& base)
    {
        // A loop mount needs root, so other users get a reason to skip here before anything is
        // created.
        if (::geteuid() != 0)
            return QStringLiteral("not root");
        // The first search looks only in the two sbin directories, which are often not on the
        // PATH; the second searches the PATH.
        if (QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), {"/usr/sbin", "/sbin"}).isEmpty() &&
            QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs")).isEmpty())
            return QStringLiteral("mkfs.xfs not installed");
        image_ = base + QStringLiteral("/xfs.img");
        mountPoint = base + QStringLiteral("/xfs");
        QFile img(image_);
        if (!img.open(QIODevice::WriteOnly) || !img.resize(qint64(512) * 1024 * 1024))
            return QStringLiteral("image not creatable");
        img.close();
        QDir().mkpath(mountPoint);
        QProcess mkfs;
        mkfs.start(QStringLiteral("mkfs.xfs"), {"-q", "-f", "-m", "reflink=1", image_});
        // waitForFinished is also false when the program did not start or ran over 60 seconds, so
        // the exit code is read only after a real end.
        if (!mkfs.waitForFinished(60000) || mkfs.exitCode() != 0)
            return QStringLiteral("mkfs.xfs failed: ") + QString::fromLocal8Bit(mkfs.readAllStandardError());
        QProcess mount;
        mount.start(QStringLiteral("mount"), {"-o", "loop", image_, mountPoint});
        if (!mount.waitForFinished(60000) || mount.exitCode() != 0)
            return QStringLiteral("mount refused: ") + QString::fromLocal8Bit(mount.readAllStandardError());
        // Set before the clone probe, so that the destructor unmounts the volume even if the probe
        // then reports a refusal.
        mounted_ = true;
        return cloneRefused();
    }
    QString mountPoint;

private:
    // Tries one real clone of 4096 bytes, because a successful mount alone does not show that the
    // running system accepts the ioctl. Empty means that it worked.
    QString cloneRefused()
    {
        const QByteArray a = (mountPoint + "/probe-a").toLocal8Bit();
        const QByteArray b = (mountPoint + "/probe-b").toLocal8Bit();
        QFile fa(QString::fromLocal8Bit(a));
        if (!fa.open(QIODevice::WriteOnly) || fa.write(QByteArray(4096, 'p')) != 4096)
            return QStringLiteral("probe not writable");
        // The 4096 bytes may still sit in QFile's buffer. Without this close the source could be
        // empty, and the clone would fail for the wrong reason.
        fa.close();
        const int src = ::open(a.constData(), O_RDONLY);
        const int dst = ::open(b.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The zeroed struct leaves both offsets at 0, so the range is the whole probe file from
        // start to start.
        file_clone_range r{};
        r.src_fd = src;
        r.src_length = 4096;
        // The request goes to the destination descriptor, while the source travels inside the
        // struct. It is made only when both files opened.
        const bool ok = src >= 0 && dst >= 0 && ::ioctl(dst, FICLONERANGE, &r) == 0;
        ::close(src);
        ::close(dst);
        QFile::remove(QString::fromLocal8Bit(a));
        QFile::remove(QString::fromLocal8Bit(b));
        return ok ? QString() : QStringLiteral("FICLONERANGE refused");
    }
    QString image_;
    bool mounted_ = false;
};

// Extents of the file and how many of them are marked shared (-1 when FIEMAP fails).
std::pair<int, int> sharedExtents(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return {-1, -1};
    // The kernel writes its extent records directly behind the header, so one buffer has room for
    // both: the header and up to 256 extents. Zeroing it also clears the reserved fields.
    std::vector<char> buffer(sizeof(fiemap) + 256 * sizeof(fiemap_extent), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Has the file written out first, so that data still waiting for its place on the disk is
    // reported with real extents.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 256;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (rc != 0)
        return {-1, -1};
    int shared = 0;
    // Counts over the extents the kernel filled in, not over the 256 there is room for.
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        shared += (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) ? 1 : 0;
    return {int(map->fm_mapped_extents), shared};
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    // An unreadable file gives a marker instead of an empty array, so that it cannot pass for an
    // empty file in a comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class AssemblyTest : public UploadDbTest {
public:
    // A file of the content with its chunk files written; the layout's final path is returned.
    qint64 file(const QByteArray& content, qint64 chunkSize)
    {
        const qint64 pk = addFile(addTask(), content.size(), chunkSize, QStringLiteral("whole-sha256-v0"));
        writeChunks(pk, content);
        // Makes the chunk folder even for a file without chunks. It lies in the final file's
        // directory, so the tests can place a stale final file there before the assembly.
        QDir().mkpath(QFileInfo(chunkPath(pk, 0)).path());
        return pk;
    }
    bool assemble(qint64 filePk, FinalAssembly* result, QString* err, bool durable = true)
    {
        // The arguments come from the stored rows, so they match what addFile recorded. The order
        // matters: row[0] to row[4] are task id, file id, size, chunk size and chunk count.
        const QVariantList row{
            value("SELECT t.task_id FROM task t JOIN task_file f ON f.task_pk=t.id WHERE f.id=?", {filePk}),
            value("SELECT file_id FROM task_file WHERE id=?", {filePk}),
            value("SELECT size FROM task_file WHERE id=?", {filePk}),
            value("SELECT chunk_size FROM task_file WHERE id=?", {filePk}),
            value("SELECT chunk_cnt FROM task_file WHERE id=?", {filePk})};
        return assembleFinalFile(config_, QStringLiteral("node-a"), tenantKey(tenantId), row[0].toString(),
                                 row[1].toString(), row[2].toLongLong(), row[3].toLongLong(), row[4].toInt(),
                                 finalPath(filePk), durable, result, err);
    }
    // Files in the final file's directory other than the final file and the chunk folder.
    QStringList leftovers(qint64 filePk)
    {
        // Directories and hidden names are listed too, so that a temporary is found whatever its
        // form.
        QStringList names = QDir(QFileInfo(finalPath(filePk)).path())
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll(QStringLiteral("chunk"));
        names.removeAll(QStringLiteral("final"));
        return names;
    }
};

struct AssemblyCase {
    const char* name;
    qint64 size;
    qint64 chunkSize;
    // The table tries both values with the copy and with the merge; the resulting bytes must be
    // the same either way.
    bool durable;
    // The way the assembly must report having taken, which depends on the number of chunks and on
    // what the volume can do.
    const char* method;
};

class AssemblyOnPlainVolume : public AssemblyTest, public ::testing::WithParamInterface<AssemblyCase> {};

TEST_P(AssemblyOnPlainVolume, CopiesOrMergesByteForByte)
{
    const AssemblyCase& c = GetParam();
    const QByteArray content = patternBytes(c.size, quint32(c.size));
    const qint64 pk = file(content, c.chunkSize);
    // A stale final file longer than the file must not survive in any form.
    {
        // The block ends before the assembly starts, so the file is flushed and closed by then.
        // The extra 4096 bytes would show up in the comparison if the old file were written over
        // without being cut.
        QFile stale(finalPath(pk));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(int(c.size) + 4096, 'z'));
    }
    // Nor the temporary of an earlier run whose process was killed before its commit.
    {
        // The name is the final path with a temporary suffix, and the content is a true first
        // half. The check of the leftovers at the end requires the assembly to have removed it.
        QFile temporary(finalPath(pk) + QStringLiteral(".tmp.5f3a9c"));
        ASSERT_TRUE(temporary.open(QIODevice::WriteOnly));
        temporary.write(content.left(int(c.size / 2)));
    }
    FinalAssembly result;
    QString err;
    ASSERT_TRUE(assemble(pk, &result, &err, c.durable)) << err.toStdString();
    EXPECT_EQ(result.method, QString::fromLatin1(c.method));
    EXPECT_EQ(readAll(finalPath(pk)), content);
    EXPECT_TRUE(leftovers(pk).isEmpty()) << leftovers(pk).join(',').toStdString();
}

// The chunk count decides the method: 3000 and 4096 bytes fit one chunk and are copied, while 10 *
// 4096 + 17 bytes make eleven and are merged. The last case makes three chunks, the third of 1 MiB
// + 3 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, AssemblyOnPlainVolume,
                         ::testing::Values(AssemblyCase{"OneChunk", 3000, 4096, true, "copy"},
                                           AssemblyCase{"OneFullChunk", 4096, 4096, false, "copy"},
                                           AssemblyCase{"ManyChunks", 10 * 4096 + 17, 4096, true, "merge"},
                                           AssemblyCase{"UnalignedChunks", 10 * 1000 + 1, 1000, false, "merge"},
                                           AssemblyCase{"LargerThanTheCopyBuffer", 5 * 1024 * 1024 + 3,
                                                        2 * 1024 * 1024, true, "merge"}),
                         [](const ::testing::TestParamInfo<AssemblyCase>& info) { return std::string(info.param.name); });

// The final file is content the front proxy serves through the server's group: 0640, even under the loose umask
// 0022, whether it was copied from its one chunk or merged from many.
TEST_F(AssemblyTest, TheFinalFileIsForTheServerAndItsGroupWhateverTheUmask)
{
    // The umask belongs to the whole process, so the destructor puts the old one back even when an
    // assertion ends the test early. Under 022 a file created with 0666 would get 0644, which the
    // check below would catch.
    struct LooseUmask {
        mode_t previous = ::umask(022);
        ~LooseUmask() { ::umask(previous); }
    } loose;
    // The first size fits one chunk and is copied; the second, 12293 bytes, needs four and is
    // merged.
    for (const qint64 size : {qint64(3000), qint64(3 * 4096 + 5)}) {
        SCOPED_TRACE(size);
        const qint64 pk = file(patternBytes(size, 9), 4096);
        FinalAssembly result;
        QString err;
        ASSERT_TRUE(assemble(pk, &result, &err)) << err.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(finalPath(pk)).constData(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // those may be set either.
        EXPECT_EQ(st.st_mode & 07777, mode_t(0640)) << result.method.toStdString();
    }
}

TEST_F(AssemblyTest, TheCloneIsRefusedOnAPlainVolumeAndTheMergeTakesOver)
{
    // Three full 4096-byte chunks start at block-aligned offsets, so a refused clone here is due
    // to the volume and not to the layout.
    const QByteArray content = patternBytes(3 * 4096, 4);
    const qint64 pk = file(content, 4096);
    FinalAssembly result;
    QString err;
    ASSERT_TRUE(assemble(pk, &result, &err)) << err.toStdString();
    // Where the temporary directory can clone there is no refusal to observe, so the test skips
    // instead of failing.
    if (result.method == QLatin1String("reflink"))
        GTEST_SKIP() << "the temporary directory's file system can clone";
    EXPECT_EQ(result.method, QStringLiteral("merge"));
    // The reason for the refused clone stays in the result although the assembly as a whole
    // succeeded.
    EXPECT_EQ(result.reflinkError, QStringLiteral("reflink_failed"));
    EXPECT_EQ(readAll(finalPath(pk)), content);
}

TEST_F(AssemblyTest, ChunkFailuresNameTheChunkAndLeaveNoFinalFile)
{
    const QByteArray content = patternBytes(10, 6);
    // Ten bytes in chunks of 4 make chunks of 4, 4 and 2. Each case damages one of them and hands
    // back its path, which the error must end with.
    struct Case {
        const char* name;
        std::function<QString(AssemblyTest*, qint64)> damage;  // returns the damaged chunk's path
        const char* code;
    };
    for (const Case& c :
         {Case{"MissingChunk",
               [](AssemblyTest* t, qint64 pk) {
                   QFile::remove(t->chunkPath(pk, 1));
                   return t->chunkPath(pk, 1);
               },
               "merge_open_chunk_failed:"},
          Case{"LastChunkTooLong",
               [](AssemblyTest* t, qint64 pk) {
                   // The last chunk should hold the remaining 2 bytes and now has 3. The file is
                   // closed when the lambda ends, so the assembly sees the added byte.
                   QFile f(t->chunkPath(pk, 2));
                   f.open(QIODevice::Append);
                   f.write("!");
                   return t->chunkPath(pk, 2);
               },
               "merge_chunk_size_mismatch:"},
          Case{"MiddleChunkShort",
               [](AssemblyTest* t, qint64 pk) {
                   // Chunk 0 keeps 3 of its 4 bytes.
                   QFile(t->chunkPath(pk, 0)).resize(3);
                   return t->chunkPath(pk, 0);
               },
               "merge_chunk_size_mismatch:"}}) {
        // Each case gets a file of its own, so the damage of one does not reach the next.
        const qint64 pk = file(content, 4);
        const QString damaged = c.damage(this, pk);
        // The stale final file holds exactly the right bytes. It must still be gone after the
        // failure, since no result may stand that this run did not assemble.
        QFile stale(finalPath(pk));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(content);
        stale.close();
        FinalAssembly result;
        QString err;
        EXPECT_FALSE(assemble(pk, &result, &err)) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.code) + damaged) << c.name;
        EXPECT_FALSE(QFileInfo::exists(finalPath(pk))) << c.name;
        EXPECT_TRUE(leftovers(pk).isEmpty()) << c.name;
    }
    // One chunk missing: the copy's own code.
    const qint64 one = file(content.left(3), 4);
    QFile::remove(chunkPath(one, 0));
    FinalAssembly result;
    QString err;
    EXPECT_FALSE(assemble(one, &result, &err));
    EXPECT_EQ(err, QStringLiteral("copy_open_src_failed:") + chunkPath(one, 0));
    // The method is filled in on failure too, and so tells which path was tried.
    EXPECT_EQ(result.method, QStringLiteral("copy"));
}

TEST_F(AssemblyTest, NoChunksGiveAnEmptyFinalFile)
{
    const qint64 pk = file(QByteArray(), 4096);
    QFile stale(finalPath(pk));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("old");
    stale.close();
    FinalAssembly result;
    QString err;
    ASSERT_TRUE(assemble(pk, &result, &err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo(finalPath(pk)).isFile());
    EXPECT_EQ(QFileInfo(finalPath(pk)).size(), 0);

    // A successful merge must leave the error text untouched; the preset value would reveal a
    // write.
    QString mergeErr = QStringLiteral("kept");
    // Calls the merge directly with size 0 and no chunks, since the result above does not show
    // which path assemble took for an empty file.
    ASSERT_TRUE(mergeChunksIntoFinal(config_, QStringLiteral("node-a"), tenantKey(tenantId),
                                     value("SELECT t.task_id FROM task t JOIN task_file f ON f.task_pk=t.id WHERE f.id=?", {pk}).toString(),
                                     value("SELECT file_id FROM task_file WHERE id=?", {pk}).toString(), 0, 4096, 0,
                                     finalPath(pk), &mergeErr));
    EXPECT_EQ(QFileInfo(finalPath(pk)).size(), 0);
    EXPECT_EQ(mergeErr, QStringLiteral("kept"));
}

class AssemblyOnXfs : public AssemblyTest {
public:
    void SetUp() override
    {
        AssemblyTest::SetUp();
        // The base set-up has to come first, because the image and the mount point are placed in
        // its temporary directory.
        const QString why = volume.mount(dir_.path());
        if (!why.isEmpty())
            GTEST_SKIP() << "no XFS volume with reflink: " << why.toStdString();
        // A clone works only within one file system, so the data root moves into the volume and
        // the chunk files and the final file lie there together.
        config_.dataRoot = volume.mountPoint + QStringLiteral("/data");
    }
    void TearDown() override
    {
        AssemblyTest::TearDown();
    }
    // As a member of the derived class it is destroyed before the base class's members, so the
    // volume is unmounted before dir_ goes.
    XfsVolume volume;
};

TEST_F(AssemblyOnXfs, MultiChunkFilesAreClonedWithSharedExtents)
{
    // Five chunks of 65536 bytes and one of 100. Every chunk starts on a block boundary, and a
    // clone may end off one where the source file ends, so the short last chunk can be cloned too.
    const QByteArray content = patternBytes(5 * 65536 + 100, 12);
    const qint64 pk = file(content, 65536);
    {
        // A leftover final longer than the file: the clone truncates it first.
        QFile stale(finalPath(pk));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(content.size() + 70000, 'z'));
    }
    FinalAssembly result;
    QString err;
    ASSERT_TRUE(assemble(pk, &result, &err)) << err.toStdString();
    EXPECT_EQ(result.method, QStringLiteral("reflink"));
    EXPECT_TRUE(result.reflinkError.isEmpty());
    EXPECT_EQ(readAll(finalPath(pk)), content);
    const auto [extents, shared] = sharedExtents(finalPath(pk));
    // Without this the next comparison would also hold for a file with no extents, or for the -1
    // pair of a failed query.
    EXPECT_GT(extents, 0);
    // Every extent has to be shared; a single chunk that was copied instead would leave one that
    // is not.
    EXPECT_EQ(shared, extents);
}

TEST_F(AssemblyOnXfs, UnalignedChunksAndSingleChunksAreCopiedNotCloned)
{
    // 1000-byte chunks cannot be cloned to unaligned offsets (EINVAL): the merge makes the file instead, even
    // over a stale final of the right size that a partial clone would have passed.
    const QByteArray content = patternBytes(5000, 13);
    const qint64 pk = file(content, 1000);
    {
        QFile stale(finalPath(pk));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        // The zeros have the right length, so a check of the size alone would accept them; only
        // the comparison of the bytes below shows that the file was made anew.
        stale.write(QByteArray(content.size(), '\0'));
    }
    FinalAssembly result;
    QString err;
    ASSERT_TRUE(assemble(pk, &result, &err)) << err.toStdString();
    EXPECT_EQ(result.method, QStringLiteral("merge"));
    EXPECT_EQ(result.reflinkError, QStringLiteral("reflink_failed"));
    EXPECT_EQ(readAll(finalPath(pk)), content);
    EXPECT_TRUE(leftovers(pk).isEmpty());

    // This chunk is aligned and the volume can clone, yet a file of one chunk is expected to be
    // copied.
    const QByteArray single = patternBytes(65536, 14);
    const qint64 one = file(single, 65536);
    ASSERT_TRUE(assemble(one, &result, &err)) << err.toStdString();
    EXPECT_EQ(result.method, QStringLiteral("copy"));
    EXPECT_EQ(readAll(finalPath(one)), single);
}

}  // namespace
