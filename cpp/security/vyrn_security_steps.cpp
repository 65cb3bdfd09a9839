/*
 * Turns the facts of one pipeline step into JSON, and holds back reason codes meant for operators.
 * The reason table feeds two lazily built lookups, code to text and the set of public codes, so
 * each public code also has a text. Callers find a step definition by key and pass it with a
 * status and a reason to securityStepJson for the internal form, or pass a stored step to
 * publicSecurityStep for the front-end form. Both forms take their reason and text from
 * publishReason, which filters the code first and looks up its text second.
 */
#include "security/vyrn_security_steps.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// One reason code with its user text. isPublic decides whether the code itself may appear in
// published JSON; a private code still has a text, but publishReason never gets as far as looking
// it up.
struct ReasonEntry {
    const char* code;
    const char* text;
    bool isPublic;
};

// Built in this order; three pairs of codes share a text.
constexpr ReasonEntry kReasonEntries[] = {
    {"all_chunks_received", "文件分片已接收", true},
    {"hash_started", "正在计算文件指纹", true},
    {"hash_verified", "文件哈希校验通过", true},
    {"hash_failed", "文件哈希计算失败", true},
    {"hash_mismatch", "文件完整性校验失败，哈希不一致", true},
    {"clamav_scan_started", "正在进行病毒查杀", false},
    {"virus_scan_clean", "病毒查杀完成，未发现风险", true},
    {"virus_scan_error", "病毒查杀记录异常，已阻止继续使用", true},
    {"virus_scan_pre_scan_content_unavailable",
     "安全检查未完成：文件在扫描前已不可用。请重新上传；如再次发生，请联系管理员检查服务器存储与安全软件。", true},
    {"virus_scan_service_unavailable", "病毒查杀服务暂不可用", true},
    {"virus_scan_timeout", "病毒查杀服务响应超时", true},
    // The waits a step is left in until the node can go on by itself.
    {"waiting_for_virus_scanner", "等待病毒查杀服务恢复，恢复后自动重新扫描", true},
    {"waiting_for_storage", "等待存储空间释放，空间足够后自动继续处理", true},
    {"virus_scan_skipped", "当前冻结策略跳过病毒查杀", true},
    {"virus_scan_reused", "复用兼容病毒查杀证据", true},
    {"clamav_version_evidence_unavailable", "病毒查杀缺少可追溯的引擎或病毒库版本证据", false},
    {"virus_scan_bypassed", "病毒查杀未执行，已阻止继续使用", true},
    {"virus_scan_size_limit", "文件超过当前病毒查杀大小限制，已按策略处理", true},
    {"virus_scan_blocked", "检测到风险文件，已阻止使用", true},
    {"virus_signature_detected", "检测到风险文件，已阻止使用", true},
    {"clamav_connect_timeout", "病毒查杀服务连接超时", false},
    {"clamav_connect_failed", "病毒查杀服务连接失败", false},
    {"clamav_command_write_failed", "病毒查杀服务通信失败", false},
    {"clamav_stream_write_failed", "病毒查杀文件流发送失败", false},
    {"clamav_stream_finish_failed", "病毒查杀文件流结束失败", false},
    {"clamav_response_timeout", "病毒查杀服务响应超时", false},
    {"clamav_scan_error", "病毒查杀服务返回扫描错误", false},
    {"clamav_bad_response", "病毒查杀服务返回异常响应", false},
    {"scan_source_read_failed", "病毒查杀读取文件失败", false},
    {"scan_source_short_read", "病毒查杀读取文件不完整", false},
    {"history_unscanned", "无可验证的病毒检查记录", true},
    {"crypto_started", "正在执行量子加密", true},
    {"crypto_encrypted", "量子加密完成", true},
    {"crypto_meta_recovered", "量子加密元数据已恢复", true},
    {"crypto_policy_confirmed", "量子加密策略已确认", true},
    {"xqm_client_failed", "量子加密服务异常，已记录处理原因", false},
    {"finalize_commit_started", "正在确认文件完整性", false},
    {"finalized", "文件完整性确认完成", true},
    {"download_chmod_failed", "文件权限设置失败", false},
    {"local_ledger_recorded", "区块链存证记录已生成", true},
    {"task_event_archived", "全链路日志归档完成", true},
    {"archive_success", "全链路日志归档完成", true},
    {"archive_pending", "全链路日志归档等待后台处理", true},
    {"archive_waiting_for_approval", "归档源已暂存，等待审批通过后归档", true},
    {"archive_job_queued", "全链路日志归档已进入后台队列", true},
    {"archive_job_running", "后台归档正在执行", true},
    {"archive_failed", "全链路日志归档失败", true},
    {"archive_skipped", "当前策略无需正式归档", true},
    {"archive_frozen_not_applicable", "当前冻结策略无需正式归档", false},
    {"task_canceled", "任务已取消，安全处理已停止", true},
    {"task_file_error", "任务文件处理失败，请查看任务状态或联系管理员", true},
    {"module_config_missing", "模块运行配置不完整", true},
    {"module_degraded", "模块已启用，但健康状态异常", true},
    {"module_unavailable", "模块已启用，但服务暂不可用", true},
    {"yvok_library_unavailable", "量子加密运行库不可用", false},
    {"yvok_master_key_unavailable", "量子加密主密钥不可用", false},
    {"xqm_library_unavailable", "XQM 客户端运行库不可用，当前只能使用本地量子安全能力", false},
    {"xqm_config_incomplete", "XQM 客户端配置不完整，当前只能使用本地量子安全能力", false},
    {"archive_root_unavailable", "Archive 根目录不可用", false},
    {"archive_root_not_writable", "Archive 根目录不可写", false},
};

