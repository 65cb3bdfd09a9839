// The antivirus vocabulary: statuses, the three reason mappings, the blocking codes and the policy fingerprint.
#include "security/vyrn_antivirus.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

// Blanks and case go first, then aliases are looked up: " CLEAN " becomes clean, "Disabled"
// becomes skipped. Anything left over, be it the empty string or a word outside the vocabulary
// such as "quarantined", ends as error, so an unknown status can't pass for a clean one.
TEST(AntivirusVocabulary, CanonicalStatusFoldsCaseBlanksAndAliases)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral(" CLEAN "), QStringLiteral("clean")},
        {QStringLiteral("SERVICE_UNAVAILABLE"), QStringLiteral("unavailable")},
        {QStringLiteral("history_unscanned"), QStringLiteral("error")},
        {QStringLiteral("Disabled"), QStringLiteral("skipped")},
        {QStringLiteral("scanning"), QStringLiteral("scanning")},
        {QStringLiteral("timeout"), QStringLiteral("timeout")},
        {QString(), QStringLiteral("error")},
        {QStringLiteral("quarantined"), QStringLiteral("error")}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(canonicalScanStatus(in), out) << in.toStdString();
    // Pins the size of the vocabulary. A status added or dropped fails here, a reminder that the
    // reason mappings tested below need a matching row.
    EXPECT_EQ(canonicalScanStatuses().size(), 8);
}

// Unlike canonicalScanStatus, this mapping folds nothing: "Clean" lands on virus_scan_error, the
// answer for whatever it doesn't recognise. It does know the raw forms service_unavailable and
// history_unscanned, which canonicalisation would turn into unavailable and error, so calling it
// before or after that step can give different codes.
TEST(AntivirusVocabulary, DefaultReasonComparesExactly)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("clean"), QStringLiteral("virus_scan_clean")},
        {QStringLiteral("Clean"), QStringLiteral("virus_scan_error")},
        {QStringLiteral("infected"), QStringLiteral("virus_signature_detected")},
        {QStringLiteral("timeout"), QStringLiteral("virus_scan_timeout")},
        {QStringLiteral("unavailable"), QStringLiteral("virus_scan_service_unavailable")},
        {QStringLiteral("service_unavailable"), QStringLiteral("virus_scan_service_unavailable")},
        {QStringLiteral("history_unscanned"), QStringLiteral("history_unscanned")},
        {QStringLiteral("skipped"), QStringLiteral("virus_scan_skipped")},
        {QStringLiteral("pending"), QStringLiteral("virus_scan_error")},
        {QStringLiteral("error"), QStringLiteral("virus_scan_error")}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(defaultReasonCode(in), out) << in.toStdString();
}

// The reason can outrank the status: history_unscanned survives a clean status, while
// virus_scan_reused is replaced by virus_scan_clean. The pre-scan reason is kept with error but
// gives way to virus_scan_timeout when the status is timeout. An infected result shows as
// virus_scan_blocked, so the signature code doesn't leave through either function.
TEST(AntivirusVocabulary, PublicAndSafeUserReasons)
{
    // status, reason, publicReasonCode, safeUserReasonCode
    const std::vector<std::tuple<QString, QString, QString, QString>> cases{
        {"clean", "history_unscanned", "history_unscanned", "history_unscanned"},
        {"infected", "virus_signature_detected", "virus_scan_blocked", "virus_scan_blocked"},
        {"clean", "virus_scan_reused", "virus_scan_clean", "virus_scan_clean"},
        {"skipped", "", "virus_scan_skipped", "virus_scan_skipped"},
        {"timeout", "virus_scan_pre_scan_content_unavailable", "virus_scan_timeout", "virus_scan_timeout"},
        {"error", "virus_scan_pre_scan_content_unavailable", "virus_scan_pre_scan_content_unavailable",
         "virus_scan_pre_scan_content_unavailable"},
        {"unavailable", "", "virus_scan_service_unavailable", "virus_scan_service_unavailable"},
        {"service_unavailable", "", "virus_scan_error", "virus_scan_service_unavailable"},
        {"disabled", "", "virus_scan_error", "virus_scan_skipped"},
        {"pending", "", "virus_scan_error", "virus_scan_error"},
        {"scanning", "", "virus_scan_error", "virus_scan_error"},
        {"CLEAN", "", "virus_scan_error", "virus_scan_clean"}};
    // Both functions get the same pair, because the rows where they part matter most. For
    // "service_unavailable", "disabled" and "CLEAN" the public code is virus_scan_error, as that
    // function wants the canonical spelling, while the safe user code still finds the meaning
    // behind the alias or the capitals.
    for (const auto& [status, reason, pub, safe] : cases) {
        EXPECT_EQ(publicReasonCode(status, reason), pub) << status.toStdString() << "/" << reason.toStdString();
        EXPECT_EQ(safeUserReasonCode(status, reason), safe) << status.toStdString() << "/" << reason.toStdString();
    }
}

