// Whether an artifact's bytes may be reclaimed: the reasons (in order, each once), the action and the plans of the
// statements that decide it.
#include "reclaim_fixture.h"
#include "db/vyrn_sql_forms.h"

#include "storage/vyrn_content_ledger.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>

namespace
{

using Scene = ReclaimTest::Scene;

// One row of the table that drives the test. build runs inside the fixture of the test being
// executed and returns the id of the artifact to judge.
struct EligibilityCase {
    const char* name;
    // Builds the rows and answers the artifact to evaluate.
    std::function<qint64(ReclaimTest&)> build;
    // Compared as an ordered list, so a reason in the wrong place or listed twice fails the case.
    // An empty list also makes the test expect the artifact to be eligible.
    QStringList reasons;
    // Checked for protected artifacts too: the action says how the bytes would be removed, not
    // whether they may be.
    const char* action;
};

}  // namespace

// EligibilityCase is declared before this class, so its build functions take a ReclaimTest& and
// cast it down to reach the forwarders. That cast is valid because the cases are run by TEST_P on
// EligibilityTest, which passes itself.
class EligibilityTest : public ReclaimTest, public ::testing::WithParamInterface<EligibilityCase>
{
  public:
    // Public forwarders: the case table builds its rows through them.
    Scene sceneOf(const QVariantMap& task = {}, const QVariantMap& file = {})
    {
        return scene(task, file);
    }
    // The strings are artifact type, state and manifest state, in that order; swapping the last
    // two still compiles, so check the order when adding a case. f sets further columns, such as
    // file_pk or sha256.
    qint64 art(const Scene& s, const char* type, const char* st, const char* manifest, const QVariantMap& f = {})
    {
        return artifact(s, QLatin1String(type), QLatin1String(st), QLatin1String(manifest), f);
    }
    // The baseline of the table. On a finished file with nothing else in the scene it draws no
    // reason, and chunk cases add it as the durable output that makes the chunk superfluous.
    qint64 durableFinal(const Scene& s, const QVariantMap& f = {})
    {
        return art(s, "final", "durable", "committed", f);
    }
    // An artifactId of 0 puts the lease on the whole content object, which protects its artifacts
    // alike; another id limits it to that one artifact.
    void leaseOn(qint64 object, qint64 artifactId, qint64 expiresAt, const char* st = "active")
    {
        lease(object, artifactId, expiresAt, QLatin1String(st));
    }
    // A null expiresAt is a reference without an end. With an end, the reference counts while that
    // time is later than kNow.
    void ref(const Scene& s, const char* type, bool active, const QVariant& expiresAt)
    {
        reference(s, QLatin1String(type), active, expiresAt);
    }
    // archive and capture are the artifact ids that the record names as its archive copy and its
    // capture. Both are null unless a case links them.
    void record(const Scene& s, const char* status, const QVariant& archive = QVariant(),
                const QVariant& capture = QVariant())
    {
        archiveRecord(s, QLatin1String(status), archive, capture);
    }
    // A null expires stands for an unknown retention end, and a null cleared for bytes that have
    // not been cleared yet.
    void materialOf(qint64 object, int hold, const QVariant& expires, const QVariant& cleared = QVariant())
    {
        material(object, hold, expires, cleared);
    }
};

// Usable for the task and for the file, since both rows have a status column; some cases cancel
// both and others just the task.
const QVariantMap kCancelled{{QStringLiteral("status"), QStringLiteral("C")}};
// The destination differs from the local node, so the send counts as going to a peer and needs an
// acknowledgement before its bytes may go.
const QVariantMap kToPeer{{QStringLiteral("dst_node"), QStringLiteral("node-b")},
                          {QStringLiteral("local_node"), QStringLiteral("node-a")}};

// On a key present in both maps the value of b wins. a is taken by value, so the shared constants
// above stay unchanged.
QVariantMap merged(QVariantMap a, const QVariantMap& b)
{
    for (auto it = b.constBegin(); it != b.constEnd(); ++it)
        a.insert(it.key(), it.value());
    return a;
}

