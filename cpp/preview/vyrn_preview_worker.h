// The preview worker: runs queued Office-to-PDF preview jobs one at a time on a thread of its own, driven
// by its own timer. In this build a pass has no work to do yet.
#pragma once

#include "core/vyrn_config.h"

#include <QObject>

#include <functional>

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

class VyrnPreviewWorker : public QObject {
    Q_OBJECT
public:
    explicit VyrnPreviewWorker(const VyrnConfig& config, QObject* parent = nullptr);
    ~VyrnPreviewWorker() override;

    // Test seam, process-wide: called on the worker thread by every pass that runs.
    static void setTickObserverForTesting(std::function<void()> observer);

public Q_SLOTS:
    // Must run on the worker's own thread (connected to its started signal), so that the timer and every
    // pass run there. Idempotent: creates the repeating timer once and queues an immediate first pass.
    void start();
    void tick();

private:
    VyrnConfig config;
    QTimer* timer = nullptr;
    bool busy = false;
};
