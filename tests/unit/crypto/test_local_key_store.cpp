/*
 * Tests the local key store against real files, threads and child processes. The first part covers
 * the master key file: how it is created, which files at its path are accepted, how its JSON is
 * read, and what happens when first uses race. The second part covers wrapping a content key under
 * that master key and checks the result with separate reference functions. Stub libraries with a
 * chosen failure show how far a request gets. The umask and the Qt message handler belong to the
 * whole process, so the fixture and the log capture put the earlier ones back.
 */
#include "crypto_test_support.h"

#include "crypto/vyrn_local_key_store.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace cryptotest;

namespace {

// Returns 0 when stat fails, so a missing file fails a comparison with any non-zero mode. It
// follows symbolic links and reports the target's mode.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Drops the file type bits and keeps the permissions together with the setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
}

// Messages the code under test logs, as "<type>:<text>".
struct LogCapture {
    // Takes over the process-wide handler and remembers the earlier one for the destructor. While
    // an instance lives, messages are only collected and not passed on.
    LogCapture() { previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(previous); }
    // Returns what was collected so far and empties the list in the same locked step, so no
    // message is lost or seen twice.
    static QStringList take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        QStringList out;
        out.swap(lines());
        return out;
    }
    // Static because Qt takes a plain function pointer, which has no object to go with it. That is
    // why the list and its mutex are static too, and messages can arrive from any thread.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The text is filled in last, so a percent sign inside a message is not taken for another
        // placeholder.
        lines().append(QStringLiteral("%1:%2").arg(int(type)).arg(text));
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    // Outlives the single capture, so a test should empty it with take() before it relies on the
    // content.
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous = nullptr;
};

// Builds the text the way the store writes it, members in the same order and without spaces.
// Lengths are not checked.
QByteArray validKeyText(const QByteArray& enc, const QByteArray& mac)
{
    return R"({"mode":"localSoftwareKey","version":1,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")"
        + mac.toBase64() + "\"}";
}

// Gives each test its own temporary directory, which is removed with the fixture, and a store on
// the OpenSSL provider.
class LocalKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Key files the tests write themselves are owner-only unless a case sets another mode.
        oldUmask = ::umask(077);
        // Even when this fails, TearDown still runs. The umask was saved before this line, so the
        // right value is restored.
        ASSERT_TRUE(dir.isValid());
        bulk = loadedProvider(opensslConfig());
        store = std::make_unique<VyrnLocalKeyStore>(bulk.get());
    }
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // The default is the valid length for both kinds of key; other lengths serve the tests of
    // refused sizes.
    SecureBytes freshKey(int n = 48) const { return SecureBytes(randomBytes(n)); }

    // The umask applies to the whole process and would otherwise affect tests that run later.
    void TearDown() override { ::umask(oldUmask); }

    mode_t oldUmask = 022;
    QTemporaryDir dir;
    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    std::unique_ptr<VyrnLocalKeyStore> store;
};

TEST_F(LocalKeyStoreTest, FirstUseCreatesAnOwnerOnlyKeyFileThatLaterUsesRead)
{
    // Neither "keys" nor "nested" exists yet, so the call has to create the directories as well as
    // the file.
    const QString keyPath = path("keys/nested/master.json");
    SecureBytes first;
    QString err;
    ASSERT_TRUE(store->loadOrCreateMasterKey(keyPath, &first, &err)) << err.toStdString();
    ASSERT_EQ(first.size(), 48);

    EXPECT_EQ(modeOf(path("keys/nested")), mode_t(0700));
    EXPECT_EQ(modeOf(keyPath), mode_t(0600));
    const QByteArray text = readFile(keyPath);
    // The lengths follow from base64: 16 bytes give 24 characters, 22 of them data plus "==", and
    // 32 bytes give 44, 43 data plus "=".
    const QRegularExpression shape(QStringLiteral(
        R"(^\{"mode":"localSoftwareKey","version":1,"wrapEncKey":"[A-Za-z0-9+/]{22}==","wrapMacKey":"[A-Za-z0-9+/]{43}="\}$)"));
    EXPECT_TRUE(shape.match(QString::fromLatin1(text)).hasMatch()) << text.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    // The key in memory is the encryption part followed by the MAC part, 16 + 32 = 48 bytes.
    EXPECT_EQ(QByteArray::fromBase64(o.value(QStringLiteral("wrapEncKey")).toString().toLatin1())
                  + QByteArray::fromBase64(o.value(QStringLiteral("wrapMacKey")).toString().toLatin1()),
              first.bytes());

    // The same call now has to read the file: a newly drawn key would differ from the first.
    SecureBytes second;
    ASSERT_TRUE(store->loadOrCreateMasterKey(keyPath, &second, &err));
    EXPECT_EQ(second.bytes(), first.bytes());
    EXPECT_EQ(QDir(path("keys/nested")).entryList(QDir::Files), QStringList{QStringLiteral("master.json")})
        << "no temporary file is left beside the key";
}

