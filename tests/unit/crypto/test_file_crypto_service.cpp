/*
 * Drives the file encryption service over real files in a temporary directory and checks the
 * resulting metadata, error codes, progress reports and what is left on disk. Tests usually go
 * through one path: the fixture encrypts a source file, the returned meta is kept or deliberately
 * altered, and a decrypt call with that meta must succeed or fail in one exact way. Provider, key
 * store and master key path are shared within a test, while a new service object is made for
 * nearly every call, so what passes from encryption to decryption is the cipher file, the meta and
 * the master key file. Failure tests also look at the target name, because some failures must keep
 * an older plain copy and others must remove it. The last test moves a file between two node
 * identities with the key service simulator switched between answering, failing and being
 * disabled.
 */
#include "crypto_test_support.h"
#include "xqm_test_support.h"

#include "crypto/vyrn_crypto_util.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_yvok_file.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <atomic>

using namespace cryptotest;
using namespace xqmtest;

namespace {

// One progress callback call. The stage comes first here although the callback receives it third,
// so the braces in recorder() must follow this order and not that of the callback.
struct Report {
    QString stage;
    qint64 done;
    qint64 total;
};

// Gives each test its own directory, provider and key store. No master key exists at the start;
// the first local encryption creates it, and some tests rely on its absence.
class FileCryptoTest : public XqmSimTest {
protected:
    void SetUp() override
    {
        XqmSimTest::SetUp();
        // A fatal failure here keeps the test body from running, so no test works with paths below
        // a directory that was never created.
        ASSERT_TRUE(dir.isValid());
        bulk = loadedProvider(opensslConfig());
        // The store works through the provider's raw pointer, so the provider has to be made first
        // and must outlive it.
        store = std::make_unique<VyrnLocalKeyStore>(bulk.get());
        masterKeyPath = path("keys/master.json");
    }

    // Only joins names and creates nothing. Subdirectories such as "out" or "back" therefore
    // appear only if the service makes them, which several tests depend on.
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // Temporary files left beside the plain file name (whatever their unique part).
    QStringList tmpBeside(const char* name) const
    {
        const QFileInfo info(path(name));
        // For "r.bin" the pattern is "r.bin.*tmp", which would match a name like "r.bin.x.tmp" but
        // not "r.bin" itself. Hidden files are included so that a dot name is not overlooked, and
        // a missing directory gives an empty list.
        return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".*tmp")},
                                                  QDir::Files | QDir::Hidden);
    }

    // Every call builds a fresh service, so lastUnwrapProvider() can only be asked of an object
    // the test keeps. The service gets raw pointers to provider, store and settings; callers keep
    // their settings alive while they use it. The node name selects which machine the call
    // pretends to run on.
    VyrnFileCryptoService service(const CryptoConfig* settings = nullptr, const char* node = "node-a")
    {
        VyrnFileCryptoService s(bulk.get(), store.get(), settings);
        s.setContext(QString::fromLatin1(node), QStringLiteral("task-1"), QStringLiteral("file-1"));
        return s;
    }

    // Encrypts data into cipherPath on node A; returns its meta.
    VyrnCryptoFileMeta encrypted(const QByteArray& data, const QString& cipherPath, int frameSize = 4096,
                                 const CryptoConfig* settings = nullptr)
    {
        // Every call reuses this one source file and overwrites it, so a test that needs the plain
        // bytes later must keep them itself.
        const QString plain = path("source.bin");
        EXPECT_TRUE(writeFile(plain, data));
        VyrnCryptoFileMeta meta;
        QString err;
        // EXPECT is used because ASSERT returns without a value and cannot compile in a function
        // that returns the meta. After a failure the caller goes on with whatever meta there is.
        EXPECT_TRUE(service(settings).encryptFile(plain, cipherPath, masterKeyPath, frameSize, &meta, &err))
            << err.toStdString();
        return meta;
    }

    // A callback that records every report and answers with the given verdict for one stage.
    VyrnCryptoProgressFn recorder(QVector<Report>* log, const QString& refuseStage = QString(),
                                  const QString& reason = QString())
    {
        return [log, refuseStage, reason](qint64 done, qint64 total, const QString& stage, QString* err) {
            // Recording comes before the verdict, so a refused report is still the last entry of
            // the log.
            log->append({stage, done, total});
            if (stage == refuseStage) {
                *err = reason;
                return false;
            }
            return true;
        };
    }

    QTemporaryDir dir;
    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    std::unique_ptr<VyrnLocalKeyStore> store;
    QString masterKeyPath;
};

