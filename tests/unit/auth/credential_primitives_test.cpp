// Known-answer vectors and edge cases of the credential primitives, and the storage-recovery statement runner
// against a real database file that runs out of pages.
#include "auth/vyrn_credential.h"

#include "unit/auth/session_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sqlite3.h>

namespace {

// Checks the credential helpers from the inside out: first the pure functions against fixed
// vectors and edge values, then tenant and policy rules on a test database, then the statement
// runner that retries after a storage failure. The database tests share the fixture's config,
// which some of them change before asking for a service. The runner tests hang a trace callback on
// the SQLite connection that counts statement starts in one global, so the counter must be zeroed
// right before the call being measured. They combine that count with the state file and the
// reserve file to tell whether a recovery pass ran.
struct HmacVector {
    const char* name;
    QByteArray key;
    QByteArray message;
    // Lower-case hex, because it is compared as text with the output of toHex.
    const char* macHex;
};

TEST(CredentialPrimitives, HmacSha256MatchesRfc4231Vectors)
{
    const HmacVector vectors[] = {
        {"case 1", QByteArray(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), QByteArray(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6 (131-byte key hashed first)", QByteArray(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7 (131-byte key, long data)", QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and message", QByteArray(), QByteArray(),
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"case 2, key of the same length differing in one byte", "Jefa", "what do ya want for nothing?",
         "bb72168282d3da793f07fb44711cc92356e7b6f0fe145e92c563e7844fb2f095"},
        {"case 2 key, empty message", "Jefe", QByteArray(),
         "923598ca6d64af2a5dba79dcd021a8a0fe5c5f557519adaaf0ad532d4506dd30"},
    };
    // Forwards, backwards, then each vector twice in a row: every key follows a different one and also itself,
    // so a keyed state kept from the previous call is never used for another key, and is reset between messages.
    const std::size_t n = std::size(vectors);
    // With 9 vectors, calls 0 to 8 run forwards, 9 to 17 backwards (call 9 takes vector 8, call 17
    // vector 0), and 18 to 35 in pairs (18 and 19 take vector 0, 35 takes vector 8). The call
    // number in a failure message therefore tells which key came just before.
    for (std::size_t i = 0; i < 4 * n; ++i) {
        const HmacVector& v = i < n ? vectors[i] : i < 2 * n ? vectors[2 * n - 1 - i] : vectors[(i - 2 * n) / 2];
        EXPECT_EQ(hmacSha256(v.key, v.message).toHex(), QByteArray(v.macHex)) << v.name << " (call " << i << ")";
    }
}

TEST(CredentialPrimitives, Pbkdf2Sha256MatchesPublishedVectorsAndRefusesZeroArguments)
{
    // SHA-256 yields 32 bytes per PBKDF2 block, so the 64-byte outputs need two blocks and also
    // cover the block counter and the joining of blocks.
    EXPECT_EQ(pbkdf2Sha256("passwd", "salt", 1, 64).toHex(),
              QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77e"
                         "f317c71b845b1e30bd509112041d3a19783"));
    EXPECT_EQ(pbkdf2Sha256("Password", "NaCl", 80000, 64).toHex(),
              QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b"
                         "3176a272bdebba1d078478f62b397f33c8d"));
    EXPECT_EQ(pbkdf2Sha256("password", "salt", 4096, 32).toHex(),
              QByteArray("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
    // Zero iterations or a zero length gives an empty result. Callers can take that as refusal,
    // since an empty password and salt are still valid input and give a full 32 bytes.
    EXPECT_TRUE(pbkdf2Sha256("password", "salt", 0, 32).isEmpty());
    EXPECT_TRUE(pbkdf2Sha256("password", "salt", 1, 0).isEmpty());
    EXPECT_EQ(pbkdf2Sha256(QByteArray(), QByteArray(), 1, 32).size(), 32);
}

TEST(CredentialPrimitives, ConstantTimeEqualsAndRandomEncodings)
{
    EXPECT_TRUE(constantTimeEquals(QByteArray(), QByteArray()));
    // Different lengths compare as unequal even where the shorter value is a prefix of the longer.
    EXPECT_FALSE(constantTimeEquals("a", "ab"));
    const QByteArray a = randomBytes(32);
    EXPECT_TRUE(constantTimeEquals(a, QByteArray(a)));
    QByteArray b = a;
    // Writing detaches b from the data it shares with a, so only b changes. The difference is a
    // single bit in the last byte, which a comparison that stopped early would miss.
    b[31] = char(b[31] ^ 1);
    EXPECT_FALSE(constantTimeEquals(a, b));

    EXPECT_TRUE(randomBytes(0).isEmpty());
    // A negative count has to be caught before it turns into a huge unsigned size.
    EXPECT_TRUE(randomBytes(-3).isEmpty());
    EXPECT_EQ(randomBytes(5).size(), 5);
    EXPECT_NE(randomBytes(16), randomBytes(16));

    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    for (int i = 0; i < 50; ++i) {
        // Each character carries 6 bits: 16 bytes are 128 bits and need 22 characters, while 48
        // bytes are 384 bits and fill exactly 64.
        const QString id = base64UrlNoPad(randomBytes(16));
        const QString token = base64UrlNoPad(randomBytes(48));
        EXPECT_EQ(id.size(), 22);
        EXPECT_EQ(token.size(), 64);
        EXPECT_TRUE(alphabet.match(id).hasMatch()) << id.toStdString();
        EXPECT_TRUE(alphabet.match(token).hasMatch()) << token.toStdString();
    }
    // Bytes that map to "+" and "/" in the standard alphabet take "-" and "_".
    EXPECT_EQ(base64UrlNoPad(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
}

TEST(CredentialPrimitives, MobileNumberCheck)
{
    // Two forms are accepted once outer whitespace is trimmed. A bare number has 11 digits and
    // starts with 1, where 13 and 19 pass as openings and 12 does not. After a plus there are 8 to
    // 15 digits without a leading zero, so "+12345678" is the shortest valid one and a sixteenth
    // digit is too many. A blank inside the number is refused.
    struct Case {
        const char* number;
        bool valid;
    } cases[] = {
        {"13812345678", true},     {"  19912345678\t", true}, {"12812345678", false},  {"138 12345678", false},
        {"1381234567", false},     {"138123456789", false},   {"+86138123456", true},  {"+12345678", true},
        {"+123456789012345", true}, {"+1234567890123456", false}, {"+0123456789", false}, {"+1234567", false},
        {"", false},               {"+", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidMobileNumber(QString::fromLatin1(c.number)), c.valid) << c.number;
}

TEST(CredentialPrimitives, AccountPolicyErrorStatus)
{
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("missing_corp_id")), 400);
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("tenant_not_found")), 404);
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("account_policy_not_found")), 404);
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("account_policy_tenant_mismatch")), 409);
    // Codes outside the fixed list become 500, including those that carry a database message after
    // the colon. The match is on the whole string, so tenant_not_found with a suffix is not a 404.
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("tenant_lookup_failed:disk I/O error")), 500);
    EXPECT_EQ(accountPolicyErrorStatus(QStringLiteral("tenant_not_found:x")), 500);
}

