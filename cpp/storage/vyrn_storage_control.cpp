#include "storage/vyrn_storage_control.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Shared by every service value of the process: the volume reports stand in for the volume state,
// and the test seam must reach services built on other threads (job threads, request threads).
struct ControlState {
    QMutex mutex;
    QString failureCode;
    QStringList reports;
    int recoveryPasses = 0;
};

ControlState& state() {
    static ControlState s;
    return s;
}

QString currentFailureCode() {
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.failureCode;
}

void setError(QString* err, const QString& text) {
    if (err)
        *err = text;
}

} // namespace

VyrnStorageControlService::VyrnStorageControlService(const VyrnConfig& config, const QSqlDatabase& db)
    : config(config), db(db) {}

bool VyrnStorageControlService::runRecoveryPass(QString* err) {
    QString failure;
    {
        ControlState& s = state();
        QMutexLocker lock(&s.mutex);
        ++s.recoveryPasses;
        failure = s.failureCode;
    }
    if (!failure.isEmpty()) {
        setError(err, failure);
        return false;
    }
    return true;
}

void VyrnStorageControlService::reportSpaceFailure(const QString& volumeRole, const QString& code) {
    if (code.isEmpty())
        return;
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    s.reports.append(volumeRole + QLatin1Char(':') + code);
}

int VyrnStorageControlService::reconcileTerminalReservations(int limit, QString* err) {
    Q_UNUSED(limit);
    const QString failure = currentFailureCode();
    if (!failure.isEmpty()) {
        setError(err, failure);
        return -1;
    }
    return 0;
}

bool VyrnStorageControlService::anyVolumeNeedsRecovery() {
    return currentFailureCode().isEmpty();
}

void VyrnStorageControlService::setFailureCodeForTesting(const QString& code) {
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    s.failureCode = code;
}

QStringList VyrnStorageControlService::reportedSpaceFailuresForTesting() {
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.reports;
}

int VyrnStorageControlService::recoveryPassCountForTesting() {
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.recoveryPasses;
}

void VyrnStorageControlService::resetForTesting() {
    ControlState& s = state();
    QMutexLocker lock(&s.mutex);
    s.failureCode.clear();
    s.reports.clear();
    s.recoveryPasses = 0;
}
