/*
 * Exercises the framed, authenticated file format from both ends: the production writer's output
 * is decoded by the ref* helpers, and files built by those helpers go through the production
 * reader. A shared fixture supplies a temporary folder, an OpenSSL-backed provider and a random
 * 48-byte key. Writer tests look at frame layout, digests, leftover temporaries and the state of
 * the target after failure, concurrent runs, staging and cancelling; many repeat with one and with
 * several sealing threads. Reader tests damage one field at a time and expect the exact error
 * code, which pins down the order of the checks. The last tests in the namespace run the
 * command-line tool with both backends.
 */
#include "crypto_test_support.h"

#include "crypto/vyrn_yvok_file.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace cryptotest;

namespace {

// Frames may be sealed on several threads; the bytes must follow the format either way.
const int kWriterThreads[] = {1, 3};

// Kept as a literal so the empty-input case is compared with a fixed value and not with another
// hash computation.
const QByteArray kEmptySha256("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Each test gets a fresh folder, provider and key. The sealing thread count is the exception: it
// is set through a free function and outlives the fixture object, so TearDown has to put it back.
class YvokFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        bulk = loadedProvider(opensslConfig());
        // 48 bytes are two keys in one: the first 16 encrypt with SM4 and the remaining 32 key the
        // HMAC-SM3.
        rawKey = randomBytes(48);
    }
    // Tests set their own thread count and may leave early through an ASSERT, so the reset to 0
    // lives here and not at the end of each test.
    void TearDown() override { setYvokWriterThreads(0); }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Temporary files left in the test directory, whatever their names.
    QStringList temporaries() const { return QDir(dir.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files); }
    // Building the array from pointer and size makes a deep copy. Nothing done to the SecureBytes
    // buffer can then reach rawKey, which the reference reader still needs afterwards.
    SecureBytes key() const { return SecureBytes(QByteArray(rawKey.constData(), rawKey.size())); }

    // Rewrites plain.bin on each call, so a test that needs a particular source file under that
    // name must call encryptFramedFile directly. The digest pointers may stay null.
    bool encrypt(const QByteArray& plain, const QString& cipherPath, int frameSize, QString* err,
                 QString* plainSha = nullptr, QString* cipherSha = nullptr)
    {
        EXPECT_TRUE(writeFile(path("plain.bin"), plain));
        return encryptFramedFile(bulk.get(), key(), path("plain.bin"), cipherPath, frameSize, plainSha, cipherSha, err);
    }

    // Reads a framed byte string with the production reader.
    bool decrypt(const QByteArray& file, QByteArray* plain, QString* err, const QByteArray& keyBytes = QByteArray(),
                 int frameSize = 4096)
    {
        QBuffer in;
        in.setData(file);
        in.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        // An empty keyBytes stands for the fixture's key, which lets table rows leave the key out;
        // an empty key itself cannot be tried through this helper.
        const QByteArray k = keyBytes.isEmpty() ? rawKey : keyBytes;
        // The output is handed back whatever the result, so after a failure the caller's buffer
        // holds what had been written up to then and must not be taken for the whole plain text.
        const bool ok = decryptFramedStream(bulk.get(), SecureBytes(QByteArray(k.constData(), k.size())), &in, &out,
                                            frameSize, err);
        *plain = out.data();
        return ok;
    }

    QTemporaryDir dir;
    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    // Raw form of the key, needed by the reference helpers, which take plain byte arrays.
    QByteArray rawKey;
};

// One expected layout. Both length lists have one entry per frame, in file order.
struct LayoutCase {
    int plainSize;
    int frameSize;
    QVector<quint32> plainLengths;
    // PKCS#7 padding adds 1 to 16 bytes, so a length already on a block boundary grows by a whole
    // block: 4096 becomes 4112, 1808 becomes 1824, 100 becomes 112 and 1 becomes 16.
    QVector<quint32> cipherLengths;
    // 11 bytes of magic, then 60 bytes of header plus the cipher text for each frame. For 10000
    // plain bytes: 11 + 3 * 60 + 4112 + 4112 + 1824 = 10239.
    qint64 fileSize;
};