const QHash<QString, QString>& reasonTexts()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        // The table is keyed by code, so a code entered twice would keep the later text and make
        // the count smaller than the array. Codes are plain ASCII, while texts are UTF-8 and need
        // fromUtf8.
        for (const ReasonEntry& e : kReasonEntries)
            t.insert(QString::fromLatin1(e.code), QString::fromUtf8(e.text));
        return t;
    }();
    return table;
}

bool containsCjk(const QString& text)
{
    // One ideograph from U+4E00 to U+9FFF is enough for a match. Full-width punctuation or
    // characters from the extension blocks alone don't count.
    static const QRegularExpression cjk(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
    return cjk.match(text).hasMatch();
}

bool isVirus(const SecurityStepDefinition& step)
{
    return step.key == QLatin1String("virus");
}

// Sets reasonCode and message of a step object by the publishing rule.
void publishReason(QJsonObject& out, const SecurityStepDefinition& step, const QString& status,
                   const QString& reasonCode)
{
    // The code is filtered before its text is looked up. A failed step with
    // "clamav_connect_failed" therefore shows the generic failure text and no reasonCode, while
    // "hash_mismatch" shows both the code and its own text. A step that hasn't failed and has no
    // public code gets neither member.
    const QString code = publicSecurityReasonCode(reasonCode);
    if (!code.isEmpty()) {
        out.insert(QStringLiteral("reasonCode"), code);
        const QString text = securityReasonText(step, status, code);
        if (!text.isEmpty())
            out.insert(QStringLiteral("message"), text);
    } else if (status == QLatin1String("failed")) {
        out.insert(QStringLiteral("message"), QString::fromUtf8(kSecurityGenericFailureText));
    }
}

}  // namespace

