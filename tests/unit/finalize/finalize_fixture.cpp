/*
 * Builds a fresh environment for each finalize case: it writes a configuration, has the server
 * program create the database from it, and opens that database in this process. Seeding goes
 * through a separate tool process, whose JSON reply supplies the row and file ids that the path
 * helpers and SQL helpers then take. The clamd daemon is shared by a whole suite, while the
 * configuration, the connection and the tenant row belong to one case. Both decrypt routes start
 * from the same stored key material; one continues with the tests' reference cipher code, the
 * other with command-line programs.
 */
#include "finalize_fixture.h"

#include "../crypto/crypto_test_support.h"
#include "db/vyrn_server_instance.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "zulvas_test_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

using namespace finalize_test;

// Static, so the classes derived from the fixture share this one pointer; each suite fills it in
// SetUpTestSuite and clears it in TearDownTestSuite.
zulvas_test::ClamdDaemon* FinalizeTest::daemon_ = nullptr;
// Keeps the text of a failed suite-level start, so that SetUp can report it in each case.
std::string FinalizeTest::failure_;

namespace finalize_test {

// Gives 64 lowercase hex digits, the form the tests put into a sidecar's plainSha256.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Reproducible test content from a xorshift generator: the same seed gives the same bytes, and a
// shorter result is a prefix of a longer one. With seed 0 the state starts at 1, becomes 270369
// (hex 42021) after the first round, and the first byte is hex 21.
QByteArray patternBytes(qint64 size, quint32 seed)
{
    // Uninitialized storage is enough because the loop writes each byte.
    QByteArray out(size, Qt::Uninitialized);
    // A zero state would stay zero through the shifts and xors; the +1 makes seed 0 start at 1.
    // The unsigned product wraps at 32 bits, which sets the streams of neighbouring seeds apart.
    quint32 x = seed * 2654435761u + 1;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

}  // namespace finalize_test

void FinalizeTest::SetUpTestSuite()
{
    daemon_ = new zulvas_test::ClamdDaemon();
    // The failure is stored here and asserted in SetUp, so no case runs its body without a
    // scanner.
    if (!daemon_->start())
        failure_ = daemon_->failure().toStdString();
}

void FinalizeTest::TearDownTestSuite()
{
    delete daemon_;
    daemon_ = nullptr;
}

void FinalizeTest::SetUp()
{
    // Comes before any use of daemon_, whose socket path goes into the configuration below.
    ASSERT_TRUE(failure_.empty()) << failure_;
    // Every case begins as in a process of its own: no server-instance view or reader left by an earlier case, whose
    // reader would open that case's removed database.
    vyrnPublishServerInstanceView(nullptr);
    vyrnInstallServerInstanceViewReader({});
    // A daemon that an earlier case left stopped is started again, so cases do not depend on their
    // order.
    if (!daemon_->running()) {
        ASSERT_TRUE(daemon_->start()) << daemon_->failure().toStdString();
    }
    ASSERT_TRUE(server_.isValid());
    const QString work = server_.workDir();
    QJsonObject json = zulvas_test::minimalValidConfig(server_.dataRoot());
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    // wrappedKey later reads the key file from this same setting.
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.enabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.mode"), QStringLiteral("localSocket"));
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), daemon_->socketPath());
    zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                work + QStringLiteral("/state/control.json"));
    // Runs after the defaults, so a subclass can override any of them, and before the file is
    // written, so the child processes and loadConfig see the same values.
    adjustConfig(json);
    configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
    ASSERT_FALSE(configPath_.isEmpty());
    // The schema is created in a child process that must have exited with 0 before this process
    // opens the database.
    const zulvas_test::ProcessResult init = server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
    QString err;
    // Loading the written file, rather than reusing the JSON, gives the test the configuration as
    // the server code reads it.
    config_ = loadConfig(configPath_, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    handle_ = std::make_unique<VyrnDb>(config_);
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    // The row's id is kept because the storage path helpers derive the tenant's directory from it.
    tenantId_ = zulvas_test::insertTestRow(db(), QStringLiteral("tenant_corp"),
                                           {{QStringLiteral("corp_id"), config_.tenant.corpId},
                                            {QStringLiteral("name"), QStringLiteral("T")},
                                            {QStringLiteral("created_at"), 1},
                                            {QStringLiteral("updated_at"), 1}},
                                           &err);
    ASSERT_GT(tenantId_, 0) << err.toStdString();
    // The user name must match the one seed() sends with each task.
    zulvas_test::insertTestRow(db(), QStringLiteral("app_user"),
                               {{QStringLiteral("corp_id"), config_.tenant.corpId},
                                {QStringLiteral("tenant_id"), tenantId_},
                                {QStringLiteral("username"), QStringLiteral("alice")},
                                {QStringLiteral("created_at"), 1},
                                {QStringLiteral("updated_at"), 1}},
                               &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
}

// Runs even when SetUp stopped at a failed assertion, so handle_ may still be null, which reset()
// accepts.
void FinalizeTest::TearDown()
{
    // The handle goes before the thread's connections to that database are released, so none is
    // released while the handle is still held.
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Passes the input as one compact JSON argument, or leaves that argument out when the object is
// empty. Failures are recorded without ending the case, and output that is not a JSON object comes
// back as an empty object.
QJsonObject FinalizeTest::tool(const QString& command, const QJsonObject& in)
{
    QProcess p;
    QStringList args{QStringLiteral("-c"), configPath_, command};
    if (!in.isEmpty())
        args << QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact));
    p.start(QStringLiteral(ZULVAS_PIPELINE_TOOL), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Only the last line is parsed, so earlier output lines do no harm. Splitting empty output
    // still yields one empty element, which keeps last() valid.
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

// Writes each content to a file, describes the files to the tool in one JSON request, and joins
// the ids in the reply with the contents held here, so that a test can compare stored results with
// the original bytes.
SeededTask FinalizeTest::seed(const QList<FileSpec>& files, const QJsonObject& taskFields)
{
    QJsonObject in = taskFields;
    in.insert(QStringLiteral("username"), QStringLiteral("alice"));
    // The task comes from this node unless the caller names another.
    if (!in.contains(QStringLiteral("srcNode")))
        in.insert(QStringLiteral("srcNode"), config_.nodeId);
    QJsonArray list;
    for (const FileSpec& f : files) {
        // The counter runs on across calls within a case, so a second seed() does not overwrite
        // the files of the first.
        const QString path = QDir(server_.workDir()).filePath(QStringLiteral("content-%1.bin").arg(++contentFiles_));
        EXPECT_TRUE(writeAll(path, f.content));
        QJsonObject o{{QStringLiteral("name"), QStringLiteral("f.bin")},
                      {QStringLiteral("chunkSize"), f.chunkSize},
                      {QStringLiteral("hashScheme"), f.scheme},
                      {QStringLiteral("ready"), f.ready}};
        // A ready file is given by its content path, an unready one by its size alone: 5000 bytes
        // of content become size 5000.
        if (f.ready)
            o.insert(QStringLiteral("content"), path);
        else
            o.insert(QStringLiteral("size"), qint64(f.content.size()));
        if (!f.declaredSha256.isEmpty())
            o.insert(QStringLiteral("sha256"), f.declaredSha256);
        list.append(o);
    }
    in.insert(QStringLiteral("files"), list);
    const QJsonObject line = tool(QStringLiteral("seed-task"), in);
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool())
        << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
    const QJsonObject data = line.value(QStringLiteral("data")).toObject();
    SeededTask task;
    task.taskPk = data.value(QStringLiteral("taskPk")).toInteger();
    task.taskId = data.value(QStringLiteral("taskId")).toString();
    const QJsonArray seeded = data.value(QStringLiteral("files")).toArray();
    // Contents are matched to ids by position, so the reply must list the files in request order.
    for (int i = 0; i < seeded.size(); ++i) {
        const QJsonObject f = seeded.at(i).toObject();
        task.files.append(SeededFile{f.value(QStringLiteral("filePk")).toInteger(),
                                     f.value(QStringLiteral("fileId")).toString(),
                                     i < files.size() ? files.at(i).content : QByteArray()});
    }
    return task;
}

// Returns the first column of the first row. No row gives an invalid QVariant, which toInt() turns
// into 0 and toString() into an empty string; a failed query gives the same but also fails the
// test. Values are bound to the placeholders in list order.
QVariant FinalizeTest::value(const QString& sql, const QVariantList& binds) const
{
    QSqlQuery q(db());
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return {};
    }
    return q.next() ? q.value(0) : QVariant();
}

