// Acceptance of a pre-checked database proof: the trust of the proof file, the contract of its keys with their
// strict JSON types and the freshness window, and the facts it must match on disk and in the database.
#include "migrate_test_util.h"
#include "zulvas_test_paths.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

// The proof tests build a small real database and a JSON proof that matches it, alter the proof,
// the file or the directories, and compare the string that check() returns: "accepted" or the
// error text of VyrnDb::checkPrecheckedProof. The checker's clock is pinned to kNow, which makes
// the time cases exact to the second. The hash and size in the proof describe the database as
// SetUp left it, so a test that changes that file must put new values in before it writes the
// proof. Later tests hand the proof to prepareIncrementalVacuum and migrate, which also compare it
// with what the database records.
constexpr qint64 kNow = 1800000000;

// Proofs must lie below directories only root can write; the build tree is one on the machines that run these
// tests as root, /tmp (mode 1777) never is.
bool rootControlledChain(const QString& dir)
{
    // A cleaned path has no ".." or trailing slash, so the walk goes strictly upwards: for /a/b it
    // looks at /a/b, then /a, then /.
    QString d = QDir::cleanPath(dir);
    for (;;) {
        struct stat st {};
        // lstat does not follow links, so a linked component fails S_ISDIR even when its target
        // would pass. The sticky bit earns no exception: mode 1777 still has S_IWOTH set.
        if (::lstat(QFile::encodeName(d).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        // Tested after the mode check, so "/" itself must also pass before the chain counts as
        // controlled.
        if (d == QLatin1String("/"))
            return true;
        d = QFileInfo(d).absolutePath();
    }
}

// Holds a proof that is accepted as it stands. A test changes the member proof, writes it with
// writeProof and calls check(), so a refusal can be put down to that one change.
class ProofTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        // A skip here leaves SetUp at once and the test body does not run, but TearDown still
        // does, with proofDir empty.
        if (::geteuid() != 0 || !rootControlledChain(QStringLiteral(ZULVAS_BUILD_DIR)))
            GTEST_SKIP() << "needs root and a build directory only root can write";
        proofDir = QStringLiteral(ZULVAS_BUILD_DIR "/proof-test-") + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(proofDir));
        // mkpath obeys the umask; with 002 the directory would come out as 0775, and a
        // group-writable directory is refused. The explicit mode makes the result independent of
        // the caller's umask.
        ASSERT_EQ(::chmod(QFile::encodeName(proofDir).constData(), 0755), 0);
        proofPath = proofDir + QStringLiteral("/proof.json");
        setPrecheckedProofClockForTests(kNow);

        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        {
            DbInspector in(config.dbPath);
            // SQLite takes a new auto_vacuum mode without a VACUUM only while the database has no
            // tables, so this must come before CREATE TABLE. Mode 2 is incremental and matches
            // "autoVacuum" in the proof.
            ASSERT_TRUE(in.exec(QStringLiteral("PRAGMA auto_vacuum=2")).isEmpty());
            ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE schema_version(version INTEGER NOT NULL UNIQUE, "
                                               "applied_at INTEGER NOT NULL)"))
                            .isEmpty());
            ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO schema_version VALUES(83, 1)")).isEmpty());
        }
        // The hash and the size below are read from the file itself, so the connections are let go
        // first; a later write by one of them would make the proof stale.
        VyrnDb::releaseThreadConnections();
        digest = QString::fromLatin1(fileSha256(config.dbPath));
        // The defaults keep clear of the limits the cases probe: created 60 s ago and expiring in
        // 3600 s gives a lifetime of 3660 s, against a limit of 28800 s. Both database hashes are
        // the same digest because a differing rollback hash is refused.
        proof = QJsonObject{
            {"formatVersion", 1},
            {"kind", "vyrn-database-integrity-proof-v1"},
            {"status", "PASS"},
            {"databasePath", config.dbPath},
            {"databaseSha256", digest},
            {"databaseBytes", QFileInfo(config.dbPath).size()},
            {"rollbackDatabaseSha256", digest},
            {"rollbackProofSha256", QString(64, u'0')},
            {"releaseId", "release-1"},
            {"schemaVersion", 83},
            {"autoVacuum", 2},
            {"integrityCheck", "ok"},
            {"foreignKeyRows", 0},
            {"databaseJournalClean", true},
            {"createdAtEpoch", kNow - 60},
            {"expiresAtEpoch", kNow + 3600},
        };
    }
    void TearDown() override
    {
        // The pinned clock lives outside the fixture object and would otherwise carry over into
        // later tests of the same process.
        setPrecheckedProofClockForTests(0);
        // QDir with an empty path means the working directory, so without this guard a skipped
        // test would delete the contents of the directory it was started in.
        if (!proofDir.isEmpty())
            QDir(proofDir).removeRecursively();
        DbFixture::TearDown();
    }
    void writeProof(const QJsonObject& o) { writeProofBytes(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
    // Takes raw bytes so that tests can also write text that is not JSON, or pad a proof to an
    // exact size. The ASSERTs end only this helper; the calling test goes on.
    void writeProofBytes(const QByteArray& bytes)
    {
        ASSERT_TRUE(writeTextFile(proofPath, bytes));
        // Sets the mode whatever the umask is, and resets it when a test writes the same file
        // again.
        ASSERT_EQ(::chmod(QFile::encodeName(proofPath).constData(), 0644), 0);
    }
    // Folds the result into one string, so that one comparison covers both the verdict and the
    // reason. It reads proofPath at the time of the call, which lets tests point it at a link or
    // another directory. A caller that does not need the record may pass nothing.
    QString check(PrecheckedDatabaseProof* out = nullptr)
    {
        QString err;
        PrecheckedDatabaseProof local;
        const bool ok = VyrnDb::checkPrecheckedProof(proofPath, config.dbPath, out ? out : &local, &err);
        return ok ? QStringLiteral("accepted") : err;
    }

    QString proofDir;
    QString proofPath;
    // Lower-case hex SHA-256 of the database at the end of SetUp. It is not updated when a test
    // changes the file.
    QString digest;
    QJsonObject proof;
};

// One change to the valid proof and the string check() must then return. The name becomes part of
// the test name, so it must be unique and hold only characters GoogleTest allows there.
struct ContractCase {
    const char* name;
    std::function<void(QJsonObject&, const QString& digest)> change;
    const char* expected;
};

// Each case is a test of its own with a fresh SetUp, so changes do not add up from one case to the
// next.
class ProofContractTest : public ProofTest, public ::testing::WithParamInterface<ContractCase> {};

// Raises one letter and leaves the rest, for example "12ab" becomes "12Ab", to show that a single
// upper-case digit is enough for a refusal. A string without letters comes back unchanged.
QString withFirstLetterUpper(QString hex)
{
    for (QChar& c : hex)
        if (c.isLetter()) {
            c = c.toUpper();
            break;
        }
    return hex;
}

// This text does not say which key was at fault, so a case should break one rule and keep the
// others intact; otherwise its refusal proves nothing about the rule it names.
const char kContract[] = "db_prechecked_proof_contract_invalid";
const char kAccepted[] = "accepted";

} // namespace

