// Collects what Qt logs while a capture lives, so a test can show that a failure was reported.
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zulvas_test
{

// Collects the messages logged while it lives.
class LogCapture
{
  public:
    LogCapture()
    {
        QMutexLocker lock(&mutex());
        current() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous_);
        QMutexLocker lock(&mutex());
        current() = nullptr;
    }
    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return lines_;
    }
    bool contains(const QString& text) const
    {
        for (const QString& l : lines())
            if (l.contains(text))
                return true;
        return false;
    }

  private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* c = nullptr;
        return c;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        QMutexLocker lock(&mutex());
        if (current())
            current()->lines_ << msg;
    }
    QtMessageHandler previous_ = nullptr;
    QStringList lines_;
};

}  // namespace zulvas_test