TEST_F(YvokFileTest, ByteLayoutAsAnIndependentReaderSeesIt)
{
    // The sizes sit on the edges of the split. Exactly 4096 bytes give one frame and no empty one
    // behind it, 4097 give a second frame holding a single byte, and an empty source gives no
    // frame at all, just the 11-byte magic.
    const LayoutCase cases[] = {
        {10000, 4096, {4096, 4096, 1808}, {4112, 4112, 1824}, 10239},
        {4096, 4096, {4096}, {4112}, 4183},
        {4097, 4096, {4096, 1}, {4112, 16}, 11 + 4172 + 76},
        {0, 4096, {}, {}, 11},
        {100, 4096, {100}, {112}, 183},
        {3, 1, {1, 1, 1}, {16, 16, 16}, 11 + 3 * 76},
    };
    for (int threads : kWriterThreads)
    for (const LayoutCase& c : cases) {
        setYvokWriterThreads(threads);
        SCOPED_TRACE(testing::Message() << "plain " << c.plainSize << " frame " << c.frameSize << " threads " << threads);
        const QByteArray plain = patternBytes(c.plainSize);
        QString err, plainSha, cipherSha;
        ASSERT_TRUE(encrypt(plain, path("out.yvok"), c.frameSize, &err, &plainSha, &cipherSha)) << err.toStdString();
        const QByteArray file = readFile(path("out.yvok"));
        EXPECT_EQ(file.size(), c.fileSize);

        QByteArray decoded;
        QVector<RefFrame> frames;
        QString why;
        // Fatal, because the lengths and IVs compared below come from this parse.
        ASSERT_TRUE(refDecrypt(rawKey, file, &decoded, &frames, &why)) << why.toStdString();
        EXPECT_EQ(decoded, plain);
        QVector<quint32> plainLengths, cipherLengths;
        // A set drops duplicates, so a reused IV would make it smaller than the frame list.
        QSet<QByteArray> ivs;
        for (const RefFrame& f : frames) {
            plainLengths << f.plainLength;
            cipherLengths << f.cipherLength;
            ivs.insert(f.iv);
        }
        EXPECT_EQ(plainLengths, c.plainLengths);
        EXPECT_EQ(cipherLengths, c.cipherLengths);
        EXPECT_EQ(ivs.size(), frames.size()) << "every frame has its own IV";

        EXPECT_EQ(plainSha.toLatin1(), refSha256(plain));
        // The cipher digest covers the whole file as it lies on disk, magic and headers included.
        EXPECT_EQ(cipherSha.toLatin1(), refSha256(file));
        EXPECT_FALSE(QFile::exists(path("out.yvok.tmp")));
        // The line above looks for one fixed name; this one catches a temporary under any other
        // name ending in .tmp.
        EXPECT_EQ(temporaries(), QStringList());
    }
}

TEST_F(YvokFileTest, ReaderAcceptsFilesOfTheIndependentWriter)
{
    // 4095 is padded by a single byte to 4096, 4096 by a full block, 4097 spills one byte into a
    // second frame, and 20000 makes four full frames and one of 3616 bytes.
    for (int size : {0, 1, 4095, 4096, 4097, 20000}) {
        const QByteArray plain = patternBytes(size);
        QByteArray back;
        QString err;
        ASSERT_TRUE(decrypt(refEncrypt(rawKey, plain, 4096), &back, &err)) << size << " " << err.toStdString();
        EXPECT_EQ(back, plain) << size;
    }
    // A smaller frame size recorded in the metadata is honoured.
    QByteArray back;
    QString err;
    // The reader is given 1024 as well, so the five frames are four of 1024 bytes and one of 904.
    ASSERT_TRUE(decrypt(refEncrypt(rawKey, patternBytes(5000), 1024), &back, &err, QByteArray(), 1024));
    EXPECT_EQ(back, patternBytes(5000));
}