// ---------------------------------------------------------------------------------------------------------------

class CredentialDbTest : public IdentityDbTest {};

TEST_F(CredentialDbTest, TokenHashIsHmacUnderTheSessionPepper)
{
    // The hash is the raw 32-byte MAC, not its hex text.
    EXPECT_EQ(auth().tokenHash(QStringLiteral("tok")), hmacSha256(config.auth.sessionPepper, "tok"));
    EXPECT_EQ(auth().tokenHash(QStringLiteral("tok")).size(), 32);
}

TEST_F(CredentialDbTest, ActiveTenantLookup)
{
    const qint64 t1 = addTenant(QStringLiteral("C1"));
    addTenant(QStringLiteral("OFF"), 1);
    QString err;
    EXPECT_EQ(lookupActiveTenantId(db(), QStringLiteral("C1"), &err), t1);
    // An id of 0 means failure, and err holds the reason. An inactive tenant is reported with
    // tenant_not_found, while an empty corp id has its own code.
    EXPECT_EQ(lookupActiveTenantId(db(), QStringLiteral("OFF"), &err), 0);
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(lookupActiveTenantId(db(), QString(), &err), 0);
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
}

TEST_F(CredentialDbTest, RequireTenantAdminTable)
{
    // A platform admin passes in multi mode, even with no corp named, but not in single mode. A
    // tenant admin needs the target to be their own corp and, in single mode, also the node's
    // corp. An empty target gives a tenant admin 400 instead of 403.
    struct Case {
        const char* mode;
        const char* plane;
        const char* role;
        const char* callerCorp;
        const char* corp;
        bool allowed;
        const char* code;
        int status;
    } cases[] = {
        {"multi", "platform", "admin", "", "", true, "", 200},
        {"single", "platform", "admin", "", "C1", false, "permission_denied", 403},
        {"single", "tenant", "admin", "C1", "C1", true, "", 200},
        {"multi", "tenant", "admin", "C1", "C2", false, "permission_denied", 403},
        {"single", "tenant", "admin", "C2", "C2", false, "permission_denied", 403},  // not the node's corp
        {"single", "tenant", "user", "C1", "C1", false, "permission_denied", 403},
        {"single", "tenant", "admin", "C1", "", false, "missing_corp_id", 400},
    };
    for (const Case& c : cases) {
        config.tenant.mode = QString::fromLatin1(c.mode);
        AuthUser caller;
        caller.plane = QString::fromLatin1(c.plane);
        caller.role = QString::fromLatin1(c.role);
        caller.corpId = QString::fromLatin1(c.callerCorp);
        QString err;
        // Starting from 0 shows that the call sets the status itself, 200 on success included.
        int status = 0;
        EXPECT_EQ(auth().requireTenantAdmin(caller, QString::fromLatin1(c.corp), &err, &status), c.allowed)
            << c.mode << " " << c.plane << " " << c.role << " " << c.corp;
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.plane << " " << c.role;
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(CredentialDbTest, SmsMobileRequirement)
{
    addTenant(QStringLiteral("C1"));
    QString err;
    int status = 0;
    // While SMS is off for the tenant, a missing mobile number is no obstacle.
    EXPECT_TRUE(auth().accountPolicySmsEnabled(QStringLiteral("C1"), QString(), false, &err, &status));
    run(QStringLiteral("UPDATE account_policy SET sms_enabled=1 WHERE corp_id='C1'"));
    // With SMS on, a true flag lets an empty number through; with false the number must be valid,
    // so "12345" ends in a 409 conflict.
    EXPECT_TRUE(auth().accountPolicySmsEnabled(QStringLiteral("C1"), QString(), true, &err, &status));
    EXPECT_TRUE(auth().accountPolicySmsEnabled(QStringLiteral("C1"), QStringLiteral("13812345678"), false, &err));
    EXPECT_FALSE(auth().accountPolicySmsEnabled(QStringLiteral("C1"), QStringLiteral("12345"), false, &err, &status));
    EXPECT_EQ(err, QStringLiteral("sms_active_user_mobile_missing"));
    EXPECT_EQ(status, 409);
    EXPECT_FALSE(auth().accountPolicySmsEnabled(QStringLiteral("NOPE"), QString(), false, &err, &status));
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(status, 404);
}

// Counts the statements SQLite starts on one connection.
int g_statementStarts = 0;
// The callback ignores its arguments and cannot tell the test's own statement from those of the
// recovery pass. The tests therefore compare exact totals.
int countStatement(unsigned, void*, void*, void*)
{
    ++g_statementStarts;
    return 0;
}

// The runner's recovery leaves real traces: the database volume's state in the state file and the reserve
// file that the pass sizes (reserves on, so the pass touches files).
class StorageRecoveryRunner : public CredentialDbTest {
protected:
    void SetUp() override
    {
        CredentialDbTest::SetUp();
        config.storage.recoveryReserveEnabled = true;
        // One MiB, the same figure the tests expect as the size of the reserve file after a pass.
        config.storage.recoveryReserveBytes = 1048576;
        config.storage.inodeReserveCount = 2;
    }
    QString reservePath() { return recoveryReservePath(storage().probeVolume(QStringLiteral("database"))); }
    VyrnStorageControlService storage() { return VyrnStorageControlService(config, db()); }
    // Reads the JSON file directly instead of asking the service, so it shows what was really
    // written. A missing file gives a marker text and a missing volume an empty string; neither
    // can pass for a real state.
    QString storedState()
    {
        QFile file(storageControlStatePath(config));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<no state file>");
        const QJsonObject volumes = QJsonDocument::fromJson(file.readAll()).object().value("volumes").toObject();
        const QString key = storage().probeVolume(QStringLiteral("database")).volumeKey;
        return volumes.value(key).toObject().value("state").toString();
    }
};

TEST_F(StorageRecoveryRunner, StorageFailureIsRetriedOnceAfterARecoveryPassAndAConstraintFailureIsNot)
{
    // A table without triggers, so that every started statement is one execution of ours.
    run(QStringLiteral("CREATE TABLE spill(id INTEGER PRIMARY KEY, x TEXT UNIQUE)"));
    run(QStringLiteral("INSERT INTO spill(x) VALUES('a')"));
    // Qt hands out the native handle in a QVariant whose data is the sqlite3 pointer itself, so
    // data() is a pointer to that pointer and needs one dereference.
    sqlite3* raw = *static_cast<sqlite3**>(db().driver()->handle().data());
    ASSERT_NE(raw, nullptr);
    sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, countStatement, nullptr);

    // A page budget equal to the current size makes every statement that needs a new page fail with
    // SQLITE_FULL, as a full disk would.
    const qint64 pages = scalar(QStringLiteral("PRAGMA page_count")).toLongLong();
    run(QStringLiteral("PRAGMA max_page_count=%1").arg(pages));
    QSqlQuery fill(db());
    fill.prepare(QStringLiteral("INSERT INTO spill(x) VALUES(?)"));
    // At 200000 characters the row cannot fit in the space left in existing pages, so the insert
    // has to ask for new ones and runs into the cap.
    fill.addBindValue(QString(200000, QLatin1Char('x')));
    // The reserve must not exist yet, otherwise its size afterwards would prove nothing about the
    // pass.
    ASSERT_FALSE(QFile::exists(reservePath()));
    g_statementStarts = 0;
    EXPECT_FALSE(auth().execWithStorageRecovery(db(), fill));
    // Ours twice; in between the pass's metadata probe (begin, select, commit, checkpoint) and its state row.
    EXPECT_EQ(g_statementStarts, 2 + 4 + 1);
    EXPECT_EQ(storedState(), QStringLiteral("recovery_only")) << "the report wrote the state file";
    EXPECT_EQ(storage().probeVolume(QStringLiteral("database")).state, QStringLiteral("recovery_only"));
    EXPECT_EQ(QFileInfo(reservePath()).size(), 1048576) << "the pass sized the reserve";

    // The cap stays on the connection until changed. It is lifted here so that the next insert
    // fails on the UNIQUE column and not for lack of pages.
    run(QStringLiteral("PRAGMA max_page_count=1073741823"));
    // Deleting the reserve turns it into a detector: if it came back, a recovery pass would have
    // run.
    ASSERT_TRUE(QFile::remove(reservePath()));
    QSqlQuery dup(db());
    dup.prepare(QStringLiteral("INSERT INTO spill(x) VALUES('a')"));
    g_statementStarts = 0;
    EXPECT_FALSE(auth().execWithStorageRecovery(db(), dup));
    EXPECT_EQ(g_statementStarts, 1);
    EXPECT_FALSE(QFile::exists(reservePath())) << "no pass for a constraint failure";
    // An empty mask detaches the callback, so later statements on this connection are no longer
    // counted.
    sqlite3_trace_v2(raw, 0, nullptr, nullptr);
}

TEST_F(StorageRecoveryRunner, ReadOnlyDatabaseFileIsReportedAndRetriedOnce)
{
    run(QStringLiteral("CREATE TABLE spill(id INTEGER PRIMARY KEY, x TEXT)"));
    const QString name = QStringLiteral("read-only-runner");
    {
        // The inner block ends the lives of the connection object and its query before
        // removeDatabase, which Qt requires to be called with neither still in use.
        QSqlDatabase ro = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        ro.setDatabaseName(config.dbPath);
        // The file itself stays writable through db(). Only this connection refuses writes, and
        // that refusal has to be classed as a storage failure.
        ro.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        ASSERT_TRUE(ro.open());
        sqlite3* raw = *static_cast<sqlite3**>(ro.driver()->handle().data());
        sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, countStatement, nullptr);
        QSqlQuery insert(ro);
        insert.prepare(QStringLiteral("INSERT INTO spill(x) VALUES('y')"));
        g_statementStarts = 0;
        // The trace sits on ro, so the count also shows that the pass ran its probe and state
        // statement on the connection it was handed, not on the fixture's own.
        EXPECT_FALSE(auth().execWithStorageRecovery(ro, insert));
        EXPECT_TRUE(sqlErrorIndicatesStorageFailure(insert.lastError())) << insert.lastError().text().toStdString();
        EXPECT_EQ(g_statementStarts, 2 + 4 + 1) << "the statement twice, the metadata probe and the state row once";
        sqlite3_trace_v2(raw, 0, nullptr, nullptr);
        ro.close();
    }
    QSqlDatabase::removeDatabase(name);
    EXPECT_EQ(storedState(), QStringLiteral("recovery_only"));
    EXPECT_EQ(QFileInfo(reservePath()).size(), 1048576);
    // Counted through the writable connection: neither the first attempt nor the retry left a row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM spill")).toInt(), 0);
}

}  // namespace