// Also checks that the caller's record is filled from the proof, not just that the verdict is
// positive.
TEST_F(ProofTest, AcceptedProofFillsTheRecord)
{
    writeProof(proof);
    PrecheckedDatabaseProof out;
    EXPECT_EQ(check(&out), QStringLiteral("accepted"));
    EXPECT_EQ(out.databaseSha256, digest);
    EXPECT_EQ(out.databaseBytes, QFileInfo(config.dbPath).size());
    EXPECT_EQ(out.schemaVersion, 83);
    EXPECT_EQ(out.autoVacuum, 2);
}

TEST_P(ProofContractTest, KeyRules)
{
    GetParam().change(proof, digest);
    writeProof(proof);
    EXPECT_EQ(check(), QString::fromLatin1(GetParam().expected));
}

// Most refusals here are contract errors, found in the proof alone. A well-formed value that
// merely disagrees with the file gets its own error instead, as the off-by-one size and the hash
// of other bytes show.
INSTANTIATE_TEST_SUITE_P(
    Keys, ProofContractTest,
    ::testing::Values(
        ContractCase{"FormatVersionAsText", [](QJsonObject& o, const QString&) { o["formatVersion"] = "1"; }, kContract},
        ContractCase{"FormatVersionTwo", [](QJsonObject& o, const QString&) { o["formatVersion"] = 2; }, kContract},
        ContractCase{"KindOther", [](QJsonObject& o, const QString&) { o["kind"] = "other"; }, kContract},
        ContractCase{"StatusFail", [](QJsonObject& o, const QString&) { o["status"] = "FAIL"; }, kContract},
        ContractCase{"BytesAsText",
                     [](QJsonObject& o, const QString&) { o["databaseBytes"] = QString::number(o["databaseBytes"].toInteger()); },
                     kContract},
        ContractCase{"BytesOffByOne",
                     [](QJsonObject& o, const QString&) { o["databaseBytes"] = o["databaseBytes"].toInteger() + 1; },
                     "db_prechecked_proof_database_size_mismatch"},
        ContractCase{"ShaOneUpperCase",
                     [](QJsonObject& o, const QString& d) {
                         // Both hashes change together in the format cases. They must be equal, so
                         // changing one alone would be refused for the difference and not for the
                         // letter case or length under test.
                         o["databaseSha256"] = withFirstLetterUpper(d);
                         o["rollbackDatabaseSha256"] = withFirstLetterUpper(d);
                     },
                     kContract},
        ContractCase{"ShaAllUpperCase",
                     [](QJsonObject& o, const QString& d) {
                         o["databaseSha256"] = d.toUpper();
                         o["rollbackDatabaseSha256"] = d.toUpper();
                     },
                     kContract},
        ContractCase{"Sha63Digits",
                     [](QJsonObject& o, const QString& d) {
                         o["databaseSha256"] = d.left(63);
                         o["rollbackDatabaseSha256"] = d.left(63);
                     },
                     kContract},
        ContractCase{"Sha65Digits",
                     [](QJsonObject& o, const QString& d) {
                         o["databaseSha256"] = d + u'0';
                         o["rollbackDatabaseSha256"] = d + u'0';
                     },
                     kContract},
        ContractCase{"ShaOfOtherBytes",
                     [](QJsonObject& o, const QString&) {
                         // 64 lower-case hex digits pass the format rule, and the size still
                         // matches, so the check gets as far as hashing the file.
                         o["databaseSha256"] = QString(64, u'a');
                         o["rollbackDatabaseSha256"] = QString(64, u'a');
                     },
                     "db_prechecked_proof_database_hash_mismatch"},
        ContractCase{"RollbackShaDiffers",
                     [](QJsonObject& o, const QString& d) {
                         QString r = d;
                         // Swaps the first digit for one that surely differs while length and
                         // letter case stay valid, which leaves the inequality as the sole reason
                         // for the refusal.
                         r[0] = r[0] == u'0' ? u'1' : u'0';
                         o["rollbackDatabaseSha256"] = r;
                     },
                     kContract},
        ContractCase{"RollbackProofShaUpper",
                     [](QJsonObject& o, const QString&) { o["rollbackProofSha256"] = QString(64, u'A'); }, kContract},
        ContractCase{"ReleaseIdBlank", [](QJsonObject& o, const QString&) { o["releaseId"] = "  "; }, kContract},
        ContractCase{"SchemaVersionMissing", [](QJsonObject& o, const QString&) { o.remove("schemaVersion"); },
                     kContract},
        ContractCase{"AutoVacuumNegative", [](QJsonObject& o, const QString&) { o["autoVacuum"] = -1; }, kContract},
        ContractCase{"IntegrityNotOk", [](QJsonObject& o, const QString&) { o["integrityCheck"] = "OK"; }, kContract},
        ContractCase{"ForeignKeyRows", [](QJsonObject& o, const QString&) { o["foreignKeyRows"] = 1; }, kContract},
        ContractCase{"JournalCleanAsText",
                     [](QJsonObject& o, const QString&) { o["databaseJournalClean"] = "true"; }, kContract},
        ContractCase{"CreatedIn300s", [](QJsonObject& o, const QString&) { o["createdAtEpoch"] = kNow + 300;
                                                                           // Creation may lie up to 300 s ahead of the clock.
                                                                           // The expiry at kNow + 400 keeps the lifetime
                                                                           // positive here (100 s) and in the next case (99 s),
                                                                           // so the two differ in the clock tolerance alone.
                                                                           o["expiresAtEpoch"] = kNow + 400; },
                     kAccepted},
        ContractCase{"CreatedIn301s", [](QJsonObject& o, const QString&) { o["createdAtEpoch"] = kNow + 301;
                                                                           o["expiresAtEpoch"] = kNow + 400; },
                     kContract},
        ContractCase{"ExpiresThisSecond", [](QJsonObject& o, const QString&) { o["expiresAtEpoch"] = kNow; },
                     kAccepted},
        ContractCase{"ExpiredASecondAgo", [](QJsonObject& o, const QString&) { o["expiresAtEpoch"] = kNow - 1; },
                     kContract},
        ContractCase{"LifetimeEightHours", [](QJsonObject& o, const QString&) { o["createdAtEpoch"] = kNow - 100;
                                                                                // The lifetime is exactly 8 * 3600 = 28800 s and the
                                                                                // expiry is still 28700 s ahead, so this probes the
                                                                                // upper limit of the lifetime and not the expiry.
                                                                                // One second more is refused below.
                                                                                o["expiresAtEpoch"] = kNow - 100 + 28800; },
                     kAccepted},
        ContractCase{"LifetimeEightHoursAndASecond",
                     [](QJsonObject& o, const QString&) { o["createdAtEpoch"] = kNow - 100;
                                                          o["expiresAtEpoch"] = kNow - 100 + 28801; },
                     kContract},
        ContractCase{"ExpiresBeforeCreated", [](QJsonObject& o, const QString&) { o["createdAtEpoch"] = kNow - 10;
                                                                                  o["expiresAtEpoch"] = kNow - 10; },
                     kContract},
        ContractCase{"OtherDatabasePath",
                     [](QJsonObject& o, const QString&) { o["databasePath"] = QStringLiteral(ZULVAS_SOURCE_DIR "/CMakeLists.txt"); },
                     kContract},
        ContractCase{"MissingDatabasePath",
                     [](QJsonObject& o, const QString&) { o["databasePath"] = o["databasePath"].toString() + "-gone"; },
                     kContract},
        ContractCase{"UnknownKeysIgnored", [](QJsonObject& o, const QString&) { o["extra"] = QJsonObject{}; },
                     kAccepted}),
    [](const auto& info) { return std::string(info.param.name); });

