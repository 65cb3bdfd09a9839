// Small helpers of the TLS control tests: scripted outside programs, raw file access and captured warnings.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

namespace tls_test
{

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline mode_t modeOf(const QString& path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

// An executable shell script run directly by the server (its own "#!/bin/sh" line, no shell on our side).
inline bool writeScript(const QString& path, const QByteArray& body)
{
    return writeFile(path, "#!/bin/sh\n" + body) && ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// Number of lines in a log file (0 when it does not exist).
inline int lineCount(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return int(f.readAll().count('\n'));
}

// Collects the warnings logged while it lives.
class WarningCapture
{
  public:
    WarningCapture()
    {
        previous_ = qInstallMessageHandler(&WarningCapture::handler);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(previous_);
    }
    QStringList messages() const
    {
        QMutexLocker lock(&mutex());
        return store();
    }
    static void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

  private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& store()
    {
        static QStringList s;
        return s;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type != QtWarningMsg)
            return;
        QMutexLocker lock(&mutex());
        store().append(message);
    }
    QtMessageHandler previous_ = nullptr;
};

}  // namespace tls_test
