// The download-refused page: one heading sentence per reason, the rest of the page fixed.
#include "gateway/vyrn_download_denied_page.h"

#include <gtest/gtest.h>

namespace {

QByteArray expectedPage(const char* heading) {
    QByteArray page = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>文件下载不可用</title>
<style>
body{margin:0;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif;background:#f6f8fb;color:#1f2937}
main{max-width:560px;margin:12vh auto;padding:32px;border:1px solid #d9e2ec;border-radius:8px;background:#fff}
h1{margin:0 0 12px;font-size:22px}
p{margin:0;color:#536171;line-height:1.7}
</style>
</head>
<body>
<main>
<h1>HEADING</h1>
<p>请返回 VYR 页面检查权限、提取码、分组状态或稍后重试。</p>
</main>
</body>
</html>)";
    return page.replace("HEADING", heading);
}

TEST(DeniedPage, IsByteExactForASampleReason) {
    const QByteArray page = downloadDeniedPage(QStringLiteral("policy_expired"));
    EXPECT_EQ(page, expectedPage("下载链接已过期"));
    EXPECT_EQ(page.count('\n'), 19);
    EXPECT_FALSE(page.endsWith('\n'));
}

TEST(DeniedPage, EmptyReasonIsForbidden) {
    EXPECT_EQ(downloadDeniedPage(QString()), expectedPage("没有权限下载该文件"));
    EXPECT_EQ(downloadDeniedPage(QString()), downloadDeniedPage(QStringLiteral("forbidden")));
}

TEST(DeniedPage, MessagesFollowTheCodeBeforeTheFirstColon) {
    const std::pair<const char*, const char*> cases[] = {
        {"policy_expired", "下载链接已过期"},
        {"download_cache_expired", "文件下载缓存已过期，请联系发送方重新发送或重新获取"},
        {"extract_count_exhausted", "下载次数已用尽"},
        {"missing_extract_download_id", "请返回提取页面完成授权后再下载"},
        {"extract_pending_approval", "分享链接已停止或尚未批准"},
        {"policy_not_found", "分享链接已停止或尚未批准"},
        {"workspace_not_active", "分组尚未通过审批"},
        {"workspace_closed", "分组已关闭"},
        {"file_not_in_extract_policy", "没有权限下载该文件"},
        {"preview_only_download_denied", "当前权限仅允许预览，不能下载原文件"},
        {"file_not_ready:merging chunk 3", "文件尚未准备完成，请稍后重试"},
        {"state_conflict", "文件尚未准备完成，请稍后重试"},
        {"missing_group_resource_context", "文件不存在或共享已失效"},
        {"policy_rate_limited:2500", "当前下载已达到限速，请稍后继续"},
        {"session_expired", "请登录后重新打开下载"},
        {"Forbidden", "下载请求暂时无法完成，请返回 VYR 页面重试"},
        {":forbidden", "下载请求暂时无法完成，请返回 VYR 页面重试"},
        {"tenant_quota_exceeded", "下载请求暂时无法完成，请返回 VYR 页面重试"},
    };
    for (const auto& [reason, message] : cases) {
        SCOPED_TRACE(reason);
        EXPECT_EQ(downloadDeniedMessage(QString::fromUtf8(reason)), QString::fromUtf8(message));
        EXPECT_EQ(downloadDeniedPage(QString::fromUtf8(reason)), expectedPage(message));
    }
    // Same message, same bytes.
    EXPECT_EQ(downloadDeniedPage(QStringLiteral("not_found")), downloadDeniedPage(QStringLiteral("file_not_found")));
}

// A closed task never becomes downloadable: its page, unlike the one of a task not ready yet, tells the reader in
// both languages that trying again does not help, and nowhere asks for a retry.
TEST(DeniedPage, ClosedTaskPageSaysRetryingDoesNotHelp) {
    const QByteArray closed = downloadDeniedPage(QStringLiteral("state_conflict:task_closed"));
    const struct {
        const char* text;
        bool shown;
    } cases[] = {
        {"<h1>该任务已关闭，文件无法下载</h1>", true},
        {"重试也不会成功", true},
        {"retrying does not help", true},
        {"<p lang=\"en\">", true},
        {"稍后重试", false},
        {"文件尚未准备完成", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(closed.contains(c.text), c.shown) << closed.toStdString();
    }
    EXPECT_TRUE(closed.startsWith(expectedPage("X").left(expectedPage("X").indexOf("<h1>"))));
    EXPECT_TRUE(closed.endsWith("</main>\n</body>\n</html>"));
    // Any other detail of the same code is still a task not ready yet.
    EXPECT_EQ(downloadDeniedPage(QStringLiteral("state_conflict:awaiting_approval")),
              expectedPage("文件尚未准备完成，请稍后重试"));
}

} // namespace
