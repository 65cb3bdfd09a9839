// The process-wide logger: file and console line formats, echo and colour rules, log folder
// choice, rotation, pruning and the failure paths that fall back to standard error.
#include "core/log.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    // The name is kept as a pointer, so it must outlive the object; the callers here pass
    // literals. An empty optional asks for the variable to be unset, which is not the same as
    // setting it to an empty value.
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name)
    {
        // old_ stays empty when the variable was unset, so the destructor can tell that from a
        // variable set to nothing.
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    // Nested objects for one variable unwind in reverse order, so each puts back the value it
    // found, such as the fixture's setting after a test's own.
    ~ScopedEnv()
    {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

// Sends a file descriptor (1 or 2) into a temporary file until take() or destruction.
class FdCapture {
public:
    // Redirects the descriptor itself and not the stdio stream, so writes that bypass stdio are
    // caught too.
    explicit FdCapture(int fd) : fd_(fd)
    {
        // Text still buffered from before belongs to the old target; without the flush it would
        // end up in the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        std::FILE* f = std::tmpfile();
        tmp_ = f;
        saved_ = dup(fd_);
        dup2(fileno(tmp_), fd_);
    }
    ~FdCapture() { take(); }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Ends the capture and returns its text. A second call, such as the one from the destructor,
    // finds saved_ at -1 and returns the same data without touching the descriptor again.
    QByteArray take()
    {
        if (saved_ < 0)
            return data_;
        // Must come before the descriptor is put back, or text still in the stdio buffers would go
        // to the real output and be missing from the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        // The redirected descriptor was a duplicate of this file's own and shares its offset,
        // which now stands at the end of what was written.
        std::rewind(tmp_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, tmp_)) > 0)
            data_.append(buf, qsizetype(n));
        std::fclose(tmp_);
        return data_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::FILE* tmp_ = nullptr;
    QByteArray data_;
};

// A file that cannot be opened gives the same empty result as an empty file, so tests that must
// tell them apart also check that it exists.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Splitting "a\nb\n" gives a, b and an empty piece after the last newline, which is dropped so
// that size() is the number of lines. Empty input gives an empty list. A last line without a
// newline still counts.
QList<QByteArray> linesOf(const QByteArray& data)
{
    QList<QByteArray> lines = data.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

const QByteArray kEscape(1, '\x1b');

// Emits one message straight into the handler with a chosen function text and line.
void emitMessage(QtMsgType type, const char* function, int line, const QString& msg)
{
    // Calling the handler directly lets a test fix the function and line, and send QtFatalMsg
    // without the abort that qFatal brings.
    QMessageLogContext context("file.cpp", line, function, "default");
    logMessageHandler(type, context, msg);
}

// The current file has no dash after its base name and so does not match. Folders are left out
// even when their name fits.
QStringList rotatedNames(const QString& dir, const QString& base)
{
    return QDir(dir).entryList({base + "-*.log"}, QDir::Files, QDir::Name);
}

// Every test starts with the log folder in its own temporary directory, the echo off, no colour
// variable set, and ends with Qt's previous message handler back in place.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override { logResetForTests(); }

    void init(const QString& base = QStringLiteral("zulvas-drogon"), qint64 limit = 33554432)
    {
        // The colour check made by logInit prints a line when standard output is not a terminal.
        // The capture hides that line and also makes standard output a file, so the colour result
        // is the same when the tests run in a real terminal.
        FdCapture swallowIsatty(STDOUT_FILENO);
        logInit(base, limit);
    }
    QString logPath(const QString& base = QStringLiteral("zulvas-drogon")) const
    {
        return dir.filePath(base + ".log");
    }

    // Must be declared before logDir, whose initialiser reads its path. Members go in reverse
    // order, so the variable is restored before the folder is deleted.
    QTemporaryDir dir;
    ScopedEnv logDir{"ZULVA_LOG_DIR", dir.path().toUtf8()};
    // With the echo off, text on standard error in a test comes from a path that ignores this
    // setting, which the failure tests count on.
    ScopedEnv echo{"ZULVA_LOG_STDERR", QByteArray("0")};
    ScopedEnv conEmu{"ConEmuANSI", std::nullopt};
    ScopedEnv msys{"MSYSTEM", std::nullopt};
    ScopedEnv wt{"WT_SESSION", std::nullopt};
};

TEST_F(LogTest, InstallsHandlerOpensLazilyAndResetRestoresPreviousHandler)
{
    init();
    EXPECT_FALSE(QFileInfo::exists(logPath())) << "logInit must open nothing";

    // Must stay directly above the qInfo call, whose line number is expected in the file.
    const int line = __LINE__ + 1;
    qInfo("hello %d", 42);
    const QList<QByteArray> lines = linesOf(readFile(logPath()));
    ASSERT_EQ(lines.size(), 1);
    // A line number is padded to five places and followed by one space: 77 gives 77, three spaces
    // of padding, one more space, then the text.
    EXPECT_TRUE(lines[0].endsWith(QByteArray::number(line).leftJustified(5) + " hello 42")) << lines[0].constData();

    logResetForTests();
    qInfo("after reset");
    // The message after the reset went to the previous handler, so the file still has one line.
    EXPECT_EQ(linesOf(readFile(logPath())).size(), 1);
}

TEST_F(LogTest, FileAndConsoleLinesFollowTheirFormats)
{
    struct Case {
        const char* function;
        const char* shortName;
    };
    // The short name is the last word before the first parenthesis, cut to 30 characters. The
    // letters a to z with 0123 make exactly 30 and stay whole; one more digit is dropped. In the
    // second case 13 characters of scope leave room for 17 of the name. Without a parenthesis the
    // text stands as it is, and a null function counts as empty.
    const Case cases[] = {
        {"int main(int, char**)", "main"},
        {"bool {anonymous}::configureRequiredNodeTlsBackend(const VyrnConfig&)", "{anonymous}::configureRequired"},
        {"void VyrnDb::open() const", "VyrnDb::open"},
        {"void abcdefghijklmnopqrstuvwxyz0123(int)", "abcdefghijklmnopqrstuvwxyz0123"},
        {"void abcdefghijklmnopqrstuvwxyz01234(int)", "abcdefghijklmnopqrstuvwxyz0123"},
        {"no_parenthesis_here", "no_parenthesis_here"},
        {"  static  void   spaced(int)", "spaced"},
        {"", ""},
        {nullptr, ""},
    };
    ScopedEnv echoOn("ZULVA_LOG_STDERR", QByteArray("1"));
    init();
    // The handler runs on the thread that logs, so the expected id is the test's own. It is padded
    // to nine places, but a longer pointer is not cut.
    const QByteArray thread = QString::asprintf("%-9p", static_cast<void*>(QThread::currentThreadId())).toUtf8();
    // Splits a line into the time, a right-aligned number and the rest. The first two cannot be
    // predicted, so they are taken from the file line and reused to build the expected console
    // line.
    const QRegularExpression head(QStringLiteral("^(\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) ( {0,9}\\d+) (.*)$"));

    int line = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function ? c.function : "(null)");
        const QString msg = QStringLiteral("message %1 \u00e9").arg(line);
        FdCapture err(STDERR_FILENO);
        emitMessage(QtWarningMsg, c.function, line, msg);
        const QByteArray console = err.take();

        // Read straight after the message with the logger still open, so each line must have
        // reached the file by the time the handler returns.
        const QByteArray fileLine = linesOf(readFile(logPath())).last();
        const QRegularExpressionMatch m = head.match(QString::fromUtf8(fileLine));
        ASSERT_TRUE(m.hasMatch()) << fileLine.constData();
        EXPECT_EQ(m.captured(2).size(), 10);
        // The name field is at least 20 wide and does not cut the 30-character names. The message
        // is added as bytes, since its last letter takes two in UTF-8.
        const QByteArray tail =
            QString::asprintf("%-20s %-5d ", c.shortName, line).toUtf8() + msg.toUtf8();
        EXPECT_EQ(m.captured(3).toUtf8(), thread + ' ' + tail);
        // The console line carries the same time and number as the file line but leaves out
        // thread, function and line.
        EXPECT_EQ(console, (m.captured(1) + ' ' + m.captured(2) + ' ' + msg + '\n').toUtf8());
        ++line;
    }
}