const QVector<SecurityStepDefinition>& securityStepTable()
{
    // The order is a contract: checkStageShape compares the i-th stage of a plan with the i-th
    // entry here and expects ordinal i + 1, and the ORDER BY in persistedSteps repeats the same
    // order by hand. A step added or moved here has to be changed there too, and plans frozen with
    // the old order then count as invalid.
    static const QVector<SecurityStepDefinition> table{
        {QStringLiteral("transfer"), QStringLiteral("分片传输"), QStringLiteral("正在传输分片数据"),
         QStringLiteral("分片传输完成"), QString()},
        {QStringLiteral("hash"), QStringLiteral("哈希校验"), QStringLiteral("正在计算文件指纹"),
         QStringLiteral("哈希校验完成"), QString()},
        {QStringLiteral("virus"), QStringLiteral("病毒查杀"), QStringLiteral("正在扫描威胁特征"),
         QStringLiteral("病毒查杀完成"), QStringLiteral("antivirus")},
        {QStringLiteral("crypto"), QStringLiteral("量子加密"), QStringLiteral("正在执行量子加密"),
         QStringLiteral("量子加密完成"), QStringLiteral("quantum_crypto")},
        {QStringLiteral("integrity"), QStringLiteral("完整性确认"), QStringLiteral("正在确认文件完整性"),
         QStringLiteral("完整性确认完成"), QString()},
        {QStringLiteral("ledger"), QStringLiteral("区块链存证"), QStringLiteral("正在生成链式存证记录"),
         QStringLiteral("区块链存证完成"), QStringLiteral("blockchain_log")},
        {QStringLiteral("archive"), QStringLiteral("全链路日志归档"), QStringLiteral("正在归档全链路日志"),
         QStringLiteral("全链路日志归档完成"), QStringLiteral("archive")},
    };
    return table;
}

const SecurityStepDefinition* findSecurityStep(const QString& key)
{
    // The returned pointer refers to an element of the static table, so it stays valid until the
    // process shuts down and must not be deleted.
    for (const SecurityStepDefinition& d : securityStepTable()) {
        if (d.key == key)
            return &d;
    }
    return nullptr;
}

bool isCanonicalStepStatus(const QString& status)
{
    return status == QLatin1String("waiting") || status == QLatin1String("active") ||
           status == QLatin1String("done") || status == QLatin1String("failed");
}

QString securityReasonText(const SecurityStepDefinition& step, const QString& status, const QString& reasonCode)
{
    if (reasonCode.isEmpty())
        return QString();
    // A reason that is already display text passes through unchanged. This function doesn't look
    // at isPublic, so a caller that publishes the result has to pass the code through
    // publicSecurityReasonCode first; that filter also drops free text, because it isn't in the
    // set.
    if (containsCjk(reasonCode))
        return reasonCode;
    const auto& table = reasonTexts();
    const auto it = table.constFind(reasonCode);
    if (it != table.constEnd())
        return it.value();
    // Only codes without a table entry get this far. For the hash step an unknown code gives the
    // generic text when failed, "哈希校验完成" when done, and nothing when waiting or active.
    if (status == QLatin1String("failed"))
        return QString::fromUtf8(kSecurityGenericFailureText);
    if (status == QLatin1String("done"))
        return QStringLiteral("%1完成").arg(step.label);
    return QString();
}

const QSet<QString>& publicSecurityReasonCodes()
{
    // Derived from the same entries as the texts, so making a code public takes only its isPublic
    // flag and no second list has to be kept in step.
    static const QSet<QString> codes = [] {
        QSet<QString> s;
        for (const ReasonEntry& e : kReasonEntries) {
            if (e.isPublic)
                s.insert(QString::fromLatin1(e.code));
        }
        return s;
    }();
    return codes;
}

QString publicSecurityReasonCode(const QString& reasonCode)
{
    // The waiting code is refused by name, so it would stay hidden even if the reason table gained
    // a public entry for it.
    if (reasonCode.isEmpty() || reasonCode == QLatin1String(kSecurityStageWaitingCode) ||
        !publicSecurityReasonCodes().contains(reasonCode))
        return QString();
    return reasonCode;
}

namespace {

// A wait code and the words shown for it. The messages must not be empty, because isFileWaitCode
// tells a wait from any other code by its non-empty message.
struct FileWait {
    const char* code;
    const char* message;
};

// The storage and scanner codes also stand in the reason table with their own texts. The peer, key
// service and worker codes don't, so publicSecurityReasonCode drops them and their words come from
// this list.
constexpr FileWait kFileWaits[] = {
    {kWaitingForStorage, "Waiting for storage space"},
    {kWaitingForVirusScanner, "Waiting for the virus scanner"},
    {kWaitingForPeer, "Waiting for the sending node"},
    {kWaitingForKeyService, "Waiting for the key service"},
    {kWaitingForWorker, "Waiting for a free worker"},
};

}  // namespace

