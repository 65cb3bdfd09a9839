// Identifiers, display numbers, user addresses and the task storage layout.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

// Covers the ways ids are written and read back, and the paths built from them. Numbers become
// padded names, random ids carry a time prefix, and user addresses are sorted into kinds by their
// shape. The number helpers answer a value they cannot represent with an empty string instead of
// an error, so a caller has to check for empty before using the name; the chunk path test shows
// what such a name does to a path.
TEST(CommonIds, NumbersArePaddedOrEmpty)
{
    // Six is a minimum width: a longer number is kept whole and not cut.
    EXPECT_EQ(sixDigitId(1234567), QStringLiteral("1234567"));
    EXPECT_EQ(sixDigitId(12), QStringLiteral("000012"));
    // Ids start at 1, so zero counts as "no id", unlike chunk indexes below, where 0 is the first.
    EXPECT_EQ(sixDigitId(0), QString());
    EXPECT_EQ(sixDigitId(-5), QString());
    EXPECT_EQ(fileDisplayId(42), QStringLiteral("F000042"));
    EXPECT_EQ(fileDisplayId(-1), QString());
    EXPECT_EQ(chunkIndexName(0), QStringLiteral("000000"));
    EXPECT_EQ(chunkIndexName(999999), QStringLiteral("999999"));
    // Chunk names stop at 999999 instead of growing a seventh digit, so all of them have the same
    // width and sort by name as they do by number.
    EXPECT_EQ(chunkIndexName(1000000), QString());
    EXPECT_EQ(chunkIndexName(-1), QString());
    EXPECT_EQ(tenantKey(7), QStringLiteral("tenant-7"));
    EXPECT_EQ(tenantKey(0), QString());
}

TEST(CommonIds, SixDigitParsing)
{
    // Exactly six digits are accepted, without trimming. Parsing is not the full reverse of
    // sixDigitId: "1234567" can be written but not read back, and "000000" can be read although
    // sixDigitId(0) gives an empty string.
    struct Case {
        QString text;
        bool ok;
        int value;
    } cases[] = {
        {QStringLiteral("000000"), true, 0},
        {QStringLiteral("123456"), true, 123456},
        {QString::fromUtf8("١٢٣٤٥٦"), true, 123456},  // Arabic-Indic digits are decimal digits too
        {QStringLiteral("12345"), false, 0},
        {QStringLiteral("1234567"), false, 0},
        {QStringLiteral("12a456"), false, 0},
        {QStringLiteral(" 12345"), false, 0},
        {QString(), false, 0},
    };
    for (const Case& c : cases) {
        // The output is compared only after a success; what it holds after a failure is not fixed
        // by this test.
        int v = -1;
        EXPECT_EQ(parseSixDigitId(c.text, &v), c.ok) << c.text.toStdString();
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text.toStdString();
        }
    }
    // The output argument may be left out when only the shape matters.
    EXPECT_TRUE(parseSixDigitId(QStringLiteral("000001")));
}

TEST(CommonIds, IdentifierTokens)
{
    EXPECT_TRUE(isIdentifierToken(QStringLiteral("Task_01-a")));
    // Dots and slashes are refused, so a token cannot form a path of more than one step.
    for (const char* bad : {"", "a b", "a/b", "..", "a.b", "ä"})
        EXPECT_FALSE(isIdentifierToken(QString::fromUtf8(bad))) << bad;
}