// Covers the purely local round trip. The target directories do not exist beforehand, so it also
// shows that encryption and decryption create them.
TEST_F(FileCryptoTest, EncryptFileRecordsTheMetaAndDecryptsBack)
{
    const QByteArray data = randomBytes(10000);
    const VyrnCryptoFileMeta meta = encrypted(data, path("out/file.yvok"), 4096);
    EXPECT_EQ(meta.provider, QStringLiteral("yvok"));
    EXPECT_EQ(meta.actualProvider, QStringLiteral("yvok"));
    EXPECT_EQ(meta.fallbackProvider, QStringLiteral("yvok"));
    EXPECT_EQ(meta.providerStatus, QStringLiteral("local"));
    EXPECT_EQ(meta.mode, QStringLiteral("localSoftwareKey"));
    EXPECT_EQ(meta.algorithm, QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC"));
    EXPECT_EQ(meta.frameSize, 4096);
    EXPECT_EQ(meta.localWrapNodeId, QStringLiteral("node-a"));
    EXPECT_EQ(meta.plainSha256, QString::fromLatin1(refSha256(data)));
    // The cipher digest covers the whole file as stored, magic included, and not just the
    // encrypted frames.
    EXPECT_EQ(meta.cipherSha256, QString::fromLatin1(refSha256(readFile(path("out/file.yvok")))));
    EXPECT_TRUE(QFileInfo::exists(masterKeyPath)) << "the first encryption creates the master key";

    QString err;
    VyrnFileCryptoService s = service();
    ASSERT_TRUE(s.decryptFile(path("out/file.yvok"), path("back/file.bin"), masterKeyPath, meta, &err))
        << err.toStdString();
    EXPECT_EQ(readFile(path("back/file.bin")), data);
    EXPECT_EQ(s.lastUnwrapProvider(), QStringLiteral("yvok"));
    EXPECT_EQ(tmpBeside("back/file.bin"), QStringList());

    // The empty file: magic only, and the digest of zero bytes.
    const VyrnCryptoFileMeta empty = encrypted(QByteArray(), path("empty.yvok"));
    // No data means no frame at all: not even a padded empty one follows the 11 bytes of magic.
    EXPECT_EQ(QFileInfo(path("empty.yvok")).size(), 11);
    EXPECT_EQ(empty.plainSha256, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(empty.providerStatus, QStringLiteral("local"));
    ASSERT_TRUE(service().decryptFile(path("empty.yvok"), path("empty.bin"), masterKeyPath, empty, &err))
        << err.toStdString();
    EXPECT_EQ(QFileInfo(path("empty.bin")).size(), 0);
}

// A decrypted copy is content the front proxy serves through the server's group: 0640, even under the loose umask
// 0022, also where an older copy of the same name is replaced.
TEST_F(FileCryptoTest, APlainCopyIsForTheServerAndItsGroupWhateverTheUmask)
{
    // The umask belongs to the whole process, so the destructor puts the old one back even when an
    // ASSERT leaves the test early.
    struct LooseUmask {
        mode_t previous = ::umask(022);
        ~LooseUmask() { ::umask(previous); }
    } loose;
    const QByteArray data = randomBytes(5000);
    const VyrnCryptoFileMeta meta = encrypted(data, path("cipher/final.yvok"));
    ASSERT_TRUE(QDir().mkpath(path("plain/prepared")));
    ASSERT_TRUE(writeFile(path("plain/prepared/final"), "an older copy"));
    // The first round replaces a file written by the test itself, the second replaces the
    // service's own output, so the mode may not depend on what was there before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QString err;
        ASSERT_TRUE(service().decryptFile(path("cipher/final.yvok"), path("plain/prepared/final"), masterKeyPath,
                                          meta, &err))
            << err.toStdString();
        ASSERT_EQ(readFile(path("plain/prepared/final")), data);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path("plain/prepared/final")).constData(), &st), 0);
        // Under umask 022 an ordinary create with 0666 would give 0644, which others can read. The
        // mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so those must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
    }
}

TEST_F(FileCryptoTest, EncryptRequestsOutOfRangeAreRefused)
{
    const QString plain = path("p.bin");
    ASSERT_TRUE(writeFile(plain, "x"));
    VyrnCryptoFileMeta meta;
    // A marker value: if it survives, the refused calls did not write to the caller's meta.
    meta.provider = QStringLiteral("untouched");
    QString err;
    // The two values lie just outside the accepted range; 4096 itself is used throughout the other
    // tests. The two entry points report different codes.
    for (int frameSize : {0, 4097}) {
        EXPECT_FALSE(service().encryptFile(plain, path("c.yvok"), masterKeyPath, frameSize, &meta, &err));
        EXPECT_EQ(err, QStringLiteral("crypto_bad_encrypt_file_request"));
        EXPECT_FALSE(service().encryptFileWithExistingKey(plain, path("c.yvok"), masterKeyPath, frameSize, &meta, &err));
        EXPECT_EQ(err, QStringLiteral("crypto_bad_existing_meta_encrypt_request"));
    }
    EXPECT_EQ(meta.provider, QStringLiteral("untouched"));
    EXPECT_FALSE(QFileInfo::exists(masterKeyPath)) << "refused before the master key";
}