TEST_F(LogTest, EchoToStderrFollowsTrimmedZeroOnly)
{
    struct Case {
        std::optional<QByteArray> value;
        bool echoed;
    };
    // Only a value that trims to 0 turns the echo off. Words such as false and no leave it on, as
    // do an empty value and an unset variable.
    const Case cases[] = {
        {std::nullopt, true}, {QByteArray("1"), true},    {QByteArray(""), true}, {QByteArray("false"), true},
        {QByteArray("no"), true}, {QByteArray("0"), false}, {QByteArray(" 0 "), false},
    };
    init();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value->constData() : "(unset)");
        // Re-read for every message: the variable changes between messages of one logger.
        ScopedEnv echo("ZULVA_LOG_STDERR", c.value);
        // The running number keeps a case from being satisfied by the file line of an earlier one.
        const QString msg = QStringLiteral("echo case %1").arg(++n);
        FdCapture err(STDERR_FILENO);
        qInfo("%s", qPrintable(msg));
        EXPECT_EQ(err.take().contains(msg.toUtf8()), c.echoed);
        EXPECT_TRUE(readFile(logPath()).contains(msg.toUtf8()));
    }
}

TEST_F(LogTest, EmptyBaseNameIsConsoleOnly)
{
    init(QString());
    FdCapture err(STDERR_FILENO);
    qWarning("console only");
    EXPECT_TRUE(err.take().contains("console only")) << "echo must not depend on ZULVA_LOG_STDERR without a file";
    // With no base name the logger must not create even an empty file in the folder.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(LogTest, ColourFlagPicksPrefixAndSuffixPerType)
{
    const QByteArray reset = kEscape + "[0m";
    struct Case {
        QtMsgType type;
        QByteArray prefix;
    };
    const Case cases[] = {
        {QtDebugMsg, kEscape + "[32;1m"},   {QtWarningMsg, kEscape + "[33;1m"}, {QtCriticalMsg, kEscape + "[31;1m"},
        {QtFatalMsg, kEscape + "[35;1m"},   {QtInfoMsg, kEscape + "[36;1m"},
    };
    ScopedEnv echoOn("ZULVA_LOG_STDERR", QByteArray("1"));
    {
        // Set around init() alone: the messages below are coloured although the variable is gone
        // by then, so the choice is made once, at logInit, and kept.
        ScopedEnv terminal("WT_SESSION", QByteArray("1"));
        init();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        FdCapture err(STDERR_FILENO);
        emitMessage(c.type, "void f()", 1, QStringLiteral("coloured"));
        const QByteArray out = err.take();
        // The digit that begins the date must follow the prefix at once, with nothing between
        // them.
        EXPECT_TRUE(out.startsWith(c.prefix) && out.size() > c.prefix.size() && isdigit(out.at(c.prefix.size())))
            << out.constData();
        // The reset comes after the newline, not before it.
        EXPECT_TRUE(out.endsWith(" coloured\n" + reset)) << out.constData();
    }
    EXPECT_FALSE(readFile(logPath()).contains(kEscape)) << "the file never carries colour";

    logResetForTests();
    init();  // stdout is not a terminal here and no variable is set
    FdCapture err(STDERR_FILENO);
    qCritical("plain");
    EXPECT_FALSE(err.take().contains(kEscape));
}

// Needs no fixture, as the function is called directly and no logger is started. The three
// variables are cleared first, because the shell that runs the tests may have set them.
TEST(ConsoleColour, DecidedByVariablesThenByTerminalOnStdout)
{
    ScopedEnv conEmu("ConEmuANSI", std::nullopt);
    ScopedEnv msys("MSYSTEM", std::nullopt);
    ScopedEnv wt("WT_SESSION", std::nullopt);
    {
        FdCapture out(STDOUT_FILENO);  // a file: not a terminal
        EXPECT_FALSE(consoleSupportsAnsiColour());
        EXPECT_EQ(out.take(), QByteArray("_isatty\n"));
    }
    for (const char* name : {"ConEmuANSI", "MSYSTEM", "WT_SESSION"}) {
        SCOPED_TRACE(name);
        ScopedEnv set(name, QByteArray(""));  // set, even empty, is enough
        FdCapture out(STDOUT_FILENO);
        EXPECT_TRUE(consoleSupportsAnsiColour());
        // A variable settles the answer before standard output is looked at, so the line from the
        // terminal check is not printed.
        EXPECT_EQ(out.take(), QByteArray());
    }

    // A pseudo terminal lets the test run without a real one. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo terminal available";
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Otherwise test output still in the buffer would go to the pseudo terminal and be read below
    // as if the check had printed it.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    // Kept in a variable and checked after standard output is back, because a failing check would
    // print its report into the pseudo terminal.
    const bool colour = consoleSupportsAnsiColour();
    // Pushes out whatever the function printed while the descriptor still points to the pseudo
    // terminal.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);
    char buf[64];
    const int flags = fcntl(master, F_GETFL);
    // The expected case is that there is nothing to read, and a blocking read could then hang.
    // Here read() returns 0 or -1, which is why the check below accepts everything up to 0.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = read(master, buf, sizeof buf);
    close(master);
    EXPECT_TRUE(colour);
    EXPECT_LE(n, 0) << "nothing may be printed on a terminal";
}

TEST_F(LogTest, LogFolderFromVariableWorkingDirectoryOrBesideExecutable)
{
    // Set but empty: the working directory.
    {
        ScopedEnv empty("ZULVA_LOG_DIR", QByteArray(""));
        const QString oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir.path()));
        init(QStringLiteral("cwdlog"));
        qInfo("in cwd");
        logResetForTests();
        // Put back before the check, since the working directory is shared by the whole process
        // and the temporary one is deleted later.
        QDir::setCurrent(oldCwd);
        EXPECT_TRUE(readFile(dir.filePath("cwdlog.log")).contains("in cwd"));
    }
    // Unset: "<executable dir>/../log/<base>.log", the folder created when missing.
    {
        ScopedEnv unset("ZULVA_LOG_DIR", std::nullopt);
        // This part writes outside the temporary folder, so process id and time make a name that
        // does not meet the logs of other runs.
        const QString base = QStringLiteral("logtest-%1-%2").arg(getpid()).arg(QDateTime::currentMSecsSinceEpoch());
        const QString logFolder = QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).absolutePath() + "/../log";
        // Noted before the logger can create the folder, so that the clean-up removes it only when
        // this test made it. rmdir also refuses a folder that still holds files.
        const bool folderExisted = QFileInfo::exists(logFolder);
        init(base);
        qInfo("beside executable");
        logResetForTests();
        const QString path = logFolder + "/" + base + ".log";
        EXPECT_TRUE(readFile(path).contains("beside executable"));
        QFile::remove(path);
        if (!folderExisted)
            QDir().rmdir(logFolder);
    }
}