// The names become GoogleTest parameter names, so they must be unique and consist of letters,
// digits or underscores. Cases that differ in one detail stand next to each other, which shows the
// boundary being tested.
const EligibilityCase kCases[] = {
    {"LeaseOnObjectInForce",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.durableFinal(s);
         // The first time at which a lease is still in force: it must end after kNow, and the
         // third case shows that ending exactly at kNow is too early.
         f.leaseOn(s.objectId, 0, ReclaimTest::kNow + 1);
         return a;
     },
     {"active_processing_or_transfer_lease"},
     "delete_path"},
    {"LeaseOnThisArtifactInForce",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.durableFinal(s);
         f.leaseOn(s.objectId, a, ReclaimTest::kNow + 1);
         return a;
     },
     {"active_processing_or_transfer_lease"},
     "delete_path"},
    {"LeaseEndingNowOtherArtifactOrReleasedProtectsNothing",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.durableFinal(s);
         // A sibling of the same object, present so that a lease can name an artifact other than
         // the one under test.
         const qint64 other = f.art(s, "cipher", "durable", "verified");
         // Each of the three leases misses one condition: this one has just ended, the next names
         // the sibling, and the last runs long enough but is released.
         f.leaseOn(s.objectId, 0, ReclaimTest::kNow);
         f.leaseOn(s.objectId, other, ReclaimTest::kNow + 100);
         f.leaseOn(s.objectId, 0, ReclaimTest::kNow + 100, "released");
         return a;
     },
     {},
     "delete_path"},
    {"CancelledChunkReleasedWithDurableOutput",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf(kCancelled, kCancelled);
         f.durableFinal(s);
         f.ref(s, "sender", true, QVariant());
         // Once the chunk is reclaimable its unfinished manifest adds no reason, and with the
         // durable final present the sender reference does not keep it either.
         return f.art(s, "chunk", "reclaimable", "building");
     },
     {},
     "delete_tree"},
    {"CancelledChunkStillStaging",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf(kCancelled, kCancelled);
         f.durableFinal(s);
         // Same cancelled upload, but the chunk is still staging: now the building manifest
         // counts, and so does the missing release.
         return f.art(s, "chunk", "staging", "building");
     },
     {"manifest_not_committed", "cancelled_upload_not_released"},
     "delete_tree"},
    {"CancelledChunkWithoutOutputKeptByReference",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // No final is added here, yet durable_output_missing is not reported for the cancelled
         // task. The archive reference is what protects the chunk.
         const Scene s = f.sceneOf(kCancelled);
         f.ref(s, "archive", true, QVariant());
         return f.art(s, "chunk", "reclaimable", "abandoned");
     },
     {"active_business_reference"},
     "delete_tree"},
    {"ChunkOfUnacknowledgedSendToPeer",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // The file is finished and has a durable final, so the outstanding acknowledgement is
         // left as the sole reason.
         const Scene s = f.sceneOf(kToPeer);
         f.durableFinal(s);
         return f.art(s, "chunk", "durable", "committed");
     },
     {"cross_node_ack_pending"},
     "delete_tree"},
    {"ChunkOfPeerSendWhoseStorageWaitExpired",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // The deadline equals kNow and already counts as over, so the failed task no longer waits
         // for its peer. The case after this one moves the deadline to kNow + 1 and the reason
         // returns.
         const Scene s = f.sceneOf(merged(kToPeer, {{QStringLiteral("status"), QStringLiteral("E")},
                                                    {QStringLiteral("storage_wait_deadline_at"), ReclaimTest::kNow},
                                                    {QStringLiteral("storage_block_code"), QStringLiteral("full")}}));
         f.durableFinal(s);
         return f.art(s, "chunk", "durable", "committed");
     },
     {},
     "delete_tree"},
    {"ChunkOfPeerSendStillWaitingForStorage",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf(merged(kToPeer, {{QStringLiteral("status"), QStringLiteral("E")},
                                                    {QStringLiteral("storage_wait_deadline_at"), ReclaimTest::kNow + 1},
                                                    {QStringLiteral("storage_block_code"), QStringLiteral("full")}}));
         f.durableFinal(s);
         return f.art(s, "chunk", "durable", "committed");
     },
     {"cross_node_ack_pending"},
     "delete_tree"},
    {"ChunkOfAcknowledgedSend",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // Any wait for the peer ends with the acknowledgement: the same scene without xfer_ack_at
         // is protected by cross_node_ack_pending.
         const Scene s = f.sceneOf(merged(kToPeer, {{QStringLiteral("xfer_ack_at"), 1500}}));
         f.durableFinal(s);
         return f.art(s, "chunk", "durable", "committed");
     },
     {},
     "delete_tree"},
    {"ChunkWhoseFileRowIsMissing",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // No file has this key. The artifact must still be judged, not reported as missing, and
         // the absent file counts as an unfinished upload without output.
         return f.art(s, "chunk", "durable", "committed", {{QStringLiteral("file_pk"), 999999}});
     },
     {"upload_or_finalize_not_complete", "durable_output_missing"},
     "delete_tree"},
    {"ChunkOfUnfinishedFile",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf({}, {{QStringLiteral("status"), QStringLiteral("W")}});
         // Three independent checks fail at once, which fixes their order: manifest first, then
         // the state of the file, then the durable output.
         return f.art(s, "chunk", "staging", "building");
     },
     {"manifest_not_committed", "upload_or_finalize_not_complete", "durable_output_missing"},
     "delete_tree"},
    {"ChunkOfFinishedFileWithDurableFinal",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         f.durableFinal(s);
         f.ref(s, "receiver", true, QVariant());
         // The staging state alone does not protect a chunk. With a committed manifest, a finished
         // file and a durable final, even an endless receiver reference does not hold it.
         return f.art(s, "chunk", "staging", "committed");
     },
     {},
     "delete_tree"},
    {"ReleasedFinalWithEquivalentCopySkipsReferencesAndAck",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // A send to a peer, an unfinished file and a sender reference are all set up here to show
         // that they are skipped once another durable final has the same hash.
         const Scene s = f.sceneOf(kToPeer, {{QStringLiteral("status"), QStringLiteral("W")}});
         f.durableFinal(s, {{QStringLiteral("sha256"), QStringLiteral("ab")}});
         f.ref(s, "sender", true, QVariant());
         return f.art(s, "final", "reclaimable", "committed", {{QStringLiteral("sha256"), QStringLiteral("ab")}});
     },
     {},
     "delete_path"},
    {"ReleasedFinalWithEquivalentCopyWaitsForArchive",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         f.durableFinal(s, {{QStringLiteral("sha256"), QStringLiteral("ab")}});
         // An equivalent copy does not override the archive: a queued record still protects the
         // released final.
         f.record(s, "queued");
         return f.art(s, "final", "reclaimable", "committed", {{QStringLiteral("sha256"), QStringLiteral("ab")}});
     },
     {"archive_retry_pending"},
     "delete_path"},
    {"ReleasedFinalWithoutHashHasNoEquivalent",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // Neither final is given a sha256. Two missing hashes must not count as equal, otherwise
         // the released final would lose the protection of its reference.
         f.durableFinal(s);
         f.ref(s, "sender", true, QVariant());
         return f.art(s, "final", "reclaimable", "committed");
     },
     {"active_business_reference"},
     "delete_path"},
    {"DurableFinalOfFinishedFileWithNothingLive",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // Four things that do not hold this final: an archive reference, a sender reference
         // ending exactly at kNow, an inactive receiver reference and a successful archive record.
         f.ref(s, "archive", true, QVariant());
         f.ref(s, "sender", true, ReclaimTest::kNow);
         f.ref(s, "receiver", false, QVariant());
         f.record(s, "success");
         return f.durableFinal(s);
     },
     {},
     "delete_path"},
    {"DurableFinalKeptByLiveReferenceAndUnfinishedFile",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf(kToPeer, {{QStringLiteral("status"), QStringLiteral("E")}});
         // Ends one step after kNow, so it still counts, together with the failed file and the
         // unacknowledged send. The reasons come in that order.
         f.ref(s, "library", true, ReclaimTest::kNow + 1);
         return f.durableFinal(s);
     },
     {"active_business_reference", "finalized_file_state_missing", "cross_node_ack_pending"},
     "delete_path"},
    {"ArchiveCopyWithSuccessfulNewestRecord",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.art(s, "archive", "durable", "committed");
         f.record(s, "failed", a);
         // The newest record names no artifact, whereas the older failed one names this copy. The
         // success still decides, and it changes the action to none as well as the reason.
         f.record(s, "success", QVariant(), QVariant());
         return a;
     },
     {"archive_permanent_retention"},
     "none"},
    {"ArchiveCopyWhoseNewestRecordFailed",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.art(s, "archive", "durable", "committed");
         f.record(s, "success", a);
         // The same two outcomes in reverse order. With a failure as the newest record the copy is
         // judged as uncommitted, and since the scene holds no other source for a retry, that is
         // reported too.
         f.record(s, "failed", a);
         return a;
     },
     {"uncommitted_archive_not_released", "uncommitted_archive_manifest_active", "archive_retry_source_missing"},
     "delete_path"},
    {"AbandonedArchiveCopyWithRetrySource",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         f.durableFinal(s);
         // Released, abandoned and with a durable final to archive from: each of the three reasons
         // of the previous case is answered.
         return f.art(s, "archive", "reclaimable", "abandoned");
     },
     {},
     "delete_path"},
    {"PlainNotReleased",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         return f.art(f.sceneOf(), "plain", "durable", "committed");
     },
     {"prepared_not_released"},
     "delete_path"},
    {"PreviewNotReleased",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // Neither the verified state nor the verified manifest adds a reason; what is missing is
         // the release.
         return f.art(f.sceneOf(), "preview", "verified", "verified");
     },
     {"preview_not_released"},
     "delete_path"},
    {"DeletedFinal",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // Unavailable bytes are reported before the failed release check, and the action still
         // follows from the type.
         return f.art(f.sceneOf(), "final", "deleted", "committed");
     },
     {"artifact_not_available", "artifact_not_reclaimable"},
     "delete_path"},
    {"FailedSoleRetrySource",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // State, manifest, retry flag and release each add a reason. An evaluation that stopped
         // at the first one would fail here.
         return f.art(f.sceneOf(), "prepared", "failed", "unknown", {{QStringLiteral("sole_retry_source"), 1}});
     },
     {"artifact_state_unknown", "manifest_not_committed", "sole_archive_retry_source", "prepared_not_released"},
     "delete_path"},
    {"ReasonFoundTwiceListedOnceAtFirstPosition",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         f.leaseOn(s.objectId, 0, ReclaimTest::kNow + 5);
         // The unfinished manifest must keep its place ahead of the lease. If finding it again
         // moved it, it would come after the lease reason.
         return f.art(s, "final", "durable", "building");
     },
     {"manifest_not_committed", "active_processing_or_transfer_lease"},
     "delete_path"},
    {"CaptureNotVerified",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         // A capture located by an absolute external path with an empty relative path. No archive
         // record names it, so nothing proves that the archive succeeded.
         return f.art(f.sceneOf(), "capture", "durable", "committed",
                      {{QStringLiteral("relative_path"), QStringLiteral("")},
                       {QStringLiteral("external_path"), QStringLiteral("/archive/c")}});
     },
     {"archive_not_verified"},
     "delete_path"},
    {"CaptureOfSuccessfulArchive",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         const qint64 a = f.art(s, "capture", "durable", "committed");
         // The id is passed as the capture, not as the archive copy; this link to a successful
         // record is what frees the capture.
         f.record(s, "success", QVariant(), a);
         return a;
     },
     {},
     "delete_path"},
    {"AttachmentWithUnknownRetention",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // Two materials belong to the object: one whose retention is over and one whose end is
         // unknown. The unknown one must protect the attachment even though the other has expired.
         f.materialOf(s.objectId, 0, ReclaimTest::kNow - 10);
         f.materialOf(s.objectId, 0, QVariant());
         return f.art(s, "approval_attachment", "reclaimable", "committed");
     },
     {"approval_attachment_retention_unknown"},
     "clear_sqlite"},
    {"AttachmentWhoseRetentionEndsNow",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // Retention ending exactly at kNow is over, the same boundary as for leases and
         // references.
         f.materialOf(s.objectId, 0, ReclaimTest::kNow);
         return f.art(s, "approval_attachment", "reclaimable", "committed");
     },
     {},
     "clear_sqlite"},
    {"AttachmentStillRetainedHeldAndCleared",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         // One material fails three checks: it is on hold, retained until after kNow and already
         // cleared. The durable state and the approval reference add the other two reasons.
         f.materialOf(s.objectId, 1, ReclaimTest::kNow + 1, 1500);
         f.ref(s, "approval", true, QVariant());
         return f.art(s, "approval_attachment", "durable", "committed");
     },
     {"approval_attachment_legal_hold", "approval_attachment_retention_active", "approval_attachment_not_released",
      "approval_attachment_already_cleared", "active_business_reference"},
     "clear_sqlite"},
    {"OtherTypeNotMarked",
     [](ReclaimTest& t) {
         auto& f = static_cast<EligibilityTest&>(t);
         const Scene s = f.sceneOf();
         f.ref(s, "share", true, QVariant());
         // A type without rules of its own falls under general ones: no live reference, and it
         // must have been marked reclaimable.
         return f.art(s, "thumbnail", "durable", "committed");
     },
     {"active_business_reference", "artifact_not_marked_reclaimable"},
     "delete_path"},
};

