// The vocabulary of the per-file security pipeline: the seven steps in pipeline order with their display texts and
// module keys, the four canonical step statuses, the reason codes with their user texts and the public code set,
// and the JSON shapes in which a step is shown. Process-wide constants and pure functions; no database access.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVector>

struct SecurityStepDefinition {
    QString key;
    QString label;
    QString activeText;
    QString doneText;
    QString moduleKey;  // empty: the step always applies
};

// transfer, hash, virus, crypto, integrity, ledger, archive; a plan's ordinal is the position counted from 1.
const QVector<SecurityStepDefinition>& securityStepTable();
// Exact, case-sensitive; null for any other text.
const SecurityStepDefinition* findSecurityStep(const QString& key);
// "waiting", "active", "done" or "failed", exactly.
bool isCanonicalStepStatus(const QString& status);

// Shown for a failed step that has no public reason code.
inline constexpr char kSecurityGenericFailureText[] = "处理未完成，请稍后重试或联系管理员";
// The reason a planned but not yet started stage carries; never shown.
inline constexpr char kSecurityStageWaitingCode[] = "security_stage_waiting";

// Empty code: ""; a code holding CJK text: itself; a code of the reason table: its text; status "failed": the
// generic failure text; status "done": the label followed by "完成"; otherwise "".
QString securityReasonText(const SecurityStepDefinition& step, const QString& status, const QString& reasonCode);
// The code when it is a member of the public set (exact comparison), else "".
QString publicSecurityReasonCode(const QString& reasonCode);
const QSet<QString>& publicSecurityReasonCodes();
// Number of reason-table entries (for the table's own checks).
int securityReasonTextCount();

// {key, label, activeText, doneText}.
QJsonObject securityStepLabels(const SecurityStepDefinition& step);
// The labels with status, the public reason code and its text (or the generic failure text for a failed step
// without one), and the details when non-empty.
QJsonObject securityStepJson(const SecurityStepDefinition& step, const QString& status, const QString& reasonCode,
                             const QJsonObject& details);
// The sanitised form published to the front end: never a provider, details, stored message or scan ids.
QJsonObject publicSecurityStep(const SecurityStepDefinition& step, const QJsonObject& input);

// Work that waits for something outside the file (storage space, the virus scanner, a peer node, the key service)
// marks its step "waiting" with one of these codes; the file reads show the code with these words and the time the
// wait began. Empty for a code that is no wait.
QString fileWaitMessage(const QString& waitCode);
bool isFileWaitCode(const QString& code);
inline constexpr char kWaitingForStorage[] = "waiting_for_storage";
inline constexpr char kWaitingForVirusScanner[] = "waiting_for_virus_scanner";
inline constexpr char kWaitingForPeer[] = "waiting_for_peer";
inline constexpr char kWaitingForKeyService[] = "waiting_for_key_service";
// A backend job for the file is due and no worker has taken it up yet (or its claim ran out unfinished).
inline constexpr char kWaitingForWorker[] = "waiting_for_worker";

// Lower-case hex SHA-256 of the object's compact JSON text (members in key order, integers without fraction).
QString jsonSha256Hex(const QJsonObject& object);
