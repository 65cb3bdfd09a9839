// Key-service time-outs. Each scenario runs in a process of its own: a time-out poisons the
// process for good and leaves the call's thread inside the library, and the process must still be
// able to exit normally with that thread hanging there.
#include "crypto_test_support.h"
#include "xqm_test_support.h"

#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_xqm_provider.h"

using namespace cryptotest;
using namespace xqmtest;

namespace {

struct Node {
    std::unique_ptr<VyrnBulkCryptoProvider> bulk = loadedProvider(opensslConfig());
    VyrnLocalKeyStore store{bulk.get()};
    SecureBytes master{randomBytes(48)};
};

// Long enough that the calls meant to succeed (Xqm_Init, a wrap before a hanging unwrap) do so on a
// loaded CI host; each hanging call costs this much.
constexpr int kHangBudgetMs = 1500;

CryptoConfig timingOut(const char* provider, int timeoutMs)
{
    CryptoConfig c = keyServiceConfig(QString::fromLatin1(provider), true);
    c.xqm.timeoutMs = timeoutMs;
    c.xqm.circuitOpenSeconds = 0;
    return c;
}

TEST_F(XqmSimTest, WrapTimeoutPoisonsTheProcessUntilItEnds)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        Node a;
        const SecureBytes content(randomBytes(48));
        const CryptoConfig preferred = timingOut("xqmPreferred", kHangBudgetMs);
        const CryptoConfig required = timingOut("xqmRequired", kHangBudgetMs);
        StageLog::instance().start();
        setSimMode("hang_encrypt");

        VyrnKeyEnvelopeService service(a.bulk.get(), &a.store, &preferred);
        VyrnCryptoFileMeta first;
        QString err;
        r.check(service.wrapContentKey(a.master, content, &first, &err), "preferred wrap falls back: " + err.toStdString());
        r.eq(first.providerStatus, QStringLiteral("fallback"), "status after the time-out");
        r.eq(first.fallbackReason, QStringLiteral("xqm_timeout"), "reason after the time-out");
        r.check(first.wrappedKey.size() == 64, "the local envelope is there");

        XqmCallGuardState state = xqmCallGuardState();
        r.check(state.poisoned, "poisoned");
        r.check(state.inFlight, "the stuck call still holds the in-flight mark");

        VyrnCryptoFileMeta second;
        r.check(service.wrapContentKey(a.master, content, &second, &err), "second preferred wrap");
        r.eq(second.fallbackReason, QStringLiteral("xqm_process_poisoned"), "second reason");
        VyrnKeyEnvelopeService requiredService(a.bulk.get(), &a.store, &required);
        VyrnCryptoFileMeta third;
        r.check(!requiredService.wrapContentKey(SecureBytes(), content, &third, &err), "required wrap fails");
        r.eq(err, QStringLiteral("xqm_process_poisoned"), "required wrap error");
        r.check(sim().encryptCalls() == 1, "no call reached the library after the time-out");

        shutdownXqmProvider();
        r.check(StageLog::instance().stages().contains(QStringLiteral("provider.shutdown.abandoned")), "parked");
        r.check(sim().deinitCalls() == 0, "Xqm_DeInit never called while poisoned");

        // The stuck call returns at last: its thread ends the in-flight mark, nothing more.
        sim().release();
        r.check(StageLog::instance().waitFor(QStringLiteral("wrap.detached.finish_call.end")), "late finish traced");
        r.check(StageLog::instance().waitFor(QStringLiteral("wrap.worker.pod.end")), "worker ended");
        state = xqmCallGuardState();
        r.check(!state.inFlight, "in-flight mark cleared by the late return");
        r.check(state.poisoned, "still poisoned");
        r.check(!xqmCallGuardEnter(&err) && err == QLatin1String("xqm_process_poisoned"), "nothing clears poisoned");
    });
}

TEST_F(XqmSimTest, UnwrapTimeoutFallsBackOnTheWrappingNodeOnlyAndExitDoesNotWait)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        Node a;
        const SecureBytes content(randomBytes(48));
        const CryptoConfig preferred = timingOut("xqmPreferred", kHangBudgetMs);
        VyrnKeyEnvelopeService onA(a.bulk.get(), &a.store, &preferred);
        onA.setContext(QStringLiteral("node-a"), QString(), QString());
        VyrnCryptoFileMeta meta;
        QString err;
        r.check(onA.wrapContentKey(a.master, content, &meta, &err), "wrap: " + err.toStdString());
        r.eq(meta.providerStatus, QStringLiteral("xqm"), "wrapped by the key service");

        setSimMode("hang_decrypt");
        SecureBytes back;
        r.check(onA.unwrapContentKey(a.master, meta, &back, &err), "unwrap on node A: " + err.toStdString());
        r.check(back.bytes() == content.bytes(), "the key came back from the local envelope");
        r.eq(onA.lastUnwrapProvider(), QStringLiteral("yvok"), "unwrap provider");
        r.eq(onA.lastFallbackReason(), QStringLiteral("xqm_timeout"), "fallback reason");
        r.check(onA.unwrapContentKey(a.master, meta, &back, &err), "second unwrap on node A");
        r.eq(onA.lastFallbackReason(), QStringLiteral("xqm_process_poisoned"), "second fallback reason");

        VyrnKeyEnvelopeService onB(a.bulk.get(), &a.store, &preferred);
        onB.setContext(QStringLiteral("node-b"), QString(), QString());
        r.check(!onB.unwrapContentKey(a.master, meta, &back, &err), "node B has no envelope of its own");
        r.eq(err, QStringLiteral("receiver_fallback_envelope_missing:xqm_process_poisoned"), "node B error");
        r.check(sim().decryptCalls() == 1, "one call reached the library");

        // As the crypto probe does: release the provider and return, the decrypt thread still hung.
        shutdownXqmProvider();
        r.check(sim().waitBlocked(0) == 1, "the decrypt call is still inside the library");
    });
}