TEST_P(EligibilityTest, ReasonsAndAction)
{
    const EligibilityCase& c = GetParam();
    const qint64 id = c.build(*this);
    // Stops when build produced no row, as the evaluation would then report a missing artifact and
    // hide the real cause.
    ASSERT_GT(id, 0);
    // Read before the evaluation for two uses: the expected version, type and size come from it,
    // and the last check compares the row with it.
    const QVariantMap before = row(QStringLiteral("content_artifact"), id);
    const ContentReclaimCheck check = ledger().evaluateReclaim(id);
    EXPECT_EQ(check.protectedReasons, c.reasons) << check.protectedReasons.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(check.eligible, c.reasons.isEmpty());
    EXPECT_EQ(check.reclaimAction, QLatin1String(c.action));
    EXPECT_EQ(check.artifactId, id);
    EXPECT_EQ(check.artifactVersion, before.value(QStringLiteral("version")).toInt());
    EXPECT_EQ(check.artifactType, before.value(QStringLiteral("artifact_type")).toString());
    EXPECT_EQ(check.candidateBytes, before.value(QStringLiteral("physical_size")).toLongLong());
    // Evaluating must not write: any changed column of the artifact, its version included, fails
    // here.
    EXPECT_EQ(row(QStringLiteral("content_artifact"), id), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, EligibilityTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EligibilityCase>& info) { return info.param.name; });