// The function answers with a code rather than a yes or no: an empty string means the reason
// doesn't block. virus_signature_detected is rewritten to virus_scan_blocked, and the other
// blocking codes come back unchanged. Matching is exact, so VIRUS_SCAN_ERROR gives nothing, and
// neither does a raw scanner reason such as clamav_connect_failed.
TEST(AntivirusVocabulary, BlockingReasonCodes)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("virus_signature_detected"), QStringLiteral("virus_scan_blocked")},
        {QStringLiteral("virus_scan_unavailable"), QStringLiteral("virus_scan_unavailable")},
        {QStringLiteral("virus_scan_blocked"), QStringLiteral("virus_scan_blocked")},
        {QStringLiteral("virus_scan_timeout"), QStringLiteral("virus_scan_timeout")},
        {QStringLiteral("virus_scan_service_unavailable"), QStringLiteral("virus_scan_service_unavailable")},
        {QStringLiteral("virus_scan_error"), QStringLiteral("virus_scan_error")},
        {QStringLiteral("virus_scan_pre_scan_content_unavailable"),
         QStringLiteral("virus_scan_pre_scan_content_unavailable")},
        {QStringLiteral("history_unscanned"), QStringLiteral("history_unscanned")},
        {QStringLiteral("virus_scan_clean"), QString()},
        {QStringLiteral("virus_scan_skipped"), QString()},
        {QStringLiteral("clamav_connect_failed"), QString()},
        {QStringLiteral("VIRUS_SCAN_ERROR"), QString()},
        {QString(), QString()}};
    // QString compares a null and an empty string as equal, so these rows hold whichever of the
    // two is returned.
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(isVirusScanBlockReasonCode(code), expected) << code.toStdString();
}

TEST(AntivirusVocabulary, PolicyFingerprintCoversPolicyNotPlace)
{
    const VyrnAntivirusConfig defaults;
    // The hash is taken over these exact bytes: compact JSON, keys in alphabetical order,
    // maxFileBytes as a string and the other two figures as numbers. Renaming a key, changing a
    // value's type or altering a default gives a new fingerprint for the same policy.
    const QByteArray canonical =
        R"({"maxFileBytes":"0","mode":"localSocket","provider":"clamav","streamChunkBytes":131072,"timeoutMs":30000})";
    EXPECT_EQ(antivirusPolicyFingerprint(defaults),
              QString::fromLatin1(QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex()));

    // Socket path, host, port and the enabled switch say where the scanner is and whether it is
    // used, not how a file is judged. All four change at once here and the fingerprint must still
    // hold.
    VyrnAntivirusConfig moved = defaults;
    moved.socketPath = QStringLiteral("/elsewhere.sock");
    moved.host = QStringLiteral("10.0.0.9");
    moved.port = 4000;
    moved.enabled = false;
    EXPECT_EQ(antivirusPolicyFingerprint(moved), antivirusPolicyFingerprint(defaults));

    // One change per policy field, each as small as a single unit where the field is a number, so
    // a field left out of the hashed text shows up by itself.
    const std::vector<std::function<void(VyrnAntivirusConfig&)>> changes{
        [](VyrnAntivirusConfig& c) { c.maxFileBytes = 1; },
        [](VyrnAntivirusConfig& c) { c.mode = QStringLiteral("tcp"); },
        [](VyrnAntivirusConfig& c) { c.provider = QStringLiteral("other"); },
        [](VyrnAntivirusConfig& c) { c.timeoutMs = 30001; },
        [](VyrnAntivirusConfig& c) { c.streamChunkBytes = 100; }};
    for (const auto& change : changes) {
        // A fresh copy each round keeps the changes apart; otherwise a later field could pass on
        // the strength of an earlier one.
        VyrnAntivirusConfig changed = defaults;
        change(changed);
        const QString fp = antivirusPolicyFingerprint(changed);
        EXPECT_NE(fp, antivirusPolicyFingerprint(defaults));
        // A SHA-256 digest has 32 bytes, hence 64 hex digits. They must be lower case, since
        // fingerprints are compared as plain text.
        EXPECT_EQ(fp.size(), 64);
        EXPECT_EQ(fp, fp.toLower());
    }
}

