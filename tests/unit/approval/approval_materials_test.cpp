// Approval materials: how an attachment item is read, the storage estimate and batch digest, the commit's
// refusals, limits and rows, the replacement of a target's earlier materials, the account quota and storage
// reservation it settles, and the materials list.
#include "material_fixture.h"

#include "storage/vyrn_storage_control.h"

#include <QCryptographicHash>

#include <limits>

namespace
{

using zulvas_test::jsonArray;
using zulvas_test::jsonObject;
using zulvas_test::MaterialDbTest;
using zulvas_test::MaterialOutcome;

// ---------------------------------------------------------------------------------------------------------------
// Readers

TEST(ApprovalAttachmentReaders, FieldRules)
{
    // A row gives one item and what the four readers must return for it. A key whose value is
    // neither string nor number (null, true) is passed over for the next one, while a blank string
    // stops the search. So a blank mimeType hides mime_type and ends as the default type, and a
    // blank name hides fileName.
    const struct {
        const char* item;
        // Expected name after trimming. A number loses its fraction (12.9 gives "12"), and both
        // slash and backslash turn into an underscore, so a name can't carry a path.
        const char* name;
        const char* mimeType;
        const char* content;
        // Expected size. The text "data:AAEC" has no comma, so it is decoded whole: the colon is
        // skipped, eight characters remain, and they give 6 bytes. The string " 12 " is trimmed
        // and read as a number, but "12kb" is not a number and falls back to the 3 decoded bytes.
        qint64 size;
    } cases[] = {
        // The first key wins when it holds a string or a number, even a blank one.
        {R"({"name":"  ","fileName":"b.txt"})", "", "application/octet-stream", "", 0},
        {R"({"name":null,"fileName":" b.txt "})", "b.txt", "application/octet-stream", "", 0},
        {R"({"name":12.9,"fileName":"b.txt"})", "12", "application/octet-stream", "", 0},
        {R"({"name":"a/b\\c.txt"})", "a_b_c.txt", "application/octet-stream", "", 0},
        {R"({"name":"x","mimeType":"","mime_type":"text/plain"})", "x", "application/octet-stream", "", 0},
        {R"({"name":"x","mimeType":true,"mime_type":" text/plain "})", "x", "text/plain", "", 0},
        // The "data:" prefix in any case is cut at its first comma; without a comma the text stays whole.
        {R"({"contentBase64":"DATA:image/png;base64, AAEC"})", "", "application/octet-stream", "AAEC", 3},
        {R"({"contentBase64":"data:AAEC"})", "", "application/octet-stream", "data:AAEC", 6},
        {R"({"contentBase64":"","contentB64":"AAEC"})", "", "application/octet-stream", "", 0},
        {R"({"contentB64":"AAEC"})", "", "application/octet-stream", "AAEC", 3},
        // A positive size wins; missing, zero, negative or non-numeric sizes fall back to the decoded length.
        {R"({"size":7,"contentB64":"AAEC"})", "", "application/octet-stream", "AAEC", 7},
        {R"({"size":" 12 "})", "", "application/octet-stream", "", 12},
        {R"({"size":"12kb","contentB64":"AAEC"})", "", "application/octet-stream", "AAEC", 3},
        {R"({"size":-4,"contentB64":"AAEC"})", "", "application/octet-stream", "AAEC", 3},
        {R"({"size":0})", "", "application/octet-stream", "", 0},
    };
    for (const auto& c : cases) {
        const QJsonObject item = jsonObject(c.item);
        // Four checks share one row, so the trace puts the item's JSON into the message of
        // whichever fails.
        SCOPED_TRACE(c.item);
        EXPECT_EQ(approvalAttachmentFileName(item), QString::fromUtf8(c.name));
        EXPECT_EQ(approvalAttachmentMimeType(item), QString::fromUtf8(c.mimeType));
        EXPECT_EQ(approvalAttachmentContentBase64(item), QString::fromUtf8(c.content));
        EXPECT_EQ(approvalAttachmentSize(item), c.size);
    }
}

TEST(ApprovalAttachmentReaders, LenientDecoding)
{
    // The newline and the space are skipped, which leaves AAEC, three bytes. The explicit length 3
    // is needed because the first expected byte is zero, and a plain C string would end there.
    EXPECT_EQ(decodeApprovalAttachmentContent(QStringLiteral("AA\nE C")), QByteArray("\x00\x01\x02", 3));
    // Text without a single Base64 character decodes to empty bytes rather than an error. The
    // commit has to turn that into a refusal itself, which the "decodes to nothing" row below
    // checks.
    EXPECT_TRUE(decodeApprovalAttachmentContent(QStringLiteral("!!!! ***")).isEmpty());
}

TEST(ApprovalAttachmentReaders, EstimateAndDigest)
{
    // The estimate stops at this value instead of wrapping round to a small or negative one, which
    // a reservation could cover far too easily.
    const qint64 max = std::numeric_limits<qint64>::max();
    const struct {
        const char* body;
        // The expected numbers fit 4096 plus twice the padded Base64 length per sized item. Size 3
        // gives 4 characters, so 4096 + 8 = 4104; size 4 gives 8, so 4112; 2097152 gives 2796204,
        // so 5596504. In the last row an item alone comes to about 8.2e18 and still fits, but the
        // sum of two does not.
        qint64 estimate;
    } cases[] = {
        {R"({"approvalAttachments":[{"name":"a.png","size":3}]})", 4104},
        {R"({"approvalAttachments":[{"name":"a.png","size":2097152}]})", 5596504},
        {R"({"approvalAttachments":[{"size":1},{"size":4}]})", 4104 + 4112},
        // Non-objects and items without size add nothing.
        {R"({"approvalAttachments":[7,"x",{"name":"e"},{"size":1}]})", 4104},
        // Not an array: the other key.
        {R"({"approvalAttachments":{},"attachments":[{"size":3}]})", 4104},
        {R"({"approvalAttachments":[],"attachments":[{"size":3}]})", 0},
        {R"({"approvalAttachments":[{"size":"9223372036854775807"}]})", max},
        {R"({"approvalAttachments":[{"size":"3074457345618258602"},{"size":"3074457345618258602"}]})", max},
    };
    for (const auto& c : cases)
        EXPECT_EQ(approvalAttachmentStorageBytes(jsonObject(c.body)), c.estimate) << c.body;

    // This body declares a size and has no content, so the digest can be worked out before the
    // bytes are sent.
    const QJsonObject sizes =
        jsonObject(R"({"approvalAttachments":[{"name":"a.png","mimeType":"image/png","size":3}]})");
    // The digest is pinned as a literal because it also serves as a reservation's owner key. If
    // its input format changed, a reservation made under the earlier digest would no longer match
    // at commit.
    EXPECT_EQ(approvalAttachmentDigest(sizes),
              QStringLiteral("7301797c5981dd07de78a62672794ee9a370ab1afeb1e8b9d9b2a6dfa707f81b"));
    // Only names, types and sizes count: the same attachment with content, or under the other key, gives the same.
    const QJsonObject withContent =
        jsonObject(R"({"attachments":[7,{"fileName":"a.png","mimeType":"image/png","contentB64":"AAEC"}]})");
    // Here the 7 is skipped, fileName stands in for name, and the size 3 comes from decoding AAEC.
    // All three must give the same digest input as the declared form.
    EXPECT_EQ(approvalAttachmentDigest(withContent), approvalAttachmentDigest(sizes));
    // Without a mimeType the item counts as application/octet-stream, so its digest differs from
    // that of the image/png item.
    EXPECT_NE(approvalAttachmentDigest(jsonObject(R"({"approvalAttachments":[{"name":"a.png","size":3}]})")),
              approvalAttachmentDigest(sizes));
}

// ---------------------------------------------------------------------------------------------------------------
// Commit

using ApprovalMaterialCommit = MaterialDbTest;

// The rows run one after another on the same database, so the two counts at the end cover the
// whole table. Several bodies break a rule in a way that a later check could also catch; the exact
// code shows which check came first.
TEST_F(ApprovalMaterialCommit, RefusalsInOrder)
{
    QJsonArray six;
    for (int i = 0; i < 6; ++i)
        six.append(7);  // not even objects: the count is refused before any element is looked at
    // Each file is exactly at the single-file limit, so no item can be refused for its own size.
    // Together they make 8388608 bytes, and the total has to refuse them.
    QJsonArray fourLarge;
    for (int i = 0; i < 4; ++i)
        fourLarge.append(png(2097152, QStringLiteral("p%1.png").arg(i)));
    // The blank name is chosen although fileName holds a usable one. The item therefore has no
    // name and is refused instead of being stored as b.png.
    QJsonObject blankName = png(3);
    blankName.insert(QStringLiteral("name"), QStringLiteral(" "));
    blankName.insert(QStringLiteral("fileName"), QStringLiteral("b.png"));
    // The content is 3 bytes but the item declares 4. A declared size feeds the estimate and the
    // digest, so the commit must hold it against the decoded length.
    QJsonObject wrongSize = png(3);
    wrongSize.insert(QStringLiteral("size"), 4);
    const struct {
        const char* what;
        QJsonObject body;
        // A null string stands for a missing target; the other rows use T1 so that they get past
        // the target check.
        QString targetId;
        // Two rows are near the 2 MiB limit. The text of 2796221 characters is 17 longer than the
        // Base64 of 2 MiB and is refused as payload, not as a too large file, so its length is
        // checked first. The file of 2097153 bytes encodes to 2796204 characters, just as 2 MiB
        // does, so only its decoded length gives it away.
        const char* code;
        // The size refusals answer 413; the others, the count among them, answer 400.
        int status;
    } cases[] = {
        {"no target", bodyWith({png(3)}), QString(), "bad_approval_material_target", 400},
        {"six items", bodyWith(six), "T1", "approval_attachment_count_exceeded", 400},
        {"not an object", bodyWith({png(3), 5}), "T1", "bad_approval_attachment", 400},
        {"blank name wins", bodyWith({blankName}), "T1", "bad_approval_attachment", 400},
        {"no content", bodyWith({attachment("a.png", "image/png", " ")}), "T1", "bad_approval_attachment", 400},
        {"text too long", bodyWith({attachment("a.png", "image/png", QString(2796221, QLatin1Char('A')))}), "T1",
         "approval_attachment_payload_too_large", 413},
        {"decodes to nothing", bodyWith({attachment("a.png", "image/png", "!!!!")}), "T1",
         "bad_approval_attachment_content", 400},
        {"one byte over", bodyWith({png(2097153)}), "T1", "approval_attachment_too_large", 413},
        {"declared size differs", bodyWith({wrongSize}), "T1", "bad_approval_attachment_content", 400},
        {"total over", bodyWith(fourLarge), "T1", "approval_attachment_payload_too_large", 413},
        {"not previewable", bodyWith({attachment("a.exe", "application/octet-stream", "AAEC")}), "T1",
         "approval_attachment_not_previewable", 400},
    };
    for (const auto& c : cases) {
        const MaterialOutcome out = commit(c.body, c.targetId);
        EXPECT_FALSE(out.ok) << c.what;
        EXPECT_EQ(out.err, QString::fromLatin1(c.code)) << c.what;
        EXPECT_EQ(out.status, c.status) << c.what;
    }
    // A refused commit leaves neither a material row nor a scan record.
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM approval_material")), 0);
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record")), 0);
}

TEST_F(ApprovalMaterialCommit, LimitsThatPass)
{
    // Five is the highest count that passes; the refusal test above shows that six does not.
    QJsonArray five;
    for (int i = 0; i < 5; ++i)
        five.append(png(10, QStringLiteral("f%1.png").arg(i)));
    // Three files at the single-file limit make 6291456 bytes and pass, while four are refused, so
    // the total limit lies between these two sums.
    QJsonArray threeLarge;
    for (int i = 0; i < 3; ++i)
        threeLarge.append(png(2097152, QStringLiteral("l%1.png").arg(i)));
    const struct {
        const char* what;
        QJsonArray attachments;
        qint64 bytes;
    } cases[] = {
        {"five attachments", five, 50},
        {"one of 2 MiB", {png(2097152)}, 2097152},
        {"three of 2 MiB", threeLarge, 6291456},
    };
    for (const auto& c : cases) {
        // The row's label doubles as its target id. Each commit thus has its own target, and
        // neither replaces the rows of another nor adds to its sum.
        const MaterialOutcome out = commit(bodyWith(c.attachments), QString::fromLatin1(c.what));
        ASSERT_TRUE(out.ok) << c.what << ": " << out.err.toStdString();
        EXPECT_EQ(number(QStringLiteral("SELECT SUM(size) FROM approval_material WHERE target_id=?"),
                         {QString::fromLatin1(c.what)}),
                  c.bytes);
    }
}

TEST_F(ApprovalMaterialCommit, WritesTheNoteTheAttachmentAndItsLedgerRows)
{
    // The note checks trimming and that approvalNote wins over approval_note. The attachment needs
    // both its name and its content cleaned: the slash is replaced and the upper-case data prefix
    // is cut off.
    const QJsonObject body = jsonObject(R"({"approvalNote":"  please  ","approval_note":"ignored",
        "approvalAttachments":[{"name":"a/b.png","mimeType":"image/png","contentBase64":"DATA:image/png;base64,AAEC"}]})");
    const MaterialOutcome out = commit(body, QStringLiteral("T1"));
    ASSERT_TRUE(out.ok) << out.err.toStdString();
    EXPECT_EQ(out.status, 200);