// An array is valid JSON but not an object, and it gets the same error as text that cannot be
// parsed.
TEST_F(ProofTest, NotJsonOrNotAnObject)
{
    for (const char* text : {"not json", "[1,2]", "\"PASS\""}) {
        writeProofBytes(QByteArray(text));
        EXPECT_EQ(check(), QStringLiteral("db_prechecked_proof_json_invalid")) << text;
    }
}

TEST_F(ProofTest, FileSizeLimits)
{
    QByteArray body = QJsonDocument(proof).toJson(QJsonDocument::Compact);
    // JSON allows trailing blanks, so padding changes the size and nothing else. 65536 bytes is
    // the last accepted size.
    writeProofBytes(body + QByteArray(65536 - body.size(), ' '));
    EXPECT_EQ(check(), QStringLiteral("accepted"));
    writeProofBytes(body + QByteArray(65537 - body.size(), ' '));
    EXPECT_EQ(check(), QStringLiteral("db_prechecked_proof_permissions_invalid"));
    // An empty file is turned away with the permissions error and not the JSON one, so the file's
    // size is judged before its content.
    writeProofBytes(QByteArray());
    EXPECT_EQ(check(), QStringLiteral("db_prechecked_proof_permissions_invalid"));
}

// Each step spoils one property and restores it before the next. The acceptance in between shows
// that the restored state is good and that the refusals came from the change itself.
TEST_F(ProofTest, FileAndDirectoriesMustBeRootControlledAndLinkFree)
{
    writeProof(proof);
    const QByteArray file = QFile::encodeName(proofPath);
    const QByteArray dirName = QFile::encodeName(proofDir);
    const QString refused = QStringLiteral("db_prechecked_proof_permissions_invalid");

    ASSERT_EQ(::chmod(file.constData(), 0664), 0);
    EXPECT_EQ(check(), refused) << "group-writable file";
    ASSERT_EQ(::chmod(file.constData(), 0646), 0);
    EXPECT_EQ(check(), refused) << "world-writable file";
    ASSERT_EQ(::chmod(file.constData(), 0644), 0);
    ASSERT_EQ(::chown(file.constData(), 1000, 0), 0);
    EXPECT_EQ(check(), refused) << "not owned by root";
    ASSERT_EQ(::chown(file.constData(), 0, 0), 0);
    EXPECT_EQ(check(), QStringLiteral("accepted"));

    ASSERT_EQ(::chmod(dirName.constData(), 0775), 0);
    EXPECT_EQ(check(), refused) << "group-writable directory";
    ASSERT_EQ(::chmod(dirName.constData(), 0755), 0);
    ASSERT_EQ(::chown(dirName.constData(), 1000, 0), 0);
    EXPECT_EQ(check(), refused) << "directory of another owner";
    // Must be undone before the link checks, or they would be refused because of the owner and
    // show nothing about links.
    ASSERT_EQ(::chown(dirName.constData(), 0, 0), 0);

    // A link to the proof, and the proof reached through a linked directory.
    const QString link = proofDir + QStringLiteral("/link.json");
    ASSERT_TRUE(QFile::link(proofPath, link));
    proofPath = link;
    EXPECT_EQ(check(), refused) << "link to the proof";
    // The link stands beside proofDir, not in it, so TearDown would not remove it; it is deleted
    // by hand below.
    const QString linkedDir = proofDir + QStringLiteral("-linked");
    ASSERT_TRUE(QFile::link(proofDir, linkedDir));
    proofPath = linkedDir + QStringLiteral("/proof.json");
    EXPECT_EQ(check(), refused) << "linked directory";
    QFile::remove(linkedDir);

    // /tmp is writable by everyone.
    proofPath = dir.path() + QStringLiteral("/proof.json");
    // The file itself gets a good mode here, so the refusal has to come from the directories above
    // it.
    writeProof(proof);
    EXPECT_EQ(check(), refused) << "under /tmp";
}

