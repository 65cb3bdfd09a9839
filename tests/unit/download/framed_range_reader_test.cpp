// Ranges of an encrypted task file read straight from its cipher file: every range gives the plain file's own
// bytes whatever the thread count and read size, a frame that fails its check ends the range before any of its
// bytes, and a cipher file of the wrong size or magic is refused before anything is read.
#include "download_fixture.h"

#include "task/vyrn_framed_range_reader.h"
#include "task/vyrn_round_robin_queue.h"
#include "task/vyrn_task_download_stream.h"

#include <QFile>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr qint64 kFrame = 4096;
constexpr qint64 kSpanFrames = 128;
constexpr qint64 kSpan = kSpanFrames * kFrame;
constexpr qint64 kChunk = VyrnFramedRangeReader::kChunkFrames * kFrame;

class FramedRangeReaderTest : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        // Many chunks, more than one window of them, and a short last frame.
        file = addEncryptedFile(testBytes(int(3 * kSpan + 1234), 11));
    }
    void TearDown() override
    {
        setFramedReaderThreads(0);
        DownloadTest::TearDown();
    }

    VyrnTaskCipherSource source()
    {
        VyrnTaskCipherSource s;
        QString err;
        EXPECT_TRUE(openTaskCipherSource(*tasksHolder(), file.filePk, srcNode, tenantId, file.taskId, file.fileId,
                                         file.plain.size(), &s, &err))
            << err.toStdString();
        return s;
    }
    VyrnTaskService* tasksHolder()
    {
        if (!service)
            service = std::make_unique<VyrnTaskService>(config(), conn());
        return service.get();
    }

    // Everything the reader hands out for the range, `piece` bytes at a time.
    QByteArray readAll(VyrnFramedRangeReader& reader, std::size_t piece)
    {
        QByteArray out;
        std::vector<char> buffer(piece);
        for (int guard = 0; guard < 100000; ++guard) {
            const std::size_t n = reader.read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            out.append(buffer.data(), qsizetype(n));
        }
        return out;
    }

    // Offset of frame `index`'s first byte in the cipher file.
    static qint64 frameAt(qint64 index) { return 11 + index * (60 + framedCipherLength(kFrame)); }

    void patchCipher(qint64 at, const QByteArray& bytes)
    {
        QFile f(file.storagePath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    QByteArray cipherBytes(qint64 at, qint64 n)
    {
        QFile f(file.storagePath);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.seek(at));
        return f.read(n);
    }

    StoredTestFile file;
    std::unique_ptr<VyrnTaskService> service;
};

TEST_F(FramedRangeReaderTest, TheLayoutIsTheSizeTheWriterLeaves)
{
    VyrnFramedLayout layout;
    ASSERT_TRUE(framedLayoutFor(file.plain.size(), 4096, &layout));
    EXPECT_EQ(layout.frameCount, 3 * kSpanFrames + 1);
    EXPECT_EQ(layout.cipherSize, QFile(file.storagePath).size());
    for (const qint64 size : {qint64(0), qint64(1), kFrame - 1, kFrame, kFrame + 1}) {
        SCOPED_TRACE(size);
        const StoredTestFile f = addEncryptedFile(testBytes(int(size), 3));
        ASSERT_TRUE(framedLayoutFor(size, 4096, &layout));
        EXPECT_EQ(layout.cipherSize, QFile(f.storagePath).size());
    }
    EXPECT_FALSE(framedLayoutFor(10, 0, &layout));
    EXPECT_FALSE(framedLayoutFor(10, 4097, &layout));
    EXPECT_FALSE(framedLayoutFor(-1, 4096, &layout));
}