    QSqlQuery note(db());
    ASSERT_TRUE(
        note.exec(QStringLiteral("SELECT text_value, size, sha256 IS NULL, content_b64 IS NULL, "
                                 "material_expires_at IS NULL, name IS NULL, request_id IS NULL, "
                                 "content_object_id IS NULL FROM approval_material WHERE material_kind='note'")));
    ASSERT_TRUE(note.next());
    EXPECT_EQ(note.value(0).toString(), QStringLiteral("please"));
    // Column 1 is the size, which is 0 for a note. Columns 2 to 7 are IS NULL tests and must be 1:
    // a note has no hash, content, expiry, name, request or content object.
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(note.value(i).toLongLong(), i == 1 ? 0 : 1) << "note column " << i;

    // The values are read by position below, so a column added to this list must go at the end or
    // the indexes after it shift.
    QSqlQuery a(db());
    ASSERT_TRUE(a.exec(QStringLiteral(
        "SELECT id, material_id, name, mime_type, size, original_size, sha256, content_b64, request_id IS NULL, "
        "material_expires_at - created_at, public_share_visible, created_by, text_value IS NULL, content_object_id, "
        "created_at, approval_type, target_type, target_id, corp_id FROM approval_material "
        "WHERE material_kind='attachment'")));
    ASSERT_TRUE(a.next());
    const qint64 row = a.value(0).toLongLong();
    // The material id is the common thread of the ledger: the object, artifact and reference ids
    // are a prefix plus this value, and the reference uses it as its key too.
    const QString mid = a.value(1).toString();
    const qint64 t = a.value(14).toLongLong();
    EXPECT_EQ(mid.size(), 26);
    EXPECT_EQ(a.value(2).toString(), QStringLiteral("a_b.png"));
    EXPECT_EQ(a.value(3).toString(), QStringLiteral("image/png"));
    EXPECT_EQ(a.value(4).toLongLong(), 3);
    EXPECT_EQ(a.value(5).toLongLong(), 3);
    EXPECT_EQ(a.value(6).toString(),
              QStringLiteral("ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc"));
    // The content is stored without its data prefix, so the column holds plain Base64.
    EXPECT_EQ(a.value(7).toString(), QStringLiteral("AAEC"));
    // A commit without a request id stores NULL rather than an empty string.
    EXPECT_EQ(a.value(8).toLongLong(), 1);
    // Seven days, 7 * 86400 = 604800 seconds. The count of days comes from the tenant's policy, as
    // the test with 30 days shows.
    EXPECT_EQ(a.value(9).toLongLong(), 604800);
    EXPECT_EQ(a.value(10).toLongLong(), 0);
    EXPECT_EQ(a.value(11).toLongLong(), amyId);
    EXPECT_EQ(a.value(12).toLongLong(), 1);
    EXPECT_EQ(a.value(15).toString(), QStringLiteral("task.send"));
    EXPECT_EQ(a.value(16).toString(), QStringLiteral("task"));
    EXPECT_EQ(a.value(17).toString(), QStringLiteral("T1"));
    EXPECT_EQ(a.value(18).toString(), QStringLiteral("C1"));
    // The material row points to its content object, and the object's origin_key points back to
    // the row. The three queries below start from this id.
    const qint64 object = a.value(13).toLongLong();
    // Every row of the commit shares one time.
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(DISTINCT created_at) FROM approval_material")), 1);