// Returns the error text instead of failing, so the caller decides. An UPDATE that matches no row
// also counts as success.
QString FinalizeTest::exec(const QString& sql, const QVariantList& binds) const
{
    QSqlQuery q(db());
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec() ? QString() : q.lastError().text();
}

// Like the three path helpers below, looks under this node's id, even for a task seeded with
// another srcNode; index must be within task.files.
QString FinalizeTest::fileDir(const SeededTask& task, int index) const
{
    return taskFileStorageDir(config_, config_.nodeId, tenantKey(tenantId_), task.taskId, task.files.at(index).fileId);
}

QString FinalizeTest::chunkPath(const SeededTask& task, int index, int chunk) const
{
    return taskChunkPath(config_, config_.nodeId, tenantKey(tenantId_), task.taskId, task.files.at(index).fileId,
                         chunk);
}

QString FinalizeTest::finalPath(const SeededTask& task, int index) const
{
    return taskFinalPath(config_, config_.nodeId, tenantKey(tenantId_), task.taskId, task.files.at(index).fileId);
}

QString FinalizeTest::cipherPath(const SeededTask& task, int index) const
{
    return taskCipherPath(config_, config_.nodeId, tenantKey(tenantId_), task.taskId, task.files.at(index).fileId);
}

// A missing file and an empty one give the same result, so a test that relies on the content
// should check that it is not empty.
QByteArray FinalizeTest::readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent directories and replaces old content, which lets tests plant junk or
// damage a chunk. A short write counts as failure.
bool FinalizeTest::writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// In SQL, joining with NULL gives NULL, so a missing reason is turned into an empty one: "done/"
// rather than nothing. An empty string means there is no such row.
QString FinalizeTest::fact(qint64 filePk, const QString& step) const
{
    return value(QStringLiteral("SELECT status || '/' || COALESCE(reason_code,'') FROM task_security_processing "
                                "WHERE file_pk=? AND step_key=?"),
                 {filePk, step})
        .toString();
}

