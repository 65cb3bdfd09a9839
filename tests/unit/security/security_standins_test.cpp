#include "security/vyrn_antivirus.h"
#include "security/vyrn_security_pipeline.h"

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
    QJsonObject evidence{{QStringLiteral("stale"), true}};
    EXPECT_FALSE(VyrnAntivirusService(config, QSqlDatabase()).checkTaskFileScanAllowed(7, &err, &status, &evidence));
    EXPECT_EQ(err, QStringLiteral("virus_scan_unavailable"));
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(evidence.isEmpty());

    config.antivirus.enabled = false;
    err.clear();
    status = 200;
    EXPECT_TRUE(VyrnAntivirusService(config, QSqlDatabase()).checkTaskFileScanAllowed(7, &err, &status));
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(status, 200);

    EXPECT_FALSE(VyrnAntivirusService(config, QSqlDatabase()).reuseCloneScan(1, 2, 3, 4, &err));
    EXPECT_EQ(err, QStringLiteral("clone_scan_reuse_source_missing"));
}

TEST(AntivirusDecision, PublicReasonCodes)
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
        {QStringLiteral("virus_scan_timeout:clamd"), QString()},
        {QStringLiteral("not_found"), QString()},
        {QString(), QString()}};
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(isVirusScanBlockReasonCode(code), expected) << code.toStdString();
}

TEST(SecurityPipelineStandIn, PlanlessFilesShowTheMissingPlan)
{
    VyrnSecurityPipelineService pipeline{VyrnConfig(), QSqlDatabase()};
    EXPECT_EQ(QJsonDocument(pipeline.pipelineSummary(1, 2)).toJson(QJsonDocument::Compact),
              QByteArray(R"({"completedStageCount":0,"readinessReasonCode":"security_processing_plan_missing",)"
                         R"("ready":false,"source":"missing_file_plan","status":"waiting","steps":[],)"
                         R"("totalStageCount":0})"));
    EXPECT_EQ(QJsonDocument(pipeline.pipelineSkeleton(5)).toJson(QJsonDocument::Compact),
              QByteArray(R"({"completeText":"","includeTransfer":false,)"
                         R"("readinessReasonCode":"security_processing_plan_missing","ready":false,)"
                         R"("source":"missing_file_identity","steps":[]})"));
    EXPECT_FALSE(pipeline.isStageApplicable(1, 2, QStringLiteral("virus")));

    QString err = QStringLiteral("kept");
    VyrnSecurityPipelineService::setFreezeFailureForTesting(QStringLiteral("plan_insert_failed:disk"));
    EXPECT_FALSE(pipeline.freezeFilePlan(1, 2, 3, &err));
    EXPECT_EQ(err, QStringLiteral("plan_insert_failed:disk"));
    VyrnSecurityPipelineService::setFreezeFailureForTesting(std::nullopt);
    EXPECT_TRUE(pipeline.freezeFilePlan(1, 2, 3, &err));
}

}  // namespace
