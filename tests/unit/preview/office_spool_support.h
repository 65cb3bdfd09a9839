// Spool fixtures shared by the producer and worker-mode tests: a temporary spool root, job directories written as
// the producer leaves them, converter scripts and directory ages.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace spool_test
{

// A shell converter: "$out" is the --outdir value, "$in" the input and "$base" its name without the last suffix.
QString writeConverter(const QString& dir, const QString& name, const QString& body);
bool writeBytes(const QString& path, const QByteArray& bytes);
QByteArray readBytes(const QString& path);
QString sha256Hex(const QByteArray& bytes);
// Sets the modification time of a file or directory to now - ageSeconds.
bool setAge(const QString& path, qint64 ageSeconds);
QJsonObject readJson(const QString& path);
// Names of the entries of a directory (hidden ones included), sorted.
QStringList entries(const QString& dir);

class SpoolTest : public ::testing::Test
{
  protected:
    void SetUp() override;

    QString spool() const
    {
        return dir_.filePath(QStringLiteral("spool"));
    }
    QString path(const QString& relative) const
    {
        return dir_.filePath(relative);
    }
    // A job directory in the state with the input and its manifest as the producer writes them; manifest members
    // in `overrides` replace the computed ones.
    QString addJob(const QString& state, const QString& id, const QString& inputName, const QByteArray& input,
                   const QJsonObject& overrides = {});
    QJsonObject manifestFor(const QString& id, const QString& inputName, const QByteArray& input) const;

    QTemporaryDir dir_;
};

}  // namespace spool_test
