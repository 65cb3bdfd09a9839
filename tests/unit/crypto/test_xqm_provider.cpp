// The key-service provider against the simulated library, for everything that leaves the process
// usable: loading, the records, envelopes, library faults, refusals, the guard and the trace.
#include "crypto_test_support.h"
#include "xqm_test_support.h"

#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_xqm_provider.h"

#include <QJsonArray>
#include <QTemporaryFile>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace cryptotest;
using namespace xqmtest;

namespace {

// The guard's time in milliseconds once fakeNow is installed. It moves only when a test assigns
// it, so the edges of a circuit window can be checked to the exact millisecond without sleeping.
// It outlives a test, so a test that uses it sets a start value first.
std::atomic<long long> g_fakeMs{0};

// Has the signature of the guard's clock hook. It reads g_fakeMs afresh on each call, so an
// assignment in the test takes effect at the guard's next look at the time.
std::chrono::steady_clock::time_point fakeNow()
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fakeMs.load()));
}

// Enters the guard and acquires the provider, as every key-service user does.
XqmSessionKeyProvider* enterAndAcquire(const XqmConfig& config, QString* err)
{
    // A refused entry took no mark, and the mark that is set may belong to another caller, so
    // there is nothing to finish here.
    if (!xqmCallGuardEnter(err))
        return nullptr;
    XqmSessionKeyProvider* p = acquireXqmProvider(config, err);
    // With no provider, no wrap or unwrap will follow to end the call, so it is ended here as a
    // failure, which also opens the circuit for circuitOpenSeconds. On success the in-flight mark
    // stays set: the caller owes exactly one wrap or unwrap, which clears it, or a reset of the
    // guard.
    if (!p)
        xqmCallGuardFinish(true, config.circuitOpenSeconds);
    return p;
}

// Makes a valid envelope for tests that need one as input. A failure is recorded but does not stop
// the test; the result is then an empty object, which callers that cannot go on without an
// envelope check for.
QJsonObject wrapOk(const XqmConfig& config, const SecureBytes& key)
{
    QString err;
    XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
    EXPECT_TRUE(p) << err.toStdString();
    QJsonObject envelope;
    QString keyId;
    // EXPECT_TRUE carries on after a failure, and the ASSERT macros cannot be used in a function
    // that returns a value, so a null provider has to be skipped by hand.
    if (p) {
        EXPECT_TRUE(p->wrapContentKeyWithXqm(key, &envelope, &keyId, &err)) << err.toStdString();
    }
    return envelope;
}

// Takes the guard through its states without any library: one entry admitted, a second refused, a
// success that leaves the circuit closed, then failures whose open time is measured on the fake
// clock.
TEST_F(XqmSimTest, CallGuardAdmitsOneCallAndKeepsTheCircuitOpenAfterAFailure)
{
    g_fakeMs = 5000000;
    setXqmGuardClockForTest(&fakeNow);
    QString err;
    ASSERT_TRUE(xqmCallGuardEnter(&err));
    EXPECT_FALSE(xqmCallGuardEnter(&err));
    EXPECT_EQ(err, QStringLiteral("xqm_call_in_flight"));
    xqmCallGuardFinish(false, 60);
    // This entry is deliberately not finished. The reset at the top of the loop drops its
    // in-flight mark; without that reset the first case would be refused.
    ASSERT_TRUE(xqmCallGuardEnter(&err)) << "a success opens no circuit";

    const struct {
        int seconds;
        long long openUntilMs;  // max(1, seconds) seconds
    } cases[] = {{0, 1000}, {-5, 1000}, {1, 1000}, {7, 7000}};
    for (const auto& c : cases) {
        resetXqmCallGuardForTest();
        ASSERT_TRUE(xqmCallGuardEnter(&err));
        // Time carries over from case to case. The first fails at 5000000 and is refused at
        // 5000999, then admitted at 5001000; the last, with 7 seconds, fails at 5003000, is
        // refused at 5009999 and admitted at 5010000.
        const long long failedAt = g_fakeMs;
        xqmCallGuardFinish(true, c.seconds);
        EXPECT_FALSE(xqmCallGuardState().inFlight);
        g_fakeMs = failedAt + c.openUntilMs - 1;
        EXPECT_FALSE(xqmCallGuardEnter(&err)) << c.seconds;
        EXPECT_EQ(err, QStringLiteral("xqm_circuit_open")) << c.seconds;
        // The end of the window is exclusive: the guard admits a call at exactly this millisecond,
        // not one later.
        g_fakeMs = failedAt + c.openUntilMs;
        EXPECT_TRUE(xqmCallGuardEnter(&err)) << c.seconds << ": " << err.toStdString();
        xqmCallGuardFinish(false, c.seconds);
    }
}