// The path in the proof is matched by the file it leads to, not by its text. The database path
// given to the checker stays the same throughout.
TEST_F(ProofTest, EquivalentDatabasePathsAreAccepted)
{
    const QString link = dir.path() + QStringLiteral("/db-link.db");
    ASSERT_TRUE(QFile::link(config.dbPath, link));
    proof["databasePath"] = link;
    writeProof(proof);
    EXPECT_EQ(check(), QStringLiteral("accepted"));

    const QString cwd = QDir::currentPath();
    // A relative path is resolved against the working directory, which belongs to the whole
    // process; hence the result is kept and the old directory restored before it is judged.
    ASSERT_TRUE(QDir::setCurrent(QFileInfo(config.dbPath).absolutePath()));
    proof["databasePath"] = QStringLiteral("./zulvas.db");
    writeProof(proof);
    const QString result = check();
    QDir::setCurrent(cwd);
    EXPECT_EQ(result, QStringLiteral("accepted"));
}

TEST_F(ProofTest, WriteAheadLogMustBeAbsentOrEmpty)
{
    writeProof(proof);
    const QString wal = config.dbPath + QStringLiteral("-wal");
    ASSERT_TRUE(writeTextFile(wal, QByteArray()));
    EXPECT_EQ(check(), QStringLiteral("accepted"));
    // Committed pages may still sit in SQLite's write-ahead log, where the hash of the main file
    // does not cover them. One byte is enough for a refusal, even though it is no valid log.
    ASSERT_TRUE(writeTextFile(wal, QByteArray("x")));
    EXPECT_EQ(check(), QStringLiteral("db_prechecked_proof_database_journal_present"));
}

