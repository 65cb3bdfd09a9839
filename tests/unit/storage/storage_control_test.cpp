/*
 * Exercises the test hooks of the two storage services: injected failure codes, a recovery pass
 * counter and a list of space failure reports. These hooks are static, so they outlive any single
 * service object and are seen from other threads. The fixture therefore resets them around each
 * test, and the tests build short-lived services on an invalid QSqlDatabase, so the results depend
 * on the hooks and not on stored data.
 */
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>

#include <thread>

namespace {

class StorageServiceSeam : public ::testing::Test {
protected:
    void SetUp() override {
        // The control service's reset also empties the report list. The account service holds its
        // own failure code, which is cleared separately with an empty string.
        VyrnStorageControlService::resetForTesting();
        VyrnAccountStorageService::setFailureCodeForTesting(QString());
    }
    // Resetting again here keeps an injected code from leaking into other tests in the same
    // process.
    void TearDown() override { SetUp(); }

    VyrnConfig config;
};

TEST_F(StorageServiceSeam, OperationsSucceedWithoutTouchingTheErrorOutput) {
    VyrnStorageControlService control(config, QSqlDatabase());  // the recovery pass must work without a db
    QString err = "untouched";
    EXPECT_TRUE(control.runRecoveryPass(&err));
    EXPECT_EQ(control.reconcileTerminalReservations(100, &err), 0);
    // True is the good answer here: the next test expects false while a failure code is set.
    EXPECT_TRUE(control.anyVolumeNeedsRecovery()) << "all volumes take writes";
    EXPECT_EQ(VyrnAccountStorageService(config, QSqlDatabase()).runMaintenance(100, &err), 0);
    // The preset text proves that success neither writes nor clears the error output.
    EXPECT_EQ(err, "untouched");
    EXPECT_TRUE(control.runRecoveryPass(nullptr));
    // Counts the pass with an error pointer and the one with nullptr.
    EXPECT_EQ(VyrnStorageControlService::recoveryPassCountForTesting(), 2);
}

TEST_F(StorageServiceSeam, FailureCodeReachesEveryOperationOnAnyThreadUntilCleared) {
    VyrnStorageControlService::setFailureCodeForTesting("storage_metadata_unavailable");
    VyrnAccountStorageService::setFailureCodeForTesting("account_quota_maintenance_task_lookup_failed:x");

    // The job threads build their services on their own threads.
    QString recoveryErr, reconcileErr, maintenanceErr;
    // Start values are the opposite of what is expected below, so a result the thread never
    // assigned fails the test.
    bool recovered = true, writable = true;
    int reconciled = 0, maintained = 0;
    // Joining at once keeps the captured references valid and makes the results readable without
    // locks.
    std::thread([&] {
        VyrnConfig cfg;
        VyrnStorageControlService control(cfg, QSqlDatabase());
        recovered = control.runRecoveryPass(&recoveryErr);
        reconciled = control.reconcileTerminalReservations(100, &reconcileErr);
        writable = control.anyVolumeNeedsRecovery();
        maintained = VyrnAccountStorageService(cfg, QSqlDatabase()).runMaintenance(100, &maintenanceErr);
    }).join();
    EXPECT_FALSE(recovered);
    EXPECT_EQ(recoveryErr, "storage_metadata_unavailable");
    EXPECT_LT(reconciled, 0);
    EXPECT_EQ(reconcileErr, "storage_metadata_unavailable");
    EXPECT_FALSE(writable);
    EXPECT_LT(maintained, 0);
    EXPECT_EQ(maintenanceErr, "account_quota_maintenance_task_lookup_failed:x");

    // Built while the code is still set and reused after it is cleared, which shows that the code
    // is looked up on each call and not stored at construction.
    VyrnStorageControlService control(config, QSqlDatabase());
    EXPECT_FALSE(control.runRecoveryPass(nullptr));  // null error output is allowed
    EXPECT_LT(control.reconcileTerminalReservations(1, nullptr), 0);

    VyrnStorageControlService::setFailureCodeForTesting(QString());
    VyrnAccountStorageService::setFailureCodeForTesting(QString());
    EXPECT_TRUE(control.runRecoveryPass(nullptr));
    EXPECT_TRUE(control.anyVolumeNeedsRecovery());
    EXPECT_EQ(VyrnAccountStorageService(config, QSqlDatabase()).runMaintenance(1, nullptr), 0);
}

TEST_F(StorageServiceSeam, SpaceFailureReportsAreKeptProcessWideInOrder) {
    VyrnStorageControlService(config, QSqlDatabase()).reportSpaceFailure("database", "storage_metadata_unavailable");
    std::thread([] {
        VyrnConfig cfg;
        VyrnStorageControlService(cfg, QSqlDatabase()).reportSpaceFailure("data", "source_storage_space_insufficient");
        VyrnStorageControlService(cfg, QSqlDatabase()).reportSpaceFailure("data", QString());  // no code: ignored
    }).join();
    // The join fixes the order of the two threads' reports. Each entry is the first argument, a
    // colon and the code, and the report with an empty code adds no third entry.
    EXPECT_EQ(VyrnStorageControlService::reportedSpaceFailuresForTesting(),
              QStringList({"database:storage_metadata_unavailable", "data:source_storage_space_insufficient"}));
    VyrnStorageControlService::resetForTesting();
    EXPECT_TRUE(VyrnStorageControlService::reportedSpaceFailuresForTesting().isEmpty());
}

} // namespace
