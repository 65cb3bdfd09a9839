// The body of an export download: the requested slice in reads of at most 64 KiB, each paced with its own size
// before it is read, and an end that sticks once pacing refuses, the file is gone or the body is dropped.
#include "routes/vyrn_export_download_routes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <vector>

namespace
{

class ExportStream : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("vyr-audit-C1.csv");
        // The letters repeat every 26 bytes and 65536 leaves a remainder of 16, so a chunk read
        // from the wrong chunk position shows up as different letters.
        for (int i = 0; i < 200000; ++i)
            bytes.append(char('a' + i % 26));
        // The file is flushed and closed when f goes out of scope, before a test opens a stream on
        // it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    std::unique_ptr<PacedExportStream> stream(qint64 offset, qint64 length)
    {
        auto s =
            std::make_unique<PacedExportStream>(std::make_shared<const VyrnConfig>(), path, 1, QStringLiteral("C1"),
                                                QStringLiteral("export:J"), std::nullopt, offset, length);
        // Stands in for the real wait: it notes the size asked for and returns at once with the
        // stream's own continue test. It captures the fixture, so the stream must not outlive it.
        s->paceOverride = [this](qint64 n, const std::function<bool()>& keepGoing) {
            paced.push_back(n);
            return keepGoing();
        };
        return s;
    }

    QTemporaryDir dir;
    QString path;
    QByteArray bytes;
    std::vector<qint64> paced;
};

TEST_F(ExportStream, SendsTheSliceInPacedChunksOfAtMost64KiB)
{
    // The smaller of 64 KiB, the buffer and the rest of the slice sets each chunk: 200000 is three
    // times 65536 plus 3392, and 20 bytes through a buffer of 8 come as 8, 8 and 4.
    const struct {
        qint64 offset;
        qint64 length;
        unsigned long long capacity;
        std::vector<qint64> chunks;
    } cases[] = {
        {0, 200000, 1 << 20, {65536, 65536, 65536, 3392}},
        {10, 70000, 1 << 20, {65536, 4464}},
        {199900, 100, 1 << 20, {100}},
        {5, 20, 8, {8, 8, 4}},
    };
    for (const auto& c : cases) {
        paced.clear();
        auto s = stream(c.offset, c.length);
        QByteArray got;
        std::vector<char> buffer(c.capacity);
        for (;;) {
            const std::size_t n = s->read(buffer.data(), c.capacity);
            if (n == 0)
                break;
            got.append(buffer.data(), qsizetype(n));
        }
        EXPECT_EQ(got, bytes.mid(c.offset, c.length)) << c.offset;
        EXPECT_EQ(paced, c.chunks) << c.offset;
        EXPECT_TRUE(s->isFinished());
        EXPECT_EQ(s->read(buffer.data(), c.capacity), 0u) << "the end sticks";
    }
}

TEST_F(ExportStream, EndsWithoutReadingWhenPacingRefusesOrTheBodyIsDropped)
{
    char buffer[100];
    auto refused = stream(0, 100);
    refused->paceOverride = [](qint64, const std::function<bool()>&) { return false; };
    EXPECT_EQ(refused->read(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(refused->isFinished());

    // A body finished while its chunk waits: the wait's continue test turns false and nothing is sent.
    auto dropped = stream(0, 100);
    // The lambda is stored inside the stream it points to, so the raw pointer stays valid as long
    // as the lambda can be called.
    PacedExportStream* raw = dropped.get();
    dropped->paceOverride = [raw](qint64, const std::function<bool()>& keepGoing) {
        raw->finish();
        return keepGoing();
    };
    EXPECT_EQ(dropped->read(buffer, sizeof buffer), 0u);

    auto nullBuffer = stream(0, 100);
    EXPECT_EQ(nullBuffer->read(nullptr, 100), 0u);
    EXPECT_TRUE(nullBuffer->isFinished());
    // The two streams above replaced the recording override, so an entry here could only come from
    // the null-buffer read.
    EXPECT_EQ(paced.size(), 0u) << "a null buffer paces nothing";

    QFile::remove(path);
    auto gone = stream(0, 100);
    EXPECT_EQ(gone->read(buffer, sizeof buffer), 0u);
    // This stream still records, so an empty list shows that the missing file ended the body
    // before pacing was asked.
    EXPECT_EQ(paced.size(), 0u);
}

}  // namespace