TEST_F(ProofTest, ConversionComparesVersionAndModeAndSkipsTheScans)
{
    // Opens a new VyrnDb for each attempt, so a refused one leaves no handle state behind for the
    // next.
    auto prepare = [this](QString* err) {
        VyrnDb db(config);
        return db.prepareIncrementalVacuum(proofPath, err);
    };
    QString err;
    // 84 is acceptable to the contract; the refusal comes from comparing it with the 83 in
    // schema_version.
    proof["schemaVersion"] = 84;
    writeProof(proof);
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_prechecked_proof_schema_mismatch"));

    proof["schemaVersion"] = 83;
    proof["autoVacuum"] = 0;
    writeProof(proof);
    EXPECT_FALSE(prepare(&err));
    EXPECT_EQ(err, QStringLiteral("db_prechecked_proof_auto_vacuum_mismatch"));

    proof["autoVacuum"] = 2;
    writeProof(proof);
    LogCapture log;
    ASSERT_TRUE(prepare(&err)) << err.toStdString();
    // This log line is the evidence that the proof was used in place of the scans.
    EXPECT_TRUE(log.contains(QStringLiteral("Reused exact root-controlled database integrity proof ") + proofPath));
}

TEST_F(ProofTest, EmptyVersionTableMatchesNoProof)
{
    {
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("DELETE FROM schema_version")).isEmpty());
    }
    // The delete changed the file, so hash, rollback hash and size are taken again. Without that
    // the run would stop at a file mismatch and never reach the version comparison.
    proof["databaseSha256"] = QString::fromLatin1(fileSha256(config.dbPath));
    proof["rollbackDatabaseSha256"] = proof["databaseSha256"];
    proof["databaseBytes"] = QFileInfo(config.dbPath).size();
    // Zero is the value an empty table could be mistaken for; it must not count as a match.
    proof["schemaVersion"] = 0;
    writeProof(proof);
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.prepareIncrementalVacuum(proofPath, &err));
    EXPECT_EQ(err, QStringLiteral("db_prechecked_proof_schema_mismatch"));
}

TEST_F(ProofTest, RefusedProofFailsTheRunWithoutFallingBackToTheScans)
{
    // The contract error has to come out of migrate unchanged, which shows that the run stopped at
    // the proof.
    proof["releaseId"] = "";
    writeProof(proof);
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.migrate(proofPath, &err));
    EXPECT_EQ(err, QStringLiteral("db_prechecked_proof_contract_invalid"));
}

TEST(LowerHexSha256, ExactlySixtyFourLowerCaseDigits)
{
    // 16 digits four times make 64. The letter cases below replace the first character, so the
    // length stays right and the character alone decides.
    const QString good = QStringLiteral("0123456789abcdef").repeated(4);
    EXPECT_TRUE(isLowerHexSha256(good));
    EXPECT_FALSE(isLowerHexSha256(good.left(63)));
    EXPECT_FALSE(isLowerHexSha256(good + u'0'));
    EXPECT_FALSE(isLowerHexSha256(QStringLiteral("A") + good.mid(1)));
    EXPECT_FALSE(isLowerHexSha256(QStringLiteral("g") + good.mid(1)));
    EXPECT_FALSE(isLowerHexSha256(QString()));
}