TEST_F(LocalKeyStoreTest, CreatingAKeyIsLoggedAsCriticalWithItsPath)
{
    LogCapture capture;
    // The list is shared by all captures, so leftovers are dropped before the count starts.
    LogCapture::take();
    SecureBytes key;
    QString err;
    ASSERT_TRUE(store->loadOrCreateMasterKey(path("keys/master.json"), &key, &err)) << err.toStdString();
    const QString expected = QStringLiteral("%1:crypto master key created at %2").arg(int(QtCriticalMsg)).arg(path("keys/master.json"));
    EXPECT_EQ(LogCapture::take(), QStringList{expected});

    // Both ways of reading are tried, since the creating call must stay quiet too once the file
    // exists.
    ASSERT_TRUE(store->loadOrCreateMasterKey(path("keys/master.json"), &key, &err));
    ASSERT_TRUE(store->loadMasterKey(path("keys/master.json"), &key, &err));
    EXPECT_EQ(LogCapture::take(), QStringList()) << "reading an existing key logs nothing";
}

// Whatever sits at the key path is used only when this user made it and nobody else can change it;
// anything else is refused and left in place, never replaced by a new key.
TEST_F(LocalKeyStoreTest, OnlyARegularFileOfOurOwnThatOthersCannotWriteIsTrusted)
{
    const QByteArray enc = randomBytes(16);
    const QByteArray mac = randomBytes(32);
    const QByteArray text = validKeyText(enc, mac);
    const QString target = path("elsewhere/real.json");
    ASSERT_TRUE(QDir().mkpath(path("elsewhere")));
    ASSERT_TRUE(writeFile(target, text));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);

    // What to place at the path. Mode and ForeignOwner both write a valid key file; the others put
    // something there that is not a regular file.
    enum Kind { Mode, Fifo, Symlink, Dangling, ForeignOwner };
    const struct {
        const char* what;
        Kind kind;
        mode_t mode;
        // The table separates two grades. A write bit for group or others leads to refusal, as
        // with 0620, where 0620 & 022 is 020. A mere read bit is accepted with a warning, as with
        // 0640, where 0640 & 022 is 0 but 0640 & 044 is 040.
        bool trusted;
        bool warns;
    } cases[] = {
        {"owner-only file", Mode, 0600, true, false},
        {"owner read-only file", Mode, 0400, true, false},
        {"readable by others", Mode, 0644, true, true},
        {"readable by group", Mode, 0640, true, true},
        {"world-writable", Mode, 0666, false, false},
        {"group-writable", Mode, 0620, false, false},
        {"others-writable only", Mode, 0602, false, false},
        {"FIFO", Fifo, 0600, false, false},
        {"link to a good key", Symlink, 0600, false, false},
        {"dangling link", Dangling, 0600, false, false},
        {"owned by another user", ForeignOwner, 0600, false, false},
    };
    LogCapture capture;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A path of its own for each case, because the warning is given once per file and mode and
        // a shared path could swallow a later one.
        const QString keyPath = path("case") + QString::number(n++) + QStringLiteral(".json");
        const QByteArray p = QFile::encodeName(keyPath);
        switch (c.kind) {
        case Mode:
        case ForeignOwner:
            ASSERT_TRUE(writeFile(keyPath, text));
            // The fixture's umask strips the bits of group and others at creation, so the wanted
            // mode has to be set afterwards.
            ASSERT_EQ(::chmod(p.constData(), c.mode), 0);
            if (c.kind == ForeignOwner && ::chown(p.constData(), 65534, 65534) != 0) {
                ASSERT_NE(::geteuid(), 0u) << "root can always hand a file to another user";
                // Skips to the next case, not just out of the switch. The assertion above makes
                // sure that this happens only in a run without root rights.
                continue;  // an unprivileged run cannot make a file of another user
            }
            break;
        case Fifo:
            // A plain blocking open of a FIFO for reading waits for a writer, and there is none
            // here, so the store has to refuse it without getting stuck.
            ASSERT_EQ(::mkfifo(p.constData(), c.mode), 0);
            break;
        case Symlink:
            // The target would pass every check by itself, so the refusal has to come from the
            // link.
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), p.constData()), 0);
            break;
        case Dangling:
            ASSERT_EQ(::symlink(QFile::encodeName(path("nowhere.json")).constData(), p.constData()), 0);
            break;
        }
        LogCapture::take();
        // The read-only call comes first, then the one that may create. Both have to reach the
        // same verdict on the same file.
        for (int createToo = 0; createToo < 2; ++createToo) {
            // A recognisable value, so that a refusal which still wrote to the output would show.
            SecureBytes key(QByteArray("unchanged"));
            QString err;
            const bool ok = createToo ? store->loadOrCreateMasterKey(keyPath, &key, &err)
                                      : store->loadMasterKey(keyPath, &key, &err);
            EXPECT_EQ(ok, c.trusted) << createToo << " " << err.toStdString();
            if (c.trusted) {
                EXPECT_EQ(key.bytes(), enc + mac);
            } else {
                EXPECT_EQ(err, QStringLiteral("crypto_master_key_insecure:") + keyPath);
                EXPECT_EQ(key.bytes(), QByteArray("unchanged"));
            }
        }
        // Covers both calls, so a file with a warning has been used twice by now and may have
        // produced just one message.
        const QStringList logged = LogCapture::take();
        if (c.warns) {
            // Once per file and mode, not at every use.
            EXPECT_EQ(logged, QStringList{QStringLiteral("%1:crypto master key %2 is readable by group or others")
                                              .arg(int(QtWarningMsg))
                                              .arg(keyPath)});
        } else {
            EXPECT_EQ(logged, QStringList());
        }
        EXPECT_FALSE(QFileInfo::exists(path("nowhere.json"))) << "a dangling link never leads to a new key";
    }
    // The refused links must not have led to a change of the file they point to.
    EXPECT_EQ(readFile(target), text);
    EXPECT_EQ(QDir(dir.path()).entryList(QStringList{QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden),
              QStringList());
}