// Uses lstat, so a symbolic link would show its own mode and not that of its target. A failed call
// gives 0, which no caller expects, so a missing file makes the comparison fail.
static mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

// Log lines can carry one-time codes: folders the logger creates and every log file it writes,
// rotated ones too, are owner-only whatever the umask lets through; a folder that already existed
// keeps its mode, and a log file an older run left readable is narrowed when it is opened.
TEST_F(LogTest, LogFoldersAndFilesAreOwnerOnly)
{
    const mode_t oldUmask = ::umask(0);  // the loosest umask: nothing is taken away by it
    // None of the three levels exists yet, and each one the logger creates is checked.
    const QString folder = dir.filePath("var/log/zulvas");
    {
        ScopedEnv logDir("ZULVA_LOG_DIR", folder.toUtf8());
        // A line here is a prefix of about 70 bytes, 100 letters and a newline. Two lines make
        // about 342 bytes and three about 513, so the third message passes 400 and rotates, and so
        // does the sixth. That leaves no current file until the tail message.
        init(QStringLiteral("zulvas-drogon"), 400);
        for (int i = 0; i < 6; ++i)
            emitMessage(QtInfoMsg, "void f()", 10, QString(100, QLatin1Char('a' + i)));
        emitMessage(QtInfoMsg, "void f()", 11, QStringLiteral("tail"));  // reopens the current file
        logResetForTests();
    }
    EXPECT_EQ(modeOf(dir.filePath("var")), mode_t(0700));
    EXPECT_EQ(modeOf(dir.filePath("var/log")), mode_t(0700));
    EXPECT_EQ(modeOf(folder), mode_t(0700));
    const QStringList rotated = rotatedNames(folder, "zulvas-drogon");
    ASSERT_FALSE(rotated.isEmpty());
    for (const QString& name : rotated)
        EXPECT_EQ(modeOf(folder + "/" + name), mode_t(0600)) << name.toStdString();
    EXPECT_EQ(modeOf(folder + "/zulvas-drogon.log"), mode_t(0600));

    // An existing shared folder and an old readable log file.
    const QString shared = dir.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    // Set explicitly, because with the umask at 0 mkpath would leave the folder wider open than
    // 0755.
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
    const QString old = shared + "/zulvas-drogon.log";
    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old line\n");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0644), 0);
    {
        ScopedEnv logDir("ZULVA_LOG_DIR", shared.toUtf8());
        init();
        qInfo("new line");
        logResetForTests();
    }
    ::umask(oldUmask);
    EXPECT_EQ(modeOf(shared), mode_t(0755));
    EXPECT_EQ(modeOf(old), mode_t(0600));
    // The narrowed file is opened for appending, so the line of the older run is still there.
    EXPECT_TRUE(readFile(old).startsWith("old line\n"));
    EXPECT_TRUE(readFile(old).contains("new line"));
}