// A missing row and details that are not a JSON object both give an empty object.
QJsonObject FinalizeTest::factDetails(qint64 filePk, const QString& step) const
{
    return QJsonDocument::fromJson(value(QStringLiteral("SELECT details_json FROM task_security_processing "
                                                        "WHERE file_pk=? AND step_key=?"),
                                         {filePk, step})
                                       .toString()
                                       .toUtf8())
        .object();
}

// A finalized file without an error reads "F/E/", with the trailing slash kept because the NULL
// error code becomes empty text.
QString FinalizeTest::fileState(qint64 filePk) const
{
    return value(QStringLiteral("SELECT status || '/' || stage || '/' || COALESCE(error_code,'') FROM task_file "
                                "WHERE id=?"),
                 {filePk})
        .toString();
}

QString FinalizeTest::taskStatus(qint64 taskPk) const
{
    return value(QStringLiteral("SELECT status FROM task WHERE id=?"), {taskPk}).toString();
}

int FinalizeTest::eventCount(qint64 filePk, const QString& type) const
{
    return value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE file_pk=? AND event_type=?"), {filePk, type})
        .toInt();
}

// Gathers what both decrypt routes need. Only a failed query or a missing crypto row is reported;
// an unreadable key file leaves both wrapping keys empty.
bool FinalizeTest::wrappedKey(qint64 filePk, WrappedKey* out, QString* why) const
{
    const QJsonObject keyFile = QJsonDocument::fromJson(readAll(config_.crypto.masterKeyPath)).object();
    out->encKey = QByteArray::fromBase64(keyFile.value(QStringLiteral("wrapEncKey")).toString().toLatin1());
    out->macKey = QByteArray::fromBase64(keyFile.value(QStringLiteral("wrapMacKey")).toString().toLatin1());
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT wrap_iv, wrapped_key, wrapped_key_mac, cipher_rel_path FROM task_file_crypto "
                             "WHERE file_pk=?"));
    q.addBindValue(filePk);
    if (!q.exec() || !q.next()) {
        *why = QStringLiteral("no crypto row");
        return false;
    }
    // The indexes follow the column order of the SELECT above.
    out->iv = q.value(0).toByteArray();
    out->wrapped = q.value(1).toByteArray();
    out->wrappedMac = q.value(2).toByteArray();
    out->cipherRelPath = q.value(3).toString();
    return true;
}