TEST_F(YvokFileTest, DigestsAreLowerCaseHexAndAnEmptyFileHasTheEmptyInputDigest)
{
    QString err, plainSha, cipherSha;
    ASSERT_TRUE(encrypt(QByteArray(), path("empty.yvok"), 4096, &err, &plainSha, &cipherSha));
    EXPECT_EQ(plainSha.toLatin1(), kEmptySha256);
    // With no frames the file is the magic alone, so its digest is that of the magic.
    EXPECT_EQ(cipherSha.toLatin1(), refSha256(kMagic));

    ASSERT_TRUE(writeFile(path("e"), QByteArray()));
    EXPECT_EQ(fileSha256Hex(path("e"), &err).toLatin1(), kEmptySha256);
    // Three MiB and five bytes, so the length is no multiple of a usual buffer size and the tail
    // has to be hashed too.
    ASSERT_TRUE(writeFile(path("x"), QByteArray(3 * 1048576 + 5, '\xAB')));
    const QString hex = fileSha256Hex(path("x"), &err);
    EXPECT_EQ(hex.toLatin1(), refSha256(QByteArray(3 * 1048576 + 5, '\xAB')));
    EXPECT_EQ(hex, hex.toLower());

    // A failed open is reported twice over: by an empty digest and by a code that carries the
    // path.
    EXPECT_TRUE(fileSha256Hex(path("missing"), &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("crypto_sha256_open_failed:") + path("missing"));
}

TEST_F(YvokFileTest, BadFrameSizeOrKeyCreatesNoFile)
{
    // Zero, a negative size and one byte above 4096 are all refused with the same code as a bad
    // key or a missing provider.
    for (int frameSize : {0, -1, 4097}) {
        QString err;
        EXPECT_FALSE(encrypt(patternBytes(10), path("c/out.yvok"), frameSize, &err));
        EXPECT_EQ(err, QStringLiteral("crypto_bad_content_key_encrypt_request"));
    }
    QString err;
    ASSERT_TRUE(writeFile(path("plain.bin"), "x"));
    // A 32-byte key is too short to hold both the cipher key and the MAC key.
    EXPECT_FALSE(encryptFramedFile(bulk.get(), SecureBytes(QByteArray(32, 'k')), path("plain.bin"), path("c/out.yvok"),
                                   4096, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_content_key_encrypt_request"));
    EXPECT_FALSE(encryptFramedFile(nullptr, key(), path("plain.bin"), path("c/out.yvok"), 4096, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_content_key_encrypt_request"));
    // The folder c did not exist beforehand. Its absence now shows that the arguments were refused
    // before any directory was made for the target.
    EXPECT_FALSE(QFileInfo::exists(path("c")));
}

// A failure before the rename must leave no temporary file and the previous final file as it was.
TEST_F(YvokFileTest, FailureBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary)
{
    // Compared again after each failure; any write to the target in place, instead of to a
    // temporary, would change it.
    const QByteArray oldContent("previous complete cipher file");
    const struct {
        const char* what;
        const char* lib;  // TEE variant to encrypt with
        const char* code;
    } cases[] = {
        {"random fails", ZULVAS_TEE_STUB_FAILRANDOM, "yvok_random_failed:-7"},
        {"hmac fails", ZULVAS_TEE_STUB_FAILHMAC, "yvok_hmac_failed:5"},
        {"encrypt length wrong", ZULVAS_TEE_STUB_ENCZERO, "yvok_encrypt_bad_length"},
    };
    for (int threads : kWriterThreads)
    for (const auto& c : cases) {
        setYvokWriterThreads(threads);
        SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads);
        ASSERT_TRUE(writeFile(path("final.yvok"), oldContent));
        // 9000 bytes make three frames (4096, 4096 and 808), so with three threads there is more
        // than one frame to seal when the stub fails. The reported code must be the same as with
        // one thread.
        ASSERT_TRUE(writeFile(path("plain.bin"), patternBytes(9000)));
        auto tee = loadedProvider(teeConfig(teeStub(c.lib)));
        // The digests start with a marker text, which shows that a failed call leaves the caller's
        // variables alone and does not clear them or store a partial digest.
        QString err, plainSha = QStringLiteral("keep"), cipherSha = QStringLiteral("keep");
        EXPECT_FALSE(encryptFramedFile(tee.get(), key(), path("plain.bin"), path("final.yvok"), 4096, &plainSha,
                                       &cipherSha, &err));
        EXPECT_EQ(err, QLatin1String(c.code));
        EXPECT_EQ(readFile(path("final.yvok")), oldContent);
        EXPECT_FALSE(QFile::exists(path("final.yvok.tmp")));
        EXPECT_EQ(temporaries(), QStringList());
        EXPECT_EQ(plainSha, QStringLiteral("keep"));
        EXPECT_EQ(cipherSha, QStringLiteral("keep"));
    }

    QString err;
    EXPECT_FALSE(encryptFramedFile(bulk.get(), key(), path("absent.bin"), path("final.yvok"), 4096, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_plain_open_failed:") + path("absent.bin"));
    EXPECT_EQ(readFile(path("final.yvok")), oldContent);

    // A folder that cannot be made tells its errno, as a failed write does: the caller tells a full volume
    // (ENOSPC, waited out) from a broken path by it.
    ASSERT_TRUE(writeFile(path("blocker"), "f"));
    ASSERT_TRUE(writeFile(path("plain.bin"), patternBytes(10)));
    // blocker is a regular file. The first target needs a folder created beneath it, the second
    // needs blocker itself to be a folder; both end in ENOTDIR, and the message names the target's
    // parent folder.
    for (const char* target : {"blocker/sub/final.yvok", "blocker/final.yvok"}) {
        SCOPED_TRACE(target);
        int writeErrno = 0;
        EXPECT_FALSE(encryptFramedFile(bulk.get(), key(), path("plain.bin"), path(target), 4096, nullptr, nullptr,
                                       &err, VyrnFramedWriteControl{nullptr, nullptr, &writeErrno}));
        EXPECT_EQ(err, QStringLiteral("crypto_cipher_dir_failed:") + QFileInfo(path(target)).absolutePath());
        EXPECT_EQ(writeErrno, ENOTDIR);
    }
    EXPECT_EQ(readFile(path("blocker")), QByteArray("f"));
}

TEST_F(YvokFileTest, SuccessfulWriteReplacesAnExistingFileAndAStaleTemporary)
{
    ASSERT_TRUE(writeFile(path("final.yvok"), "old"));
    // The stale file is much longer than the 5155 bytes the new one needs. Writing over it without
    // truncation would leave trailing junk that the reference reader would meet as a broken frame.
    ASSERT_TRUE(writeFile(path("final.yvok.tmp"), QByteArray(100000, 'j')));  // left by a crash
    QString err;
    ASSERT_TRUE(encrypt(patternBytes(5000), path("final.yvok"), 4096, &err));
    QByteArray plain;
    QVector<RefFrame> frames;
    QString why;
    EXPECT_TRUE(refDecrypt(rawKey, readFile(path("final.yvok")), &plain, &frames, &why)) << why.toStdString();
    EXPECT_EQ(plain, patternBytes(5000));
    EXPECT_FALSE(QFile::exists(path("final.yvok.tmp")));
    EXPECT_EQ(temporaries(), QStringList());
}

// Two encryptions of one target at once (a retried finalize beside one still running) must not share a
// temporary file: each completes, and the target is one whole file of one of them.
TEST_F(YvokFileTest, ConcurrentEncryptionsOfOneTargetEachLeaveAWholeFile)
{
    setYvokWriterThreads(1);
    // 6 MiB is 1536 frames per file, long enough for the two runs to overlap.
    const QByteArray plainA = randomBytes(6 << 20);
    const QByteArray plainB = randomBytes(6 << 20);
    ASSERT_TRUE(writeFile(path("a.bin"), plainA));
    ASSERT_TRUE(writeFile(path("b.bin"), plainB));
    // Each thread has a provider of its own, so the target path is what the two runs compete for.
    auto bulkA = loadedProvider(opensslConfig());
    auto bulkB = loadedProvider(opensslConfig());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // A start gate: each thread counts itself in and spins until both have arrived, so neither
        // gets a head start from thread creation.
        std::atomic<int> ready{0};
        bool okA = false, okB = false;
        QString errA, errB, cipherShaA, cipherShaB;
        auto run = [&](VyrnBulkCryptoProvider* provider, const char* plainName, bool* ok, QString* err, QString* sha) {
            ready.fetch_add(1);
            while (ready.load() < 2)
                std::this_thread::yield();
            *ok = encryptFramedFile(provider, key(), path(plainName), path("final.yvok"), 4096, nullptr, sha, err);
        };
        std::thread a(run, bulkA.get(), "a.bin", &okA, &errA, &cipherShaA);
        std::thread b(run, bulkB.get(), "b.bin", &okB, &errB, &cipherShaB);
        a.join();
        b.join();
        EXPECT_TRUE(okA) << errA.toStdString();
        EXPECT_TRUE(okB) << errB.toStdString();
        const QByteArray file = readFile(path("final.yvok"));
        QByteArray decoded;
        QVector<RefFrame> frames;
        QString why;
        ASSERT_TRUE(refDecrypt(rawKey, file, &decoded, &frames, &why)) << why.toStdString();
        // Either run may rename last, so both contents are accepted, but a mixture of the two is
        // not.
        EXPECT_TRUE(decoded == plainA || decoded == plainB);
        const QByteArray fileSha = refSha256(file);
        // Ties the digest a run reported to the bytes that ended up at the target.
        EXPECT_TRUE(fileSha == cipherShaA.toLatin1() || fileSha == cipherShaB.toLatin1());
        EXPECT_EQ(temporaries(), QStringList());
    }
}

TEST_F(YvokFileTest, ManyBatchesOnSeveralThreadsKeepTheFrameOrder)
{
    // 1 MiB is 256 full frames, and the five extra bytes make a short 257th. The random content
    // makes a swap of two frames visible in the decoded text.
    const QByteArray plain = randomBytes(1 << 20) + patternBytes(5);
    for (int threads : {2, 4}) {
        setYvokWriterThreads(threads);
        QString err, plainSha, cipherSha;
        ASSERT_TRUE(encrypt(plain, path("big.yvok"), 4096, &err, &plainSha, &cipherSha)) << err.toStdString();
        const QByteArray file = readFile(path("big.yvok"));
        QByteArray decoded;
        QVector<RefFrame> frames;
        QString why;
        ASSERT_TRUE(refDecrypt(rawKey, file, &decoded, &frames, &why)) << why.toStdString();
        EXPECT_EQ(decoded, plain);
        EXPECT_EQ(frames.size(), 257);
        EXPECT_EQ(plainSha.toLatin1(), refSha256(plain));
        EXPECT_EQ(cipherSha.toLatin1(), refSha256(file));
    }
}

// The process's threads now, from /proc/self/status; -1 when it cannot be read.
int processThreads()
{
    // Read in one go, since files under /proc report a size of 0 and a loop on atEnd would stop at
    // once.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    // Reached when the file has no such line; the caller's check that the count is above 0 turns
    // this into a test failure.
    return -1;
}

// Eight files encrypted at once seal on their own eight threads and on the helpers of one width between them, not on
// a width each; every output is whole and the helpers are all given back.
TEST_F(YvokFileTest, EncryptionsInFlightShareOneSealingWidth)
{
    // The numbers behind the bound: 8 writers, 1 sampler and 4 - 1 = 3 shared helpers allow 12
    // extra threads. With three helpers for each file there could be 8 * 4 + 1 = 33.
    constexpr int kWidth = 4;
    constexpr int kFiles = 8;
    setYvokWriterThreads(kWidth);
    std::vector<QByteArray> plains;
    std::vector<std::unique_ptr<VyrnBulkCryptoProvider>> providers;
    for (int i = 0; i < kFiles; ++i) {
        plains.push_back(randomBytes(4 << 20));
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("plain%1.bin").arg(i)), plains.back()));
        providers.push_back(loadedProvider(opensslConfig()));
    }
    // Taken before the sampler and the writers start, so that all of them count as extra threads.
    const int before = processThreads();
    ASSERT_GT(before, 0);
    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    // Only this thread stores into most, so a separate load and store is enough. A failed read
    // gives -1, which max discards. Sampling can miss a short peak but cannot report more threads
    // than there were.
    std::thread sampler([&] {
        while (sampling.load()) {
            most.store(std::max(most.load(), processThreads()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::atomic<int> ready{0};
    // int and not bool: std::vector<bool> packs its elements into shared words, and writers
    // storing neighbouring results at once would race.
    std::vector<int> ok(kFiles, 0);
    std::vector<QString> errs(kFiles);
    std::vector<std::thread> writers;
    for (int i = 0; i < kFiles; ++i) {
        // i is captured by value because the loop changes it while earlier threads are still
        // running.
        writers.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kFiles)
                std::this_thread::yield();
            ok[size_t(i)] = encryptFramedFile(providers[size_t(i)].get(), key(),
                                              dir.filePath(QStringLiteral("plain%1.bin").arg(i)),
                                              dir.filePath(QStringLiteral("out%1.yvok").arg(i)), 4096, nullptr,
                                              nullptr, &errs[size_t(i)]);
        });
    }
    for (std::thread& w : writers)
        w.join();
    // The sampler runs until all writers are joined, so it covers their whole lifetime, and it is
    // joined before most is read.
    sampling.store(false);
    sampler.join();
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(ok[size_t(i)]) << errs[size_t(i)].toStdString();
        QByteArray decoded;
        QVector<RefFrame> frames;
        QString why;
        ASSERT_TRUE(refDecrypt(rawKey, readFile(dir.filePath(QStringLiteral("out%1.yvok").arg(i))), &decoded,
                               &frames, &why))
            << why.toStdString();
        EXPECT_EQ(decoded, plains[size_t(i)]) << "file " << i;
    }
    // The writers, the sampler and at most the width's helpers beside the threads there were before.
    EXPECT_LE(most.load() - before, kFiles + 1 + (kWidth - 1));
    // A helper not given back would shrink the share left for later encryptions in this process.
    EXPECT_EQ(yvokWriterHelpersInUse(), 0);
}

// A plain source that delivers its bytes in small pieces (a pipe) still gives full frames.
TEST_F(YvokFileTest, ShortReadsOfThePlainSourceStillGiveFullFrames)
{
    setYvokWriterThreads(3);
    const QString fifo = path("plain.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray plain = patternBytes(10000);
    // Opening a FIFO blocks until its other end is opened too, so the writing side needs a thread
    // of its own.
    std::thread feeder([&] {
        QFile f(fifo);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        // 700 does not divide 4096: five pieces give 3500 bytes and six give 4200. A frame cut at
        // the end of a read would therefore have the wrong length. The fifteenth and last piece
        // has 200 bytes.
        for (qsizetype at = 0; at < plain.size(); at += 700) {
            f.write(plain.mid(at, 700));
            f.flush();
        }
    });
    QString err, plainSha;
    const bool ok = encryptFramedFile(bulk.get(), key(), fifo, path("out.yvok"), 4096, &plainSha, nullptr, &err);
    // Joined before the ASSERT, because a fatal failure returns from the test, and destroying a
    // thread that is still joinable ends the process.
    feeder.join();
    ASSERT_TRUE(ok) << err.toStdString();
    QByteArray decoded;
    QVector<RefFrame> frames;
    QString why;
    ASSERT_TRUE(refDecrypt(rawKey, readFile(path("out.yvok")), &decoded, &frames, &why)) << why.toStdString();
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].plainLength, 4096u);
    EXPECT_EQ(frames[1].plainLength, 4096u);
    EXPECT_EQ(frames[2].plainLength, 1808u);
    EXPECT_EQ(plainSha.toLatin1(), refSha256(plain));
}

// --- the reader's checks, in order -------------------------------------------------------------

QByteArray withBe32(QByteArray file, qsizetype at, quint32 value)
{
    // Overwrites four bytes and keeps the length, so later offsets stay valid. The array comes in
    // by value, which leaves the caller's good file unchanged.
    file.replace(at, 4, be32(value));
    return file;
}

QByteArray flipped(QByteArray file, qsizetype at)
{
    // Flipping a bit changes the byte whatever its value was; storing a constant could happen to
    // match it.
    file[at] = char(file[at] ^ 0x01);
    return file;
}

TEST_F(YvokFileTest, ReaderRejectsDamageWithTheCodeOfTheFirstFailedCheck)
{
    const QByteArray plain = patternBytes(10000);
    const QByteArray good = refEncrypt(rawKey, plain, 4096);
    // Offsets inside a frame: index at 0, plain length at 4, cipher length at 8, IV at 12, MAC at
    // 28, cipher text at 60. Frame 1 thus begins at 11 + 60 + 4112 = 4183 and frame 2 at 8355.
    const qsizetype f0 = 11;              // frame 0 header
    const qsizetype f1 = f0 + 60 + 4112;  // frame 1 header
    const qsizetype f2 = f1 + 60 + 4112;  // frame 2 header
    // Both moved frames are intact, but index 1 now comes first, so the header check stops the
    // read before any MAC is computed.
    QByteArray swapped = good.left(11) + good.mid(f1, f2 - f1) + good.mid(f0, f1 - f0) + good.mid(f2);
    QByteArray otherKey = rawKey;
    // Byte 20 lies in the MAC half of the key (bytes 16 to 47). The SM4 key is unchanged, so the
    // MAC check is what must notice.
    otherKey[20] = char(otherKey[20] ^ 0x80);

    // The bad cipher lengths cover separate rules: 20 is no multiple of 16, 0 leaves no room for
    // padding, and 4128 is aligned but above 4096 + 16. A plain length of 4095 passes the header
    // checks and is caught by the MAC. The two lying headers carry a correct MAC, so the false
    // length shows only after decryption. The number after the colon is the frame index.
    const struct {
        const char* what;
        QByteArray file;
        QByteArray key;
        const char* code;
    } cases[] = {
        {"five bytes", good.left(5), {}, "crypto_magic_mismatch"},
        {"no line feed in the magic", flipped(good, 10), {}, "crypto_magic_mismatch"},
        {"cut inside a header", good.left(f0 + 30), {}, "crypto_frame_header_read_failed"},
        {"cut inside the second header", good.left(f1 + 59), {}, "crypto_frame_header_read_failed"},
        {"swapped frames", swapped, {}, "crypto_frame_header_invalid"},
        {"index 1 first", withBe32(good, f0, 1), {}, "crypto_frame_header_invalid"},
        {"cipher length 20", withBe32(good, f0 + 8, 20), {}, "crypto_frame_header_invalid"},
        // Checked before any cipher byte is read: cut right after the header.
        {"cipher length 20, nothing after", withBe32(good, f0 + 8, 20).left(f0 + 60), {}, "crypto_frame_header_invalid"},
        {"cipher length 0", withBe32(good, f0 + 8, 0), {}, "crypto_frame_header_invalid"},
        {"cipher length above frame + 16", withBe32(good, f0 + 8, 4128), {}, "crypto_frame_header_invalid"},
        {"plain length above frame", withBe32(good, f0 + 4, 4097), {}, "crypto_frame_header_invalid"},
        {"cut inside the cipher", good.left(f0 + 60 + 100), {}, "crypto_frame_cipher_read_failed"},
        {"cut inside the last cipher", good.left(good.size() - 1), {}, "crypto_frame_cipher_read_failed"},
        // The last cipher byte: decrypting first would fail on the padding instead.
        {"flipped last cipher byte of frame 0", flipped(good, f1 - 1), {}, "crypto_frame_hmac_mismatch:0"},
        {"flipped cipher byte of frame 2", flipped(good, f2 + 60 + 5), {}, "crypto_frame_hmac_mismatch:2"},
        {"flipped IV byte", flipped(good, f0 + 12), {}, "crypto_frame_hmac_mismatch:0"},
        {"flipped MAC byte", flipped(good, f0 + 28 + 31), {}, "crypto_frame_hmac_mismatch:0"},
        {"plain length lowered by one", withBe32(good, f0 + 4, 4095), {}, "crypto_frame_hmac_mismatch:0"},
        {"wrong content key", good, otherKey, "crypto_frame_hmac_mismatch:0"},
        {"MAC-valid header lying about the plain length",
         kMagic + refFrameBytes(rawKey, 0, patternBytes(100), 99), {}, "crypto_frame_plain_length_mismatch:0"},
        {"second frame lying about the plain length",
         kMagic + refFrameBytes(rawKey, 0, patternBytes(4096)) + refFrameBytes(rawKey, 1, patternBytes(10), 11), {},
         "crypto_frame_plain_length_mismatch:1"},
    };
    for (const auto& c : cases) {
        QByteArray out;
        QString err;
        EXPECT_FALSE(decrypt(c.file, &out, &err, c.key)) << c.what;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.what;
    }
}

TEST_F(YvokFileTest, ReaderNeverDecryptsAFrameWhoseMacFails)
{
    // A frame with a valid MAC but undecryptable content shows the decrypt error; the same frame
    // with a bad MAC must stop at the MAC, so no cipher text reaches SM4 unauthenticated.
    const QByteArray iv = randomBytes(16);
    // Index 0, 16 plain bytes, 32 cipher bytes: lengths that fit each other, so the header checks
    // pass and the outcome depends on the MAC and the padding.
    const QByteArray header = be32(0) + be32(16) + be32(32);
    // Two blocks whose decryption ends in a zero byte: never valid PKCS#7 padding.
    const QByteArray lastBlockBad = refSm4(true, rawKey.left(16), iv, QByteArray(32, '\0'), false);
    // Exactly two blocks confirm that no padding was added, which would have made three.
    ASSERT_EQ(lastBlockBad.size(), 32);
    // The MAC covers the magic, the three header numbers, the IV and the cipher text, in that
    // order.
    const QByteArray mac = refHmacSm3(rawKey.mid(16, 32), kMagic + header + iv + lastBlockBad);
    QByteArray out;
    QString err;
    EXPECT_FALSE(decrypt(kMagic + header + iv + mac + lastBlockBad, &out, &err));
    EXPECT_EQ(err, QStringLiteral("openssl_sm4_decrypt_failed"));
    // The same frame with one MAC bit changed. If decryption ran first, the padding error from
    // above would appear again.
    EXPECT_FALSE(decrypt(kMagic + header + iv + flipped(mac, 0) + lastBlockBad, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_frame_hmac_mismatch:0"));
}

TEST_F(YvokFileTest, ReaderStopsAtTheFirstBadFrameAfterGivingTheGoodOnes)
{
    const QByteArray good = refEncrypt(rawKey, patternBytes(10000), 4096);
    QBuffer in;
    // Frame 1 starts at 4183 and its cipher text 60 bytes later, so this damages the cipher text
    // and leaves the header valid.
    in.setData(flipped(good, 11 + 4172 + 70));
    in.open(QIODevice::ReadOnly);
    VyrnYvokFrameReader reader(bulk.get(), key(), 4096);
    QString err;
    ASSERT_TRUE(reader.readMagic(&in, &err));
    QByteArray plain;
    ASSERT_TRUE(reader.readFrame(&plain, &err));
    EXPECT_EQ(plain, patternBytes(4096));
    // The reader has consumed exactly the magic and frame 0, with no bytes taken ahead from the
    // next frame.
    EXPECT_EQ(in.pos(), 11 + 4172);
    EXPECT_FALSE(reader.readFrame(&plain, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_frame_hmac_mismatch:1"));
}

// --- the same bytes through the command-line tool and the TEE stand-in ------------------------

TEST_F(YvokFileTest, ToolAndTeeBackendProduceTheSameFormat)
{
    const QByteArray plain = patternBytes(10000);
    ASSERT_TRUE(writeFile(path("plain.bin"), plain));
    const QString keyHex = QString::fromLatin1(rawKey.toHex());
    // Without --tee-lib the tool uses its default backend; the second run adds the option with the
    // working stub.
    const struct { const char* what; QStringList extra; } runs[] = {
        {"openssl", {}},
        {"tee", {QStringLiteral("--tee-lib"), teeStub(ZULVAS_TEE_STUB_OK)}},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.what);
        QProcess tool;
        tool.start(QStringLiteral(ZULVAS_YVOK_TOOL),
                   QStringList{QStringLiteral("encrypt"), QStringLiteral("--key-hex"), keyHex,
                               QStringLiteral("--frame-size"), QStringLiteral("4096")}
                       + r.extra + QStringList{path("plain.bin"), path("tool.yvok")});
        ASSERT_TRUE(tool.waitForFinished(60000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        const QByteArray file = readFile(path("tool.yvok"));
        EXPECT_EQ(file.size(), 10239);
        // The tool prints the plain digest, a space and the cipher digest. The two runs are not
        // compared byte for byte, since IVs differ between encryptions; each is decoded on its own
        // instead.
        EXPECT_EQ(tool.readAllStandardOutput().trimmed(), refSha256(plain) + " " + refSha256(file));
        QByteArray decoded;
        QVector<RefFrame> frames;
        QString why;
        ASSERT_TRUE(refDecrypt(rawKey, file, &decoded, &frames, &why)) << why.toStdString();
        EXPECT_EQ(decoded, plain);
    }

    // The opposite direction: a file from the reference writer, decrypted by the tool through the
    // stub library.
    ASSERT_TRUE(writeFile(path("ref.yvok"), refEncrypt(rawKey, plain, 4096)));
    QProcess tool;
    tool.start(QStringLiteral(ZULVAS_YVOK_TOOL),
               {QStringLiteral("decrypt"), QStringLiteral("--key-hex"), keyHex, QStringLiteral("--frame-size"),
                QStringLiteral("4096"), QStringLiteral("--tee-lib"), teeStub(ZULVAS_TEE_STUB_OK), path("ref.yvok"),
                path("back.bin")});
    ASSERT_TRUE(tool.waitForFinished(60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    EXPECT_EQ(readFile(path("back.bin")), plain);
}

}  // namespace

// A staged write leaves the whole, readable file under its temporary name and nothing at the target until it is
// published, which replaces an older file there; a write cancelled before its end leaves nothing at all.
TEST_F(YvokFileTest, AStagedWriteStaysAsideUntilPublishedAndACancelledOneLeavesNothing)
{
    // 73 full frames and one of 992 bytes.
    const QByteArray plain = patternBytes(300000);
    ASSERT_TRUE(writeFile(path("plain.bin"), plain));
    ASSERT_TRUE(writeFile(path("final.yvok"), "an older file"));
    for (int threads : kWriterThreads) {
        setYvokWriterThreads(threads);
        SCOPED_TRACE(threads);
        QString staged, err, plainSha, cipherSha;
        ASSERT_TRUE(encryptFramedFile(bulk.get(), key(), path("plain.bin"), path("final.yvok"), 4096, &plainSha,
                                      &cipherSha, &err, VyrnFramedWriteControl{&staged, nullptr}))
            << err.toStdString();
        EXPECT_EQ(readFile(path("final.yvok")), QByteArray("an older file"));
        // The staged file lies in the target's own folder, so publishing is a rename within one
        // directory.
        ASSERT_EQ(temporaries(), QStringList{QFileInfo(staged).fileName()});
        EXPECT_TRUE(QFileInfo(staged).fileName().startsWith(QStringLiteral("final.yvok.")));
        QByteArray back;
        ASSERT_TRUE(decrypt(readFile(staged), &back, &err)) << err.toStdString();
        EXPECT_EQ(back, plain);
        EXPECT_EQ(cipherSha.toLatin1(), refSha256(readFile(staged)));

        // Read before publishing, because afterwards nothing is left under the staged name.
        const QByteArray stagedBytes = readFile(staged);
        ASSERT_TRUE(publishStagedFramedFile(staged, path("final.yvok"), &err)) << err.toStdString();
        EXPECT_EQ(readFile(path("final.yvok")), stagedBytes);
        EXPECT_EQ(temporaries(), QStringList());
        // Puts the older file back for the next thread count and for the cancelled write below.
        ASSERT_TRUE(writeFile(path("final.yvok"), "an older file"));
    }

    // Set before the call starts, so the writer must notice it without a change from another
    // thread. The thread count is still the last one from the loop.
    std::atomic<bool> cancel{true};
    QString staged, err;
    EXPECT_FALSE(encryptFramedFile(bulk.get(), key(), path("plain.bin"), path("final.yvok"), 4096, nullptr, nullptr,
                                   &err, VyrnFramedWriteControl{&staged, &cancel}));
    EXPECT_EQ(err, QStringLiteral("crypto_encrypt_cancelled"));
    // No staged name is handed out for a cancelled write, so the caller has nothing to publish or
    // delete.
    EXPECT_TRUE(staged.isEmpty());
    EXPECT_EQ(temporaries(), QStringList());
    EXPECT_EQ(readFile(path("final.yvok")), QByteArray("an older file"));
    EXPECT_FALSE(publishStagedFramedFile(path("absent.tmp"), path("final.yvok"), &err));
    // The message names the target, although it is the staged file that does not exist.
    EXPECT_EQ(err, QStringLiteral("crypto_cipher_rename_failed:") + path("final.yvok"));
}
