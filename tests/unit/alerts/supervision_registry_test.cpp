// The supervision registry (create, update, delete, search and their refusals), the peer lookup and the text
// helpers the log operations share.
#include "supervision_fixture.h"

#include "xfer/vyrn_peer_certificates.h"

#include <QDateTime>
#include <QFileInfo>

// ---- text helpers ---------------------------------------------------------------------------------------------------

TEST(SupervisionText, ReceiverPartyByDestinationType)
{
    // Only the type "user" looks at the node. Both spellings of storage and net disk lead to one
    // name, and unknown types come back unchanged. Case matters: "User" is unknown, so its node N2
    // is ignored.
    const struct {
        const char* type;
        const char* node;
        const char* party;
    } cases[] = {{"user", "", "localSystem"},
                 {"user", "N2", "N2"},
                 {"email", "N2", "email"},
                 {"object_storage", "", "objectStorage"},
                 {"objectStorage", "", "objectStorage"},
                 {"net_disk", "", "netdisk"},
                 {"netdisk", "", "netdisk"},
                 {"x", "N2", "x"},
                 {"User", "N2", "User"}};
    for (const auto& c : cases)
        EXPECT_EQ(supervisionReceiverParty(c.type, c.node), QString::fromUtf8(c.party)) << c.type << "/" << c.node;
}

TEST(SupervisionText, JoinLikeAndFirstValues)
{
    EXPECT_EQ(joinUserAtNode("bob", "N"), "bob@N");
    // Without a node the user stands alone. Without a user the result is empty, never "@N".
    EXPECT_EQ(joinUserAtNode("bob", ""), "bob");
    EXPECT_EQ(joinUserAtNode("", "N"), "");
    // Backslash is the escape character, so it must be doubled itself: a%b_c\d becomes a\%b\_c\\d,
    // and the outer % signs make it a "contains" search.
    EXPECT_EQ(supervisionLikePattern("a%b_c\\d"), "%a\\%b\\_c\\\\d%");

    const QJsonObject o{{"blank", "  "},        {"num", 7.9},
                        {"neg", -3.2},          {"text", " t "},
                        {"flag", true},         {"digits", " 1700000000 "},
                        {"date", "2024-05-01"}, {"big", 9007199254740993.0}};
    // Missing, blank and boolean values are passed over, and the first usable one wins. Numbers
    // lose their fraction towards zero, so 7.9 gives "7" and -3.2 gives "-3".
    EXPECT_EQ(firstJsonText(o, {"missing", "blank", "flag", "num"}), "7");
    EXPECT_EQ(firstJsonText(o, {"neg"}), "-3");
    EXPECT_EQ(firstJsonText(o, {"text", "num"}), "t");
    EXPECT_EQ(firstJsonText(o, {"blank", "flag"}, "def"), "def");
    // The integer reader wants the whole text to be a number, apart from blanks around it.
    // "2024-05-01" is skipped, not read as 2024, and the next key is tried; if none fits, the
    // default is returned.
    EXPECT_EQ(firstJsonInteger(o, {"date", "digits"}, 1), 1700000000);
    EXPECT_EQ(firstJsonInteger(o, {"text", "num"}, 1), 7);
    EXPECT_EQ(firstJsonInteger(o, {"date", "flag"}, 42), 42);
    EXPECT_EQ(supervisionCompactJson(QJsonObject{{"a", 1}, {"b", "x y"}}), "{\"a\":1,\"b\":\"x y\"}");
}