// Works inwards: checks the MAC of the wrapped key, unwraps the content key, then decrypts the
// cipher file with it. An empty file also yields empty bytes, so *why is what tells a failure
// apart.
QByteArray FinalizeTest::independentDecrypt(qint64 filePk, QString* why) const
{
    WrappedKey w;
    if (!wrappedKey(filePk, &w, why))
        return {};
    // The MAC covers label, IV and wrapped key joined in this order; toolDecrypt writes the same
    // sequence to its input file, and the two must stay alike.
    if (cryptotest::refHmacSm3(w.macKey, QByteArray("ZULVAYVOK-WRAP-V1") + w.iv + w.wrapped) != w.wrappedMac) {
        *why = QStringLiteral("wrap mac");
        return {};
    }
    const QByteArray contentKey = cryptotest::refSm4(false, w.encKey, w.iv, w.wrapped);
    if (contentKey.size() != 48) {
        *why = QStringLiteral("content key length %1").arg(contentKey.size());
        return {};
    }
    QByteArray plain;
    QVector<cryptotest::RefFrame> frames;
    if (!cryptotest::refDecrypt(contentKey, readAll(config_.dataRoot + QLatin1Char('/') + w.cipherRelPath), &plain,
                                &frames, why))
        return {};
    return plain;
}

namespace
{

// Runs a tool to its end with `input` on its standard input; its standard output, or *why and false.
bool runTool(const QString& program, const QStringList& args, const QByteArray& input, QByteArray* out, QString* why)
{
    QProcess p;
    p.start(program, args);
    // Waiting for the start separately lets a program that is not installed be reported by name.
    if (!p.waitForStarted(30000)) {
        *why = program + QStringLiteral(" did not start");
        return false;
    }
    p.write(input);
    // Signals end of input; a program that reads standard input to its end would otherwise wait
    // until the timeout.
    p.closeWriteChannel();
    // The exit status is tested before the exit code, because a crashed process has no meaningful
    // code.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *why = program + QStringLiteral(": ") + QString::fromUtf8(p.readAllStandardError()).trimmed();
        return false;
    }
    *out = p.readAllStandardOutput();
    return true;
}

}  // namespace

QByteArray FinalizeTest::toolDecrypt(qint64 filePk, QString* why) const
{
    WrappedKey w;
    if (!wrappedKey(filePk, &w, why))
        return {};
    // Removed with its files when the function returns, on the error paths too.
    QTemporaryDir dir;
    const QString macInput = dir.filePath(QStringLiteral("wrap-mac-input"));
    QFile f(macInput);
    if (!dir.isValid() || !f.open(QIODevice::WriteOnly) ||
        f.write(QByteArray("ZULVAYVOK-WRAP-V1") + w.iv + w.wrapped) < 0) {
        *why = QStringLiteral("temporary file");
        return {};
    }
    // Closing flushes the buffered bytes to disk; without it openssl could read an incomplete file
    // and compute another MAC.
    f.close();
    QByteArray macText;
    if (!runTool(QStringLiteral("openssl"),
                 {QStringLiteral("mac"), QStringLiteral("-digest"), QStringLiteral("SM3"), QStringLiteral("-macopt"),
                  QStringLiteral("hexkey:") + QString::fromLatin1(w.macKey.toHex()), QStringLiteral("-in"), macInput,
                  QStringLiteral("HMAC")},
                 {}, &macText, why))
        return {};
    // The command prints hex text with a line end, so it is trimmed and decoded, and the
    // comparison is between raw bytes whatever the letter case.
    if (QByteArray::fromHex(macText.trimmed()) != w.wrappedMac) {
        *why = QStringLiteral("wrap mac");
        return {};
    }
    QByteArray contentKey;
    // The keys go in as hex arguments, the wrapped key through standard input. Decryption strips
    // the block padding: a 48-byte key fills three 16-byte blocks, so its wrapped form has a
    // fourth, 64 bytes in all.
    if (!runTool(QStringLiteral("openssl"),
                 {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-sm4-cbc"), QStringLiteral("-K"),
                  QString::fromLatin1(w.encKey.toHex()), QStringLiteral("-iv"), QString::fromLatin1(w.iv.toHex())},
                 w.wrapped, &contentKey, why))
        return {};
    if (contentKey.size() != 48) {
        *why = QStringLiteral("content key length %1").arg(contentKey.size());
        return {};
    }
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    // The script writes the plain bytes to plainPath, so its standard output is not used.
    QByteArray ignored;
    if (!runTool(QStringLiteral("python3"),
                 {QStringLiteral(ZULVAS_SOURCE_DIR "/tests/support/yvok_frames.py"),
                  QString::fromLatin1(contentKey.toHex()), config_.dataRoot + QLatin1Char('/') + w.cipherRelPath,
                  plainPath},
                 {}, &ignored, why))
        return {};
    // The bytes are read into the return value before the temporary directory is destroyed.
    return readAll(plainPath);
}