// With a fixed prefix width, a message is sized so that the file reaches the limit exactly, or
// stops one byte short of it.
TEST_F(LogTest, RotatesOnceTheFileReachesTheLimit)
{
    for (const int shortBy : {1, 0}) {
        SCOPED_TRACE(shortBy);
        QTemporaryDir d;
        ScopedEnv logDir("ZULVA_LOG_DIR", d.path().toUtf8());
        const qint64 limit = 600;
        init(QStringLiteral("zulvas-drogon"), limit);
        const QString path = d.filePath("zulvas-drogon.log");

        emitMessage(QtInfoMsg, "void f()", 10, QStringLiteral("first"));
        const qint64 afterFirst = QFileInfo(path).size();
        // The size after the first message less its five letters and the newline. It holds for the
        // next message too, because 10 and 11 fill the same padded field.
        const qint64 prefix = afterFirst - qint64(strlen("first")) - 1;
        // With a prefix of 70 the first line takes 76 bytes, and the message gets 600 - 76 - 70 -
        // 1 = 453 letters. Its line is 524 bytes and the file is exactly 600. With shortBy 1 it
        // has 452 letters and the file stops at 599.
        const qint64 msgLen = limit - afterFirst - prefix - 1 - shortBy;
        emitMessage(QtInfoMsg, "void f()", 11, QString(msgLen, QLatin1Char('x')));

        const QStringList rotated = rotatedNames(d.path(), "zulvas-drogon");
        if (shortBy) {
            EXPECT_TRUE(rotated.isEmpty());
            EXPECT_EQ(QFileInfo(path).size(), limit - 1);
        } else {
            ASSERT_EQ(rotated.size(), 1);
            // Date, time, milliseconds and a trailing counter follow the base name.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^zulvas-drogon-\\d{8}-\\d{6}-\\d{3}-\\d+\\.log$"))
                            .match(rotated[0])
                            .hasMatch())
                << rotated[0].toStdString();
            const QByteArray kept = readFile(d.filePath(rotated[0]));
            EXPECT_EQ(kept.size(), limit);
            EXPECT_TRUE(kept.endsWith(QByteArray(msgLen, 'x') + '\n')) << "the rotated file keeps that message";
            EXPECT_FALSE(QFileInfo::exists(path)) << "the next message opens the fresh file";
            emitMessage(QtInfoMsg, "void f()", 12, QStringLiteral("fresh"));
            EXPECT_EQ(linesOf(readFile(path)).size(), 1);
        }
        logResetForTests();
    }
}