// The store's reading of the JSON is held against Qt's parser, case by case, so files that were
// edited or rewritten by another tool are accepted or refused on the same terms.
TEST_F(LocalKeyStoreTest, AnyJsonSpellingOfTheSameKeyFileReadsTheSameKey)
{
    const QByteArray enc = randomBytes(16);
    const QByteArray mac = randomBytes(32);
    QByteArray escapedMac = mac.toBase64();
    escapedMac.replace("/", "\\/");
    escapedMac.replace("A", "\\u0041");
    // Inserts a backslash and the letter n, not a raw line break, so the JSON parser turns them
    // into the line break before the base64 is decoded.
    const QByteArray wrappedEnc = enc.toBase64().insert(8, "\\n");  // characters outside the alphabet are skipped
    // The less obvious rows: 1.0e0 counts as version 1 because the number is compared and not its
    // spelling; of two members with the same name the last one decides, for good or bad; and a key
    // nested in another object does not count. In the deep-nesting row mid(1) cuts the opening
    // brace of a valid text so that the extra member can go in front.
    const struct {
        const char* what;
        QByteArray text;
        bool ok;
    } cases[] = {
        {"compact", validKeyText(enc, mac), true},
        {"spaced, reordered, nested extras",
         " {\n \"wrapMacKey\" : \"" + mac.toBase64() + "\",\t\"extra\": {\"a\": [1, -2.5e3, true, null, \"x\\\"y\"]},"
             + "\"version\": 1.0e0, \"wrapEncKey\": \"" + enc.toBase64() + "\"\r\n}\n",
         true},
        {"escaped characters", R"({"version":1,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")" + escapedMac + "\"}", true},
        {"line break inside the base64", R"({"version":1,"wrapEncKey":")" + wrappedEnc + R"(","wrapMacKey":")" + mac.toBase64() + "\"}", true},
        {"last duplicate wins", R"({"version":2,"version":1,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")" + mac.toBase64() + "\"}", true},
        {"duplicate that spoils", R"({"version":1,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")" + mac.toBase64() + R"(","version":"1"})", false},
        {"key member nested only", R"({"version":1,"x":{"wrapEncKey":")" + enc.toBase64() + R"("},"wrapMacKey":")" + mac.toBase64() + "\"}", false},
        {"trailing garbage", validKeyText(enc, mac) + "x", false},
        {"two objects", validKeyText(enc, mac) + "{}", false},
        {"unterminated", validKeyText(enc, mac).chopped(1), false},
        {"trailing comma", R"({"version":1,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")" + mac.toBase64() + "\",}", false},
        {"raw control character", R"({"version":1,"wrapEncKey":")" + enc.toBase64() + "\x01" + R"(","wrapMacKey":")" + mac.toBase64() + "\"}", true},
        {"bad escape", R"({"version":1,"wrapEncKey":"\q)" + enc.toBase64() + R"(","wrapMacKey":")" + mac.toBase64() + "\"}", false},
        {"leading zero", R"({"version":01,"wrapEncKey":")" + enc.toBase64() + R"(","wrapMacKey":")" + mac.toBase64() + "\"}", false},
        {"single quotes", "{'version':1}", false},
        {"deeply nested extra member", "{\"x\":" + QByteArray(100, '[') + QByteArray(100, ']') + "," + validKeyText(enc, mac).mid(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The general JSON parser agrees on every case.
        const QJsonDocument doc = QJsonDocument::fromJson(c.text);
        const QJsonObject o = doc.object();
        // Applies the rules by hand to Qt's result: version is a number equal to 1, and both
        // members decode to the expected bytes. A version given as text fails isDouble.
        const bool qtOk = doc.isObject() && o.value(QStringLiteral("version")).isDouble()
            && o.value(QStringLiteral("version")).toDouble() == 1.0
            && QByteArray::fromBase64(o.value(QStringLiteral("wrapEncKey")).toString().toLatin1()) == enc
            && QByteArray::fromBase64(o.value(QStringLiteral("wrapMacKey")).toString().toLatin1()) == mac;
        // Verifies the table itself first, so a wrong expectation in a row is told apart from a
        // wrong answer of the store.
        EXPECT_EQ(qtOk, c.ok) << c.text.toStdString();

        // Each case overwrites the same path, so the store has to read the content afresh every
        // time.
        ASSERT_TRUE(writeFile(path("master.json"), c.text));
        SecureBytes key;
        QString err;
        EXPECT_EQ(store->loadMasterKey(path("master.json"), &key, &err), c.ok) << err.toStdString();
        if (c.ok)
            EXPECT_EQ(key.bytes(), enc + mac);
        else
            EXPECT_EQ(err, QStringLiteral("crypto_master_key_invalid"));
    }
}