TEST(CommonIds, TimeOrderedIdsAreBase32WithAMillisecondPrefix)
{
    // The alphabet leaves out I, L, O and U, and an id has 26 characters: ten for the time and
    // sixteen for the rest.
    static const QRegularExpression shape(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{26}$"));
    QSet<QString> seen;
    QString previous;
    // Many of these ids share a millisecond, so they can differ only in the part after the prefix.
    for (int i = 0; i < 2000; ++i) {
        const QString id = newTimeOrderedId();
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        EXPECT_FALSE(seen.contains(id));
        seen.insert(id);
        // Same millisecond: same prefix; a later one sorts after.
        if (!previous.isEmpty()) {
            // Only the prefix is compared, because the order of two ids within the same
            // millisecond is not promised here.
            EXPECT_GE(id.left(10), previous.left(10));
        }
        previous = id;
    }
    // The prefix is the clock: decode it and compare with now.
    const QString id = newTimeOrderedId();
    // Each character carries five bits, so every step multiplies by 32 and adds the character's
    // position. The alphabet is in ASCII order, which is why comparing prefixes as text also
    // compares the times.
    const QString alphabet = QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    qint64 ms = 0;
    for (int i = 0; i < 10; ++i)
        ms = ms * 32 + alphabet.indexOf(id.at(i));
    EXPECT_LE(qAbs(ms - QDateTime::currentMSecsSinceEpoch()), 5000);
}

TEST(CommonIds, UserAddresses)
{
    // Without "@" the text is a plain user. With one "@", a dot in the right part makes it an
    // email and no dot makes it an xferUser. A second "@", an empty side or a disallowed character
    // makes it invalid.
    struct Case {
        const char* input;
        const char* kind;
        const char* name;
        const char* node;
    } cases[] = {
        {"  alice_1 ", "user", "alice_1", ""},
        {"alice@node-2", "xferUser", "alice", "node-2"},
        {"alice@example.com", "email", "alice", "example.com"},
        {"alice@node.2", "email", "alice", "node.2"},  // a dotted node id reads as a mail domain
        {"a b@example.com", "invalid", "", ""},
        {"a b@node2", "invalid", "", ""},
        {"a@b@c", "invalid", "", ""},
        {"@node", "invalid", "", ""},
        {"alice@", "invalid", "", ""},
        {"alice@.example", "invalid", "", ""},
        {"al/ice@example.com", "invalid", "", ""},
        {"", "invalid", "", ""},
        {"al ice", "invalid", "", ""},
    };
    for (const Case& c : cases) {
        const VyrnUserAddress a = parseUserAddress(QString::fromLatin1(c.input));
        EXPECT_EQ(a.kind, QString::fromLatin1(c.kind)) << c.input;
        EXPECT_EQ(a.name, QString::fromLatin1(c.name)) << c.input;
        EXPECT_EQ(a.node, QString::fromLatin1(c.node)) << c.input;
        const bool invalid = a.kind == u"invalid";
        // An invalid address leaves all its parts empty, the original text included, so a caller
        // must keep the input itself for a message.
        EXPECT_EQ(a.original.isEmpty(), invalid) << c.input;
        EXPECT_EQ(a.subKind, invalid ? QString() : (a.kind == u"email" ? QStringLiteral("email") : QStringLiteral("user")))
            << c.input;
    }
    // A node id may have up to 64 characters: 64 pass, and the 65th makes the address invalid.
    const QString node64 = QString(64, u'n');
    EXPECT_EQ(parseUserAddress(QStringLiteral("u@") + node64).kind, QStringLiteral("xferUser"));
    EXPECT_EQ(parseUserAddress(QStringLiteral("u@") + node64 + u'n').kind, QStringLiteral("invalid"));
    EXPECT_EQ(parseUserAddress(QStringLiteral("u@-node")).kind, QStringLiteral("invalid"));
}

TEST(CommonIds, TaskStorageLayout)
{
    VyrnConfig cfg;
    // The trailing slash must not show up doubled in the paths below.
    cfg.dataRoot = QStringLiteral("D:/data/");
    const QString n = QStringLiteral("n1"), t = QStringLiteral("tenant-3"), k = QStringLiteral("T1"),
                  f = QStringLiteral("F1");
    EXPECT_EQ(taskStorageDir(cfg, n, t, k), QStringLiteral("D:/data/task/n1/tenant-3/T1"));
    EXPECT_EQ(taskFinalPath(cfg, n, t, k, f), QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/final"));
    EXPECT_EQ(taskCipherPath(cfg, n, t, k, f), QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/cipher/final.yvok"));
    EXPECT_EQ(taskPlainFinalPath(cfg, n, t, k, f), QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/plain/final"));
    EXPECT_EQ(taskPreparedPath(cfg, n, t, k, f, QStringLiteral("p1"), QStringLiteral("p2")),
              QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/plain/prepared/p1/p2/final"));
    EXPECT_EQ(taskChunkPath(cfg, n, t, k, f, 7), QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/chunk/000007"));
    // chunkIndexName(-1) is empty, so the result ends at the chunk folder and names no file; the
    // index has to be checked beforehand.
    EXPECT_EQ(taskChunkPath(cfg, n, t, k, f, -1), QStringLiteral("D:/data/task/n1/tenant-3/T1/F1/chunk/"));
    // The relative forms take no config: they start with "/" and leave the data root out.
    EXPECT_EQ(taskFinalRelPath(n, t, k, f), QStringLiteral("/task/n1/tenant-3/T1/F1/final"));
    EXPECT_EQ(taskPlainFinalRelPath(n, t, k, f), QStringLiteral("/task/n1/tenant-3/T1/F1/plain/final"));
    EXPECT_EQ(taskPreparedRelPath(n, t, k, f, QStringLiteral("p1"), QStringLiteral("p2")),
              QStringLiteral("/task/n1/tenant-3/T1/F1/plain/prepared/p1/p2/final"));
    // Only the task folder is cleaned: doubled separators and dot segments there are resolved.
    cfg.dataRoot = QStringLiteral("/srv//zulvas/./root");
    EXPECT_EQ(taskStorageDir(cfg, n, t, k), QStringLiteral("/srv/zulvas/root/task/n1/tenant-3/T1"));
    // Whatever the parts hold, the folder is the cleaned join.
    const QString roots[] = {QString(),
                             QStringLiteral("/"),
                             QStringLiteral("rel/root"),
                             QStringLiteral("/srv/z/"),
                             QStringLiteral("/srv/../z"),
                             QStringLiteral("/srv/."),
                             QStringLiteral("./z"),
                             QStringLiteral("/srv/.z/..a")};
    // Dots are resolved, not refused: with root "/srv/z/" and node "..", the folder becomes
    // /srv/z/tenant-3/T1, without the task step.
    const QString parts[] = {QString(),
                             QStringLiteral("."),
                             QStringLiteral(".."),
                             QStringLiteral("a/../b"),
                             QStringLiteral("/abs"),
                             QStringLiteral("x/"),
                             QStringLiteral("..x"),
                             QStringLiteral("n.1")};
    for (const QString& root : roots) {
        cfg.dataRoot = root;
        for (const QString& part : parts) {
            // Each odd part is tried as node, tenant and task in turn, while the other two keep
            // their plain values.
            for (int at = 0; at < 3; ++at) {
                const QString node = at == 0 ? part : n, tenant = at == 1 ? part : t, task = at == 2 ? part : k;
                // The expected path is built with Qt's own join and clean-up, so any shortcut
                // inside taskStorageDir must give the same result for every combination.
                const QString expected =
                    QDir::cleanPath(QDir(root).filePath(QStringLiteral("task/%1/%2/%3").arg(node, tenant, task)));
                EXPECT_EQ(taskStorageDir(cfg, node, tenant, task), expected)
                    << qPrintable(root) << " | " << qPrintable(part) << " at " << at;
            }
        }
    }
}