TEST_F(ReclaimTest, UnknownArtifactIsMissingAndNothingElse)
{
    // No artifact has this id. The answer echoes the id, leaves the other fields at zero or empty
    // and gives one reason.
    const ContentReclaimCheck check = ledger().evaluateReclaim(424242);
    EXPECT_FALSE(check.eligible);
    EXPECT_EQ(check.protectedReasons, QStringList{QStringLiteral("artifact_missing")});
    EXPECT_EQ(check.artifactId, 424242);
    EXPECT_EQ(check.artifactVersion, 0);
    EXPECT_EQ(check.candidateBytes, 0);
    EXPECT_TRUE(check.artifactType.isEmpty());
    EXPECT_TRUE(check.reclaimAction.isEmpty());

    const QJsonObject json = check.toJson();
    // QJsonObject returns its keys sorted, so this fixes the exact set of fields; a new one has to
    // be added here.
    EXPECT_EQ(json.keys(), (QStringList{"artifactId", "artifactType", "artifactVersion", "candidateBytes", "eligible",
                                        "protectedReasons", "reclaimAction"}));
    EXPECT_EQ(json.value(QStringLiteral("artifactId")).toInteger(), 424242);
    // The default of true makes the check fail if the field is absent or not a boolean.
    EXPECT_FALSE(json.value(QStringLiteral("eligible")).toBool(true));
    EXPECT_EQ(json.value(QStringLiteral("protectedReasons")).toArray(), QJsonArray{QStringLiteral("artifact_missing")});
}

