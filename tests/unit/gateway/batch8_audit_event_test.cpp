/*
 * Checks how a request body, a result, an error text and the caller are turned into an audit
 * event, for task transfers and for policy previews. Each test builds a config and a caller, calls
 * the event builder directly and compares fields of the AuditEvent it returns. Bodies and results
 * are written as JSON text and parsed by one helper. An empty eventType stands for "no event", so
 * the table checks compare that field first and go no further when it is empty.
 */
#include "policy/vyrn_policy_preview_audit.h"
#include "task/vyrn_task_transfer_audit.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Text that doesn't parse gives a null document, and its object() is empty. A typo in a row
// therefore behaves like "{}" instead of stopping the test; so does a top-level array.
QJsonObject obj(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

struct EventCase {
    const char* name;
    VyrnTaskAuditKind kind;
    const char* body;
    const char* result;
    // Empty means success. Otherwise the whole text is expected back as errorCode, including what
    // follows a colon, as in "task_insert_failed:disk full".
    const char* err;
    const char* eventType;  // "" when no event is written
    // Not always the body's taskId: add_ok expects T9 from the result, and clone_source expects
    // the source S1 although the body's taskId is T1.
    const char* taskId;
    // Keys must be written in sorted order and without spaces, because QJsonObject keeps its keys
    // sorted and the comparison is on text: chunkCnt, chunkFinCnt, chunkIdx.
    const char* details;  // compact JSON of the details
};

class Batch8TaskEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(Batch8TaskEvents, Fields)
{
    const EventCase& c = GetParam();
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-a");
    AuthUser caller;
    caller.userId = 9;
    caller.username = QStringLiteral("alice");
    caller.corpId = QStringLiteral("corp-a");
    const AuditEvent e = taskTransferAuditEvent(config, c.kind, caller, QStringLiteral("10.0.0.9"), obj(c.body),
                                              obj(c.result), QString::fromLatin1(c.err));
    // Compared before the early return, so a row fails both when an expected event is missing and
    // when an unexpected one appears.
    EXPECT_EQ(e.eventType, QString::fromLatin1(c.eventType));
    if (e.eventType.isEmpty())
        return;
    // Success hangs on the error text alone. The result object has no say in the expected severity
    // and status.
    const bool success = QString::fromLatin1(c.err).isEmpty();
    EXPECT_EQ(e.severity, success ? QStringLiteral("info") : QStringLiteral("warning"));
    EXPECT_EQ(e.status, success ? QStringLiteral("success") : QStringLiteral("failure"));
    EXPECT_EQ(e.errorCode, QString::fromLatin1(c.err));
    EXPECT_EQ(e.taskId, QString::fromLatin1(c.taskId));
    EXPECT_EQ(e.nodeId, QStringLiteral("node-a"));
    EXPECT_EQ(e.sourceIp, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(e.userId, 9);
    EXPECT_EQ(e.tenantId, 0);
    // Comparing the serialized text also pins the JSON types and the set of keys: 0 and "0"
    // differ, and a missing or extra key fails the row.
    EXPECT_EQ(QString::fromUtf8(QJsonDocument(e.details).toJson(QJsonDocument::Compact)), QString::fromLatin1(c.details));
}

// Several rows feed values of the wrong type and expect a default, not a failure: chunkIdx 2.5 or
// 4294967296 and chunkFinCnt "3" become 0, existing 1 becomes false, and dst 5 becomes "". In
// clone_numeric_source the source 7 is not text, so T1 from taskId takes its place, while
// recipientCount counts all three entries, including the number 3. A row's name becomes part of
// the test name, so it must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Batch8TaskEvents,
    ::testing::Values(
        EventCase{"ack_done", VyrnTaskAuditKind::SendAck, R"({"taskId":"T","fileId":"F1","chunkIdx":2})",
                  R"({"fileDone":true,"chunkFinCnt":3,"chunkCnt":3})", "", "send.file.complete", "T",
                  R"({"chunkCnt":3,"chunkFinCnt":3,"chunkIdx":2})"},
        EventCase{"ack_not_done", VyrnTaskAuditKind::SendAck, R"({"taskId":"T"})", R"({"fileDone":false})", "", "", "",
                  ""},
        EventCase{"ack_fail", VyrnTaskAuditKind::SendAck, R"({"taskId":"T","chunkIdx":2.5})", "{}", "not_found",
                  "send.ack.failure", "T", R"({"chunkCnt":0,"chunkFinCnt":0,"chunkIdx":0})"},
        EventCase{"ack_out_of_range", VyrnTaskAuditKind::SendAck, R"({"taskId":"T","chunkIdx":4294967296})",
                  R"({"fileDone":true,"chunkFinCnt":"3"})", "", "send.file.complete", "T",
                  R"({"chunkCnt":0,"chunkFinCnt":0,"chunkIdx":0})"},
        EventCase{"add_ok", VyrnTaskAuditKind::SendAdd,
                  R"({"subject":"S","dst":"bob","fileList":{"fileCnt":2}})", R"({"taskId":"T9"})", "", "send.add", "T9",
                  R"({"dst":"bob","fileCnt":2,"subject":"S"})"},
        EventCase{"add_fail", VyrnTaskAuditKind::SendAdd, R"({"dst":5,"fileList":[]})", "{}",
                  "task_insert_failed:disk full", "send.add.failure", "", R"({"dst":"","fileCnt":0,"subject":""})"},
        EventCase{"clone_numeric_source", VyrnTaskAuditKind::SendCloneDeliveries,
                  R"({"taskId":"T1","sourceTaskId":7,"recipients":["a","b",3]})", R"({"deliveryCount":2})", "",
                  "send.clone_deliveries", "T1", R"({"deliveryCount":2,"recipientCount":3,"sourceTaskId":"T1"})"},
        EventCase{"clone_source", VyrnTaskAuditKind::SendCloneDeliveries, R"({"taskId":"T1","sourceTaskId":"S1"})",
                  "{}", "x", "send.clone_deliveries.failure", "S1",
                  R"({"deliveryCount":0,"recipientCount":0,"sourceTaskId":"S1"})"},
        EventCase{"cancel", VyrnTaskAuditKind::TaskCancel, R"({"taskId":"T"})", R"({"existing":true})", "",
                  "task.cancel", "T", R"({"existing":true})"},
        EventCase{"cancel_non_bool", VyrnTaskAuditKind::TaskCancel, R"({"taskId":"T"})", R"({"existing":1})", "",
                  "task.cancel", "T", R"({"existing":false})"},
        EventCase{"retry_fail", VyrnTaskAuditKind::TaskRetry, R"({"taskId":"T"})", "{}", "task_retry_state_conflict",
                  "task.retry.failure", "T", R"({"status":""})"},
        EventCase{"none", VyrnTaskAuditKind::None, R"({"taskId":"T"})", "{}", "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The body's corpId wins over the caller's only when it is a string: "corp-b" is taken, while the
// number 12 falls back to "corp-a".
TEST(Batch8TaskEvents, CorpIsTheBodyTextElseTheCallers)
{
    VyrnConfig config;
    AuthUser caller;
    caller.corpId = QStringLiteral("corp-a");
    caller.username = QStringLiteral("alice");
    config.nodeId = QStringLiteral("n");
    EXPECT_EQ(taskTransferAuditEvent(config, VyrnTaskAuditKind::TaskCancel, caller, {}, obj(R"({"corpId":"corp-b"})"), {}, {})
                  .corpId,
              QStringLiteral("corp-b"));
    EXPECT_EQ(taskTransferAuditEvent(config, VyrnTaskAuditKind::TaskCancel, caller, {}, obj(R"({"corpId":12})"), {}, {})
                  .corpId,
              QStringLiteral("corp-a"));
    // An empty body is enough here, since both source fields come from the config and the caller:
    // "alice" and node "n" give "alice@n".
    const AuditEvent add = taskTransferAuditEvent(config, VyrnTaskAuditKind::SendAdd, caller, {}, obj("{}"), {}, {});
    EXPECT_EQ(add.srcNode, QStringLiteral("n"));
    EXPECT_EQ(add.srcAddress, QStringLiteral("alice@n"));
}

// Severity is "warning" for a deny and also for an allow with auditOnly set; a plain allow gives
// "info". The status repeats the effect, and a code is expected for the deny alone.
TEST(Batch8PolicyPreviewEvent, SeverityStatusAndCode)
{
    VyrnConfig config;
    config.nodeId = QStringLiteral("n");
    AuthUser caller;
    caller.corpId = QStringLiteral("corp-a");
    struct Case {
        const char* result;
        const char* err;
        const char* eventType;
        const char* severity;
        const char* status;
        const char* code;
    };
    // The last row differs from the task events above: there an error yields a ".failure" event,
    // here it yields no event at all.
    for (const Case& c : {Case{R"({"effect":"deny","auditOnly":false})", "", "policy.preview", "warning", "deny",
                               "permission_denied"},
                          Case{R"({"effect":"allow","auditOnly":true})", "", "policy.preview", "warning", "allow", ""},
                          Case{R"({"effect":"allow"})", "", "policy.preview", "info", "allow", ""},
                          Case{"{}", "not_implemented", "", "", "", ""}}) {
        const AuditEvent e = policyPreviewAuditEvent(config, caller, QStringLiteral("ip"), obj(c.result),
                                                           QString::fromLatin1(c.err));
        // The result text is streamed into the message because the rows have no names, and a
        // failure would otherwise not tell which one it was.
        EXPECT_EQ(e.eventType, QString::fromLatin1(c.eventType)) << c.result;
        if (e.eventType.isEmpty())
            continue;
        EXPECT_EQ(e.severity, QString::fromLatin1(c.severity)) << c.result;
        EXPECT_EQ(e.status, QString::fromLatin1(c.status));
        EXPECT_EQ(e.errorCode, QString::fromLatin1(c.code));
        // The details are the whole result, compared as objects, so key order and spacing in the
        // row don't matter.
        EXPECT_EQ(e.details, obj(c.result));
        EXPECT_EQ(e.corpId, QStringLiteral("corp-a"));
    }
}

}  // namespace
