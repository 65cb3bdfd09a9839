// Which archived copy a caller may download: the record found for administrators and for the sender or receiver on
// this node only (a local namesake of a peer's user is someone else), the states and paths that refuse, and the
// output record, which a refusal leaves empty.
#include "archive_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <vector>

namespace
{

// Sets up one archived copy sent from alice to bob, asks the service for it as different callers,
// and checks the output record field by field. Both table tests put the rows back to a known state
// before a case, change them with the case's own statement, and then look the copy up. The output
// record is filled with junk beforehand, so a field that a success forgets to set or a refusal
// forgets to clear is seen. Paths are judged by where they really lead, which the links and dot
// segments in the cases test.
class ArchiveDownloadLookupTest : public ArchiveTest
{
  protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        task = addTask();
        const qint64 file = addFile(task);
        const QString fileId = value("SELECT file_id FROM task_file WHERE id=?", {file}).toString();
        // Relies on the task added above having the id T1, which also goes into the relative path.
        // The tests reset the record to this path before each case.
        archiveId = "T1-" + fileId;
        rel = archiveRelativePath("node-a", tenantKey(tenantId), "T1", fileId);
        path = QDir(config_.archive.rootDir).filePath(rel);
        ASSERT_TRUE(ensureArchiveParentDir(path, nullptr));
        // Thirteen bytes, the size the lookup must report.
        write(path, "0123456789abc");
        artifactId = insert("content_artifact", {{"artifact_id", "CA1"},
                                                 {"content_object_id", 77},
                                                 {"corp_id", corpId},
                                                 {"tenant_id", tenantId},
                                                 {"artifact_type", "archive"},
                                                 {"state", "verified"}});
        // The stored name "report.pdf" differs from the name of the file on disk, so a test can
        // tell which of the two the lookup returns.
        recordId =
            addRecord(task, file, "success",
                      {{"archive_rel_path", rel}, {"archive_artifact_id", artifactId}, {"file_name", "report.pdf"}});
        otherTenant = insert("tenant_corp", {{"corp_id", "C2"}, {"name", "Other"}});
    }
    static void write(const QString& file, const QByteArray& bytes)
    {
        // Opening with WriteOnly cuts an existing file to nothing first, so writing a shorter text
        // really shrinks it. The file is closed when the object goes out of scope.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    // Without a configuration of its own a call uses the fixture's; the "module off" case passes
    // one with an empty archive root.
    bool lookup(const AuthUser& who, const QJsonObject& body, VyrnArchiveDownload* out, QString* err, int* status,
                const VyrnConfig* config = nullptr)
    {
        return VyrnArchiveService(config ? *config : config_, db_)
            .archiveRecordDownloadFile(who, body, out, err, status);
    }
    // An output record with every field set, to see the refusal clear it.
    static VyrnArchiveDownload stale()
    {
        VyrnArchiveDownload d;
        d.archiveId = d.corpId = d.filePath = d.fileName = d.contentType = "stale";
        d.tenantId = d.contentObjectId = d.archiveArtifactId = d.size = 9;
        return d;
    }
    // Has to name the same fields that stale() fills. A field added to the output record needs a
    // line in both, or a refusal that leaves it set goes unnoticed.
    static bool empty(const VyrnArchiveDownload& d)
    {
        return d.archiveId.isEmpty() && d.corpId.isEmpty() && d.filePath.isEmpty() && d.fileName.isEmpty() &&
               d.contentType.isEmpty() && d.tenantId == 0 && d.contentObjectId == 0 && d.archiveArtifactId == 0 &&
               d.size == 0;
    }

    qint64 task = 0;
    qint64 recordId = 0;
    qint64 artifactId = 0;
    qint64 otherTenant = 0;
    QString archiveId;
    QString rel;
    QString path;
};

TEST_F(ArchiveDownloadLookupTest, FillsTheRecordForTheSenderTheReceiverAndTheAdministrator)
{
    struct Case {
        const char* name;
        const char* who;
        const char* role;
        const char* sql;  // run first
    };
    // A receiver matches when the destination node is this one, NULL or empty, and a sender when
    // the source node is this one, even if the copy went to node-b. The administrator gets the
    // record with both nodes foreign. The path cases name the same root or file in another way and
    // must still be accepted.
    const std::vector<Case> cases{
        {"receiver, no destination node", "bob", "user", nullptr},
        {"receiver on this node", "bob", "user", "UPDATE file_archive_record SET dst_node='node-a'"},
        {"receiver, empty destination node", "bob", "user", "UPDATE file_archive_record SET dst_node=''"},
        {"sender on this node", "alice", "user", "UPDATE file_archive_record SET dst_node='node-b'"},
        {"administrator, anyone's record", "root", "admin",
         "UPDATE file_archive_record SET src_node='node-b', dst_node='node-c'"},
        {"durable artifact", "bob", "user", "UPDATE content_artifact SET state='durable'"},
        {"archive_id in the body's second name", "bob", "user", nullptr},
        {"root named with a trailing slash", "bob", "user",
         "UPDATE file_archive_record SET archive_root='%1/archive/'"},
        {"root named through a link", "bob", "user", "UPDATE file_archive_record SET archive_root='%1/root-link'"},
        {"root named with a dot-dot", "bob", "user",
         "UPDATE file_archive_record SET archive_root='%1/archive/task/../'"},
        {"path with dot segments inside the root", "bob", "user",
         "UPDATE file_archive_record SET archive_rel_path='./task/../%2'"},
    };
    ASSERT_EQ(::symlink(qPrintable(config_.archive.rootDir), qPrintable(dir_.path() + "/root-link")), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's change to the record. The artifact is not reset, so the cases
        // after "durable artifact" run with a durable one.
        ASSERT_EQ(exec("UPDATE file_archive_record SET src_node='node-a', dst_node=NULL, archive_root=?, "
                       "archive_rel_path=?",
                       {config_.archive.rootDir, rel}),
                  QString());
        if (c.sql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.sql).replace("%1", dir_.path()).replace("%2", rel)), QString());
        }
        // The case's name picks the body: one that begins with "archive_id" sends the id under the
        // second name, so renaming that case changes what it tests. The others put blanks around
        // the id to show that it is trimmed.
        const QJsonObject body = QString::fromLatin1(c.name).startsWith("archive_id")
                                     ? QJsonObject{{"archive_id", archiveId}}
                                     : QJsonObject{{"archiveId", " " + archiveId + " "}};
        VyrnArchiveDownload d = stale();
        QString err;
        int status = 0;
        ASSERT_TRUE(lookup(caller(c.who, c.role), body, &d, &err, &status)) << err.toStdString();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(d.archiveId, archiveId);
        EXPECT_EQ(d.corpId, corpId);
        // The path handed out is the canonical one, so a root given through a link or with dot
        // segments ends in the same text as the plain root.
        EXPECT_EQ(d.filePath, QFileInfo(path).canonicalFilePath());
        EXPECT_EQ(d.fileName, "report.pdf");
        EXPECT_EQ(d.contentType, "application/octet-stream");
        EXPECT_EQ(d.tenantId, tenantId);
        // The 77 stands in the artifact row and not in the record as it is set up here, so the
        // lookup has to read the artifact.
        EXPECT_EQ(d.contentObjectId, 77);
        EXPECT_EQ(d.archiveArtifactId, artifactId);
        EXPECT_EQ(d.size, 13);
    }

    // The size is the file's now, and without a stored name the file's own name stands in.
    ASSERT_EQ(exec("UPDATE file_archive_record SET file_name=''"), QString());
    // The file shrinks from 13 to 5 bytes with no row changed, so a size taken from the database
    // would not give the expected 5.
    write(path, "01234");
    VyrnArchiveDownload d;
    QString err;
    int status = 0;
    ASSERT_TRUE(lookup(caller("bob"), {{"archiveId", archiveId}}, &d, &err, &status)) << err.toStdString();
    EXPECT_EQ(d.fileName, "final");
    EXPECT_EQ(d.size, 5);
}