QString fileWaitMessage(const QString& waitCode)
{
    for (const FileWait& w : kFileWaits) {
        if (waitCode == QLatin1String(w.code))
            return QString::fromLatin1(w.message);
    }
    return QString();
}

bool isFileWaitCode(const QString& code)
{
    return !fileWaitMessage(code).isEmpty();
}

int securityReasonTextCount()
{
    // Counts distinct codes, so a result below the number of array entries reveals a duplicated
    // code.
    return int(reasonTexts().size());
}

QJsonObject securityStepLabels(const SecurityStepDefinition& step)
{
    return {{QStringLiteral("key"), step.key},
            {QStringLiteral("label"), step.label},
            {QStringLiteral("activeText"), step.activeText},
            {QStringLiteral("doneText"), step.doneText}};
}

QJsonObject securityStepJson(const SecurityStepDefinition& step, const QString& status, const QString& reasonCode,
                             const QJsonObject& details)
{
    // The status is taken as given and the details are added unfiltered, so the caller has to
    // check the one and trim the other beforehand.
    QJsonObject out = securityStepLabels(step);
    out.insert(QStringLiteral("status"), status);
    publishReason(out, step, status, reasonCode);
    if (!details.isEmpty())
        out.insert(QStringLiteral("details"), details);
    return out;
}

QJsonObject publicSecurityStep(const SecurityStepDefinition& step, const QJsonObject& input)
{
    const QString status = input.value(QStringLiteral("status")).toString();
    const QString reasonCode = input.value(QStringLiteral("reasonCode")).toString();
    // The result starts from the step's own labels rather than from a copy of the input, so an
    // input member that isn't picked by name below can't reach the output. A step without a
    // status, as for a stage with no stored fact, keeps the labels alone at this point.
    QJsonObject out = status.isEmpty() ? securityStepLabels(step)
                                       : securityStepJson(step, status, reasonCode, QJsonObject());
    for (const char* key : {"sourceCapturedAt", "startedAt", "finishedAt", "durationSeconds", "updatedAt"}) {
        const QString k = QLatin1String(key);
        const QJsonValue v = input.value(k);
        // Text, fractions, zero and negative numbers all fail this test and are left out. A step
        // that starts and finishes at 100 has a duration of 0, so it shows both times but no
        // durationSeconds.
        if (!v.isUndefined() && v.toInteger() > 0)
            out.insert(k, v);
    }
    if (input.value(QStringLiteral("nonBlocking")).toBool())
        out.insert(QStringLiteral("nonBlocking"), true);
    if (isVirus(step)) {
        const QString scan = input.value(QStringLiteral("scanStatus")).toString().trimmed().toLower();
        // Only these five results are published, and both members always carry the same one. Any
        // other scan text is left out rather than shown raw.
        if (scan == QLatin1String("clean") || scan == QLatin1String("infected") || scan == QLatin1String("error") ||
            scan == QLatin1String("unavailable") || scan == QLatin1String("skipped")) {
            out.insert(QStringLiteral("scanStatus"), scan);
            out.insert(QStringLiteral("canonicalResult"), scan);
        }
        const QString publicCode = input.value(QStringLiteral("publicReasonCode")).toString();
        if (publicSecurityReasonCodes().contains(publicCode))
            out.insert(QStringLiteral("publicReasonCode"), publicCode);
    }
    // The reason and message are cleared and derived again as the last step, so nothing inserted
    // above can leave its own wording. This also gives a step without a status its public reason,
    // since it didn't go through securityStepJson.
    for (const char* key : {"provider", "details", "message", "reasonCode"})
        out.remove(QLatin1String(key));
    publishReason(out, step, status, reasonCode);
    return out;
}

QString jsonSha256Hex(const QJsonObject& object)
{
    // QJsonObject keeps its members sorted by key, so objects with equal members hash alike in
    // whatever order they were filled. The order of array elements does change the digest.
    return QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(object).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256)
            .toHex());
}