    QSqlQuery o(db());
    ASSERT_TRUE(o.exec(QStringLiteral("SELECT object_id, origin_kind, origin_key, hash_scheme, node_id, logical_size, "
                                      "sha256, state, created_at, tenant_id FROM content_object WHERE id=%1")
                           .arg(object)));
    ASSERT_TRUE(o.next());
    EXPECT_EQ(o.value(0).toString(), QStringLiteral("approval-object:") + mid);
    EXPECT_EQ(o.value(1).toString(), QStringLiteral("approval_material"));
    // The origin key is the numeric row id, not the material id, so the material row has to be
    // inserted before the object.
    EXPECT_EQ(o.value(2).toString(), QString::number(row));
    EXPECT_EQ(o.value(3).toString(), QStringLiteral("whole-sha256-v0"));
    EXPECT_EQ(o.value(4).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(o.value(5).toLongLong(), 3);
    EXPECT_EQ(o.value(6).toString(), a.value(6).toString());
    EXPECT_EQ(o.value(7).toString(), QStringLiteral("active"));
    EXPECT_EQ(o.value(8).toLongLong(), t);
    EXPECT_EQ(o.value(9).toLongLong(), tenant);

    QSqlQuery art(db());
    ASSERT_TRUE(art.exec(QStringLiteral("SELECT artifact_id, artifact_type, external_path, volume_role, "
                                        "physical_accounting, physical_size, manifest_state, state, sole_retry_source, "
                                        "verified_at, last_used_at FROM content_artifact WHERE content_object_id=%1")
                             .arg(object)));
    ASSERT_TRUE(art.next());
    EXPECT_EQ(art.value(0).toString(), QStringLiteral("approval-artifact:") + mid);
    EXPECT_EQ(art.value(1).toString(), QStringLiteral("approval_attachment"));
    // The artifact's path names the table and row that hold the content, not a file on disk.
    EXPECT_EQ(art.value(2).toString(), QStringLiteral("sqlite:approval_material:%1").arg(row));
    EXPECT_EQ(art.value(3).toString(), QStringLiteral("database"));
    EXPECT_EQ(art.value(4).toString(), QStringLiteral("container"));
    // The content sits inside the database, in the material row, so the artifact reports no
    // physical size of its own. Its logical size is on the content object.
    EXPECT_EQ(art.value(5).toLongLong(), 0);
    EXPECT_EQ(art.value(6).toString(), QStringLiteral("verified"));
    EXPECT_EQ(art.value(7).toString(), QStringLiteral("verified"));
    EXPECT_EQ(art.value(8).toLongLong(), 0);
    // A new artifact counts as verified and last used at the commit's own time.
    EXPECT_EQ(art.value(9).toLongLong(), t);
    EXPECT_EQ(art.value(10).toLongLong(), t);

    QSqlQuery ref(db());
    ASSERT_TRUE(ref.exec(QStringLiteral("SELECT reference_id, reference_type, reference_key, owner_user_id, active, "
                                        "expires_at - created_at, policy_snapshot_json FROM content_reference "
                                        "WHERE content_object_id=%1")
                             .arg(object)));
    ASSERT_TRUE(ref.next());
    EXPECT_EQ(ref.value(0).toString(), QStringLiteral("approval-reference:") + mid);
    EXPECT_EQ(ref.value(1).toString(), QStringLiteral("approval"));
    EXPECT_EQ(ref.value(2).toString(), mid);
    EXPECT_EQ(ref.value(3).toLongLong(), amyId);
    EXPECT_EQ(ref.value(4).toLongLong(), 1);
    // The reference lasts as long as the material: both expire 604800 seconds after they are
    // created.
    EXPECT_EQ(ref.value(5).toLongLong(), 604800);
    EXPECT_EQ(ref.value(6).toString(), QStringLiteral("{\"legalHold\":false}"));

    // One account reservation for the attachment bytes, committed with the rows.
    QSqlQuery quota(db());
    ASSERT_TRUE(quota.exec(QStringLiteral("SELECT owner_type, owner_key, idempotency_key, payload_digest, "
                                          "granted_bytes, state, release_reason, expires_at - created_at, "
                                          "operation_type FROM account_storage_reservation")));
    ASSERT_TRUE(quota.next());
    EXPECT_EQ(quota.value(0).toString(), QStringLiteral("task"));
    EXPECT_EQ(quota.value(1).toString(), QStringLiteral("T1"));
    // Just the prefix of the key is checked; the rest is left open here.
    EXPECT_TRUE(quota.value(2).toString().startsWith(QLatin1String("approval-attachment:")));
    EXPECT_EQ(quota.value(3).toString(), approvalAttachmentDigest(body));
    // The account is charged the 3 decoded bytes, not the 4104 that the storage estimate gives for
    // the same attachment.
    EXPECT_EQ(quota.value(4).toLongLong(), 3);
    EXPECT_EQ(quota.value(5).toString(), QStringLiteral("committed"));
    EXPECT_EQ(quota.value(6).toString(), QStringLiteral("approval_attachment_committed"));
    EXPECT_EQ(quota.value(7).toLongLong(), 7 * 86400);
    EXPECT_EQ(quota.value(8).toString(), QStringLiteral("approval_attachment"));
    // A second reservation would charge the account twice for one commit.
    EXPECT_FALSE(quota.next());
}

TEST_F(ApprovalMaterialCommit, PendingDaysComeFromTheTenantPolicy)
{
    // The policy is changed before the commit because the expiry is worked out and stored then.
    run(QStringLiteral("UPDATE tenant_storage_policy SET pending_approval_file_days=30 WHERE tenant_id=?"), {tenant});
    ASSERT_TRUE(commit(bodyWith({png(3)})).ok);
    EXPECT_EQ(number(QStringLiteral("SELECT material_expires_at - created_at FROM approval_material")), 30 * 86400);
}

// Clients that preflight with "attachments" submit with it too; their attachments must be stored, not dropped
// while their space is consumed.
TEST_F(ApprovalMaterialCommit, TakesAttachmentsByTheSameRuleAsTheEstimate)
{
    // The body has no approvalAttachments key at all, so the commit must read the other one.
    QJsonObject onlyOther{{QStringLiteral("attachments"), QJsonArray{png(3, QStringLiteral("other.png"))}}};
    ASSERT_TRUE(commit(onlyOther, QStringLiteral("T1")).ok);
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM approval_material WHERE target_id='T1'")).toString(),
              QStringLiteral("other.png"));