TEST_F(ArchiveDownloadLookupTest, RefusalsLeaveTheRecordEmpty)
{
    const QString root = config_.archive.rootDir;
    write(dir_.path() + "/outside.txt", "secret");
    // The name "archive2" begins with the root's name "archive". A check that just compares the
    // beginning of the paths, without the separator after the root, would take this directory for
    // a part of the root.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + "/archive2"));
    write(dir_.path() + "/archive2/sibling.txt", "sibling");
    ASSERT_EQ(::symlink(qPrintable(dir_.path() + "/outside.txt"), qPrintable(root + "/link.txt")), 0);
    // Unlike the link above, this one leads to a file inside the root. It is used after the table,
    // where it must be accepted.
    ASSERT_EQ(::symlink(qPrintable(path), qPrintable(root + "/inside-link.txt")), 0);
    // Its target does not exist, so it counts as a missing file with 404 and not as a path outside
    // the root, although it points there.
    ASSERT_EQ(::symlink(qPrintable(dir_.path() + "/gone.txt"), qPrintable(root + "/dangling.txt")), 0);

    AuthUser platform = caller("root", "admin");
    platform.tenantId = 0;
    // The cases keep a pointer to this configuration, so it must live as long as the table.
    VyrnConfig off = config_;
    off.archive.rootDir.clear();
    struct Case {
        const char* name;
        AuthUser who;
        QJsonObject body;  // the archive id is added unless the body names one
        const char* sql;   // %1: the other tenant
        const VyrnConfig* config;
        int status;
        const char* code;
    };
    // The codes separate three kinds of refusal. A record the caller may not see answers 404 like
    // an unknown one, so its existence is not given away; a visible record in the wrong status
    // answers 409, and one without a usable artifact 503. For paths, a missing file is 404 and an
    // existing one outside the root is 500. A null archiveId still counts as given, so archive_id
    // is ignored.
    const std::vector<Case> cases{
        {"platform account", platform, {}, nullptr, nullptr, 403, "permission_denied"},
        {"other corp", caller("bob"), {{"corpId", "C2"}}, nullptr, nullptr, 403, "permission_denied"},
        {"module off", caller("bob"), {}, nullptr, &off, 403, "module_config_missing"},
        {"empty archive id", caller("bob"), {{"archiveId", " "}}, nullptr, nullptr, 400, "missing_archive_id"},
        {"first name wins",
         caller("bob"),
         {{"archiveId", QJsonValue::Null}, {"archive_id", "x"}},
         nullptr,
         nullptr,
         400,
         "missing_archive_id"},
        {"unknown",
         caller("root", "admin"),
         {{"archiveId", "nope"}},
         nullptr,
         nullptr,
         404,
         "archive_record_not_found"},
        {"other tenant's record",
         caller("root", "admin"),
         {},
         "UPDATE file_archive_record SET tenant_id=%1, corp_id='C2'",
         nullptr,
         404,
         "archive_record_not_found"},
        {"a stranger", caller("carol"), {}, nullptr, nullptr, 404, "archive_record_not_found"},
        {"role Admin is no administrator",
         caller("carol", "Admin"),
         {},
         nullptr,
         nullptr,
         404,
         "archive_record_not_found"},
        {"namesake of a peer's receiver",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET dst_node='node-b'",
         nullptr,
         404,
         "archive_record_not_found"},
        {"namesake of a peer's sender",
         caller("alice"),
         {},
         "UPDATE file_archive_record SET src_node='node-b'",
         nullptr,
         404,
         "archive_record_not_found"},
        {"deleted",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET status='deleted'",
         nullptr,
         409,
         "archive_record_not_downloadable"},
        {"failed",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET status='failed'",
         nullptr,
         409,
         "archive_record_not_downloadable"},
        {"queued",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET status='queued'",
         nullptr,
         409,
         "archive_record_not_downloadable"},
        {"artifact deleting",
         caller("bob"),
         {},
         "UPDATE content_artifact SET state='deleting'",
         nullptr,
         503,
         "archive_metadata_unavailable"},
        {"artifact reclaimable",
         caller("bob"),
         {},
         "UPDATE content_artifact SET state='reclaimable'",
         nullptr,
         503,
         "archive_metadata_unavailable"},
        {"no artifact",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_artifact_id=NULL",
         nullptr,
         503,
         "archive_metadata_unavailable"},
        {"no relative path",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path=NULL",
         nullptr,
         404,
         "archive_file_missing"},
        {"no root",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_root=''",
         nullptr,
         404,
         "archive_file_missing"},
        {"root gone",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_root=archive_root || '-gone'",
         nullptr,
         404,
         "archive_file_missing"},
        {"file gone",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='task/none'",
         nullptr,
         404,
         "archive_file_missing"},
        {"a directory",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='task'",
         nullptr,
         404,
         "archive_file_missing"},
        {"a dangling link",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='dangling.txt'",
         nullptr,
         404,
         "archive_file_missing"},
        {"dot-dot out of the root",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='../outside.txt'",
         nullptr,
         500,
         "archive_path_outside_root"},
        {"a sibling that shares the root's name",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='../archive2/sibling.txt'",
         nullptr,
         500,
         "archive_path_outside_root"},
        {"a link out of the root",
         caller("bob"),
         {},
         "UPDATE file_archive_record SET archive_rel_path='link.txt'",
         nullptr,
         500,
         "archive_path_outside_root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All columns that a case may change in the record are set back here, and the artifact's
        // state just below, so the cases do not depend on their order.
        ASSERT_EQ(exec("UPDATE file_archive_record SET status='success', tenant_id=?, corp_id=?, src_node='node-a', "
                       "dst_node=NULL, archive_root=?, archive_rel_path=?, archive_artifact_id=?",
                       {tenantId, corpId, root, rel, artifactId}),
                  QString());
        ASSERT_EQ(exec("UPDATE content_artifact SET state='verified'"), QString());
        if (c.sql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.sql).replace("%1", QString::number(otherTenant))), QString());
        }
        QJsonObject body = c.body;
        // Both names are checked, so the id is not added to a body that already names one, be it
        // blank, null or unknown.
        if (!body.contains("archiveId") && !body.contains("archive_id"))
            body.insert("archiveId", archiveId);
        VyrnArchiveDownload d = stale();
        QString err;
        int status = 0;
        // Starts from a filled output record, so the final check proves that the service clears it
        // even when it refuses before reading any row.
        EXPECT_FALSE(lookup(c.who, body, &d, &err, &status, c.config));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        EXPECT_TRUE(empty(d));
    }

    // A link inside the root to a file inside it names the file it points at.
    ASSERT_EQ(exec("UPDATE file_archive_record SET status='success', tenant_id=?, corp_id=?, archive_root=?, "
                   "archive_rel_path='inside-link.txt'",
                   {tenantId, corpId, root}),
              QString());
    VyrnArchiveDownload d;
    QString err;
    int status = 0;
    ASSERT_TRUE(lookup(caller("bob"), {{"archiveId", archiveId}}, &d, &err, &status)) << err.toStdString();
    // The result is the path of the real file and not that of the link.
    EXPECT_EQ(d.filePath, QFileInfo(path).canonicalFilePath());

    // Without an output record there is nowhere to put the answer. The call that has just
    // succeeded is refused with an error of its own instead of writing through the null pointer.
    EXPECT_FALSE(lookup(caller("bob"), {{"archiveId", archiveId}}, nullptr, &err, &status));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, "archive_download_target_missing");
}

}  // namespace