// With the key service required there is no local envelope, so the wrapped key stays empty and a
// master key would have no use.
TEST_F(FileCryptoTest, KeyServiceOnlyFilesNeverTouchTheMasterKeyFile)
{
    const CryptoConfig required = keyServiceConfig(QStringLiteral("xqmRequired"), true);
    const QByteArray data = randomBytes(5000);
    const VyrnCryptoFileMeta meta = encrypted(data, path("x.yvok"), 4096, &required);
    EXPECT_EQ(meta.provider, QStringLiteral("xqm-client"));
    EXPECT_EQ(meta.providerStatus, QStringLiteral("xqm"));
    EXPECT_EQ(meta.fallbackProvider, QStringLiteral("none"));
    EXPECT_TRUE(meta.wrappedKey.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(masterKeyPath));
    // The parent directory must be absent as well, which catches code that prepares the key's
    // location before deciding whether it needs a key.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(masterKeyPath).absolutePath()));

    // Opening under another node name works because the content key comes from the key service and
    // is not bound to the machine that encrypted.
    VyrnFileCryptoService s = service(&required, "node-b");
    QString err;
    ASSERT_TRUE(s.decryptFile(path("x.yvok"), path("x.bin"), masterKeyPath, meta, &err)) << err.toStdString();
    EXPECT_EQ(readFile(path("x.bin")), data);
    EXPECT_EQ(s.lastUnwrapProvider(), QStringLiteral("xqm-client"));
    EXPECT_FALSE(QFileInfo::exists(masterKeyPath));
}

// Only encryption may create a master key. A new key made while reading could not open the
// existing envelope, and it would hide the real problem, that the right key file is missing.
TEST_F(FileCryptoTest, ReadingNeverMintsAMasterKey)
{
    const VyrnCryptoFileMeta meta = encrypted(randomBytes(100), path("f.yvok"));
    const QString otherKey = path("elsewhere/master.json");
    QString err;
    EXPECT_FALSE(service().decryptFile(path("f.yvok"), path("f.bin"), otherKey, meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_missing:%1").arg(otherKey));
    EXPECT_FALSE(QFileInfo::exists(otherKey));
    EXPECT_FALSE(QFileInfo::exists(path("f.bin")));
}

TEST_F(FileCryptoTest, ProgressOfASmallFileFollowsTheStagesExactly)
{
    const QByteArray data = randomBytes(100);
    const VyrnCryptoFileMeta meta = encrypted(data, path("small.yvok"));
    // The 100 bytes are padded to 112, a frame adds 60 and the magic 11, which makes 183.
    ASSERT_EQ(QFileInfo(path("small.yvok")).size(), 183);
    QVector<Report> log;
    QString err;
    ASSERT_TRUE(service().decryptFileWithProgress(path("small.yvok"), path("small.bin"), masterKeyPath, meta, 100,
                                                  recorder(&log), &err))
        << err.toStdString();
    ASSERT_EQ(log.size(), 3);
    // The first report comes before any total is given. After that the total is 183 cipher bytes +
    // 100 plain bytes + 1 = 284, so the last report, 183 + 100 = 283, stays one short of
    // completion.
    const Report want[] = {{"initializing", 0, 0}, {"decrypting", 183, 284}, {"verifying", 283, 284}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].stage, want[i].stage) << i;
        EXPECT_EQ(log[i].done, want[i].done) << i;
        EXPECT_EQ(log[i].total, want[i].total) << i;
    }
    EXPECT_EQ(readFile(path("small.bin")), data);
}

