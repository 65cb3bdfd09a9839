// Saving a file whole or not at all: a write cut short by a file size limit (as by a full disk) must not be
// committed over the old file.
#include "core/vyrn_save_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

namespace
{

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SaveFile, ShortWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.json"));
    {
        QSaveFile first(path);
        ASSERT_TRUE(first.open(QIODevice::WriteOnly));
        first.write("old");
        ASSERT_TRUE(commitSaveFile(first));
    }
    ASSERT_EQ(contents(path), "old");

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {100, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QSaveFile second(path);
    const bool opened = second.open(QIODevice::WriteOnly);
    const qint64 written = second.write(QByteArray(229, 'x'));
    const bool committed = commitSaveFile(second);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    ASSERT_TRUE(opened);
    EXPECT_EQ(written, 229);  // taken into the buffer; the file system refuses it later
    EXPECT_FALSE(committed);
    EXPECT_EQ(contents(path), "old");
}

}  // namespace