TEST(AntivirusVocabulary, DefaultResultAndLeaseFigures)
{
    const VyrnAntivirusScanResult r;
    EXPECT_EQ(r.provider, QStringLiteral("clamav"));
    EXPECT_EQ(r.actorType, QStringLiteral("system"));
    // A result nobody has filled in has an empty status, so it can't be read as a verdict.
    EXPECT_TRUE(r.status.isEmpty() && r.mode.isEmpty() && r.reasonCode.isEmpty() && r.actorId.isEmpty());
    EXPECT_EQ(r.signatureDbUpdatedAt, 0);
    EXPECT_EQ(r.reusedFromScanId, 0);
    EXPECT_TRUE(r.details.isEmpty());

    // The figures fit twice the timeout in seconds, rounded up, plus 120, with a floor of 300.
    // 90000 ms gives 180 + 120 = 300, just the floor; 90001 ms rounds up to 91 s and gives 182 +
    // 120 = 302.
    const std::vector<std::pair<int, qint64>> leases{{500, 300}, {1000, 300}, {30000, 300}, {90000, 300},
                                                     {90001, 302}, {120000, 360}, {120001, 362}};
    for (const auto& [timeout, seconds] : leases)
        EXPECT_EQ(scanLeaseSeconds(timeout), seconds) << timeout;

    const QString owner = scanLeaseOwner(QStringLiteral("node-a"));
    EXPECT_TRUE(owner.startsWith(QStringLiteral("node-a:")));
    // Two calls must agree, so the identifier at the end can't be drawn anew per call; a holder
    // could not otherwise match its own lease by owner.
    EXPECT_EQ(owner, scanLeaseOwner(QStringLiteral("node-a")));
    // Dropping the seven characters of "node-a:" leaves what an empty node name yields: no prefix
    // and no leading colon. With a node name there are four parts, the last 36 characters long
    // like a UUID without braces.
    EXPECT_EQ(owner.mid(7), scanLeaseOwner(QString()));
    EXPECT_EQ(owner.split(QLatin1Char(':')).size(), 4);
    EXPECT_EQ(owner.split(QLatin1Char(':')).last().size(), 36);
}

// Only outcomes that say clamd was not there to decide are waited out; verdicts, refusals of the content, the
// settings and faults of the source decide.
TEST(AntivirusVocabulary, ScannerUnavailableOutcomesAreTheOnesWithoutADecision)
{
    // The status alone can't settle it: service_unavailable and error appear on both sides. With
    // service_unavailable, clamav_connect_failed counts as absent but antivirus_disabled does not,
    // so a new reason code needs its own row here.
    const std::vector<std::tuple<const char*, const char*, bool>> cases{
        {"service_unavailable", "clamav_socket_unavailable", true},
        {"service_unavailable", "clamav_connect_failed", true},
        {"timeout", "clamav_connect_timeout", true},
        {"error", "clamav_command_write_failed", true},
        {"error", "clamav_stream_write_failed", true},
        {"error", "clamav_stream_finish_failed", true},
        {"timeout", "clamav_response_timeout", true},
        {"error", "clamav_scan_error", true},
        {"error", "clamav_bad_response", true},
        {"error", "clamav_version_evidence_unavailable", true},
        {"clean", "virus_scan_clean", false},
        {"infected", "virus_signature_detected", false},
        {"error", "virus_scan_size_limit", false},
        {"error", "clamav_content_refused", false},
        {"service_unavailable", "antivirus_disabled", false},
        {"service_unavailable", "clamav_tcp_unavailable", false},
        {"service_unavailable", "clamav_transport_unsupported", false},
        {"error", "virus_scan_bypassed", false},
        {"error", "scan_source_open_failed", false},
        {"error", "scan_source_short_read", false},
        {"error", "antivirus_scan_lease_lost", false},
        {"error", "virus_scan_terminal_conflict", false},
        {"skipped", "virus_scan_skipped_policy", false}};
    for (const auto& [status, reason, unavailable] : cases) {
        VyrnAntivirusScanResult r;
        r.status = QString::fromLatin1(status);
        r.reasonCode = QString::fromLatin1(reason);
        EXPECT_EQ(isScannerUnavailableOutcome(r), unavailable) << reason;
    }
}

// The pause is 5 seconds doubled per attempt, counted from 1, then cut to the ceiling. With the
// default settings attempt 5 would be 80 and becomes 60.
TEST(AntivirusVocabulary, ScannerRetryPausesDoubleFromFiveSecondsUpToTheCeiling)
{
    VyrnAntivirusConfig s;
    std::vector<int> pauses;
    for (int attempt = 1; attempt <= 7; ++attempt)
        pauses.push_back(scannerRetryDelaySeconds(s, attempt));
    EXPECT_EQ(pauses, (std::vector<int>{5, 10, 20, 40, 60, 60, 60}));
    // The ceiling need not be a step of the doubling: attempt 2 would wait 10 seconds and waits 7.
    s.scanRetryMaxDelaySec = 7;
    EXPECT_EQ(scannerRetryDelaySeconds(s, 1), 5);
    EXPECT_EQ(scannerRetryDelaySeconds(s, 2), 7);
    // A ceiling of zero removes the pause altogether. Attempt 100 also checks that the doubling
    // stays bounded, as 5 times 2 to the 99th fits no integer type.
    s.scanRetryMaxDelaySec = 0;
    EXPECT_EQ(scannerRetryDelaySeconds(s, 1), 0);
    EXPECT_EQ(scannerRetryDelaySeconds(s, 100), 0);
}

}  // namespace