TEST_F(FramedRangeReaderTest, EveryRangeIsThePlainFilesOwnBytes)
{
    const qint64 size = file.plain.size();
    const struct {
        const char* name;
        qint64 offset;
        qint64 length;
    } ranges[] = {
        {"whole file", 0, size},
        {"first byte", 0, 1},
        {"last byte", size - 1, 1},
        {"one whole frame", kFrame, kFrame},
        {"across a frame edge", kFrame - 1, 2},
        {"inside one frame", 100, 200},
        {"across a chunk edge", kChunk - 3, 7},
        {"exactly one chunk", kChunk, kChunk},
        {"the short last frame", 3 * kSpan, 1234},
        {"the last chunk and a byte before it", 3 * kSpan - kChunk - 1, kChunk + 1235},
        {"a long middle stretch", 12345, 2 * kSpan},
        {"empty", 5000, 0},
    };
    for (const int threads : {1, 4, 16}) {
        setFramedReaderThreads(threads);
        for (const std::size_t piece : {std::size_t(1000), std::size_t(65536)}) {
            for (const auto& r : ranges) {
                SCOPED_TRACE(testing::Message() << r.name << " threads " << threads << " piece " << piece);
                VyrnTaskCipherSource s = source();
                VyrnFramedRangeReader reader(config().crypto, s.contentKey, s.cipherPath, s.layout, r.offset,
                                             r.length);
                QString err;
                ASSERT_TRUE(reader.open(&err)) << err.toStdString();
                const QByteArray got = readAll(reader, piece);
                EXPECT_FALSE(reader.failed()) << reader.error().toStdString();
                EXPECT_EQ(got.size(), r.length);
                EXPECT_TRUE(got == file.plain.mid(r.offset, r.length));
                EXPECT_EQ(reader.delivered(), r.length);
            }
        }
    }
}

TEST_F(FramedRangeReaderTest, AFrameThatFailsItsCheckEndsTheRangeBeforeAnyOfItsBytes)
{
    // Frame 150 lies several chunks after the range's first, beyond a window of them with few threads.
    constexpr qint64 kBad = 150;
    const QByteArray original = cipherBytes(frameAt(kBad), 60 + framedCipherLength(kFrame));
    const struct {
        const char* name;
        qint64 at;           // where in the frame the change goes
        char flip;           // XOR-ed into the byte there, else
        QByteArray replace;  // written there; neither: the next frame's bytes are copied over this one
        const char* error;
    } cases[] = {
        {"a cipher byte", 60 + 100, '\x5a', {}, "crypto_frame_hmac_mismatch:150"},
        {"a MAC byte", 30, '\x01', {}, "crypto_frame_hmac_mismatch:150"},
        {"an IV byte", 14, '\x7f', {}, "crypto_frame_hmac_mismatch:150"},
        {"the index", 0, 0, QByteArray("\0\0\0\x97", 4), "crypto_frame_header_invalid"},
        {"the next frame in its place", 0, 0, {}, "crypto_frame_header_invalid"},
    };
    for (const int threads : {1, 4, 16}) {
        setFramedReaderThreads(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " threads " << threads);
            patchCipher(frameAt(kBad), original);
            if (c.flip)
                patchCipher(frameAt(kBad) + c.at, QByteArray(1, char(original[int(c.at)] ^ c.flip)));
            else if (!c.replace.isEmpty())
                patchCipher(frameAt(kBad) + c.at, c.replace);
            else
                patchCipher(frameAt(kBad), cipherBytes(frameAt(kBad + 1), original.size()));
            VyrnTaskCipherSource s = source();
            const qint64 offset = 1000;
            VyrnFramedRangeReader reader(config().crypto, s.contentKey, s.cipherPath, s.layout, offset,
                                         file.plain.size() - offset);
            QString err;
            ASSERT_TRUE(reader.open(&err)) << err.toStdString();
            const QByteArray got = readAll(reader, 65536);
            EXPECT_TRUE(reader.failed());
            EXPECT_EQ(reader.error(), QString::fromLatin1(c.error));
            EXPECT_EQ(reader.failedFrame(), kBad);
            // Everything before the bad frame, nothing of it or after it.
            EXPECT_EQ(got.size(), kBad * kFrame - offset);
            EXPECT_TRUE(got == file.plain.mid(offset, got.size()));
            EXPECT_EQ(reader.read(nullptr, 0), 0u);

            // A range that ends before the bad frame is whole.
            VyrnFramedRangeReader before(config().crypto, s.contentKey, s.cipherPath, s.layout, 0, kBad * kFrame);
            ASSERT_TRUE(before.open(&err)) << err.toStdString();
            EXPECT_TRUE(readAll(before, 65536) == file.plain.left(kBad * kFrame));
            EXPECT_FALSE(before.failed());
            // One that starts inside it gives nothing.
            VyrnFramedRangeReader inside(config().crypto, s.contentKey, s.cipherPath, s.layout, kBad * kFrame + 10,
                                         10);
            ASSERT_TRUE(inside.open(&err)) << err.toStdString();
            EXPECT_TRUE(readAll(inside, 65536).isEmpty());
            EXPECT_TRUE(inside.failed());
        }
    }
}