    // With both keys present the lists are not merged: approvalAttachments is taken and the other
    // is ignored, so group_concat gives a single name.
    QJsonObject both = onlyOther;
    both.insert(QStringLiteral("approvalAttachments"), QJsonArray{png(3, QStringLiteral("named.png"))});
    ASSERT_TRUE(commit(both, QStringLiteral("T2")).ok);
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(name) FROM approval_material WHERE target_id='T2'")).toString(),
              QStringLiteral("named.png"));

    // The limits hold for the other key as well.
    QJsonArray six;
    for (int i = 0; i < 6; ++i)
        six.append(png(3));
    const MaterialOutcome refused = commit(QJsonObject{{QStringLiteral("attachments"), six}}, QStringLiteral("T3"));
    EXPECT_EQ(refused.err, QStringLiteral("approval_attachment_count_exceeded"));
}

TEST_F(ApprovalMaterialCommit, ALaterCommitReplacesTheTargetsMaterialsWithTheirLedgerRows)
{
    // Three groups are set up: T1 without a request, T1 under request R9, and T2. The later commit
    // for T1 without a request may replace the first group alone, so target and request together
    // decide what is replaced.
    ASSERT_TRUE(commit(bodyWith({png(3, QStringLiteral("old1.png")), png(4, QStringLiteral("old2.png"))})).ok);
    ASSERT_TRUE(commit(bodyWith({png(5, QStringLiteral("kept.png"))}), QStringLiteral("T1"), QStringLiteral("R9")).ok);
    ASSERT_TRUE(commit(bodyWith({png(6, QStringLiteral("other.png"))}), QStringLiteral("T2")).ok);
    // Two, one and one attachments make four objects. This fixes the starting point for the counts
    // after the replacement.
    ASSERT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM content_object")), 4);

    ASSERT_TRUE(commit(jsonObject(R"({"approvalNote":"n","approvalAttachments":[{"name":"new.png",
        "contentB64":"AAEC"}]})"))
                    .ok);
    // Rows without a request sort first because NULL is read as an empty string. That gives T1's
    // note and new.png, then kept.png of R9, then other.png of T2. A note has no name, so its text
    // is shown in place of one.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(COALESCE(name, text_value), ',') FROM (SELECT * FROM "
                                   "approval_material ORDER BY target_id, COALESCE(request_id,''), id)"))
                  .toString(),
              QStringLiteral("n,new.png,kept.png,other.png"));
    // No ledger row of a replaced attachment is left behind.
    for (const char* table : {"content_object", "content_artifact", "content_reference"})
        EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), 3) << table;
    // Equal counts alone could hide a wrong pairing. The join shows that the three references left
    // belong to living materials and point to the same content object as they do.
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM content_reference r JOIN approval_material m ON "
                                    "m.material_id=r.reference_key AND m.content_object_id=r.content_object_id")),
              3);

    // An empty commit still clears the target, and still needs the tenant's storage policy.
    ASSERT_TRUE(commit(QJsonObject{}, QStringLiteral("T2")).ok);
    EXPECT_EQ(number(QStringLiteral("SELECT COUNT(*) FROM approval_material WHERE target_id='T2'")), 0);
    // The policy goes last, because the earlier commits in this test need it.
    run(QStringLiteral("DELETE FROM tenant_storage_policy"));
    const MaterialOutcome noPolicy = commit(QJsonObject{}, QStringLiteral("T1"), QStringLiteral("R9"));
    EXPECT_EQ(noPolicy.err, QStringLiteral("storage_policy_missing"));
    EXPECT_EQ(noPolicy.status, 500);
}