TEST_F(FileCryptoTest, ProgressOfALargeFileComesAtLeastEveryEightMebibytes)
{
    // 20 MiB makes 5120 full frames of 4172 cipher bytes, so the cipher file has 11 + 5120 * 4172
    // = 21360651 bytes, enough to pass the 8 MiB mark twice.
    const qint64 size = 20LL << 20;
    const VyrnCryptoFileMeta meta = encrypted(patternBytes(int(size)), path("big.yvok"));
    const qint64 cipherSize = QFileInfo(path("big.yvok")).size();
    QVector<Report> log;
    QString err;
    ASSERT_TRUE(service().decryptFileWithProgress(path("big.yvok"), path("big.bin"), masterKeyPath, meta, size,
                                                  recorder(&log), &err))
        << err.toStdString();
    const qint64 total = cipherSize + size + 1;
    qint64 last = 0;
    QString stage = QStringLiteral("initializing");
    int decrypting = 0;
    int verifying = 0;
    // The first entry is left out because the "initializing" report has a total of 0.
    for (const Report& r : log.mid(1)) {
        EXPECT_EQ(r.total, total);
        // Stages may only move forward, from initializing to decrypting to verifying. A return to
        // an earlier stage fails the comparison below.
        if (r.stage != stage) {
            EXPECT_EQ(r.stage, stage == QLatin1String("initializing") ? QStringLiteral("decrypting")
                                                                      : QStringLiteral("verifying"));
            stage = r.stage;
            // Each stage counts from its own base: decrypting from 0, verifying from the full
            // cipher size, since all cipher bytes are done by then.
            last = stage == QLatin1String("decrypting") ? 0 : cipherSize;
        }
        // Decrypting: a frame (4156 bytes of cipher) past the 8 MiB mark at most. The digest is taken in the
        // same pass, so its one report comes at the end.
        if (stage == QLatin1String("decrypting")) {
            EXPECT_LE(r.done - last, 8LL * 1048576 + 4156);
        }
        // Strictly greater, so a position reported twice fails, for instance when the last frame
        // lands on a mark and the end of the stage is reported again.
        EXPECT_GT(r.done, last);
        last = r.done;
        (stage == QLatin1String("decrypting") ? decrypting : verifying)++;
    }
    // Two reports for the 8 MiB marks in about 21.4 million cipher bytes and one for the end of
    // the stage.
    EXPECT_GE(decrypting, 3);
    EXPECT_EQ(verifying, 1);
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.last().stage, QStringLiteral("verifying"));
    EXPECT_EQ(log.last().done, cipherSize + size);
}

// The clock hook takes a plain function pointer, which cannot carry state, so time and step live
// in globals. The time is not reset between cases; only differences between readings matter.
std::atomic<qint64> g_clockMs{0};
std::atomic<qint64> g_clockStepMs{0};

// A clock that moves on by a fixed step every time it is read.
qint64 steppingClock()
{
    // Returns the value before the step is added, so two successive readings differ by exactly one
    // step.
    return g_clockMs.fetch_add(g_clockStepMs.load());
}

// Installs the stepping clock for one scope. The destructor removes it even when an ASSERT returns
// early, so later tests do not run on it.
struct SteppingClock {
    explicit SteppingClock(qint64 stepMs)
    {
        g_clockStepMs = stepMs;
        setCryptoProgressClockForTest(&steppingClock);
    }
    ~SteppingClock() { setCryptoProgressClockForTest(nullptr); }
};

// Far below 8 MiB, a report still comes once a second has passed since the last one; with the
// clock standing still only the end of each stage is reported.
TEST_F(FileCryptoTest, ASecondWithoutAReportBringsOneBeforeEightMebibytes)
{
    const QByteArray data = patternBytes(5 * 4096 + 10);
    const VyrnCryptoFileMeta meta = encrypted(data, path("t.yvok"));
    const qint64 cipherSize = QFileInfo(path("t.yvok")).size();
    // Each full frame is 4096 bytes + 16 of padding + 60 = 4172. The last 10 bytes pad to 16 and
    // make a frame of 76, for 20947 bytes in all.
    ASSERT_EQ(cipherSize, 11 + 5 * 4172 + 76);
    const struct {
        const char* what;
        qint64 stepMs;
        // Expected positions in the cipher file. With a step of 1000 ms every frame end is due,
        // from 11 + 4172 = 4183 up to 20947; with a step of 0 only the end remains, as the file is
        // far too short for a size mark.
        QVector<qint64> decrypting;
    } cases[] = {
        {"clock standing still", 0, {cipherSize}},
        {"a second between frames", 1000, {11 + 4172, 11 + 2 * 4172, 11 + 3 * 4172, 11 + 4 * 4172, 11 + 5 * 4172, cipherSize}},
    };
    for (const auto& c : cases) {
        const SteppingClock clock(c.stepMs);
        QVector<Report> log;
        QString err;
        ASSERT_TRUE(service().decryptFileWithProgress(path("t.yvok"), path("t.bin"), masterKeyPath, meta, data.size(),
                                                      recorder(&log), &err))
            << c.what << ": " << err.toStdString();
        QVector<qint64> decrypting;
        QVector<qint64> verifying;
        for (const Report& r : log) {
            if (r.stage == QLatin1String("decrypting"))
                decrypting << r.done;
            else if (r.stage == QLatin1String("verifying"))
                verifying << r.done;
        }
        EXPECT_EQ(decrypting, c.decrypting) << c.what;
        EXPECT_EQ(verifying, QVector<qint64>{cipherSize + data.size()}) << c.what << ": one block, reported at its end";
    }
}