// Counterpart to the first test: a directory the store creates gets 0700, but one that was already
// there is left as it is. The key file is owner-only in both situations.
TEST_F(LocalKeyStoreTest, AnExistingSharedDirectoryKeepsItsPermissions)
{
    ASSERT_TRUE(QDir().mkpath(path("data")));
    // Needed because the fixture's umask lets mkpath create the directory with owner rights only.
    ASSERT_EQ(::chmod(QFile::encodeName(path("data")).constData(), 0755), 0);
    SecureBytes key;
    QString err;
    ASSERT_TRUE(store->loadOrCreateMasterKey(path("data/master.json"), &key, &err)) << err.toStdString();
    EXPECT_EQ(modeOf(path("data")), mode_t(0755));
    EXPECT_EQ(modeOf(path("data/master.json")), mode_t(0600));
}

// Uses the call that is allowed to create a key, since it is the one that could overwrite a
// damaged file. Replacing it would lose the key that existing envelopes were made with.
TEST_F(LocalKeyStoreTest, DamagedFilesAreRefusedAndNeverReplaced)
{
    // Repeated letters are enough here, because these cases turn on structure and length and not
    // on the key's value.
    const QByteArray enc16 = QByteArray(16, 'e').toBase64();
    const QByteArray mac32 = QByteArray(32, 'm').toBase64();
    // The 33-byte MAC key shows why length has to be judged after decoding: 33 bytes encode to 44
    // characters, just as many as 32 bytes with their padding.
    const struct {
        const char* what;
        QByteArray text;
    } cases[] = {
        {"version as text", R"({"mode":"localSoftwareKey","version":"1","wrapEncKey":")" + enc16 + R"(","wrapMacKey":")" + mac32 + "\"}"},
        {"version 2", R"({"mode":"localSoftwareKey","version":2,"wrapEncKey":")" + enc16 + R"(","wrapMacKey":")" + mac32 + "\"}"},
        {"no version", R"({"mode":"localSoftwareKey","wrapEncKey":")" + enc16 + R"(","wrapMacKey":")" + mac32 + "\"}"},
        {"15-byte key", R"({"version":1,"wrapEncKey":")" + QByteArray(15, 'e').toBase64() + R"(","wrapMacKey":")" + mac32 + "\"}"},
        {"33-byte MAC key", R"({"version":1,"wrapEncKey":")" + enc16 + R"(","wrapMacKey":")" + QByteArray(33, 'm').toBase64() + "\"}"},
        {"key as number", R"({"version":1,"wrapEncKey":5,"wrapMacKey":")" + mac32 + "\"}"},
        {"JSON array", "[1,2,3]"},
        {"not JSON", "wrapEncKey=abc"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(path("master.json"), c.text));
        SecureBytes key(QByteArray("unchanged"));
        QString err;
        EXPECT_FALSE(store->loadOrCreateMasterKey(path("master.json"), &key, &err));
        EXPECT_EQ(err, QStringLiteral("crypto_master_key_invalid"));
        // The damaged file has to survive byte for byte, so it can still be examined or repaired.
        EXPECT_EQ(readFile(path("master.json")), c.text);
        EXPECT_EQ(key.bytes(), QByteArray("unchanged"));
    }
}

