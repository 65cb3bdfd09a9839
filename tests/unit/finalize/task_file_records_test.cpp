// The download side's plain records start from the defaults every user relies on: a file state that reads "ready"
// until preparation says otherwise, and owner and content records that hold nothing until filled.
#include "task/vyrn_task_file_records.h"

#include <gtest/gtest.h>

#include <type_traits>

static_assert(!std::is_polymorphic_v<TaskFileRecord> && !std::is_polymorphic_v<FileReadinessState> &&
                  !std::is_polymorphic_v<TaskFileContentRecord>,
              "the records carry no virtual operations");

TEST(TaskFileRecords, DefaultsAreThoseTheDownloadSideReadsBeforeFillingThem)
{
    const FileReadinessState state;
    EXPECT_EQ(state.state, QStringLiteral("ready"));
    EXPECT_EQ(state.progressMode, QStringLiteral("indeterminate"));
    EXPECT_EQ(state.phase, QStringLiteral("ready"));
    EXPECT_FALSE(state.ready || state.preparationRequired || state.retryable || state.terminal);
    EXPECT_TRUE(state.reasonCode.isEmpty() && state.contentVersion.isEmpty() && state.reason.isEmpty() &&
                state.preparedRelativePath.isEmpty() && state.preparedAbsolutePath.isEmpty());
    EXPECT_EQ(state.preparedArtifactId + state.updatedAt + state.workDone + state.workTotal, 0);

    const TaskFileRecord owner;
    EXPECT_TRUE(owner.sessionId.isEmpty() && owner.corpId.isEmpty() && owner.nodeId.isEmpty() &&
                owner.taskId.isEmpty() && owner.fileId.isEmpty() && owner.platform.isEmpty());
    EXPECT_EQ(owner.tenantId + owner.userId, 0);

    const TaskFileContentRecord content;
    EXPECT_EQ(content.found, 0);
    EXPECT_TRUE(content.artifactId.isEmpty() && content.contentVersion.isEmpty() && content.claimToken.isEmpty() &&
                content.relativePath.isEmpty() && content.sha256.isEmpty());
    EXPECT_EQ(content.contentArtifactId + content.contentObjectId + content.size, 0);
}