// Each row damages one field of a working meta, so the refusal can only come from that field,
// together with the missing size in the digest rows.
TEST_F(FileCryptoTest, BadMetaIsRefusedBeforeTheMasterKeyIsRead)
{
    const VyrnCryptoFileMeta good = encrypted(randomBytes(100), path("m.yvok"));
    const struct {
        const char* what;
        // The rows use lambdas without captures, which convert to this plain function pointer.
        void (*edit)(VyrnCryptoFileMeta*);
        // The plain size the caller claims to know; -1 means none. The digest rows need -1,
        // because a known size would be enough to notice a shortened file.
        qint64 expectedSize;
    } cases[] = {
        {"mode", [](VyrnCryptoFileMeta* m) { m->mode = QStringLiteral("hardwareKey"); }, 100},
        {"provider none", [](VyrnCryptoFileMeta* m) { m->provider = QStringLiteral("none"); }, 100},
        {"provider case", [](VyrnCryptoFileMeta* m) { m->provider = QStringLiteral("YVOK"); }, 100},
        {"algorithm", [](VyrnCryptoFileMeta* m) { m->algorithm = QStringLiteral("SM4-CBC"); }, 100},
        {"frame size 0", [](VyrnCryptoFileMeta* m) { m->frameSize = 0; }, 100},
        {"frame size 4097", [](VyrnCryptoFileMeta* m) { m->frameSize = 4097; }, 100},
        // Without a digest and without a size a file cut at a frame boundary would pass as whole.
        {"no digest, no size", [](VyrnCryptoFileMeta* m) { m->plainSha256.clear(); }, -1},
        {"malformed digest, no size", [](VyrnCryptoFileMeta* m) { m->plainSha256 = m->plainSha256.toUpper(); }, -1},
    };
    for (const auto& c : cases) {
        VyrnCryptoFileMeta meta = good;
        c.edit(&meta);
        QVector<Report> log;
        QString err;
        // A master-key path that does not exist: reading it would fail with another code.
        EXPECT_FALSE(service().decryptFileWithProgress(path("m.yvok"), path("m.bin"), path("missing/key.json"), meta,
                                                       c.expectedSize, recorder(&log), &err))
            << c.what;
        EXPECT_EQ(err, QStringLiteral("crypto_bad_decrypt_file_request")) << c.what;
        // An empty log shows that the refusal comes even before the "initializing" report.
        EXPECT_TRUE(log.isEmpty()) << c.what;
    }
    // "xqmPreferred" as a recorded provider is read like the others.
    VyrnCryptoFileMeta preferred = good;
    preferred.provider = QStringLiteral("xqmPreferred");
    QString err;
    EXPECT_TRUE(service().decryptFile(path("m.yvok"), path("m.bin"), masterKeyPath, preferred, &err))
        << err.toStdString();
}

TEST_F(FileCryptoTest, ACallbackRefusalIsReportedAsItselfNeverAsAnIntegrityFailure)
{
    const VyrnCryptoFileMeta meta = encrypted(randomBytes(100), path("r.yvok"));
    // An empty reason from the callback is replaced by a general code, so the caller still gets an
    // error text. A refusal while verifying removes the older copy, as a digest mismatch does; the
    // earlier stages leave it alone.
    const struct {
        const char* stage;
        const char* reason;
        const char* err;
        bool olderPlainKept;
    } cases[] = {
        {"initializing", "job_cancelled", "job_cancelled", true},
        {"decrypting", "", "crypto_progress_rejected", true},
        {"verifying", "job_cancelled", "job_cancelled", false},
    };
    for (const auto& c : cases) {
        // Written anew for every row, since a row may remove it and the next one needs a copy to
        // start from.
        ASSERT_TRUE(writeFile(path("r.bin"), "older copy"));
        QVector<Report> log;
        QString err;
        EXPECT_FALSE(service().decryptFileWithProgress(path("r.yvok"), path("r.bin"), masterKeyPath, meta, 100,
                                                       recorder(&log, QLatin1String(c.stage), QLatin1String(c.reason)),
                                                       &err))
            << c.stage;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.stage;
        EXPECT_EQ(log.last().stage, QLatin1String(c.stage));
        EXPECT_EQ(tmpBeside("r.bin"), QStringList()) << c.stage;
        EXPECT_EQ(QFileInfo::exists(path("r.bin")), c.olderPlainKept) << c.stage;
    }
    // Refusing at "initializing" comes before the key: even a missing master key is not reached.
    QVector<Report> log;
    QString err;
    // If the key were read first, the error would be crypto_master_key_missing and not the
    // callback's own reason.
    EXPECT_FALSE(service().decryptFileWithProgress(path("r.yvok"), path("r.bin"), path("missing.json"), meta, 100,
                                                   recorder(&log, QStringLiteral("initializing"), QStringLiteral("stop")),
                                                   &err));
    EXPECT_EQ(err, QStringLiteral("stop"));
}