// "Mode" is the JSON member of that name, which is absent from this file, and not the file's
// permissions.
TEST_F(LocalKeyStoreTest, ModeIsNotCheckedAndExtraMembersAreIgnored)
{
    const QByteArray text = R"({"extra":true,"version":1,"wrapEncKey":")" + QByteArray(16, '\x01').toBase64()
        + R"(","wrapMacKey":")" + QByteArray(32, '\x02').toBase64() + "\"}";
    ASSERT_TRUE(writeFile(path("master.json"), text));
    SecureBytes key;
    QString err;
    ASSERT_TRUE(store->loadOrCreateMasterKey(path("master.json"), &key, &err)) << err.toStdString();
    EXPECT_EQ(key.bytes(), QByteArray(16, '\x01') + QByteArray(32, '\x02'));
}

TEST_F(LocalKeyStoreTest, CreationFailuresLeaveNothingBehind)
{
    SecureBytes key;
    QString err;
    // A regular file where a directory is needed makes creating the path fail, even for root. The
    // error names the directory, not the key file.
    ASSERT_TRUE(writeFile(path("blocker"), "f"));
    EXPECT_FALSE(store->loadOrCreateMasterKey(path("blocker/keys/master.json"), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_dir_failed:") + path("blocker/keys"));

    // A directory at the key path has its own code, open_failed, unlike the FIFO and links above,
    // which are called insecure.
    ASSERT_TRUE(QDir().mkpath(path("isdir/master.json")));
    EXPECT_FALSE(store->loadOrCreateMasterKey(path("isdir/master.json"), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_open_failed:") + path("isdir/master.json"));

    // The random source fails, so there is no key to store. The stub's code -7 is passed on in the
    // error, and no file, hidden or not, may be left in the directory.
    auto failing = loadedProvider(teeConfig(teeStub(ZULVAS_TEE_STUB_FAILRANDOM)));
    VyrnLocalKeyStore failingStore(failing.get());
    EXPECT_FALSE(failingStore.loadOrCreateMasterKey(path("rnd/master.json"), &key, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_random_failed:-7"));
    EXPECT_TRUE(QDir(path("rnd")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // A missing provider and a missing output are refused before the disk is touched, which the
    // check on "x" below confirms.
    VyrnLocalKeyStore noProvider(nullptr);
    EXPECT_FALSE(noProvider.loadOrCreateMasterKey(path("x/master.json"), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_key_store"));
    EXPECT_FALSE(store->loadOrCreateMasterKey(path("x/master.json"), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_key_store"));
    EXPECT_FALSE(QFileInfo::exists(path("x")));
    // One key object went through all the failed calls above, and none of them may have filled it.
    EXPECT_TRUE(key.isEmpty());
}

// A missing key is an error for the read-only call. It must not even create the directory, as the
// check on "keys" shows.
TEST_F(LocalKeyStoreTest, ReadOnlyLoadNeverCreatesAKey)
{
    SecureBytes key;
    QString err;
    EXPECT_FALSE(store->loadMasterKey(path("keys/master.json"), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_missing:") + path("keys/master.json"));
    EXPECT_FALSE(QFileInfo::exists(path("keys")));

    SecureBytes created;
    ASSERT_TRUE(store->loadOrCreateMasterKey(path("keys/master.json"), &created, &err));
    ASSERT_TRUE(store->loadMasterKey(path("keys/master.json"), &key, &err));
    EXPECT_EQ(key.bytes(), created.bytes());
}

// Racing first uses, in one process and across processes, must end with one key that all use.
TEST_F(LocalKeyStoreTest, ConcurrentFirstUseInThreadsYieldsOneKey)
{
    // The directory is missing as well, so the threads race for its creation and for the file.
    const QString keyPath = path("race/master.json");
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes only to its own index, so no lock is
    // needed.
    std::vector<QByteArray> keys(kThreads);
    std::vector<QString> errors(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Every thread has its own provider and store, so they do not meet in a common store
            // object, only at the path.
            VyrnBulkCryptoProvider p;
            CryptoConfig c = opensslConfig();
            p.load(c, &errors[i]);
            VyrnLocalKeyStore s(&p);
            // A simple starting gate: each thread counts itself in and spins until all eight are
            // there, so that the first uses overlap as much as possible.
            ++ready;
            while (ready.load() < kThreads) {
            }
            SecureBytes k;
            if (s.loadOrCreateMasterKey(keyPath, &k, &errors[i]))
                keys[i] = QByteArray(k.bytes().constData(), k.size());
        });
    }
    for (auto& t : threads)
        t.join();
    SecureBytes onDisk;
    QString err;
    // Read only after all threads are joined. The key on disk is the reference, so a thread that
    // returned a key that was then replaced would fail the comparison.
    ASSERT_TRUE(store->loadMasterKey(keyPath, &onDisk, &err));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(keys[i], onDisk.bytes()) << "thread " << i << ": " << errors[i].toStdString();
}

// The same race between separate processes, where no lock held in memory can help and only the
// file system decides the winner.
TEST_F(LocalKeyStoreTest, ConcurrentFirstUseInProcessesYieldsOneKey)
{
    const QString keyPath = path("prace/master.json");
    // QProcess can be neither copied nor moved, hence the pointers.
    std::vector<std::unique_ptr<QProcess>> procs;
    for (int i = 0; i < 12; ++i) {
        procs.push_back(std::make_unique<QProcess>());
        // Returns without waiting for the child, so the twelve processes run side by side.
        procs.back()->start(QStringLiteral(ZULVAS_YVOK_TOOL), {QStringLiteral("master-key"), keyPath});
    }
    QSet<QByteArray> digests;
    for (auto& p : procs) {
        ASSERT_TRUE(p->waitForFinished(60000));
        ASSERT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        // Equal outputs collapse into one entry, so a set of size 1 at the end means that every
        // process used the same key.
        digests.insert(p->readAllStandardOutput().trimmed());
    }
    SecureBytes onDisk;
    QString err;
    ASSERT_TRUE(store->loadMasterKey(keyPath, &onDisk, &err));
    ASSERT_EQ(digests.size(), 1);
    // The tool prints a digest of its key, so agreement with the file is checked through SHA-256
    // of the bytes on disk.
    EXPECT_EQ(*digests.begin(), refSha256(onDisk.bytes()));
    // Hidden entries are counted too, so a leftover temporary or lock file would be noticed.
    EXPECT_EQ(QDir(path("prace")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// --- content-key wrap ------------------------------------------------------------------------

TEST_F(LocalKeyStoreTest, WrapHasTheDocumentedShapeAndRoundTrips)
{
    const SecureBytes master = freshKey();
    const SecureBytes content = freshKey();
    QByteArray iv, wrapped, mac;
    QString err;
    ASSERT_TRUE(store->wrapContentKey(master, content, &iv, &wrapped, &mac, &err)) << err.toStdString();
    EXPECT_EQ(iv.size(), 16);
    // The 48-byte key fills three blocks and padding adds a fourth, which makes 64.
    EXPECT_EQ(wrapped.size(), 64);
    EXPECT_EQ(mac.size(), 32);
    // Independently: SM4-CBC under master bytes 0-15, HMAC-SM3 under bytes 16-47 over label+IV+key.
    EXPECT_EQ(refSm4(false, master.bytes().left(16), iv, wrapped), content.bytes());
    // The MAC covers the label, the IV and the encrypted key, not the plain key, so it can be
    // checked before anything is decrypted.
    EXPECT_EQ(refHmacSm3(master.bytes().mid(16), QByteArray("ZULVAYVOK-WRAP-V1") + iv + wrapped), mac);

    SecureBytes back;
    ASSERT_TRUE(store->unwrapContentKey(master, iv, wrapped, mac, &back, &err)) << err.toStdString();
    EXPECT_EQ(back.bytes(), content.bytes());

    QByteArray iv2, wrapped2, mac2;
    ASSERT_TRUE(store->wrapContentKey(master, content, &iv2, &wrapped2, &mac2, &err));
    EXPECT_NE(iv2, iv) << "every wrap draws a fresh IV";
}

// A change in any of the three stored parts has to end in the same MAC error, with nothing written
// to the output.
TEST_F(LocalKeyStoreTest, AnyTamperingOrAForeignMasterKeyFailsTheMac)
{
    const SecureBytes master = freshKey();
    const SecureBytes content = freshKey();
    QByteArray iv, wrapped, mac;
    QString err;
    ASSERT_TRUE(store->wrapContentKey(master, content, &iv, &wrapped, &mac, &err));

    // Works on a copy, so the originals stay usable for the next row. The XOR with 0x20 flips a
    // single bit.
    auto flip = [](QByteArray b, int at) {
        b[at] = char(b[at] ^ 0x20);
        return b;
    };
    // The row cut to 48 bytes is still three whole blocks and passes as a well-formed request, so
    // it is the MAC that catches it. An empty wrapped key, by contrast, is refused for its size in
    // a later test.
    const struct {
        const char* what;
        QByteArray iv, wrapped, mac;
    } cases[] = {
        {"iv first byte", flip(iv, 0), wrapped, mac},
        {"iv last byte", flip(iv, 15), wrapped, mac},
        {"wrapped first byte", iv, flip(wrapped, 0), mac},
        {"wrapped last byte", iv, flip(wrapped, 63), mac},
        {"wrapped cut to 48", iv, wrapped.left(48), mac},
        {"mac byte", iv, wrapped, flip(mac, 17)},
    };
    for (const auto& c : cases) {
        SecureBytes out(QByteArray("untouched"));
        EXPECT_FALSE(store->unwrapContentKey(master, c.iv, c.wrapped, c.mac, &out, &err)) << c.what;
        EXPECT_EQ(err, QStringLiteral("crypto_wrapped_key_mac_mismatch")) << c.what;
        EXPECT_EQ(out.bytes(), QByteArray("untouched")) << c.what;
    }
    SecureBytes out;
    // A fresh master key has another MAC half as well, so it is noticed at the MAC and looks the
    // same as tampering.
    EXPECT_FALSE(store->unwrapContentKey(freshKey(), iv, wrapped, mac, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_wrapped_key_mac_mismatch"));
}

TEST_F(LocalKeyStoreTest, WrongSizesAreRefusedBeforeAnyCryptographicCall)
{
    // A provider whose every random and MAC call fails shows that no call was made.
    auto failingRandom = loadedProvider(teeConfig(teeStub(ZULVAS_TEE_STUB_FAILRANDOM)));
    auto failingHmac = loadedProvider(teeConfig(teeStub(ZULVAS_TEE_STUB_FAILHMAC)));
    // Wrapping starts with the random IV and unwrapping with the MAC, so each store gets the stub
    // that fails at its first step.
    VyrnLocalKeyStore wrapStore(failingRandom.get());
    VyrnLocalKeyStore unwrapStore(failingHmac.get());
    const SecureBytes master = freshKey();
    QByteArray iv, wrapped, mac;
    QString err;
    // Each refused call has one thing wrong: a 32-byte content key, then a 47-byte master key,
    // then a null output.
    EXPECT_FALSE(wrapStore.wrapContentKey(master, freshKey(32), &iv, &wrapped, &mac, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_wrap_request"));
    EXPECT_FALSE(wrapStore.wrapContentKey(freshKey(47), freshKey(), &iv, &wrapped, &mac, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_wrap_request"));
    EXPECT_FALSE(wrapStore.wrapContentKey(master, freshKey(), &iv, nullptr, &mac, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_wrap_request"));
    EXPECT_FALSE(wrapStore.wrapContentKey(master, freshKey(), &iv, &wrapped, &mac, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_random_failed:-7")) << "a well-formed request does reach the library";

    SecureBytes out;
    const struct { const char* what; int ivSize, wrappedSize, macSize; } cases[] = {
        {"16-byte MAC", 16, 64, 16}, {"15-byte IV", 15, 64, 32}, {"no wrapped key", 16, 0, 32},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(unwrapStore.unwrapContentKey(master, randomBytes(c.ivSize), randomBytes(c.wrappedSize),
                                                  randomBytes(c.macSize), &out, &err)) << c.what;
        EXPECT_EQ(err, QStringLiteral("crypto_bad_unwrap_request")) << c.what;
    }
    // The counterpart for unwrapping: random parts of the right sizes get past the size check and
    // reach the failing MAC call, whose code 5 shows up in the error.
    EXPECT_FALSE(unwrapStore.unwrapContentKey(master, randomBytes(16), randomBytes(64), randomBytes(32), &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_hmac_failed:5"));
}

// An envelope can carry a valid MAC and still hold a key of the wrong size, so the length is
// checked once more after decryption.
TEST_F(LocalKeyStoreTest, AnAuthenticUnwrapOfTheWrongLengthIsRefused)
{
    const SecureBytes master = freshKey();
    const QByteArray iv = randomBytes(16);
    // Made with the reference functions, because the store refuses to wrap 32 bytes. Padding turns
    // them into 48, and the MAC over label, IV and these 48 bytes is correct, so only the
    // decrypted length of 32 gives the envelope away.
    const QByteArray wrapped = refSm4(true, master.bytes().left(16), iv, randomBytes(32));
    const QByteArray mac = refHmacSm3(master.bytes().mid(16), QByteArray("ZULVAYVOK-WRAP-V1") + iv + wrapped);
    SecureBytes out(QByteArray("untouched"));
    QString err;
    EXPECT_FALSE(store->unwrapContentKey(master, iv, wrapped, mac, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_unwrapped_key_bad_length"));
    EXPECT_EQ(out.bytes(), QByteArray("untouched"));
}

// The envelope format must not depend on the library that made it: one provider wraps, the other
// opens, and they share nothing but the master key and the three stored parts.
TEST_F(LocalKeyStoreTest, WrapThroughTheTeeStandInOpensWithOpenSsl)
{
    auto tee = loadedProvider(teeConfig(teeStub(ZULVAS_TEE_STUB_OK)));
    VyrnLocalKeyStore teeStore(tee.get());
    const SecureBytes master = freshKey();
    const SecureBytes content = freshKey();
    QByteArray iv, wrapped, mac;
    QString err;
    ASSERT_TRUE(teeStore.wrapContentKey(master, content, &iv, &wrapped, &mac, &err)) << err.toStdString();
    SecureBytes back;
    ASSERT_TRUE(store->unwrapContentKey(master, iv, wrapped, mac, &back, &err)) << err.toStdString();
    EXPECT_EQ(back.bytes(), content.bytes());
}

}  // namespace
