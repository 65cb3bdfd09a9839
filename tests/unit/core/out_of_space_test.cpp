#include "core/vyrn_out_of_space.h"

#include "support/small_volume.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OutOfSpace, OnlyTheTwoSpaceErrorNumbersCount)
{
    const struct {
        int errorNumber;
        bool outOfSpace;
    } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {0, false}, {EIO, false}, {EROFS, false}, {EFBIG, false},
                 {EACCES, false}, {EINTR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        EXPECT_EQ(isOutOfSpaceErrno(c.errorNumber), c.outOfSpace);
    }
}

// The volume answers for a layer that reports no error number: its free room against what the write needed, read
// at the nearest folder that exists above a file that is already gone.
TEST(OutOfSpace, TheVolumeSaysWhetherTheWriteCouldHaveFitted)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SmallVolume volume(dir.filePath(QStringLiteral("small")), 512 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    const QString gone = volume.path() + QStringLiteral("/a/b/copy.tmp");
    EXPECT_FALSE(volumeLacksRoom(gone, 64 * 1024));
    EXPECT_TRUE(volumeLacksRoom(gone, 1024 * 1024));
    ASSERT_TRUE(volume.fill(16 * 1024));
    EXPECT_TRUE(volumeLacksRoom(gone, 64 * 1024));
    EXPECT_TRUE(writeFailedForSpace(0, gone, 64 * 1024));
    EXPECT_FALSE(writeFailedForSpace(EIO, gone, 0)) << "nothing more needed: not a space failure";
    EXPECT_TRUE(writeFailedForSpace(ENOSPC, dir.path(), 0));
    volume.release();
    EXPECT_FALSE(volumeLacksRoom(gone, 64 * 1024));
    EXPECT_FALSE(writeFailedForSpace(EIO, gone, 64 * 1024));
}

} // namespace