// A wrong digest removes the older plain copy, while a wrong size, a bad frame or a bad magic
// keeps it. In every case the error must be exact and no temporary file may remain.
TEST_F(FileCryptoTest, IntegrityFailuresTreatTheOlderPlainFileAsTheStepsSay)
{
    const QByteArray data = patternBytes(3 * 4096);
    const VyrnCryptoFileMeta meta = encrypted(data, path("i.yvok"));
    const QByteArray cipher = readFile(path("i.yvok"));
    // 4172 bytes: PKCS7 adds a whole block of 16 when the data already fills its blocks, as 4096
    // bytes do.
    const qsizetype frame = 60 + 4096 + 16;
    QByteArray flipped = cipher;
    // Offset 11 + 4172 + 70 = 4253 lies in the second frame. Frames are numbered from 0, hence the
    // expected suffix ":1".
    flipped[11 + frame + 70] = char(flipped[11 + frame + 70] ^ 1);
    VyrnCryptoFileMeta otherDigest = meta;
    // A well-formed digest of other data, so the meta passes the early checks and the mismatch
    // shows only after everything has been decrypted.
    otherDigest.plainSha256 = QString::fromLatin1(refSha256("something else"));
    VyrnCryptoFileMeta noDigest = meta;
    // Without a digest the call is accepted only when an expected size is given, as the row using
    // this meta does.
    noDigest.plainSha256.clear();

    // The cut rows keep 11 + 2 * 4172 = 8355 bytes. Both remaining frames are valid by themselves
    // and yield 8192 of 12288 plain bytes, so only the digest or the size can reveal the loss.
    const struct {
        const char* what;
        QByteArray cipher;
        const VyrnCryptoFileMeta* meta;
        qint64 expectedSize;
        const char* err;
        bool olderPlainKept;
    } cases[] = {
        {"size one byte larger", cipher, &meta, data.size() + 1, "crypto_plain_size_mismatch", true},
        {"digest differs", cipher, &otherDigest, -1, "crypto_plain_sha256_mismatch", false},
        {"cut at a frame boundary, digest", cipher.left(11 + 2 * frame), &meta, -1, "crypto_plain_sha256_mismatch", false},
        {"cut at a frame boundary, size", cipher.left(11 + 2 * frame), &noDigest, data.size(), "crypto_plain_size_mismatch",
         true},
        {"flipped byte", flipped, &meta, -1, "crypto_frame_hmac_mismatch:1", true},
        {"wrong magic", "ZULVAYVOK2\n" + cipher.mid(11), &meta, -1, "crypto_magic_mismatch", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFile(path("case.yvok"), c.cipher));
        ASSERT_TRUE(writeFile(path("case.bin"), "older copy"));
        QString err;
        EXPECT_FALSE(service().decryptFileWithProgress(path("case.yvok"), path("case.bin"), masterKeyPath, *c.meta,
                                                       c.expectedSize, VyrnCryptoProgressFn(), &err))
            << c.what;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.what;
        EXPECT_EQ(tmpBeside("case.bin"), QStringList()) << c.what;
        EXPECT_EQ(QFileInfo::exists(path("case.bin")), c.olderPlainKept) << c.what;
        if (c.olderPlainKept) {
            // Existence alone would not do: a partly written result under the same name would also
            // exist, so the old content is compared.
            EXPECT_EQ(readFile(path("case.bin")), QByteArray("older copy")) << c.what;
        }
    }

    // The magic is checked before the output is prepared: no directory, no temporary file.
    ASSERT_TRUE(writeFile(path("bad.yvok"), "not a framed file"));
    QString err;
    EXPECT_FALSE(service().decryptFile(path("bad.yvok"), path("new-dir/out.bin"), masterKeyPath, meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_magic_mismatch"));
    EXPECT_FALSE(QFileInfo::exists(path("new-dir")));
    // A missing cipher file has its own code with the path in it, distinct from a file that opens
    // but has the wrong magic.
    EXPECT_FALSE(service().decryptFile(path("absent.yvok"), path("out.bin"), masterKeyPath, meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_cipher_open_failed:%1").arg(path("absent.yvok")));
}

// One situation on the receiving node, with the provider that must have supplied the content key
// and the reason recorded for not using the key service.
struct ReceiverCase {
    const char* what;
    const char* mode;  // simulator mode on node B
    bool xqmEnabledOnB;
    const char* unwrapProvider;
    const char* fallbackReason;
};

// A key-service file made on node A arrives at node B, which opens it, adds its own local envelope
// and re-encrypts it with the same content key.
// Two runs for one target overlapping: the failing run began before the good one finished, so the
// copy the good run put in place is not the "older" file the failing run may remove; and neither run
// touches the other's temporary file.
TEST_F(FileCryptoTest, AFailingRunNeverRemovesACopyAnOverlappingRunPutInPlace)
{
    const QByteArray data = patternBytes(2 * 4096 + 5);
    const VyrnCryptoFileMeta good = encrypted(data, path("o.yvok"));
    VyrnCryptoFileMeta wrongDigest = good;
    wrongDigest.plainSha256 = QString::fromLatin1(refSha256("something else"));

    // Both starting states matter, because a run that found an older copy is allowed to remove
    // that copy on a digest mismatch, but not a newer one that has taken its place.
    for (const bool olderCopy : {false, true}) {
        SCOPED_TRACE(olderCopy ? "an older copy was there" : "no copy was there");
        QFile::remove(path("o.bin"));
        if (olderCopy) {
            ASSERT_TRUE(writeFile(path("o.bin"), "older copy"));
        }
        int nestedRuns = 0;
        QString nestedErr;
        QStringList tmpDuringNested;
        // Runs the good decryption from inside the failing run's callback, which gives a fixed
        // overlap without threads. At that point the failing run has its temporary file open and
        // has not yet checked the digest.
        const VyrnCryptoProgressFn overlap = [&](qint64, qint64, const QString& stage, QString*) {
            // The counter moves only for decrypting reports, and the nested run starts on the
            // first of them. It passes no callback, so it cannot nest further.
            if (stage == QLatin1String("decrypting") && nestedRuns++ == 0) {
                const QStringList before = tmpBeside("o.bin");
                EXPECT_TRUE(service().decryptFile(path("o.yvok"), path("o.bin"), masterKeyPath, good, &nestedErr))
                    << nestedErr.toStdString();
                tmpDuringNested = tmpBeside("o.bin");
                // The single file is the failing run's own. With a shared temporary name the
                // nested run would have replaced or renamed it.
                EXPECT_EQ(before.size(), 1);
                EXPECT_EQ(tmpDuringNested, before) << "the good run left the failing run's temporary file alone";
            }
            return true;
        };
        QString err;
        // The size is -1 so that the digest alone decides the outcome, the failure that normally
        // removes the older copy.
        EXPECT_FALSE(service().decryptFileWithProgress(path("o.yvok"), path("o.bin"), masterKeyPath, wrongDigest, -1,
                                                       overlap, &err));
        EXPECT_EQ(err, QStringLiteral("crypto_plain_sha256_mismatch"));
        EXPECT_GE(nestedRuns, 1);
        EXPECT_EQ(readFile(path("o.bin")), data) << "the good copy stays in place";
        EXPECT_EQ(tmpBeside("o.bin"), QStringList());
    }

    // Alone, a failing run still removes the copy that was there before it began.
    ASSERT_TRUE(writeFile(path("o.bin"), "older copy"));
    QString err;
    EXPECT_FALSE(service().decryptFile(path("o.yvok"), path("o.bin"), masterKeyPath, wrongDigest, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_plain_sha256_mismatch"));
    EXPECT_FALSE(QFileInfo::exists(path("o.bin")));
}

// Node B gets a file wrapped by node A, adds an envelope under its own master key and encrypts the
// content again with the same key. The status must then say that the file opens through B's
// envelope, whichever way the key was obtained this time.
TEST_F(FileCryptoTest, ReceivingNodeMarksTheFileItCanNowOpenLocally)
{
    const CryptoConfig preferred = keyServiceConfig(QStringLiteral("xqmPreferred"), true);
    const QByteArray data = randomBytes(9000);
    const VyrnCryptoFileMeta fromA = encrypted(data, path("a.yvok"), 4096, &preferred);
    ASSERT_EQ(fromA.providerStatus, QStringLiteral("xqm"));
    // Node B has a master key of its own. Sharing A's file would let B open A's local envelope and
    // prove nothing.
    const QString masterB = path("keys-b/master.json");

    const ReceiverCase cases[] = {
        {"key service answers", "ok", true, "xqm-client", ""},
        {"key service fails", "fail_decrypt", true, "yvok", "xqm_unwrap_failed:0x0a000001"},
        {"key service disabled", "ok", false, "yvok", ""},
    };
    // Node B's local envelope, added once while the key service still answers.
    VyrnCryptoFileMeta onB = fromA;
    {
        setSimMode("ok");
        VyrnFileCryptoService b = service(&preferred, "node-b");
        SecureBytes key;
        QString err;
        // The content key has to be recovered while the simulator answers, since A's local
        // envelope is bound to node A.
        ASSERT_TRUE(b.unwrapFileKey(masterKeyPath, fromA, &key, &err)) << err.toStdString();
        SecureBytes masterKeyB;
        ASSERT_TRUE(store->loadOrCreateMasterKey(masterB, &masterKeyB, &err));
        VyrnKeyEnvelopeService envelopes(bulk.get(), store.get(), &preferred);
        envelopes.setContext(QStringLiteral("node-b"), QString(), QString());
        // Changes only the copy onB. fromA stays as node A made it and serves as the reference for
        // the comparisons below.
        ASSERT_TRUE(envelopes.wrapLocalFallback(masterKeyB, key, &onB, &err)) << err.toStdString();
        ASSERT_EQ(onB.localWrapNodeId, QStringLiteral("node-b"));
    }
    for (const ReceiverCase& c : cases) {
        // Clears what earlier key service calls left behind, so the outcome of one row does not
        // influence the next.
        resetXqmCallGuardForTest();
        setSimMode(c.mode, "0x0A000001");
        CryptoConfig settings = preferred;
        // In the disabled row the simulator would still answer, so only this setting can explain
        // the use of the local envelope. Disabling is a choice and not a failure, which is why
        // that row expects an empty reason.
        settings.xqm.enabled = c.xqmEnabledOnB;
        VyrnCryptoFileMeta meta = onB;
        // The old reason must be overwritten in every row, also with an empty one where nothing
        // failed.
        meta.fallbackReason = QStringLiteral("stale");
        VyrnFileCryptoService b = service(&settings, "node-b");
        ASSERT_TRUE(writeFile(path("b.plain"), data));
        QString err;
        ASSERT_TRUE(b.encryptFileWithExistingKey(path("b.plain"), path("b.yvok"), masterB, 4096, &meta, &err))
            << c.what << ": " << err.toStdString();
        EXPECT_EQ(meta.providerStatus, QStringLiteral("receiver_fallback_envelope")) << c.what;
        EXPECT_EQ(b.lastUnwrapProvider(), QLatin1String(c.unwrapProvider)) << c.what;
        EXPECT_EQ(meta.fallbackReason, QLatin1String(c.fallbackReason)) << c.what;
        EXPECT_EQ(meta.xqmEnvelope, fromA.xqmEnvelope) << c.what << ": envelopes stay";
        EXPECT_EQ(meta.plainSha256, fromA.plainSha256) << c.what;
        // Key and plain data are the same, so equal cipher files would mean that IVs had been
        // reused.
        EXPECT_NE(meta.cipherSha256, fromA.cipherSha256) << c.what << ": fresh IVs";
        // Node B can now open its copy with its own master key alone.
        CryptoConfig offline = preferred;
        // With the key service off, success depends on B's envelope and master key, which is what
        // the status promises.
        offline.xqm.enabled = false;
        ASSERT_TRUE(service(&offline, "node-b").decryptFile(path("b.yvok"), path("b.out"), masterB, meta, &err))
            << c.what << ": " << err.toStdString();
        EXPECT_EQ(readFile(path("b.out")), data) << c.what;
    }

    // On the wrapping node itself nothing is marked.
    VyrnCryptoFileMeta own = fromA;
    resetXqmCallGuardForTest();
    setSimMode("ok");
    QString err;
    ASSERT_TRUE(writeFile(path("a.plain"), data));
    ASSERT_TRUE(service(&preferred, "node-a").encryptFileWithExistingKey(path("a.plain"), path("a2.yvok"),
                                                                          masterKeyPath, 4096, &own, &err))
        << err.toStdString();
    EXPECT_EQ(own.providerStatus, QStringLiteral("xqm"));
}

}  // namespace