TEST_F(XqmSimTest, InitTimeoutParksTheProviderAndAOneMillisecondBudgetIsKept)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        Node a;
        const SecureBytes content(randomBytes(48));
        const CryptoConfig required = timingOut("xqmRequired", 0);  // below 2: waits 1 ms
        StageLog::instance().start();
        setSimMode("hang_init");

        VyrnKeyEnvelopeService service(a.bulk.get(), &a.store, &required);
        VyrnCryptoFileMeta meta;
        QString err;
        r.check(!service.wrapContentKey(SecureBytes(), content, &meta, &err), "wrap fails");
        r.eq(err, QStringLiteral("xqm_timeout"), "first error");
        const QStringList stages = StageLog::instance().stages();
        r.check(stages.contains(QStringLiteral("init.timeout")), "init.timeout traced");
        r.check(stages.contains(QStringLiteral("provider.load.abandoned")), "provider parked");
        const XqmCallGuardState state = xqmCallGuardState();
        r.check(state.poisoned, "poisoned");
        r.check(!state.inFlight, "the caller finished the call when no provider came back");

        r.check(!service.wrapContentKey(SecureBytes(), content, &meta, &err), "second wrap fails");
        r.eq(err, QStringLiteral("xqm_process_poisoned"), "second error");
        // With a 1 ms budget the caller may give up before its thread even reaches the library.
        r.check(sim().waitBlocked(30000) == 1, "the abandoned Xqm_Init reaches the library");
        r.check(sim().initCalls() == 1, "Xqm_Init called once");

        shutdownXqmProvider();  // no current provider: nothing to release, nothing de-initialised
        r.check(!StageLog::instance().stages().contains(QStringLiteral("provider.shutdown.begin")), "no shutdown");
        r.check(sim().deinitCalls() == 0, "no Xqm_DeInit");
        // Exit follows with the Xqm_Init thread still reading the parked provider's records.
    });
}

// Ending a probe de-initialises the library under the same time-out as every other call: a
// library whose Xqm_DeInit never returns costs the budget once, and the process still ends normally.
TEST_F(XqmSimTest, DeInitThatNeverReturnsIsAbandonedAfterTheTimeOut)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        Node a;
        const CryptoConfig required = timingOut("xqmRequired", kHangBudgetMs);
        StageLog::instance().start();
        VyrnKeyEnvelopeService service(a.bulk.get(), &a.store, &required);
        VyrnCryptoFileMeta meta;
        QString err;
        r.check(service.wrapContentKey(SecureBytes(), SecureBytes(randomBytes(48)), &meta, &err), "wrap: " + err.toStdString());

        setSimMode("hang_deinit");
        shutdownXqmProvider();  // returns: the hang is left behind on its own thread
        r.check(sim().waitBlocked(30000) == 1, "Xqm_DeInit reached the library and hangs there");
        r.check(sim().deinitCalls() == 1, "Xqm_DeInit called once");
        const QStringList stages = StageLog::instance().stages();
        r.check(stages.contains(QStringLiteral("deinit.timeout")), "deinit.timeout traced");
        r.check(stages.contains(QStringLiteral("provider.shutdown.abandoned")), "provider parked, not freed");
        r.check(!stages.contains(QStringLiteral("cleanup.config.begin")), "the parked provider keeps its records");
        r.check(xqmCallGuardState().poisoned, "a library stuck in DeInit takes no further calls");
        r.check(!service.wrapContentKey(SecureBytes(), SecureBytes(randomBytes(48)), &meta, &err), "later wrap refused");
        r.eq(err, QStringLiteral("xqm_process_poisoned"), "later wrap error");
        // Exit follows with Xqm_DeInit still blocked inside the library.
    });
}

TEST_F(XqmSimTest, DeInitThatReturnsInTimeFreesTheProvider)
{
    XQM_IN_OWN_PROCESS([](ChildReport& r) {
        Node a;
        const CryptoConfig required = timingOut("xqmRequired", kHangBudgetMs);
        StageLog::instance().start();
        VyrnKeyEnvelopeService service(a.bulk.get(), &a.store, &required);
        VyrnCryptoFileMeta meta;
        QString err;
        r.check(service.wrapContentKey(SecureBytes(), SecureBytes(randomBytes(48)), &meta, &err), "wrap: " + err.toStdString());
        shutdownXqmProvider();
        r.check(sim().deinitCalls() == 1, "Xqm_DeInit called once");
        const QStringList stages = StageLog::instance().stages();
        r.check(stages.contains(QStringLiteral("deinit.end")), "deinit.end traced");
        r.check(!stages.contains(QStringLiteral("deinit.timeout")), "no time-out");
        r.check(!stages.contains(QStringLiteral("provider.shutdown.abandoned")), "not parked");
        r.check(stages.contains(QStringLiteral("cleanup.config.end")), "the provider was freed");
        r.check(!xqmCallGuardState().poisoned, "not poisoned");
    });
}

}  // namespace