TEST_F(FramedRangeReaderTest, ACipherFileOfTheWrongSizeOrMagicIsRefusedAtOpen)
{
    VyrnTaskCipherSource s = source();
    {
        QFile f(file.storagePath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.resize(f.size() - 1));
    }
    VyrnFramedRangeReader shorter(config().crypto, s.contentKey, s.cipherPath, s.layout, 0, 10);
    QString err;
    EXPECT_FALSE(shorter.open(&err));
    EXPECT_EQ(err, QStringLiteral("crypto_cipher_size_mismatch"));
    char buffer[16];
    EXPECT_EQ(shorter.read(buffer, sizeof buffer), 0u);

    const StoredTestFile other = addEncryptedFile(testBytes(5000, 4));
    {
        QFile f(other.storagePath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write("X"), 1);
    }
    VyrnFramedLayout layout;
    ASSERT_TRUE(framedLayoutFor(5000, 4096, &layout));
    VyrnFramedRangeReader magic(config().crypto, s.contentKey, other.storagePath, layout, 0, 10);
    EXPECT_FALSE(magic.open(&err));
    EXPECT_EQ(err, QStringLiteral("crypto_magic_mismatch"));

    VyrnFramedRangeReader beyond(config().crypto, s.contentKey, s.cipherPath, s.layout, 10, file.plain.size());
    EXPECT_FALSE(beyond.open(&err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_decrypt_file_request"));
}

TEST_F(FramedRangeReaderTest, ManyRangesAtOnceEachGetTheirOwnBytesInOrder)
{
    // More ranges than workers, all reading at once in pieces that cut frames and chunks anywhere, a quarter of them
    // dropped early: a chunk handed to the wrong range or out of order shows as foreign or shuffled bytes.
    setFramedReaderThreads(4);
    constexpr int kRanges = 16;
    const qint64 size = file.plain.size();
    VyrnTaskCipherSource s = source();
    std::vector<QByteArray> got(kRanges);
    std::vector<std::string> errors(kRanges);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRanges; ++i) {
        threads.emplace_back([&, i] {
            const qint64 offset = qint64(i) * 7919 % size;
            VyrnFramedRangeReader reader(config().crypto, s.contentKey, s.cipherPath, s.layout, offset,
                                         size - offset);
            QString err;
            if (!reader.open(&err)) {
                errors[size_t(i)] = err.toStdString();
                return;
            }
            if (i % 4 == 3) {
                // A client that goes away: the range is dropped with its window in flight, the others go on.
                std::vector<char> piece(4096);
                const qsizetype stopAt = 4096 * (1 + i);
                while (got[size_t(i)].size() < stopAt) {
                    const std::size_t n = reader.read(
                        piece.data(), std::min<std::size_t>(piece.size(), std::size_t(stopAt - got[size_t(i)].size())));
                    if (n == 0)
                        break;
                    got[size_t(i)].append(piece.data(), qsizetype(n));
                }
                return;
            }
            got[size_t(i)] = readAll(reader, std::size_t(333 + 97 * i));
            if (reader.failed())
                errors[size_t(i)] = reader.error().toStdString();
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kRanges; ++i) {
        SCOPED_TRACE(i);
        const qint64 offset = qint64(i) * 7919 % size;
        EXPECT_EQ(errors[size_t(i)], "");
        const qint64 expected = i % 4 == 3 ? std::min<qint64>(4096 * (1 + i), size - offset) : size - offset;
        EXPECT_EQ(got[size_t(i)].size(), expected);
        EXPECT_TRUE(got[size_t(i)] == file.plain.mid(offset, expected));
    }
}

TEST_F(FramedRangeReaderTest, ARangeReadSlowlyKeepsOnlyItsWindowInFlight)
{
    for (const int threads : {1, 2}) {
        setFramedReaderThreads(threads);
        SCOPED_TRACE(threads);
        const qint64 window = qint64(VyrnFramedRangeReader::windowChunks()) * VyrnFramedRangeReader::kChunkFrames;
        ASSERT_LT(window, file.plain.size() / kFrame);  // the file is longer than a window
        VyrnTaskCipherSource s = source();
        VyrnFramedRangeReader reader(config().crypto, s.contentKey, s.cipherPath, s.layout, 0, file.plain.size());
        QString err;
        ASSERT_TRUE(reader.open(&err)) << err.toStdString();
        EXPECT_EQ(reader.framesScheduled(), 0);  // nothing is read before the body is asked for
        // However long the sender takes for each piece, the reader never runs ahead by more than its window.
        char piece[1500];
        qint64 handedOut = 0;
        for (int i = 0; i < 700; ++i) {
            const std::size_t n = reader.read(piece, sizeof piece);
            ASSERT_GT(n, 0u);
            ASSERT_TRUE(std::memcmp(piece, file.plain.constData() + handedOut, n) == 0);
            handedOut += qint64(n);
            const qint64 framesOut = (handedOut + kFrame - 1) / kFrame;
            ASSERT_LE(reader.framesScheduled(), framesOut + window + VyrnFramedRangeReader::kChunkFrames)
                << "after " << handedOut << " bytes";
        }
        EXPECT_GT(reader.framesScheduled(), window);  // the window moved along
        // Dropped halfway with chunks still in flight: the workers let go of it first.
    }
}

TEST_F(FramedRangeReaderTest, RangesReadAtOnceShareOneBudgetOfChunksInFlight)
{
    setFramedReaderThreads(2);
    const struct {
        int ranges;
        int window;
    } shares[] = {{1, 16}, {2, 16}, {4, 16}, {5, 12}, {8, 8}, {16, 4}, {32, 4}, {1000, 4}};
    for (const auto& share : shares)
        EXPECT_EQ(VyrnFramedRangeReader::windowChunks(share.ranges), share.window) << share.ranges << " ranges";
    // Each range that starts while others read gets the share of one more; the ones before it come down to their
    // share as they hand out their chunks.
    VyrnTaskCipherSource s = source();
    std::vector<std::unique_ptr<VyrnFramedRangeReader>> readers;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        readers.push_back(std::make_unique<VyrnFramedRangeReader>(config().crypto, s.contentKey, s.cipherPath,
                                                                  s.layout, 0, file.plain.size()));
        QString err;
        ASSERT_TRUE(readers.back()->open(&err)) << err.toStdString();
        char byte = 0;
        ASSERT_EQ(readers.back()->read(&byte, 1), 1u);
        EXPECT_EQ(byte, file.plain[0]);
        EXPECT_EQ(readers.back()->framesScheduled(),
                  qint64(VyrnFramedRangeReader::windowChunks(i + 1)) * VyrnFramedRangeReader::kChunkFrames);
    }
    // Once they have all started, the first one refills only up to its share of sixteen: not while it holds more,
    // and then no further than that share ahead.
    const qint64 before = readers.front()->framesScheduled();
    std::vector<char> piece(4096);
    qint64 handedOut = 1;
    auto readUpTo = [&](qint64 until) {
        while (handedOut < until) {
            const std::size_t n = readers.front()->read(piece.data(), piece.size());
            ASSERT_GT(n, 0u) << readers.front()->error().toStdString();
            handedOut += qint64(n);
        }
    };
    readUpTo(40 * kFrame);
    EXPECT_EQ(readers.front()->framesScheduled(), before);
    readUpTo(300 * kFrame);
    const qint64 framesOut = handedOut / kFrame;
    EXPECT_GT(readers.front()->framesScheduled(), before);
    EXPECT_LE(readers.front()->framesScheduled(),
              framesOut + qint64(VyrnFramedRangeReader::windowChunks(16) + 1) * VyrnFramedRangeReader::kChunkFrames);
}

TEST_F(FramedRangeReaderTest, PlainBytesAreHeldOnlyUntilTheyAreHandedOut)
{
    // Frame 150 fails its check in the "fails" case; the others read a good file.
    constexpr qint64 kBad = 150;
    const QByteArray original = cipherBytes(frameAt(kBad), 60 + framedCipherLength(kFrame));
    const QByteArray broken = QByteArray(1, char(original[160] ^ '\x5a'));
    const struct {
        const char* name;
        qint64 readUpTo;  // bytes handed out before the check; -1: to the range's end
        bool fails;
    } cases[] = {
        {"read to its end", -1, false},
        {"dropped after a few pieces", 5 * kChunk + 17, false},
        {"ended at a bad frame", -1, true},
    };
    for (const int threads : {1, 4}) {
        setFramedReaderThreads(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " threads " << threads);
            patchCipher(frameAt(kBad) + 160, c.fails ? broken : QByteArray(1, original[160]));
            ASSERT_EQ(framedReaderPlainBuffers(), 0);
            VyrnTaskCipherSource s = source();
            {
                VyrnFramedRangeReader reader(config().crypto, s.contentKey, s.cipherPath, s.layout, 0,
                                             file.plain.size());
                QString err;
                ASSERT_TRUE(reader.open(&err)) << err.toStdString();
                std::vector<char> piece(3000);
                qint64 handedOut = 0;
                while (c.readUpTo < 0 || handedOut < c.readUpTo) {
                    const std::size_t n = reader.read(piece.data(), piece.size());
                    if (n == 0)
                        break;
                    handedOut += qint64(n);
                    // The chunk being handed out, and at most the window's chunks opened ahead of it.
                    ASSERT_LE(framedReaderPlainBuffers(), VyrnFramedRangeReader::windowChunks() + 1);
                }
                EXPECT_EQ(reader.failed(), c.fails);
                if (c.readUpTo < 0 && !c.fails) {
                    EXPECT_EQ(handedOut, file.plain.size());
                    EXPECT_EQ(framedReaderPlainBuffers(), 0);  // all out: nothing of the file is left in memory
                }
            }
            // Whatever the range still held goes with it.
            EXPECT_EQ(framedReaderPlainBuffers(), 0);
        }
    }
    patchCipher(frameAt(kBad), original);
}

TEST_F(FramedRangeReaderTest, RangesThatStartTogetherHoldPlainBytesWithinTheBudget)
{
    // Sixteen ranges start one after the other, the first ones with the large windows of a range nearly alone;
    // together they queue more chunks than the budget, and all but the first wait a while before they are read on.
    constexpr int kThreads = 4;
    constexpr int kRanges = 16;
    setFramedReaderThreads(kThreads);
    // Held at most: the budget, one more for each worker that passed the check at the same time, and for each range
    // the chunk it waits for and one it opened itself while passing the check.
    const int bound = VyrnFramedRangeReader::budgetChunks() + kThreads + 2 * kRanges;
    qint64 queued = 0;
    for (int i = 1; i < kRanges; ++i)
        queued += VyrnFramedRangeReader::windowChunks(i + 1);
    ASSERT_GT(queued, bound);  // what all but the first queue at their start
    VyrnTaskCipherSource s = source();
    {
        std::vector<std::unique_ptr<VyrnFramedRangeReader>> readers;
        for (int i = 0; i < kRanges; ++i) {
            readers.push_back(std::make_unique<VyrnFramedRangeReader>(config().crypto, s.contentKey, s.cipherPath,
                                                                      s.layout, 0, file.plain.size()));
            QString err;
            ASSERT_TRUE(readers.back()->open(&err)) << err.toStdString();
            char byte = 0;
            ASSERT_EQ(readers.back()->read(&byte, 1), 1u);
            EXPECT_LE(framedReaderPlainBuffers(), bound) << "after range " << i;
        }
        // The first range is read to its end, again and again, while the workers have every other range's window to
        // open: long enough for them to open it all, were there no budget.
        std::vector<char> piece(4096);
        for (int again = 0; again < 10; ++again) {
            SCOPED_TRACE(again);
            if (again > 0) {
                readers.front() = std::make_unique<VyrnFramedRangeReader>(config().crypto, s.contentKey, s.cipherPath,
                                                                          s.layout, 0, file.plain.size());
                QString err;
                ASSERT_TRUE(readers.front()->open(&err)) << err.toStdString();
            }
            QByteArray got = again > 0 ? QByteArray() : QByteArray(1, file.plain[0]);
            for (std::size_t n; (n = readers.front()->read(piece.data(), piece.size())) > 0;) {
                got.append(piece.data(), qsizetype(n));
                ASSERT_LE(framedReaderPlainBuffers(), bound);
            }
            EXPECT_TRUE(got == file.plain);
        }
        // Then every other range, a piece each in turn: each still gets its own bytes.
        std::vector<qint64> offsets(kRanges, 1);
        for (int round = 0; round < 40; ++round) {
            for (int i = 1; i < kRanges; ++i) {
                const std::size_t n = readers[size_t(i)]->read(piece.data(), piece.size());
                ASSERT_GT(n, 0u) << readers[size_t(i)]->error().toStdString();
                ASSERT_TRUE(std::memcmp(piece.data(), file.plain.constData() + offsets[size_t(i)], n) == 0);
                offsets[size_t(i)] += qint64(n);
                ASSERT_LE(framedReaderPlainBuffers(), bound);
            }
        }
    }
    EXPECT_EQ(framedReaderPlainBuffers(), 0);
}

TEST(RoundRobinQueue, OwnersTakeTurnsWhateverTheyQueued)
{
    VyrnRoundRobinQueue<int, std::string> queue;
    for (const char* job : {"a1", "a2", "a3", "a4"})
        queue.push(1, job);
    queue.push(2, "b1");
    queue.push(2, "b2");
    queue.push(3, "c1");
    EXPECT_EQ(queue.size(), 7u);
    EXPECT_EQ(queue.owners(), 3u);
    std::string order;
    for (int i = 0; i < 3; ++i)
        order += queue.pop()->second + " ";
    queue.push(3, "c2");  // back in the turn, behind the owners already waiting
    while (const auto job = queue.pop())
        order += job->second + " ";
    EXPECT_EQ(order, "a1 b1 c1 a2 b2 c2 a3 a4 ");
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.owners(), 0u);

    // Out of turn: an owner's own oldest job; dropped: all of them, the others keep their turn.
    queue.push(1, "a1");
    queue.push(1, "a2");
    queue.push(2, "b1");
    queue.push(3, "c1");
    EXPECT_EQ(queue.popOf(1), std::optional<std::string>("a1"));
    EXPECT_EQ(queue.popOf(4), std::nullopt);
    EXPECT_EQ(queue.drop(2), std::vector<std::string>{"b1"});
    EXPECT_TRUE(queue.drop(2).empty());
    order.clear();
    while (const auto job = queue.pop())
        order += std::to_string(job->first) + job->second + " ";
    EXPECT_EQ(order, "1a2 3c1 ");
    queue.push(2, "b2");
    EXPECT_EQ(queue.popOf(2), std::optional<std::string>("b2"));
    EXPECT_EQ(queue.owners(), 0u);
    EXPECT_EQ(queue.pop(), std::nullopt);
}

}  // namespace