TEST_F(XqmSimTest, RoundTripHandsTheRecordsOverInTheLibraryLayout)
{
    XqmConfig config = simXqmConfig();
    config.kvtType = 2;
    // 15 and 2559 characters are the longest pin and authCode accepted; one more is refused by the
    // length test below. Filling both fields completely makes a wrong size or offset show up in
    // the fields that follow them.
    config.pin = QString(15, QLatin1Char('7'));
    config.authCode = QString(2559, QLatin1Char('a'));
    QString err;
    XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
    ASSERT_TRUE(p) << err.toStdString();
    EXPECT_TRUE(p->isInitialized());
    EXPECT_EQ(p->statusText(), QStringLiteral("ready"));
    // The simulator reads each field at its fixed offset: a layout slip garbles this line.
    EXPECT_EQ(sim().lastInitSummary(),
              QStringLiteral("orgCode=310115;account=node-a-account;appID=zulvas-tests;pinLength=15;"
                             "authCodeLength=2559;url=https://morv.test.invalid:8443/naming;kvt=2"));

    const SecureBytes key(randomBytes(48));
    QJsonObject envelope;
    QString keyId;
    ASSERT_TRUE(p->wrapContentKeyWithXqm(key, &envelope, &keyId, &err)) << err.toStdString();
    // The whole member list is compared, so a member added to the envelope fails here as surely as
    // one that is missing.
    QStringList members = envelope.keys();
    members.sort();
    EXPECT_EQ(members, QStringList({"account", "cipher", "keyID", "peerAccount", "provider", "version"}));
    // The JSON type matters as well as the value: unwrap refuses an envelope whose version is the
    // string "1".
    EXPECT_TRUE(envelope.value(QStringLiteral("version")).isDouble());
    EXPECT_EQ(envelope.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(envelope.value(QStringLiteral("provider")).toString(), QStringLiteral("xqm-client"));
    EXPECT_EQ(envelope.value(QStringLiteral("keyID")).toString(), keyId);
    EXPECT_FALSE(keyId.isEmpty());
    EXPECT_EQ(envelope.value(QStringLiteral("peerAccount")).toString(), QStringLiteral("peer-account"));
    EXPECT_EQ(envelope.value(QStringLiteral("account")).toString(), QStringLiteral("node-a-account"));
    // With this option a stray character gives an empty result instead of being skipped, so the
    // size check below also proves that the text is clean base64.
    const QByteArray cipher = QByteArray::fromBase64(envelope.value(QStringLiteral("cipher")).toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    // 48 is already a multiple of the 16-byte block, so padding adds a whole block: 48 + 16 = 64.
    EXPECT_EQ(cipher.size(), 64) << "48 key bytes under SM4-CBC with padding";
    EXPECT_FALSE(xqmCallGuardState().inFlight);

    // The wrap ended its own guard entry, so the unwrap needs a new one even though the provider
    // is already at hand.
    ASSERT_TRUE(xqmCallGuardEnter(&err));
    // Starts out filled with other random bytes, so the comparison below can only succeed if
    // unwrap really replaced the contents.
    SecureBytes back(randomBytes(48));
    ASSERT_TRUE(p->unwrapContentKeyWithXqm(envelope, &back, &err)) << err.toStdString();
    EXPECT_EQ(back.bytes(), key.bytes());

    // Later acquisitions return the same provider; their settings are not even looked at.
    XqmConfig other = config;
    other.libPath = QStringLiteral("/nonexistent/libxqm.so");
    EXPECT_EQ(acquireXqmProvider(other, &err), p);
    EXPECT_EQ(sim().initCalls(), 1);
    shutdownXqmProvider();
    EXPECT_EQ(sim().deinitCalls(), 1);
}

// Calls load on a local provider, bypassing the guard and the shared instance, so each case begins
// with a fresh object and its error can be read from both err and lastError.
TEST_F(XqmSimTest, LoadFailuresNameTheirCause)
{
    const struct {
        const char* what;
        const char* libPath;  // null: the simulator
        const char* mode;
        const char* orgKey;   // null: the valid one
        const char* err;      // expected error (prefix when it ends in ':')
        // Shows how far loading got: 0 means it stopped at opening the library or resolving its
        // symbols, 1 that Xqm_Init was reached and returned an error.
        int initCalls;
    } cases[] = {
        {"missing library", "/nonexistent/libxqm.so", "ok", nullptr, "xqm_load_failed:", 0},
        {"not the key-service library", ZULVAS_TEE_STUB_OK, "ok", nullptr, "xqm_missing_symbol", 0},
        {"library refuses", nullptr, "fail_init", nullptr, "xqm_init_failed:0x00a0000f", 1},
        {"argument check", nullptr, "ok", "too-short-key", "xqm_init_failed:0x00a00006", 1},
    };
    for (const auto& c : cases) {
        // The counts must start again for each case: the last one expects a single Xqm_Init
        // although the case before it already made one.
        cleanUpKeyService();
        // The code is given in upper case but expected as 0x00a0000f: the provider writes library
        // codes as eight lower-case hex digits.
        setSimMode(c.mode, "0x00A0000F");
        XqmConfig config = simXqmConfig();
        if (c.libPath)
            config.libPath = QString::fromLocal8Bit(c.libPath);
        if (c.orgKey)
            config.orgKey = QString::fromLatin1(c.orgKey);
        XqmSessionKeyProvider provider;
        QString err;
        EXPECT_FALSE(provider.load(config, &err)) << c.what;
        // A trailing colon marks an error whose remainder is the loader's own message, which
        // differs between systems, so only the prefix is compared. Codes without it must match in
        // full.
        const QString want = QLatin1String(c.err);
        if (want.endsWith(QLatin1Char(':')))
            EXPECT_TRUE(err.startsWith(want)) << c.what << ": " << err.toStdString();
        else
            EXPECT_EQ(err, want) << c.what;
        EXPECT_EQ(provider.lastError(), err) << c.what;
        EXPECT_FALSE(provider.isInitialized()) << c.what;
        EXPECT_EQ(provider.statusText(), QStringLiteral("unavailable")) << c.what;
        EXPECT_EQ(sim().initCalls(), c.initCalls) << c.what;
    }
    EXPECT_EQ(sim().deinitCalls(), 0) << "an uninitialised provider never de-initialises";
}

TEST_F(XqmSimTest, ConfigurationTooLongForItsRecordIsRefusedBeforeTheLibrary)
{
    const QString twoByteChars(8, QChar(0x00e9));  // 8 characters, 16 UTF-8 bytes
    const struct {
        const char* field;
        // A pointer to member lets one loop put an overlong value into whichever field the case
        // names, leaving the rest of the configuration valid.
        QString XqmConfig::*member;
        QString value;
        // The pairs sit on either side of a limit: pin 15 and 16, authCode 2559 and 2560. The URL
        // is 10 + 246 = 256 characters. Limits count UTF-8 bytes, which is why eight two-byte
        // characters are too long for the pin although a count of characters would let them
        // through.
        bool fits;
    } cases[] = {
        {"pin", &XqmConfig::pin, QString(15, QLatin1Char('1')), true},
        {"pin", &XqmConfig::pin, QString(16, QLatin1Char('1')), false},
        {"pin", &XqmConfig::pin, twoByteChars, false},
        {"authCode", &XqmConfig::authCode, QString(2559, QLatin1Char('a')), true},
        {"authCode", &XqmConfig::authCode, QString(2560, QLatin1Char('a')), false},
        {"orgCode", &XqmConfig::orgCode, QString(64, QLatin1Char('1')), false},
        {"orgKey", &XqmConfig::orgKey, QString(64, QLatin1Char('k')), false},
        {"account", &XqmConfig::account, QString(64, QLatin1Char('a')), false},
        {"appID", &XqmConfig::appID, QString(64, QLatin1Char('a')), false},
        {"morvUrl", &XqmConfig::morvUrl, QStringLiteral("https://h/") + QString(246, QLatin1Char('p')), false},
    };
    for (const auto& c : cases) {
        cleanUpKeyService();
        XqmConfig config = simXqmConfig();
        config.*c.member = c.value;
        QString err;
        XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
        // A case that fits leaves its provider loaded and its guard entry open. cleanUpKeyService
        // at the top of the next pass clears both; otherwise that pass would be refused by the
        // guard before any length was checked.
        if (c.fits) {
            EXPECT_TRUE(p) << c.field << ": " << err.toStdString();
            continue;
        }
        EXPECT_FALSE(p) << c.field;
        EXPECT_EQ(err, QStringLiteral("xqm_field_too_long:%1").arg(QLatin1String(c.field)));
        EXPECT_EQ(sim().initCalls(), 0) << c.field;
    }

    cleanUpKeyService();
    XqmConfig config = simXqmConfig();
    // peerAccount is kept out of the table because loading does not check it: the provider comes
    // up normally, and it is the wrap that refuses the value.
    config.peerAccount = QString(64, QLatin1Char('p'));
    QString err;
    XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
    ASSERT_TRUE(p) << err.toStdString();
    QJsonObject envelope;
    QString keyId;
    EXPECT_FALSE(p->wrapContentKeyWithXqm(SecureBytes(randomBytes(48)), &envelope, &keyId, &err));
    EXPECT_EQ(err, QStringLiteral("xqm_field_too_long:peerAccount"));
    EXPECT_EQ(sim().encryptCalls(), 0);
    const XqmCallGuardState state = xqmCallGuardState();
    EXPECT_FALSE(state.circuitOpen) << "a request refused before the library says nothing about the service";
    EXPECT_FALSE(state.inFlight);
}

// Each case lets the library misbehave once and expects the same outcome: a specific error, no
// output, the call ended, the circuit open and the process not poisoned.
TEST_F(XqmSimTest, LibraryFaultsAreCaughtAndOpenTheCircuit)
{
    const struct {
        const char* mode;
        bool decrypt;
        // The number in a boundary error says which buffer was overrun: for encrypt 1 is the peer,
        // 2 the key, 4 the cipher and 8 the key id; for decrypt 2 is the plain text. The length
        // cases carry code 0, so there the fault was seen in the length, not in the return code.
        const char* err;
    } cases[] = {
        {"fail_encrypt", false, "xqm_wrap_failed:0x00a0000f"},
        {"zero_length", false, "xqm_wrap_failed:0x00000000"},
        {"long_length", false, "xqm_wrap_failed:0x00000000"},
        {"keyid_unterminated", false, "xqm_wrap_unterminated_key_id"},
        {"keyid_blank", false, "xqm_wrap_missing_key_id"},
        {"overrun_peer", false, "xqm_memory_boundary_violation:encrypt:0x00000001"},
        {"overrun_key", false, "xqm_memory_boundary_violation:encrypt:0x00000002"},
        {"overrun_cipher", false, "xqm_memory_boundary_violation:encrypt:0x00000004"},
        {"overrun_keyid", false, "xqm_memory_boundary_violation:encrypt:0x00000008"},
        {"fail_decrypt", true, "xqm_unwrap_failed:0x00a0000f"},
        {"plain_length", true, "xqm_unwrap_failed:0x00000000"},
        {"overrun_plain", true, "xqm_memory_boundary_violation:decrypt:0x00000002"},
    };
    const XqmConfig config = simXqmConfig();
    for (const auto& c : cases) {
        // Also puts the simulator back into a working mode, without which wrapOk would fail in the
        // decrypt cases, since the case before has left a fault mode set.
        cleanUpKeyService();
        const SecureBytes key(randomBytes(48));
        QJsonObject envelope;
        if (c.decrypt) {
            // The envelope has to be made before the fault mode is set, so that the decrypt fault
            // strikes an envelope that is otherwise good.
            envelope = wrapOk(config, key);
            ASSERT_FALSE(envelope.isEmpty()) << c.mode;
        }
        setSimMode(c.mode, "0x00A0000F");
        QString err;
        XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
        ASSERT_TRUE(p) << err.toStdString();
        bool ok = false;
        if (c.decrypt) {
            SecureBytes back;
            ok = p->unwrapContentKeyWithXqm(envelope, &back, &err);
            EXPECT_TRUE(back.isEmpty()) << c.mode;
        } else {
            QString keyId;
            ok = p->wrapContentKeyWithXqm(key, &envelope, &keyId, &err);
            EXPECT_TRUE(envelope.isEmpty()) << c.mode;
        }
        EXPECT_FALSE(ok) << c.mode;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.mode;
        const XqmCallGuardState state = xqmCallGuardState();
        EXPECT_FALSE(state.inFlight) << c.mode;
        EXPECT_TRUE(state.circuitOpen) << c.mode;
        // A call that came back, however badly, only opens the circuit and can be tried again
        // later. Poisoning is permanent and is what the time-out tests expect.
        EXPECT_FALSE(state.poisoned) << c.mode;
    }
}

TEST_F(XqmSimTest, MalformedEnvelopesAreRefusedWithoutALibraryCall)
{
    const XqmConfig config = simXqmConfig();
    const QJsonObject good = wrapOk(config, SecureBytes(randomBytes(48)));
    ASSERT_FALSE(good.isEmpty());
    // Copies the good envelope and changes or removes a single member, so a refusal can only be
    // due to that member. An undefined value stands for removal.
    auto with = [&](const char* key, const QJsonValue& value) {
        QJsonObject e = good;
        if (value.isUndefined())
            e.remove(QLatin1String(key));
        else
            e.insert(QLatin1String(key), value);
        return e;
    };
    const struct {
        const char* what;
        QJsonObject envelope;
        const char* err;
    } cases[] = {
        {"version as a string", with("version", QStringLiteral("1")), "xqm_bad_unwrap_request"},
        {"version 2", with("version", 2), "xqm_bad_unwrap_request"},
        {"no version", with("version", QJsonValue::Undefined), "xqm_bad_unwrap_request"},
        {"empty key id", with("keyID", QString()), "xqm_bad_unwrap_envelope"},
        {"key id not a string", with("keyID", 7), "xqm_bad_unwrap_envelope"},
        {"no cipher", with("cipher", QJsonValue::Undefined), "xqm_bad_unwrap_envelope"},
        {"key id of 256 bytes", with("keyID", QString(256, QLatin1Char('k'))), "xqm_key_id_too_long"},
        {"cipher of 4097 bytes", with("cipher", QString::fromLatin1(randomBytes(4097).toBase64())), "xqm_cipher_too_long"},
    };
    // No reset between the cases: a refusal must leave the guard ready for the next caller.
    for (const auto& c : cases) {
        QString err;
        XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
        ASSERT_TRUE(p) << c.what << ": " << err.toStdString();
        SecureBytes back;
        EXPECT_FALSE(p->unwrapContentKeyWithXqm(c.envelope, &back, &err)) << c.what;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.what;
        const XqmCallGuardState state = xqmCallGuardState();
        EXPECT_FALSE(state.circuitOpen) << c.what;
        EXPECT_FALSE(state.inFlight) << c.what;
    }
    EXPECT_EQ(sim().decryptCalls(), 0);

    // Other tenants' files still open at once, and a real library failure still opens the circuit.
    QString err;
    XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
    ASSERT_TRUE(p) << err.toStdString();
    SecureBytes back;
    EXPECT_TRUE(p->unwrapContentKeyWithXqm(good, &back, &err)) << err.toStdString();
    EXPECT_EQ(back.size(), 48);
    setSimMode("fail_decrypt");
    // Every wrap or unwrap ends the guard entry it ran under, so a further call has to enter
    // again; the provider returned is the one already loaded.
    p = enterAndAcquire(config, &err);
    ASSERT_TRUE(p) << err.toStdString();
    EXPECT_FALSE(p->unwrapContentKeyWithXqm(good, &back, &err));
    EXPECT_TRUE(xqmCallGuardState().circuitOpen);
    EXPECT_FALSE(xqmCallGuardEnter(&err));
    EXPECT_EQ(err, QStringLiteral("xqm_circuit_open"));
}

// While one call is inside the library, others are refused at once, never queued; and ending the
// probe in that state parks the provider instead of de-initialising a library that is still busy.
TEST_F(XqmSimTest, SecondCallerIsRefusedAtOnceWhileACallIsInFlight)
{
    auto bulk = loadedProvider(opensslConfig());
    VyrnLocalKeyStore store(bulk.get());
    const SecureBytes master(randomBytes(48));
    const SecureBytes content(randomBytes(48));
    const CryptoConfig preferred = keyServiceConfig(QStringLiteral("xqmPreferred"), true);
    const CryptoConfig required = keyServiceConfig(QStringLiteral("xqmRequired"), true);

    setSimMode("hang_encrypt");
    // Written by the caller thread and read here only after join, which is what makes access
    // without a lock valid.
    VyrnCryptoFileMeta first;
    QString firstErr;
    bool firstOk = false;
    std::thread caller([&] {
        auto ownBulk = loadedProvider(opensslConfig());  // a provider serves one thread
        VyrnLocalKeyStore ownStore(ownBulk.get());
        VyrnKeyEnvelopeService service(ownBulk.get(), &ownStore, &preferred);
        firstOk = service.wrapContentKey(master, content, &first, &firstErr);
    });
    // Waits until the call is inside the library. Without this the checks below could run before
    // the other thread had entered the guard, and would then take the mark themselves.
    ASSERT_EQ(sim().waitBlocked(30000), 1);

    QString err;
    EXPECT_FALSE(xqmCallGuardEnter(&err));
    EXPECT_EQ(err, QStringLiteral("xqm_call_in_flight"));
    VyrnKeyEnvelopeService pref(bulk.get(), &store, &preferred);
    VyrnCryptoFileMeta second;
    // Under xqmPreferred a refusal by the guard still succeeds through the local envelope and the
    // cause goes into fallbackReason; under xqmRequired, below, the same refusal fails the wrap
    // and the cause is the error.
    ASSERT_TRUE(pref.wrapContentKey(master, content, &second, &err));
    EXPECT_EQ(second.providerStatus, QStringLiteral("fallback"));
    EXPECT_EQ(second.fallbackReason, QStringLiteral("xqm_call_in_flight"));
    VyrnKeyEnvelopeService req(bulk.get(), &store, &required);
    VyrnCryptoFileMeta third;
    EXPECT_FALSE(req.wrapContentKey(master, content, &third, &err));
    EXPECT_EQ(err, QStringLiteral("xqm_call_in_flight"));

    StageLog::instance().start();
    shutdownXqmProvider();
    EXPECT_TRUE(StageLog::instance().stages().contains(QStringLiteral("provider.shutdown.abandoned")));

    // The released call still has to finish its wrap on the provider it started with, which is why
    // shutdown parked that provider instead of freeing it.
    sim().release();
    caller.join();
    EXPECT_TRUE(firstOk) << firstErr.toStdString();
    EXPECT_EQ(first.providerStatus, QStringLiteral("xqm"));
    EXPECT_EQ(sim().encryptCalls(), 1);
    EXPECT_EQ(sim().deinitCalls(), 0) << "a parked provider is never de-initialised";
    EXPECT_FALSE(xqmCallGuardState().inFlight);
}

// Collects what the wipe observer reports. The mutex is there because the reports can come from a
// call's own thread as well as from the test's.
struct CallBlockWipes {
    std::mutex mutex;
    QStringList seen;
    bool allZero = true;
};
CallBlockWipes g_callBlockWipes;

// Runs while the block still exists, so it can look at the bytes themselves. Labels are kept with
// repeats, because the test counts the wipes as well as checking them.
void recordCallBlockWipe(const char* what, const unsigned char* data, size_t size)
{
    const bool zero = std::all_of(data, data + size, [](unsigned char b) { return b == 0; });
    std::lock_guard<std::mutex> lock(g_callBlockWipes.mutex);
    g_callBlockWipes.seen << QString::fromLatin1(what);
    // Once a single block was not zero the flag stays false, whatever the later blocks look like.
    g_callBlockWipes.allZero = g_callBlockWipes.allZero && zero;
}

// The call blocks hold the content key (encrypt) and the unwrapped key (decrypt), and each call's
// thread gets a copy of its inputs: all of them are zero when their memory is given back, on the
// success path and on a failure path alike.
TEST_F(XqmSimTest, KeyBytesInCallBuffersAreWipedBeforeTheyAreFreed)
{
    {
        // A run before this one in the same process (a repeated run) left its wipes behind.
        std::lock_guard<std::mutex> lock(g_callBlockWipes.mutex);
        g_callBlockWipes.seen.clear();
        g_callBlockWipes.allZero = true;
    }
    // Installed before the first wrap so that no wipe is missed. The scope above has released the
    // mutex by now; held during the calls below, it would block the observer.
    setXqmWipeObserverForTest(&recordCallBlockWipe);
    const XqmConfig config = simXqmConfig();
    const SecureBytes key(randomBytes(48));
    const QJsonObject envelope = wrapOk(config, key);
    QString err;
    XqmSessionKeyProvider* p = enterAndAcquire(config, &err);
    ASSERT_TRUE(p) << err.toStdString();
    SecureBytes back;
    ASSERT_TRUE(p->unwrapContentKeyWithXqm(envelope, &back, &err)) << err.toStdString();
    setSimMode("fail_encrypt");
    ASSERT_TRUE(xqmCallGuardEnter(&err));
    QJsonObject unused;
    QString keyId;
    EXPECT_FALSE(p->wrapContentKeyWithXqm(key, &unused, &keyId, &err));

    std::lock_guard<std::mutex> lock(g_callBlockWipes.mutex);
    QStringList seen = g_callBlockWipes.seen;
    seen.sort();
    // Two wraps, one good and one failing, and one unwrap make three calls, each with one input
    // copy and one raw block: six wipes. They are sorted because the test does not depend on which
    // block of a call goes first.
    EXPECT_EQ(seen, QStringList({"decrypt.input", "decrypt.raw", "encrypt.input", "encrypt.input", "encrypt.raw",
                                 "encrypt.raw"}));
    EXPECT_TRUE(g_callBlockWipes.allZero);
}

// Runs fn with standard error sent to a temporary file and returns what was written there.
template <typename Fn>
QByteArray captureStderr(Fn fn)
{
    QTemporaryFile file;
    // The text returned is not empty, so a failed capture cannot pass for a silent run in the
    // tests that expect no output.
    if (!file.open())
        return "capture failed";
    // Text buffered earlier must go to the real standard error before the descriptor is switched;
    // the flush after fn likewise pushes its output into the file before switching back.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(file.handle(), 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Descriptor 2 shared the file's offset, so after the writes it stands at the end, and reading
    // from there would return nothing.
    file.seek(0);
    return file.readAll();
}

TEST_F(XqmSimTest, StageTraceAppearsOnlyWhenTheVariableIsSetAtTheTimeOfTheCall)
{
    auto bulk = loadedProvider(opensslConfig());
    VyrnLocalKeyStore store(bulk.get());
    const SecureBytes content(randomBytes(48));
    const CryptoConfig required = keyServiceConfig(QStringLiteral("xqmRequired"), true);
    // Shuts the provider down at the end, so every run loads the library anew and yields the
    // complete sequence, from library.load.begin to provider.shutdown.end.
    auto roundTrip = [&] {
        VyrnKeyEnvelopeService service(bulk.get(), &store, &required);
        VyrnCryptoFileMeta meta;
        QString err;
        SecureBytes back;
        EXPECT_TRUE(service.wrapContentKey(SecureBytes(), content, &meta, &err)) << err.toStdString();
        EXPECT_TRUE(service.unwrapContentKey(SecureBytes(), meta, &back, &err)) << err.toStdString();
        shutdownXqmProvider();
    };

    qunsetenv("ZULVA_XQM_DIAG_STAGE");
    EXPECT_EQ(captureStderr(roundTrip), QByteArray());
    // A variable that is set but empty counts as off, the same as an unset one.
    qputenv("ZULVA_XQM_DIAG_STAGE", "");
    EXPECT_EQ(captureStderr(roundTrip), QByteArray());

    qputenv("ZULVA_XQM_DIAG_STAGE", "1");
    const QByteArray out = captureStderr(roundTrip);
    QStringList stages;
    for (const QByteArray& line : out.split('\n')) {
        // The newline after the last stage leaves an empty piece at the end of the split.
        if (line.isEmpty())
            continue;
        EXPECT_TRUE(line.startsWith("VYR_XQM_STAGE:")) << line.toStdString();
        // 14 is the length of the prefix VYR_XQM_STAGE: with its colon.
        stages << QString::fromLatin1(line.mid(14));
    }
    // The order is fixed although two threads write it, because the caller waits for the worker:
    // worker.pod.end always precedes join.end. It also pins that raw key buffers are released
    // before finish_call lets the next caller in. A stage that is added, renamed or moved must be
    // changed here too.
    const QStringList expected = {
        "library.load.begin", "library.load.end", "resolve.end", "init.worker.pod.begin", "init.begin", "init.end",
        "init.worker.pod.end", "init.join.end", "init.result.ok", "init.return", "load.init.end",
        "wrap.worker.pod.begin", "encrypt.begin", "encrypt.end", "encrypt.canary.ok", "wrap.return",
        "wrap.raw.publish.end", "wrap.notify.end", "wrap.worker.pod.end", "wrap.join.end", "wrap.raw.take.end",
        "encrypt.result.ok", "encrypt.resize.end", "encrypt.keyid.end", "encrypt.envelope.end",
        "encrypt.raw.release.end", "wrap.finish_call.end", "wrap.output.return",
        "unwrap.worker.pod.begin", "decrypt.begin", "decrypt.end", "decrypt.canary.ok", "unwrap.return",
        "unwrap.raw.publish.end", "unwrap.notify.end", "unwrap.worker.pod.end", "unwrap.join.end",
        "unwrap.raw.take.end", "decrypt.content.end", "decrypt.raw.release.end", "unwrap.finish_call.end",
        "unwrap.output.return", "provider.shutdown.begin", "deinit.begin", "deinit.end", "cleanup.error.begin",
        "cleanup.error.end", "cleanup.config.begin", "cleanup.config.end", "provider.shutdown.end"};
    EXPECT_EQ(stages, expected);
    // Stage names only: no key id, account or secret ever reaches the trace.
    EXPECT_FALSE(out.contains("node-a-account") || out.contains("peer-account") || out.contains("sk-")
                 || out.contains("0123456789abcdef"));
}

}  // namespace