TEST_F(ApprovalMaterialCommit, AccountQuotaRefusalsKeepTheirCodes)
{
    // These 3 bytes are the earlier material that a refused replacement must not lose.
    ASSERT_TRUE(commit(bodyWith({png(3, QStringLiteral("old.png"))})).ok);
    const struct {
        // The new file has 5 bytes against a limit of 4, so it is refused whether or not the 3
        // bytes it would replace are counted.
        const char* setup;
        // Puts the account back in order, so that the second row fails for its own reason and not
        // because of the limit.
        const char* undo;
        const char* code;
        int status;
    } cases[] = {
        {"UPDATE account_storage_policy SET limit_bytes=4 WHERE user_id=%1",
         "UPDATE account_storage_policy SET limit_bytes=NULL", "account_quota_exceeded", 507},
        {"UPDATE app_user SET status=1 WHERE id=%1", "UPDATE app_user SET status=0", "account_quota_target_invalid",
         409},
    };
    for (const auto& c : cases) {
        run(QString::fromLatin1(c.setup).arg(amyId));
        const MaterialOutcome out = commit(bodyWith({png(5, QStringLiteral("new.png"))}));
        EXPECT_EQ(out.err, QString::fromLatin1(c.code));
        EXPECT_EQ(out.status, c.status) << c.code;
        run(QString::fromLatin1(c.undo));
    }
    // The caller's rollback kept the earlier materials.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(name) FROM approval_material")).toString(),
              QStringLiteral("old.png"));
}