TEST(SupervisionText, TimeTextsAreReadInLocalTime)
{
    // Computes the expected seconds in the zone of the machine, so the local-time cases hold
    // anywhere.
    const auto local = [](const char* text) {
        return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            .toSecsSinceEpoch();
    };
    // Text without a zone is local time, while Z or an offset fixes the instant: 08:30Z and
    // 10:30+02:00 are both 1714552200. The result 0 means that no time was read. That includes a
    // text of bare digits, so epoch seconds are not accepted in this form.
    const struct {
        const char* text;
        qint64 expected;
    } cases[] = {{"2024-05-01 08:30:15", local("2024-05-01 08:30:15")},
                 {"2024-05-01 08:30", local("2024-05-01 08:30:00")},
                 {" 2024-05-01T08:30:15 ", local("2024-05-01 08:30:15")},
                 {"2024-05-01T08:30", local("2024-05-01 08:30:00")},
                 {"2024-05-01", local("2024-05-01 00:00:00")},
                 {"2024-05-01T08:30:00Z", 1714552200},
                 {"2024-05-01T10:30:00+02:00", 1714552200},
                 {"1714552200", 0},
                 {"", 0},
                 {"yesterday", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(parseSupervisionTime(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(SupervisionText, PagingRule)
{
    // A value that is not a whole JSON number, such as "50" or 2.5, is ignored and the default of
    // 25 rows or page 0 applies. A whole number out of range is refused instead: 500 rows pass and
    // 501 do not. With both values bad, the row error is reported, so the row count is checked
    // first.
    const struct {
        QJsonObject request;
        int idx;
        int row;
        const char* err;
    } cases[] = {{{}, 0, 25, ""},
                 {{{"pageIdx", 2}, {"pageRow", 500}}, 2, 500, ""},
                 {{{"pageRow", "50"}, {"pageIdx", "3"}}, 0, 25, ""},
                 {{{"pageRow", 2.5}}, 0, 25, ""},
                 {{{"pageRow", 0}}, 0, 0, "bad_page_row"},
                 {{{"pageRow", 501}}, 0, 0, "bad_page_row"},
                 {{{"pageIdx", -1}}, 0, 0, "bad_page_idx"},
                 {{{"pageIdx", -1}, {"pageRow", 0}}, 0, 0, "bad_page_row"}};
    for (const auto& c : cases) {
        // The outputs start at -5, which no case expects, so a success that forgets to write one
        // of them is noticed.
        int idx = -5;
        int row = -5;
        QString err;
        const bool ok = supervisionPaging(c.request, &idx, &row, &err);
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << jsonText(c.request);
        EXPECT_EQ(ok, err.isEmpty());
        if (ok) {
            EXPECT_EQ(idx, c.idx) << jsonText(c.request);
            EXPECT_EQ(row, c.row) << jsonText(c.request);
        }
    }
}

// ---- registry -------------------------------------------------------------------------------------------------------

class SupervisionRegistry : public SupervisionTest
{
  protected:
    // Runs one registry operation, given as a member pointer, so that the tests can loop over
    // several routes. The caller is the admin unless who points to another user.
    QJsonObject call(QJsonObject (VyrnSupervisionService::*op)(const AuthUser&, const QJsonObject&, QString*, int*),
                     const QJsonObject& body, QString* err, int* status, const AuthUser* who = nullptr)
    {
        VyrnSupervisionService s = service();
        return (s.*op)(who ? *who : admin(), body, err, status);
    }
    QJsonObject add(const QJsonObject& body, QString* err, int* status)
    {
        return call(&VyrnSupervisionService::nodeAdd, body, err, status);
    }
};

TEST_F(SupervisionRegistry, ParkRegistersAnEnterpriseWithADisabledPeerRow)
{
    // The address rule refuses loopback addresses unless they are listed, so this registration
    // needs the entry.
    config.nodeAuth.allowedPrivatePeerAddresses = QStringList{QStringLiteral("127.0.0.1")};
    QString err;
    int status = 0;
    const QJsonObject reply =
        add({{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "https://127.0.0.1:9443"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    // The request gives neither a name nor an enabled flag: the name falls back to the node id and
    // the child starts enabled.
    EXPECT_EQ(
        reply,
        (QJsonObject{
            {"nodeId", "e1"}, {"nodeType", "enterprise"}, {"corpId", "C"}, {"displayName", "e1"}, {"enabled", true}}));
    // The parent is this node itself, P. It is not taken from the request.
    EXPECT_EQ(rowText("SELECT node_id, node_type, parent_node_id, corp_id, display_name, enabled, created_at FROM "
                      "supervision_node"),
              QStringLiteral("e1|enterprise|P|C|e1|1|%1").arg(kNow));
    // One address fills both base columns. The peer row starts disabled and without TLS name or
    // fingerprint, so registering a child does not yet make it a usable peer: lookupPeer refuses a
    // disabled row.
    EXPECT_EQ(rowText("SELECT api_base, file_base, enabled, tls_peer_name, cert_fingerprint FROM node_peer WHERE "
                      "node_id='e1'"),
              "https://127.0.0.1:9443|https://127.0.0.1:9443|0|<null>|<null>");
}

TEST_F(SupervisionRegistry, RegulatorRegistersParksOnly)
{
    config.supervision.role = QStringLiteral("regulator");
    QString err;
    int status = 0;
    // Uses the other accepted names node, name and url, and "no" as a false flag. A corp is sent
    // too, but a park has none, so NULL is stored.
    const QJsonObject reply =
        add({{"node", "p1"}, {"name", "Park One"}, {"corpId", "C"}, {"url", "https://h:1/api"}, {"enabled", "no"}},
            &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value("nodeType"), QJsonValue("park"));
    EXPECT_EQ(reply.value("enabled"), QJsonValue(false));
    EXPECT_EQ(rowText("SELECT node_type, parent_node_id, corp_id, display_name, enabled FROM supervision_node"),
              "park|P|<null>|Park One|0");

    // A regulator takes only parks. An explicit empty type is refused like a wrong one; only
    // leaving the field out, as above, gives the default.
    for (const QJsonValue& type : {QJsonValue("enterprise"), QJsonValue("")}) {
        err.clear();
        add({{"nodeId", "p2"}, {"nodeType", type}, {"addr", "https://h:2"}}, &err, &status);
        EXPECT_EQ(err, "bad_supervision_node_type") << type.toString().toStdString();
        EXPECT_EQ(status, 403);
    }
    // The refusal comes before the peer row is written, so no address is left behind for p2.
    EXPECT_EQ(count("node_peer", "node_id='p2'"), 0);
}

TEST_F(SupervisionRegistry, RefusalsWriteNothing)
{
    // A copy of the admin that differs only in its role, so a refusal can have no other cause.
    AuthUser plain = admin();
    plain.role = QStringLiteral("user");
    // Each request breaks one rule, and plainUser selects the caller without the admin role. A
    // node with role "none" answers supervision_disabled, while an enterprise node, which has
    // supervision but manages no children, answers permission_denied. A node id made of blanks
    // counts as missing.
    const struct {
        const char* name;
        const char* role;
        QJsonObject body;
        bool plainUser;
        int status;
        const char* err;
    } cases[] = {
        {"role none", "none", {{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "a"}}, false, 403, "supervision_disabled"},
        {"enterprise node",
         "enterprise",
         {{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "a"}},
         false,
         403,
         "permission_denied"},
        {"no key", "park", {{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "a"}}, true, 403, "permission_denied"},
        {"empty node id",
         "park",
         {{"nodeId", " "}, {"node", ""}, {"corpId", "C"}, {"addr", "a"}},
         false,
         400,
         "bad_supervision_node_request"},
        {"no corp", "park", {{"nodeId", "e1"}, {"addr", "a"}}, false, 400, "missing_corp_id"},
        {"unknown corp",
         "park",
         {{"nodeId", "e1"}, {"enterprise", "Z"}, {"addr", "a"}},
         false,
         400,
         "supervision_corp_not_found"},
        {"no address", "park", {{"nodeId", "e1"}, {"corpId", "C"}}, false, 400, "missing_node_address"},
    };
    for (const auto& c : cases) {
        // The role is set for each case, because the one before may have left another role in
        // config.
        config.supervision.role = QString::fromLatin1(c.role);
        QString err;
        int status = 0;
        const QJsonObject reply =
            call(&VyrnSupervisionService::nodeAdd, c.body, &err, &status, c.plainUser ? &plain : nullptr);
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(reply.isEmpty()) << c.name;
    }
    // One check after the loop is enough: a row written by any of the cases would still be there.
    EXPECT_EQ(count("supervision_node"), 0);
    EXPECT_EQ(count("node_peer"), 0);

    // Every registry route refuses alike on an enterprise node.
    config.supervision.role = QStringLiteral("enterprise");
    // nodeAdd on an enterprise node is covered by the table above; this loop takes the other three
    // routes.
    for (auto op :
         {&VyrnSupervisionService::nodeMod, &VyrnSupervisionService::nodeDel, &VyrnSupervisionService::nodeSrh}) {
        QString err;
        int status = 0;
        call(op, {{"nodeId", "e1"}, {"corpId", "C"}}, &err, &status);
        EXPECT_EQ(err, "permission_denied");
        EXPECT_EQ(status, 403);
    }
}

TEST_F(SupervisionRegistry, ARefusedSecondRegistrationLeavesThePeerRowAlone)
{
    QString err;
    int status = 0;
    add({{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "https://a:1"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // Puts the peer row into the state of a peer in use. If the second registration rewrote the
    // row, it would change the address or switch the peer off again.
    run("UPDATE node_peer SET enabled=1, tls_peer_name='e1' WHERE node_id='e1'");

    // Only the address differs from the first request, and the node id alone makes it a conflict.
    // An address is changed through nodeMod, not by registering again.
    add({{"nodeId", "e1"}, {"corpId", "C"}, {"addr", "https://b:2"}}, &err, &status);
    EXPECT_EQ(err, "supervision_node_exists");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(rowText("SELECT api_base, file_base, enabled FROM node_peer WHERE node_id='e1'"),
              "https://a:1|https://a:1|1");
    EXPECT_EQ(count("supervision_node"), 1);

    // A node that already has its peer row registers without an address, and the row is kept as it is.
    addPeer("e2", "https://peer:3", 1, "ab");
    err.clear();
    // Without a peer row this request would fail with missing_node_address. The existing row
    // supplies the address, and its enabled flag and fingerprint must survive.
    add({{"nodeId", "e2"}, {"corpId", "C"}}, &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(rowText("SELECT api_base, enabled, cert_fingerprint FROM node_peer WHERE node_id='e2'"),
              "https://peer:3|1|ab");
}

TEST_F(SupervisionRegistry, AChildPeerAddressKeepsTheAddressRule)
{
    // These entries answer name lookups in the test. lab.example has one public and one loopback
    // address, and the loopback one alone is enough to refuse the name when nothing is listed.
    resolved.insert("lab.example", {QHostAddress("93.184.216.34"), QHostAddress("127.0.0.1")});
    resolved.insert("meta.example", {QHostAddress("169.254.169.254")});
    // The list holds single addresses and ranges. It names the link-local range on purpose, to
    // show that listing does not open 169.254.169.254.
    const QStringList lab{"127.0.0.1", "::1", "10.0.0.0/8", "169.254.0.0/16"};
    const struct {
        const char* addr;
        bool listed;  // with the lab allow-list
        const char* err;
    } cases[] = {
        {"https://93.184.216.34:9443", false, ""},
        {"https://peer.example:9443/api", false, ""},
        {"https://127.0.0.1:9443", false, "peer_node_address_forbidden"},
        {"https://127.0.0.1:9443", true, ""},
        {"https://[::1]:9443", false, "peer_node_address_forbidden"},
        {"https://[::1]:9443", true, ""},
        {"https://[::ffff:127.0.0.1]:9443", false, "peer_node_address_forbidden"},
        {"https://10.1.2.3", false, "peer_node_address_forbidden"},
        {"https://10.1.2.3", true, ""},
        {"https://192.168.1.5", true, "peer_node_address_forbidden"},
        {"https://169.254.169.254", false, "peer_node_address_forbidden"},
        {"https://169.254.169.254", true, "peer_node_address_forbidden"},
        {"https://meta.example", true, "peer_node_address_forbidden"},
        {"https://lab.example", false, "peer_node_address_forbidden"},
        {"https://lab.example", true, ""},
        {"127.0.0.1:9443", false, "peer_node_address_forbidden"},
    };
    for (const auto& c : cases) {
        // Several addresses occur twice, with and without the list, so the failure text has to
        // name both.
        const std::string name = std::string(c.addr) + (c.listed ? " listed" : " unlisted");
        // Every case registers the same id e1, so both tables are emptied first. Otherwise the
        // second case would fail as an existing node.
        run("DELETE FROM supervision_node");
        run("DELETE FROM node_peer");
        config.nodeAuth.allowedPrivatePeerAddresses = c.listed ? lab : QStringList();
        QString err;
        int status = 0;
        const QJsonObject reply = add({{"nodeId", "e1"}, {"corpId", "C"}, {"addr", c.addr}}, &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << name;
        // An expected error means that neither table may hold a row, so the address is judged
        // before anything is kept.
        if (*c.err) {
            EXPECT_EQ(status, 400) << name;
            EXPECT_TRUE(reply.isEmpty()) << name;
            EXPECT_EQ(count("node_peer"), 0) << name;
            EXPECT_EQ(count("supervision_node"), 0) << name;
        } else {
            EXPECT_EQ(status, 200) << name;
            // An accepted address is stored exactly as sent, including a path such as /api.
            EXPECT_EQ(scalar("SELECT api_base FROM node_peer WHERE node_id='e1'").toString(),
                      QString::fromLatin1(c.addr))
                << name;
        }
    }
}

TEST_F(SupervisionRegistry, AnUpdateHoldsOnlyANewChildAddressToTheRule)
{
    addChild("e1", "enterprise", "C");
    // The peer row is written straight to the table, which is how it can hold a loopback address
    // that a new registration would not be given.
    addPeer("e1", "https://127.0.0.1:9443", 1, "ab");
    const auto mod = [this](const char* addr, QString* err, int* status) {
        return call(&VyrnSupervisionService::nodeMod, {{"nodeId", "e1"}, {"corpId", "C"}, {"addr", addr}}, err,
                    status);
    };
    QString err;
    int status = 0;
    // The address the row has stays usable; a move elsewhere off the public network is refused and changes nothing.
    mod("https://127.0.0.1:9443", &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    for (const char* addr : {"https://127.0.0.2:9443", "https://169.254.169.254"}) {
        err.clear();
        // The clock moves on, so an update that got through would show as kNow + 5 in updated_at.
        VyrnSupervisionService::setClockForTesting(kNow + 5);
        const QJsonObject reply = mod(addr, &err, &status);
        EXPECT_EQ(err, "peer_node_address_forbidden") << addr;
        EXPECT_EQ(status, 400) << addr;
        EXPECT_TRUE(reply.isEmpty()) << addr;
        EXPECT_EQ(rowText("SELECT api_base, file_base, enabled FROM node_peer WHERE node_id='e1'"),
                  "https://127.0.0.1:9443|https://127.0.0.1:9443|1")
            << addr;
        // kNow was set by the successful update above. It is still there, so the refused request
        // did not touch the child row either.
        EXPECT_EQ(scalar("SELECT updated_at FROM supervision_node WHERE node_id='e1'").toLongLong(), kNow) << addr;
    }
    err.clear();
    // A move to an acceptable address goes through, which shows that it is the target and not the
    // change that was refused.
    mod("https://peer.example:9443", &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(scalar("SELECT api_base FROM node_peer WHERE node_id='e1'").toString(), "https://peer.example:9443");
}

TEST_F(SupervisionRegistry, UpdateReplacesEveryFieldAndDeleteKeepsTheRest)
{
    QString err;
    int status = 0;
    // The child starts with its own name and disabled, so the update below can show whether old
    // values are kept.
    add({{"nodeId", "e1"}, {"corpId", "C"}, {"displayName", "Old"}, {"enabled", false}, {"addr", "https://a:1"}}, &err,
        &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    VyrnSupervisionService::setClockForTesting(kNow + 10);

    // The request leaves out name and flag, and both go back to their defaults: "Old" becomes "e1"
    // and the child is enabled. A caller who wants to keep a value must send it again.
    const QJsonObject reply = call(&VyrnSupervisionService::nodeMod, {{"id", "e1"}, {"corpId", "C"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value("displayName"), QJsonValue("e1"));
    EXPECT_EQ(reply.value("enabled"), QJsonValue(true));
    EXPECT_EQ(rowText("SELECT display_name, enabled, updated_at FROM supervision_node"),
              QStringLiteral("e1|1|%1").arg(kNow + 10));
    // The address is the exception: if none is sent, the peer row keeps the one it has.
    EXPECT_EQ(scalar("SELECT api_base FROM node_peer WHERE node_id='e1'").toString(), "https://a:1");

    call(&VyrnSupervisionService::nodeMod, {{"nodeId", "e1"}, {"corpId", "C"}, {"apiBase", "https://b:2"}}, &err,
         &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The request gave only apiBase, and file_base follows it, so the two columns do not drift
    // apart.
    EXPECT_EQ(scalar("SELECT file_base FROM node_peer WHERE node_id='e1'").toString(), "https://b:2");

    // Rows of another parent or type are not this node's to change.
    addChild("e9", "enterprise", "C", 1, "OTHER");
    addChild("p9", "park");
    // Wrong parent, wrong type and unknown id all give the same 404, so the answer does not reveal
    // that the row exists elsewhere.
    for (const char* id : {"e9", "p9", "nobody"}) {
        err.clear();
        call(&VyrnSupervisionService::nodeMod, {{"nodeId", id}, {"corpId", "C"}}, &err, &status);
        EXPECT_EQ(err, "supervision_node_not_found") << id;
        EXPECT_EQ(status, 404) << id;
    }

    // Gives e1 a sync status and a cached task, so the checks after the delete can show what
    // remains.
    run("INSERT INTO supervision_sync_status(child_node_id, child_node_type, scope_corp_id, created_at, updated_at) "
        "VALUES('e1', 'enterprise', 'C', 1, 1)");
    addCached("T1", "e1", "C", 100);
    // Deleting an id that does not exist succeeds with the same reply, so a repeated delete does
    // no harm.
    for (const char* id : {"e1", "nobody"}) {
        err.clear();
        const QJsonObject deleted = call(&VyrnSupervisionService::nodeDel, {{"nodeId", id}}, &err, &status);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(deleted, (QJsonObject{{"nodeId", id}, {"nodeType", "enterprise"}}));
    }
    EXPECT_EQ(count("supervision_node", "node_id='e1'"), 0);
    EXPECT_EQ(count("supervision_node", "node_id='e9'"), 1);
    // Only the registry row goes. The peer row, the sync status and the cached logs stay, so
    // anything that reads those tables must expect rows without a registered child.
    EXPECT_EQ(count("node_peer", "node_id='e1'"), 1);
    EXPECT_EQ(count("supervision_sync_status"), 1);
    EXPECT_EQ(count("supervision_log_cache"), 1);
}

TEST_F(SupervisionRegistry, SearchPagesTheOwnChildrenWithTheirPeerAddress)
{
    addTenant("Q7");
    // The ids contain _ and % to test the keyword escaping, and they are not inserted in sorted
    // order, so the order of the page has to come from the query.
    addChild("e_2", "enterprise", "Q7", 0, "P", "Second");
    addChild("e%1", "enterprise", "C", 1, "P", "First");
    addChild("ex", "enterprise", "C", 1, "P", "Third");
    // These two must not appear: one has another parent, the other is a park, which a park does
    // not manage.
    addChild("e-other", "enterprise", "C", 1, "OTHER");
    addChild("p1", "park");
    addPeer("e%1", "https://one:1", 0);

    QString err;
    int status = 0;
    // A page size sent as text is ignored, not refused, so the reply shows the default of 25.
    QJsonObject page = call(&VyrnSupervisionService::nodeSrh, {{"pageRow", "50"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(field(page, "nodeId"), (QStringList{"e%1", "e_2", "ex"}));
    EXPECT_EQ(page.value("pageRow"), QJsonValue(25));
    EXPECT_EQ(page.value("total"), QJsonValue(3));
    EXPECT_EQ(page.value("role"), QJsonValue("park"));
    EXPECT_EQ(page.value("managedNodeType"), QJsonValue("enterprise"));
    // enabled is the child's own flag: it is true although the peer row of e%1 is disabled. The
    // address is shown from that disabled row as well.
    EXPECT_EQ(page.value("rows").toArray().at(0).toObject(), (QJsonObject{{"id", "e%1"},
                                                                          {"nodeId", "e%1"},
                                                                          {"nodeType", "enterprise"},
                                                                          {"corpId", "C"},
                                                                          {"displayName", "First"},
                                                                          {"enabled", true},
                                                                          {"addr", "https://one:1"},
                                                                          {"apiBase", "https://one:1"},
                                                                          {"parentNodeId", "P"},
                                                                          {"createdAt", 1},
                                                                          {"updatedAt", 1}}));
    // A child without a peer row is still listed, with an empty address.
    EXPECT_EQ(page.value("rows").toArray().at(1).toObject().value("addr"), QJsonValue(""));
    EXPECT_EQ(page.value("rows").toArray().at(1).toObject().value("enabled"), QJsonValue(false));

    // The keyword is looked up in the node id, the peer address, the corp and the display name.
    // "q7" finds Q7, so case is ignored, and "ird" is found inside "Third". % and _ stand for
    // themselves.
    const struct {
        const char* kw;
        QStringList ids;
    } keywords[] = {{"%", {"e%1"}}, {"_", {"e_2"}}, {"one:1", {"e%1"}}, {"q7", {"e_2"}}, {"ird", {"ex"}}};
    for (const auto& k : keywords) {
        page = call(&VyrnSupervisionService::nodeSrh, {{"kw", k.kw}}, &err, &status);
        EXPECT_EQ(field(page, "nodeId"), k.ids) << k.kw;
    }

    // Three children at two a page make two pages. Index 1 is the second page and holds only the
    // last child.
    page = call(&VyrnSupervisionService::nodeSrh, {{"pageRow", 2}, {"pageIdx", 1}}, &err, &status);
    EXPECT_EQ(field(page, "nodeId"), QStringList{"ex"});
    EXPECT_EQ(page.value("pageCnt"), QJsonValue(2));

    for (const QJsonObject& bad :
         {QJsonObject{{"pageRow", 0}}, QJsonObject{{"pageRow", 501}}, QJsonObject{{"pageIdx", -1}}}) {
        err.clear();
        page = call(&VyrnSupervisionService::nodeSrh, bad, &err, &status);
        // Either message is accepted here; which value gives which error is settled in the
        // PagingRule test.
        EXPECT_TRUE(err == "bad_page_row" || err == "bad_page_idx") << err.toStdString();
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(page.isEmpty());
    }
}

// ---- peer lookup
// -----------------------------------------------------------------------------------------------------

TEST_F(SupervisionRegistry, PeerLookupPrefersAnEnabledRowAndRefusesADisabledOne)
{
    PeerNodeConfig configured;
    configured.nodeId = QStringLiteral("n1");
    configured.apiBase = QStringLiteral("https://config:1");
    configured.fileBase = QStringLiteral("https://config:1/files");
    configured.certificatePath = QStringLiteral("/etc/n1.pem");
    PeerNodeConfig disabled = configured;
    disabled.nodeId = QStringLiteral("n2");
    disabled.enabled = false;
    // The disabled peer stands first, so the lookup of n1 must go by node id and not take the
    // first entry.
    config.peers = {disabled, configured};

    PeerNodeConfig out;
    ASSERT_TRUE(service().lookupPeer("n1", &out));
    EXPECT_EQ(out.apiBase, "https://config:1");
    EXPECT_EQ(out.certificatePath, "/etc/n1.pem");
    EXPECT_TRUE(out.enabled);
    // A disabled entry and an unknown id both give false, so the caller sees no difference.
    EXPECT_FALSE(service().lookupPeer("n2", &out));
    EXPECT_FALSE(service().lookupPeer("n3", &out));

    // A disabled row overrules the enabled configuration entry, so a peer can be switched off in
    // the database alone.
    addPeer("n1", "https://row:2", 0, "ff");
    EXPECT_FALSE(service().lookupPeer("n1", &out));

    // Once the row is enabled, its values replace the configured ones. fileBase also comes from
    // the row, so the configured /files path is no longer used.
    run("UPDATE node_peer SET enabled=1, tls_peer_name='peer-n1' WHERE node_id='n1'");
    ASSERT_TRUE(service().lookupPeer("n1", &out));
    EXPECT_EQ(out.nodeId, "n1");
    EXPECT_EQ(out.apiBase, "https://row:2");
    EXPECT_EQ(out.fileBase, "https://row:2");
    EXPECT_EQ(out.tlsPeerName, "peer-n1");
    EXPECT_EQ(out.certFingerprint, "ff");
    // A configured certificate stays until the pinned file exists.
    EXPECT_EQ(out.certificatePath, "/etc/n1.pem");
    const QString pinned = peerCertificatePath(config, "n1");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pinned).path()));
    // An empty file is enough, because the lookup asks only whether the pinned file exists and
    // does not read the certificate.
    QFile file(pinned);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(service().lookupPeer("n1", &out));
    EXPECT_EQ(out.certificatePath, pinned);

    // A peer only in node_peer, without a configured certificate, is given the pinned path too.
    addPeer("n4", "https://row:4", 1, "ee");
    // No pinned file was created for n4. With no configured path to fall back on, the lookup still
    // names the place where the certificate belongs, so a returned path does not prove that the
    // file exists.
    ASSERT_TRUE(service().lookupPeer("n4", &out));
    EXPECT_EQ(out.certificatePath, peerCertificatePath(config, "n4"));
    EXPECT_TRUE(peerCertificatePath(config, "n4").endsWith(".pem"));
}
