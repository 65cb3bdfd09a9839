// jsonFileLoad: what it reads, the folder member it adds, and what it logs on failure (never the
// file's text, which holds peppers and passwords).
#include "core/log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

namespace {

struct Captured {
    QtMsgType type;
    QString text;
};

// Qt may call a message handler from several threads, so appends take this lock. The tests clear
// and read the list without it, so they rely on no other thread logging at that moment.
QMutex capturedLock;
QList<Captured> captured;

void captureHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    QMutexLocker guard(&capturedLock);
    captured.append({type, msg});
}

class JsonFileLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failure here returns before the handler is swapped. TearDown still runs then and
        // installs the null `previous`, which gives Qt's default handler back.
        ASSERT_TRUE(dir.isValid());
        captured.clear();
        previous = qInstallMessageHandler(captureHandler);
    }
    void TearDown() override { qInstallMessageHandler(previous); }

    // Truncates a file of the same name, so cases that reuse a name see no older text. The local
    // QFile closes on return, which puts the data on disk before the path is used.
    QString write(const QString& name, const QByteArray& data)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }

    QTemporaryDir dir;
    QtMessageHandler previous = nullptr;
};

TEST_F(JsonFileLoadTest, ReadsObjectAndSetsItsFolder)
{
    struct Case {
        const char* name;
        QByteArray data;
        // Listed in sorted order, because QJsonObject::keys() returns them sorted.
        QStringList keys;
    };
    const Case cases[] = {
        {"object", R"({"nodeId":"n1","listen":{"port":1}})", {"jsonDir", "listen", "nodeId"}},
        {"array", R"([{"nodeId":"n1"}])", {"jsonDir"}},
        {"written jsonDir is replaced", R"({"jsonDir":"/elsewhere","a":true})", {"a", "jsonDir"}},
        {"empty object", "{}", {"jsonDir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write("c.json", c.data);
        QJsonObject out;
        // A top-level array also loads with 0, but nothing from it reaches the object: its one key
        // is then jsonDir.
        ASSERT_EQ(jsonFileLoad(path, out), 0);
        EXPECT_EQ(out.keys(), c.keys);
        EXPECT_EQ(out.value("jsonDir").toString(), dir.path());
    }
    QJsonObject out;
    ASSERT_EQ(jsonFileLoad(write("c.json", R"({"nodeId":"n1"})"), out), 0);
    EXPECT_EQ(out.value("nodeId").toString(), "n1");
    ASSERT_FALSE(captured.isEmpty());
    EXPECT_EQ(captured.last().type, QtDebugMsg);
    // The list still holds the messages of the loop above, so the check looks at the last one.
    EXPECT_EQ(captured.last().text, "path=" + dir.filePath("c.json"));
}

TEST_F(JsonFileLoadTest, RelativePathGivesAbsoluteFolder)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    write("sub/c.json", "{}");
    const QString oldCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QJsonObject out;
    const int rc = jsonFileLoad("sub/c.json", out);
    // The working directory belongs to the whole process. It is put back before the assertion,
    // because a failed ASSERT returns at once and would leave later tests in a deleted folder.
    QDir::setCurrent(oldCwd);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out.value("jsonDir").toString(), dir.filePath("sub"));
}

TEST_F(JsonFileLoadTest, UnreadableFileFailsWithItsPath)
{
    // The second path exists but is a folder, so opening it as a file fails too.
    for (const QString& path : {dir.filePath("missing.json"), dir.path()}) {
        SCOPED_TRACE(path.toStdString());
        captured.clear();
        QJsonObject out;
        EXPECT_EQ(jsonFileLoad(path, out), 1);
        // An assertion, because indexing [1] in a shorter list would be out of range.
        ASSERT_EQ(captured.size(), 2);
        EXPECT_EQ(captured[1].type, QtCriticalMsg);
        EXPECT_EQ(captured[1].text, "fail open " + path);
    }
}

TEST_F(JsonFileLoadTest, ParseErrorLogsWhereAndWhyButNeverTheText)
{
    // The tail of an object. The cases put a broken start before it, so parsing stops with the
    // secrets still unread in the text.
    const QByteArray secrets = R"("sessionPepper":"pepper-s3cret","bootstrap":{"password":"hunter2-secret"}})";
    struct Case {
        const char* name;
        QByteArray data;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"blanks only", "  \n"},
        {"stray comma before secrets", "{\"nodeId\":\"n1\",," + secrets},
        {"missing colon before secrets", "{\"nodeId\" \"n1\"," + secrets},
        {"scalar", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured.clear();
        QJsonObject out;
        EXPECT_EQ(jsonFileLoad(write("bad.json", c.data), out), 1);
        ASSERT_EQ(captured.size(), 2);
        EXPECT_EQ(captured[1].type, QtCriticalMsg);
        // After the two numbers just lower-case letters and spaces may follow, so a quote, brace
        // or digit copied from the file breaks the match.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^offset \\d+ err [1-9]\\d* [a-z][a-z ]+$"))
                        .match(captured[1].text)
                        .hasMatch())
            << captured[1].text.toStdString();
        // Covers the first message as well as the error.
        for (const Captured& m : captured) {
            EXPECT_FALSE(m.text.contains("s3cret")) << m.text.toStdString();
            EXPECT_FALSE(m.text.contains("hunter2")) << m.text.toStdString();
        }
    }
}

}  // namespace