TEST_F(LogTest, QuickRotationsGetDistinctNamesAndFollowTheLogFolder)
{
    // The file reaches one byte with the first line, so each message ends up alone in its own
    // rotated file.
    init(QStringLiteral("zulvas-drogon"), 1);  // every line rotates
    for (int i = 0; i < 3; ++i)
        qInfo("line %d", i);

    const QStringList names = rotatedNames(dir.path(), "zulvas-drogon");
    ASSERT_EQ(names.size(), 3);
    const QRegularExpression counter(QStringLiteral("-(\\d+)\\.log$"));
    QSet<qint64> counters;
    QSet<QByteArray> contents;
    for (const QString& name : names) {
        counters.insert(counter.match(name).captured(1).toLongLong());
        const QList<QByteArray> lines = linesOf(readFile(dir.filePath(name)));
        ASSERT_EQ(lines.size(), 1);
        contents.insert(lines[0].right(6));
    }
    // Three quick rotations can fall in the same millisecond, so the counter has to keep the names
    // apart. If two names were equal, one rotation would replace another's file.
    EXPECT_EQ(counters.size(), 3);
    EXPECT_EQ(contents, (QSet<QByteArray>{"line 0", "line 1", "line 2"}));

    // The file reopened after a rotation follows a changed ZULVA_LOG_DIR.
    QTemporaryDir other;
    ScopedEnv moved("ZULVA_LOG_DIR", other.path().toUtf8());
    qInfo("moved");
    // The limit of 1 still holds, so the line is already in a rotated file in the new folder, and
    // the old folder keeps its three.
    EXPECT_EQ(rotatedNames(other.path(), "zulvas-drogon").size(), 1);
    EXPECT_EQ(rotatedNames(dir.path(), "zulvas-drogon").size(), 3);
}

