/*
 * Checks what the antivirus service decides when it is given a default QSqlDatabase, so only the
 * configuration and the arguments can settle the outcome. It also fixes which reason codes
 * isVirusScanBlockReasonCode passes on and which it turns into an empty string.
 */
#include "security/vyrn_antivirus.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(AntivirusDecision, NothingLeavesUnscannedWhileAntivirusIsOn)
{
    VyrnConfig config;
    config.antivirus.enabled = true;
    QString err;
    int status = 200;
    // The stale entry proves that evidence is reset on a refusal, so a caller never reads
    // leftovers of an earlier check.
    QJsonObject evidence{{QStringLiteral("stale"), true}};
    EXPECT_FALSE(VyrnAntivirusService(config, QSqlDatabase()).checkTaskFileScanAllowed(7, &err, &status, &evidence));
    EXPECT_EQ(err, QStringLiteral("virus_scan_unavailable"));
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(evidence.isEmpty());

    config.antivirus.enabled = false;
    err.clear();
    status = 200;
    // With antivirus off the check passes without a scan record and leaves err and status as the
    // caller set them. The evidence pointer is optional.
    EXPECT_TRUE(VyrnAntivirusService(config, QSqlDatabase()).checkTaskFileScanAllowed(7, &err, &status));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(status, 200);

    EXPECT_FALSE(VyrnAntivirusService(config, QSqlDatabase()).reuseCloneScan(1, 2, 3, 4, &err));
    EXPECT_EQ(err, QStringLiteral("clone_scan_reuse_source_missing"));
}

TEST(AntivirusDecision, PublicReasonCodes)
{
    // Codes must match whole: the suffix in virus_scan_timeout:clamd is enough to give an empty
    // result.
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
        {QStringLiteral("virus_scan_timeout:clamd"), QString()},
        {QStringLiteral("not_found"), QString()},
        {QString(), QString()}};
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(isVirusScanBlockReasonCode(code), expected) << code.toStdString();
}

}  // namespace