// A count that cannot run protects the artifact with its own reason instead of counting as zero.
TEST_F(ReclaimTest, FailingCountsProtect)
{
    const struct {
        const char* table;
        const char* reason;
    } cases[] = {{"processing_lease", "lease_query_failed"}, {"content_reference", "reference_query_failed"}};
    for (const auto& c : cases) {
        const Scene s = scene();
        const qint64 id = artifact(s, QStringLiteral("final"), QStringLiteral("durable"), QStringLiteral("committed"));
        // Proves that the artifact is free before the table disappears, so the reason found
        // afterwards comes from the failing count.
        ASSERT_TRUE(ledger().evaluateReclaim(id).eligible);
        // Renaming the table makes the statements that read it fail, while the other tables stay
        // usable.
        ASSERT_EQ(exec(QStringLiteral("ALTER TABLE %1 RENAME TO %1_gone").arg(QLatin1String(c.table))), QString());
        const ContentReclaimCheck check = ledger().evaluateReclaim(id);
        EXPECT_FALSE(check.eligible) << c.table;
        EXPECT_EQ(check.protectedReasons, QStringList{QLatin1String(c.reason)}) << c.table;
        // The name must be restored before the next round, whose own eligible check needs both
        // tables.
        ASSERT_EQ(exec(QStringLiteral("ALTER TABLE %1_gone RENAME TO %1").arg(QLatin1String(c.table))), QString());
    }
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE task_file RENAME TO task_file_gone")), QString());
    // A main query that fails gets its own reason and is not mistaken for a row that does not
    // exist.
    EXPECT_EQ(ledger().evaluateReclaim(1).protectedReasons, QStringList{QStringLiteral("eligibility_query_failed")});
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE task_file_gone RENAME TO task_file")), QString());
}