// Opening the log prunes; so does each rotation, whose fresh file is then the newest.
TEST_F(LogTest, KeepsTheEightNewestRotatedFiles)
{
    struct Case {
        qint64 limit;
        int firstKept;  // of the ten old files, numbered oldest first
        bool rotates;
    };
    // With limit 0 nothing rotates and opening keeps eight of ten, so numbers 0 and 1 go. With
    // limit 1 the fresh rotated file takes one of the eight places, seven old ones remain, and
    // number 2 goes as well.
    const Case cases[] = {{0, 2, false}, {1, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        QTemporaryDir d;
        ScopedEnv logDir("ZULVA_LOG_DIR", d.path().toUtf8());
        // A day in the past, so the file rotated during the test is newer than all of these.
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        auto make = [&](const QString& name, int minutes) {
            QFile f(d.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("old\n");
            // The bytes must be written before the time is set, or the write at close would move
            // the modification time to now.
            ASSERT_TRUE(f.flush());
            ASSERT_TRUE(f.setFileTime(base.addSecs(minutes * 60), QFileDevice::FileModificationTime));
        };
        // Names sort oldest first, so a name sort would keep the wrong ones.
        for (int i = 0; i < 10; ++i)
            make(QStringLiteral("zulvas-drogon-%1.log").arg(QChar('a' + i)), i);
        // The next three files are older than all the numbered ones, so a pruner that matched too
        // widely would delete them first. The folder below fits the name pattern but is not a
        // file.
        make("other-1.log", -100);
        make("other-2.log", -99);
        make("zulvas-drogon.txt", -98);
        ASSERT_TRUE(QDir(d.path()).mkdir("zulvas-drogon-folder.log"));

        init(QStringLiteral("zulvas-drogon"), c.limit);
        // logInit opens nothing, so this message is what triggers the pruning.
        qInfo("open prunes");

        QStringList expected;
        for (int i = c.firstKept; i < 10; ++i)
            expected << QStringLiteral("zulvas-drogon-%1.log").arg(QChar('a' + i));
        QStringList kept = rotatedNames(d.path(), "zulvas-drogon");
        // The old names end in a letter and the rotated one in a counter, which tells them apart.
        // With no match value(0) gives an empty string, and removing that from the list below
        // changes nothing.
        const QString fresh = kept.filter(QRegularExpression(QStringLiteral("-\\d+\\.log$"))).value(0);
        EXPECT_EQ(!fresh.isEmpty(), c.rotates);
        if (c.rotates) {
            EXPECT_TRUE(readFile(d.filePath(fresh)).contains("open prunes"));
        }
        kept.removeAll(fresh);
        EXPECT_EQ(kept, expected);
        for (const char* untouched : {"other-1.log", "other-2.log", "zulvas-drogon.txt", "zulvas-drogon-folder.log"})
            EXPECT_TRUE(QFileInfo::exists(d.filePath(untouched))) << untouched;
        logResetForTests();
    }
}

TEST_F(LogTest, FailedRenameReopensTheOldFileAndEchoes)
{
    init(QStringLiteral("zulvas-drogon"), 400);
    qInfo("first");
    // The open file loses its name, so the rename at the next rotation fails.
    ASSERT_TRUE(QFile::remove(logPath()));

    FdCapture err(STDERR_FILENO);
    // The 500 letters alone pass the limit of 400, so this message triggers the rotation. It was
    // written to the file that has no name any more, which is why it is missing from the reopened
    // one and has to be echoed.
    qInfo("%s", QByteArray(500, 'y').constData());
    // The old file is open again at once, so a new log folder is not picked up yet.
    QTemporaryDir other;
    ScopedEnv moved("ZULVA_LOG_DIR", other.path().toUtf8());
    qInfo("third");
    const QByteArray echoed = err.take();

    EXPECT_TRUE(echoed.contains(QByteArray(500, 'y'))) << "a line behind a failed rotation is echoed";
    // Logging is back to normal after the reopening, so the echo setting of 0 applies again.
    EXPECT_FALSE(echoed.contains("third"));
    EXPECT_TRUE(rotatedNames(dir.path(), "zulvas-drogon").isEmpty());
    const QList<QByteArray> lines = linesOf(readFile(logPath()));
    ASSERT_EQ(lines.size(), 1) << "the old name is reopened in append mode";
    EXPECT_TRUE(lines[0].endsWith(" third"));
}

TEST_F(LogTest, WriteErrorIsEchoedWhateverTheVariableSays)
{
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "/dev/full missing";
    // Opening /dev/full succeeds, but writes to it fail with a full-disk error, so this reaches
    // the write failure and not the open failure.
    ASSERT_TRUE(QFile::link("/dev/full", logPath()));
    init();
    FdCapture err(STDERR_FILENO);
    qWarning("disk full");
    EXPECT_TRUE(err.take().contains("disk full"));
}

TEST_F(LogTest, UnusableFolderReportsAndRetriesAtTheNextMessage)
{
    // An ordinary file in the place of a parent folder, so the folder below it cannot be created
    // while the file stands.
    const QString blocker = dir.filePath("blocker");
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString folder = blocker + "/sub";
    const QString path = folder + "/zulvas-drogon.log";
    ScopedEnv logDir("ZULVA_LOG_DIR", folder.toUtf8());

    struct Case {
        bool colour;
        QByteArray failOpen;
    };
    // The open failure starts with a newline of its own, before the colour prefix. The report on
    // the folder comes first and is plain in both cases.
    const Case cases[] = {
        {false, "\nFailOpen " + path.toUtf8() + "\n"},
        {true, "\n" + kEscape + "[31;1mFailOpen " + path.toUtf8() + "\n" + kEscape + "[0m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        {
            ScopedEnv terminal("WT_SESSION", c.colour ? std::optional<QByteArray>("1") : std::nullopt);
            init();
        }
        // The second message must give the full report again, which shows that the logger tries to
        // open the file anew each time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            FdCapture err(STDERR_FILENO);
            qWarning("lost %d", attempt);
            const QByteArray out = err.take();
            EXPECT_TRUE(out.startsWith("FailCreateLogDir " + folder.toUtf8() + "\n" + c.failOpen)) << out.constData();
            // The message itself is echoed too, although the variable is 0, since there is no file
            // to hold it.
            EXPECT_TRUE(out.contains(" lost " + QByteArray::number(attempt) + "\n"));
        }
        logResetForTests();
    }

    // Once the folder can be made, the next message opens the file.
    init();
    ASSERT_TRUE(QFile::remove(blocker));
    FdCapture err(STDERR_FILENO);
    qWarning("found");
    // The folder and file open without a report, and with the echo off nothing else may reach
    // standard error.
    EXPECT_EQ(err.take(), QByteArray());
    EXPECT_TRUE(readFile(path).contains(" found"));
}

TEST_F(LogTest, ConcurrentMessagesNeverInterleaveAcrossRotations)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    // 1200 lines of roughly 120 bytes make about 144,000, so a limit of 32,768 gives about four
    // rotations. Nearing eight would let pruning delete lines that are counted below.
    init(QStringLiteral("zulvas-drogon"), 32 * 1024);  // a handful of rotations, fewer than 8
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i)
                qInfo("worker %d message %d %s", t, i, "padding-padding-padding");
        });
    // The files are read after all workers have ended, so no line is still on its way.
    for (std::thread& th : threads)
        th.join();

    QByteArray all;
    QStringList files = rotatedNames(dir.path(), "zulvas-drogon");
    ASSERT_GE(files.size(), 2);
    ASSERT_LE(files.size(), 8);
    // The lines since the last rotation are in the current file. If it does not exist, readFile
    // adds nothing.
    files << "zulvas-drogon.log";
    for (const QString& f : files)
        all += readFile(dir.filePath(f));

    // Anchored at both ends: a line cut short or mixed with another thread's text fails. One digit
    // is enough for the worker while there are fewer than ten threads.
    const QRegularExpression shape(QStringLiteral(
        "^\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} +\\d+ 0x[0-9a-f]+ +\\S+ +\\d+ +worker (\\d) message (\\d+) padding-padding-padding$"));
    QSet<QString> seen;
    for (const QByteArray& line : linesOf(all)) {
        const QRegularExpressionMatch m = shape.match(QString::fromUtf8(line));
        ASSERT_TRUE(m.hasMatch()) << line.constData();
        seen.insert(m.captured(1) + ':' + m.captured(2));
    }
    // The set of worker and message pairs shows that none is lost; the line count below shows that
    // none is written twice.
    EXPECT_EQ(seen.size(), kThreads * kPerThread);
    EXPECT_EQ(linesOf(all).size(), kThreads * kPerThread);
}

}  // namespace
