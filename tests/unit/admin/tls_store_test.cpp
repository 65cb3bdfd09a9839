// The peer certificate slots, the previous-slot facts of the peer list, and the owner-only atomic file writes with
// their snapshots.
#include "admin/vyrn_tls_control.h"
#include "core/vyrn_config.h"
#include "support/tls_material.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{

using zulvas_test::makeTlsCert;
using zulvas_test::makeTlsCrl;
using zulvas_test::TlsCert;

using tls_test::readFile;

// Checks the storage side of the TLS control through real files below a temporary directory that
// the fixture makes anew for a test. The peer tests write and remove a node's current and previous
// certificate and then read the facts derived from the previous slot. The later tests take the
// layers under that: the owner-only write, its behaviour when the disk refuses bytes, snapshots
// taken before a write and restored after it, and the size range for material files. The local
// helpers write and inspect files directly, so a fault in the code under test cannot hide itself.
bool writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The mask drops the file type bits, so the result compares directly with 0600 or 0700. A path
// that cannot be examined gives 0, which fails those comparisons instead of passing unnoticed.
mode_t modeOf(const QString& path)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

class TlsStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The data directory is named here but not created, so the first certificate write has to
        // make the directories on its own.
        config.dataRoot = dir.path() + QStringLiteral("/data");
    }
    QTemporaryDir dir;
    VyrnConfig config;
};

TEST_F(TlsStore, SlotsAreNamedByTheExactNodeId)
{
    const QString current = peerCertificatePath(config, QStringLiteral("node-b"));
    // Cutting four characters removes ".pem", so a current file "x.pem" has its previous slot at
    // "x.previous.pem" in the same directory.
    EXPECT_EQ(previousPeerCertificatePath(config, QStringLiteral("node-b")),
              current.left(current.size() - 4) + QStringLiteral(".previous.pem"));
    // The trailing space must lead to another file: an id that was trimmed on the way to a path
    // would let two nodes share one slot.
    EXPECT_NE(peerCertificatePath(config, QStringLiteral("node-b ")), current);

    QString err;
    ASSERT_TRUE(writePeerCertificate(config, QStringLiteral("node-b"), "current", &err)) << err.toStdString();
    ASSERT_TRUE(writePreviousPeerCertificate(config, QStringLiteral("node-b"), "previous", &err));
    EXPECT_EQ(readFile(current), QByteArray("current"));
    EXPECT_EQ(readFile(previousPeerCertificatePath(config, QStringLiteral("node-b"))), QByteArray("previous"));
    EXPECT_EQ(modeOf(QFileInfo(current).absolutePath()), mode_t(0700));
    // The two slots are removed independently. Dropping the previous certificate has to leave the
    // current one in place.
    removePreviousPeerCertificate(config, QStringLiteral("node-b"));
    EXPECT_FALSE(QFileInfo::exists(previousPeerCertificatePath(config, QStringLiteral("node-b"))));
    EXPECT_TRUE(QFileInfo::exists(current));
    removePeerCertificate(config, QStringLiteral("node-b"));
    removePeerCertificate(config, QStringLiteral("node-b"));  // already gone: nothing happens
    EXPECT_FALSE(QFileInfo::exists(current));
}

TEST_F(TlsStore, PreviousSlotFacts)
{
    const TlsCert root = makeTlsCert({QStringLiteral("Root"), {}, {}, true});
    const TlsCert leaf = makeTlsCert({QStringLiteral("node-b"), {}, {QStringLiteral("DNS:b.example")}}, &root);
    const QByteArray crl = makeTlsCrl(root);
    ASSERT_FALSE(leaf.certPem.isEmpty());
    ASSERT_FALSE(crl.isEmpty());
    struct Case {
        const char* label;
        // Works as a flag: null skips the write, any other value writes `bytes`. The text itself
        // is not stored, which is why the bundle cases carry just "x" here.
        const char* content;  // null: no file
        QByteArray bytes;
        const char* expected;  // compact JSON, certificate left out
    } cases[] = {
        {"no file", nullptr, {}, R"({"hasPreviousCertificate":false})"},
        {"empty file",
         "",
         {},
         R"({"hasPreviousCertificate":false,"previousCertificateReason":"node_mtls_storage_unavailable","previousCertificateValid":false})"},
        {"certificate without chain", "x", leaf.certPem,
         R"({"hasPreviousCertificate":true,"previousCertificateReason":"node_mtls_bundle_chain_or_crl_required","previousCertificateValid":false})"},
        {"valid bundle", "x", leaf.certPem + root.certPem + crl,
         R"({"hasPreviousCertFingerprint":true,"hasPreviousCertificate":true,"previousCertificateValid":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one node id, so the slot is emptied first. Otherwise the bundle of an
        // earlier case would still be there for a case that writes nothing.
        removePreviousPeerCertificate(config, QStringLiteral("node-b"));
        if (c.content) {
            QString err;
            ASSERT_TRUE(writePreviousPeerCertificate(config, QStringLiteral("node-b"), c.bytes, &err));
        }
        QJsonObject state = peerCertificateState(config, QStringLiteral("node-b"));
        // The certificates are generated during the run, so their fingerprint cannot stand in a
        // fixed expected text. These members are taken out, checked against the leaf, and replaced
        // by a plain flag.
        if (state.contains(QStringLiteral("previousCertificate"))) {
            EXPECT_EQ(state.take(QStringLiteral("previousCertFingerprint")).toString(), leaf.sha256);
            const QJsonObject summary = state.take(QStringLiteral("previousCertificate")).toObject();
            EXPECT_EQ(summary.value(QStringLiteral("fingerprintSha256")).toString(), leaf.sha256);
            EXPECT_EQ(summary.value(QStringLiteral("subject")).toString(), QStringLiteral("node-b"));
            state.insert(QStringLiteral("hasPreviousCertFingerprint"), true);
        }
        // Qt keeps the keys of a JSON object sorted, so the compact text is stable and an
        // unexpected extra member fails the comparison too.
        EXPECT_EQ(QJsonDocument(state).toJson(QJsonDocument::Compact).toStdString(), std::string(c.expected));
    }
}

TEST_F(TlsStore, SecureWriteCreatesOwnerOnlyFilesAndDirectories)
{
    const QString path = dir.path() + QStringLiteral("/a/b/c/secret.pem");
    QString err;
    ASSERT_TRUE(writeSecureFile(path, "first", &err)) << err.toStdString();
    EXPECT_EQ(readFile(path), QByteArray("first"));
    EXPECT_EQ(modeOf(path), mode_t(0600));
    // The three levels are missing before the write, and the mode is checked on all of them, not
    // just on the innermost directory.
    for (const char* made : {"/a", "/a/b", "/a/b/c"})
        EXPECT_EQ(modeOf(dir.path() + QString::fromLatin1(made)), mode_t(0700)) << made;

    // A file someone left readable by others becomes owner-only on the next write.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    ASSERT_TRUE(writeSecureJson(path, QJsonObject{{QStringLiteral("k"), 1}}, &err));
    EXPECT_EQ(modeOf(path), mode_t(0600));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object().value(QStringLiteral("k")).toInt(), 1);

    // A missing directory that cannot be made (its parent is a regular file).
    EXPECT_FALSE(writeSecureFile(path + QStringLiteral("/sub/x.pem"), "x", &err));
    EXPECT_EQ(err, QStringLiteral("tls_storage_unavailable"));
    // A parent that exists but is no directory fails at the open.
    EXPECT_FALSE(writeSecureFile(path + QStringLiteral("/x.pem"), "x", &err));
    EXPECT_EQ(err, QStringLiteral("tls_storage_write_failed"));
    // The file still starts with the brace of the JSON written above, so the two refused writes,
    // which used its path as a directory, did not damage it.
    EXPECT_EQ(readFile(path).left(1), QByteArray("{"));
}

