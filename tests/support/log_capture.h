// Collects what Qt logs while a capture lives, so a test can show that a failure was reported.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zulvas_test
{

// Collects the messages logged while it lives, from any thread, instead of printing them.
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
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages with their types, in the order they came.
    QList<QPair<QtMsgType, QString>> entries() const
    {
        QMutexLocker lock(&mutex());
        return entries_;
    }
    QStringList lines() const
    {
        QStringList out;
        for (const auto& entry : entries())
            out << entry.second;
        return out;
    }
    // Every message, one per line.
    QString all() const
    {
        QString out;
        for (const auto& entry : entries())
            out += entry.second + QLatin1Char('\n');
        return out;
    }
    bool contains(const QString& text) const { return countContaining(text) > 0; }
    bool contains(QtMsgType type, const QString& text) const
    {
        for (const auto& [t, line] : entries())
            if (t == type && line.contains(text))
                return true;
        return false;
    }
    int countContaining(const QString& text) const
    {
        int n = 0;
        for (const auto& entry : entries())
            n += entry.second.contains(text) ? 1 : 0;
        return n;
    }
    void clear()
    {
        QMutexLocker lock(&mutex());
        entries_.clear();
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
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg)
    {
        QMutexLocker lock(&mutex());
        if (current())
            current()->entries_.append({type, msg});
    }
    QtMessageHandler previous_ = nullptr;
    QList<QPair<QtMsgType, QString>> entries_;
};

}  // namespace zulvas_test