// Plan building evaluates up to a thousand artifacts under one write lock: no statement of the evaluation may
// walk a whole table.
TEST_F(ReclaimTest, EvaluationStatementsUseIndexes)
{
    // SQLite starts a plan step with SCAN when it walks a table or a whole index, and with SEARCH
    // when it looks rows up by key.
    const QRegularExpression scan(QStringLiteral("^SCAN "));
    for (const QString& sql : reclaimEvaluationStatements()) {
        QSqlQuery q(conn());
        ASSERT_TRUE(q.prepare(vyrnSql(conn(), QStringLiteral("EXPLAIN QUERY PLAN ") + sql))) << q.lastError().text().toStdString();
        // EXPLAIN QUERY PLAN describes the statement without running it, so any value serves.
        // Question marks are counted in the text, so a statement with one inside a string literal
        // would get too many values.
        for (int i = 0; i < sql.count(QLatin1Char('?')); ++i)
            q.addBindValue(1);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList plan;
        // Column 3 is the readable detail; the columns before it are ids that link the steps.
        while (q.next())
            plan << q.value(3).toString();
        // Without this an empty plan would pass the loop below with nothing checked.
        ASSERT_FALSE(plan.isEmpty());
        for (const QString& step : plan)
            EXPECT_FALSE(scan.match(step).hasMatch()) << step.toStdString() << "\n  in " << sql.toStdString();
    }
}