TEST_F(TlsStore, FailedSecureWriteLeavesTheTargetAsItWas)
{
    const QString folder = dir.path() + QStringLiteral("/keep");
    const QString path = folder + QStringLiteral("/state.json");
    QString err;
    ASSERT_TRUE(writeSecureFile(path, "old bytes", &err));

    // The file size limit makes the write of the temporary file fail part way, as a full disk would.
    struct rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write call fail with an error that the code under test can report.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering the soft limit alone leaves the hard limit where it was, so an unprivileged process
    // may raise the soft limit again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // One MiB is 1048576 bytes against a limit of 4096. The result is kept and checked later,
    // because the limit covers the whole process and has to be lifted before an assertion can
    // leave the test.
    const bool written = writeSecureFile(path, QByteArray(1 << 20, 'n'), &err);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_EQ(err, QStringLiteral("tls_storage_write_failed"));
    EXPECT_EQ(readFile(path), QByteArray("old bytes"));
    // Hidden and system entries are listed as well, so a temporary file left behind under a dotted
    // name would show up.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QStringLiteral("state.json")});
}

TEST_F(TlsStore, SnapshotsRestoreWhatWasThere)
{
    const QString present = dir.path() + QStringLiteral("/present.pem");
    const QString absent = dir.path() + QStringLiteral("/absent.pem");
    QString err;
    ASSERT_TRUE(writeSecureFile(present, "before", &err));
    FileSnapshot presentSnap;
    FileSnapshot absentSnap;
    ASSERT_TRUE(readFileSnapshot(present, &presentSnap, &err));
    // A missing file is a successful snapshot with `existed` false. That differs from the
    // directory below, where the read itself fails.
    ASSERT_TRUE(readFileSnapshot(absent, &absentSnap, &err));
    EXPECT_TRUE(presentSnap.existed);
    EXPECT_FALSE(absentSnap.existed);

    ASSERT_TRUE(writeSecureFile(present, "after", &err));
    ASSERT_TRUE(writeSecureFile(absent, "new", &err));
    restoreFileSnapshot(present, presentSnap);
    // Restoring a snapshot of a missing file means deleting what was written since.
    restoreFileSnapshot(absent, absentSnap);
    EXPECT_EQ(readFile(present), QByteArray("before"));
    EXPECT_FALSE(QFileInfo::exists(absent));

    // A directory where a file should be cannot be read as one.
    FileSnapshot dirSnap;
    EXPECT_FALSE(readFileSnapshot(dir.path(), &dirSnap, &err));
    EXPECT_EQ(err, QStringLiteral("tls_storage_read_failed"));
}

TEST_F(TlsStore, MaterialFilesHoldOneTo512KiB)
{
    struct Case {
        const char* label;
        qsizetype size;  // -1: no file
        bool ok;
    } cases[] = {{"missing", -1, false},
                 {"empty", 0, false},
                 {"one byte", 1, true},
                 {"at the limit", 524288, true},
                 {"one byte over", 524289, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = dir.path() + QStringLiteral("/m-") + QString::fromLatin1(c.label);
        if (c.size >= 0) {
            ASSERT_TRUE(writeRaw(path, QByteArray(c.size, 'p')));
        }
        QByteArray bytes;
        QString err;
        EXPECT_EQ(readNodeMtlsFile(path, &bytes, &err), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes.size(), c.size);
        } else {
            // Missing, empty and oversized files share this one code, so a caller cannot tell them
            // apart by it.
            EXPECT_EQ(err, QStringLiteral("node_mtls_storage_unavailable"));
        }
    }
}

}  // namespace