TEST_F(ApprovalMaterialCommit, RowWriteFailuresNameTheirStepAndGiveTheQuotaBack)
{
    // The rows follow the order in which the writes depend on one another: the object needs the
    // material's row id, the binding update needs the object's id, and the artifact and reference
    // hang on the object.
    const struct {
        const char* table;
        const char* event;
        // The code ends in a colon and more text follows it, so the check below compares the start
        // alone.
        const char* code;
    } cases[] = {
        {"approval_material", "INSERT", "approval_material_insert_failed:"},
        {"content_object", "INSERT", "approval_content_object_insert_failed:"},
        {"approval_material", "UPDATE", "approval_content_object_bind_failed:"},
        {"content_artifact", "INSERT", "approval_content_artifact_insert_failed:"},
        {"content_reference", "INSERT", "approval_content_reference_insert_failed:"},
    };
    for (const auto& c : cases) {
        // The trigger makes one chosen write fail and lets those before it through. It is created
        // before the transaction begins, so the rollback does not remove it.
        run(QStringLiteral("CREATE TRIGGER fail_write BEFORE %1 ON %2 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                .arg(QLatin1String(c.event), QLatin1String(c.table)));
        // The service is called directly instead of through the commit helper, because the
        // reservation's state has to be read while the caller's transaction is still open.
        QSqlDatabase conn = db();
        ASSERT_TRUE(conn.transaction());
        QString err;
        int status = 0;
        EXPECT_FALSE(service().commitApprovalMaterials(amy, QStringLiteral("task.send"), QStringLiteral("task"),
                                                       QStringLiteral("T1"), QString(), bodyWith({png(3)}),
                                                       storageAdmissionDisabledId(), &err, &status, nullptr));
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
        EXPECT_EQ(status, 500) << c.code;
        // Before the caller's rollback the guard has already released the account reservation.
        EXPECT_EQ(
            value(QStringLiteral("SELECT state || '/' || release_reason FROM account_storage_reservation")).toString(),
            QStringLiteral("released/operation_aborted"))
            << c.code;
        conn.rollback();
        // The next row creates a trigger of the same name, which would fail if this one were still
        // there.
        run(QStringLiteral("DROP TRIGGER fail_write"));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Storage reservation of the database volume

class ApprovalMaterialStorage : public MaterialDbTest
{
  protected:
    void SetUp() override
    {
        // The base set-up has to be called by hand, since an override replaces it. The admission
        // switch is set afterwards so that the base cannot overwrite it.
        MaterialDbTest::SetUp();
        config.storage.admissionEnabled = true;
    }
    // Reserves space on the database volume as a client would before submitting. The owner key is
    // what the commit later compares, either the target id or the digest of the attachments.
    QString reserve(const QString& ownerKey, qint64 bytes)
    {
        StorageRequirements needs;
        needs.bytesByRole.insert(QStringLiteral("database"), bytes);
        needs.inodesByRole.insert(QStringLiteral("database"), 4);
        const StorageReservationResult r =
            VyrnStorageControlService(config, db())
                .reserve(tenant, QStringLiteral("C1"), QStringLiteral("approval_attachment"), QStringLiteral("batch"),
                         ownerKey, QStringLiteral("k:") + ownerKey + QString::number(bytes), needs, 900);
        // The owner key and the byte count are both part of the idempotency key above, so
        // reservations in one test that differ in either are separate requests.
        EXPECT_TRUE(r.ok()) << r.error.code.toStdString();
        return r.reservationId;
    }
    QString roleState(const QString& id)
    {
        // COALESCE keeps the text whole for a reservation that has not been released: in SQL,
        // joining with NULL gives NULL. Such a row reads "active//0".
        return value(QStringLiteral("SELECT state || '/' || COALESCE(release_reason,'') || '/' || consumed_bytes "
                                    "FROM storage_reservation WHERE reservation_id=? AND volume_role='database'"),
                     {id})
            .toString();
    }
};

TEST_F(ApprovalMaterialStorage, EitherOwnerKeyCoversTheEstimateWhichIsConsumed)
{
    const QJsonObject body = bodyWith({png(3)});
    // 4104 is exactly the estimate for one item of 3 bytes, so both reservations have nothing to
    // spare.
    const QString byTarget = reserve(QStringLiteral("T1"), 4104);
    const QString byDigest = reserve(approvalAttachmentDigest(body), 4104);
    ASSERT_TRUE(commit(body, QStringLiteral("T1"), QString(), byTarget).ok);
    EXPECT_EQ(roleState(byTarget), QStringLiteral("released/approval_material_committed/4104"));
    // The same body is sent again to the same target, now with the reservation held under the
    // digest, so just the owner key differs from the first commit.
    const MaterialOutcome viaDigest = commit(body, QStringLiteral("T1"), QString(), byDigest);
    ASSERT_TRUE(viaDigest.ok) << viaDigest.err.toStdString();
    EXPECT_EQ(roleState(byDigest), QStringLiteral("released/approval_material_committed/4104"));
    // Matching one of two possible owner keys can involve a mismatch with the other. A commit that
    // succeeds must not leave that mismatch behind on the thread, where a later error could pick
    // it up.
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("storage_reservation_owner_mismatch")).has_value());
}

TEST_F(ApprovalMaterialStorage, RefusalsAre507AndLeaveTheReservationUnconsumed)
{
    const QJsonObject body = bodyWith({png(3)});
    // Large enough but held under a foreign owner key, so the owner is the one thing wrong with
    // it.
    const QString other = reserve(QStringLiteral("someone-else"), 4104);
    // The right owner but 4103 bytes, one short of the estimate of 4104.
    const QString small = reserve(approvalAttachmentDigest(body), 4103);
    const struct {
        QString reservation;
        const char* code;
    } cases[] = {
        {other, "storage_reservation_owner_mismatch"},
        {small, "storage_reservation_insufficient"},
        {QString(), "storage_reservation_not_found"},
    };
    for (const auto& c : cases) {
        const MaterialOutcome out = commit(body, QStringLiteral("T1"), QString(), c.reservation);
        EXPECT_EQ(out.err, QString::fromLatin1(c.code));
        // Lack of a usable reservation answers 507, the same status as an exceeded account quota.
        EXPECT_EQ(out.status, 507);
        // The refusal travels to the error envelope on this thread.
        EXPECT_TRUE(takeLastStorageError(out.err).has_value()) << c.code;
    }
    // Still active with nothing consumed, so a refused commit does not use up the reservation.
    EXPECT_EQ(roleState(other), QStringLiteral("active//0"));
    EXPECT_EQ(roleState(small), QStringLiteral("active//0"));
    // A body without attachment bytes needs no reservation.
    EXPECT_TRUE(commit(jsonObject(R"({"approvalNote":"n"})")).ok);
}

// ---------------------------------------------------------------------------------------------------------------
// Materials list

TEST_F(ApprovalMaterialCommit, ListShowsNotesFirstAndNeverContent)
{
    // The second file has no type and is listed as application/octet-stream. It is accepted, while
    // a.exe with that same type is refused above, so the type alone does not decide what can be
    // previewed.
    QJsonObject body = bodyWith({png(3, QStringLiteral("b.png")), attachment("c.txt", "", "AAEC")});
    body.insert(QStringLiteral("approvalNote"), QStringLiteral("note text"));
    ASSERT_TRUE(commit(body, QStringLiteral("T1"), QStringLiteral("R1")).ok);
    QString err;
    int status = 200;
    // The payload has a note as well, but the stored note row wins and the payload's text must not
    // appear.
    const QJsonArray list = service().approvalMaterialsJson(
        tenant, QStringLiteral("R1"), jsonObject(R"({"approvalNote":"payload note"})"), &err, &status);
    ASSERT_EQ(list.size(), 3) << err.toStdString();
    const QJsonObject note = list.at(0).toObject();
    EXPECT_EQ(note.value(QStringLiteral("kind")), QStringLiteral("note"));
    EXPECT_EQ(note.value(QStringLiteral("text")), QStringLiteral("note text"));
    // The flag marks a note taken from the payload, so a note read from its own row does not have
    // it.
    EXPECT_FALSE(note.contains(QStringLiteral("historicalPayloadFallback")));
    const QJsonObject b = list.at(1).toObject();
    EXPECT_EQ(b.value(QStringLiteral("name")), QStringLiteral("b.png"));
    EXPECT_EQ(b.value(QStringLiteral("mimeType")), QStringLiteral("image/png"));
    EXPECT_EQ(b.value(QStringLiteral("size")).toInteger(), 3);
    EXPECT_EQ(b.value(QStringLiteral("previewAvailable")), true);
    EXPECT_EQ(b.value(QStringLiteral("publicShareVisible")), false);
    EXPECT_EQ(list.at(2).toObject().value(QStringLiteral("mimeType")), QStringLiteral("application/octet-stream"));
    for (const QJsonValue& v : list) {
        // The names cover both request spellings, the column name and the hash, so content can't
        // slip out under another key.
        for (const char* key : {"contentB64", "contentBase64", "content_b64", "sha256"})
            EXPECT_FALSE(v.toObject().contains(QLatin1String(key))) << key;
    }

    // Without a note row the payload's note comes first.
    ASSERT_TRUE(commit(bodyWith({png(3)}), QStringLiteral("T2"), QStringLiteral("R2")).ok);
    const QJsonArray fallback = service().approvalMaterialsJson(
        tenant, QStringLiteral("R2"), jsonObject(R"({"approvalNote":"  ","approval_note":"x","z":1})"), &err, &status);
    ASSERT_EQ(fallback.size(), 1);  // a blank approvalNote wins over approval_note, and blank is not listed
    // R2 has no note row and approvalNote is absent, so approval_note is used and trimmed to
    // "old". The list then has that note and the one attachment.
    const QJsonArray shown = service().approvalMaterialsJson(tenant, QStringLiteral("R2"),
                                                             jsonObject(R"({"approval_note":" old "})"), &err, &status);
    ASSERT_EQ(shown.size(), 2);
    // The whole object is compared, so an extra or missing key fails as well as a wrong value.
    EXPECT_EQ(shown.at(0).toObject(), jsonObject(R"({"materialId":"payload-approval-note","kind":"note",
        "materialKind":"note","text":"old","publicShareVisible":false,"historicalPayloadFallback":true})"));
    // The same variable went through all three list calls, so none of them turned the starting 200
    // into an error status.
    EXPECT_EQ(status, 200);
}

}  // namespace
