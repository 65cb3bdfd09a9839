// The node's mutual-TLS identity rotation against a scripted identity-control program that keeps its phase in a
// file and logs every request it reads, with a scripted apply program.
#include "admin/vyrn_tls_control.h"
#include "core/vyrn_config.h"
#include "support/tls_material.h"
#include "tls_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QTemporaryDir>

namespace
{

using tls_test::lineCount;
using tls_test::readFile;
using tls_test::writeFile;
using zulvas_test::makeTlsCert;
using zulvas_test::makeTlsCrl;
using zulvas_test::TlsCert;

// Text that is not valid JSON, or whose top level is not an array, gives an empty array and no
// error, so a typo in a literal would silently test the empty list instead.
QJsonArray array(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

// Gives each test a temporary directory with an identity bundle and two shell scripts that stand
// for the apply and identity-control programs. The scripts talk to the test only through files
// there: the test writes phase, fail.ops, apply.code, pending.json or big, and reads back
// control.log and apply.log.
class NodeIdentity : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = makeTlsCert({QStringLiteral("Node Root"), {}, {}, true});
        crl = makeTlsCrl(root);
        // The common name equals config.nodeId below. That match matters, because a pending
        // identity with another subject is cancelled, as a later test shows.
        const TlsCert identity = makeTlsCert({QStringLiteral("node-a"), {}, {QStringLiteral("DNS:a.example")}}, &root);
        // Checked here so that a failure to make certificates stops the set-up and does not show
        // up later as a puzzling bundle error.
        ASSERT_FALSE(identity.certPem.isEmpty());
        ASSERT_FALSE(crl.isEmpty());

        const QString d = dir.path();
        config.nodeId = QStringLiteral("node-a");
        config.dataRoot = d + QStringLiteral("/data");
        NodeAuthConfig& auth = config.nodeAuth;
        auth.mode = QStringLiteral("mtls");
        auth.peerAuthorizationSource = QStringLiteral("managedState");
        auth.nodeListenerPort = 18443;
        auth.identityBundlePath = d + QStringLiteral("/identity.pem");
        auth.peerStatePath = d + QStringLiteral("/peer-state.json");
        auth.applyProgram = d + QStringLiteral("/apply.sh");
        auth.identityControlProgram = d + QStringLiteral("/control.sh");
        auth.identityControlTimeoutMs = 5000;
        // The bundle holds the node's certificate, then its issuer, then the issuer's revocation
        // list. StatusByMode shows that a bundle with the root certificate alone is refused.
        ASSERT_TRUE(writeFile(auth.identityBundlePath, identity.certPem + root.certPem + crl));
        // The apply program fails once with the code in apply.code, then succeeds.
        const QByteArray code = "'" + path("apply.code") + "'";
        // The run is logged before the exit code is chosen, so failed runs count too. The script
        // deletes apply.code before it exits, so the apply that follows a recovery step succeeds,
        // which is how one activate can end with two logged runs.
        ASSERT_TRUE(tls_test::writeScript(auth.applyProgram, "echo run >> '" + path("apply.log") + "'\n[ -f " + code +
                                                                 " ] && { c=$(cat " + code + "); rm -f " + code +
                                                                 "; exit $c; }\nexit 0\n"));
        // The control program: logs its request, fails the operations listed in fail.ops, keeps its phase.
        const QByteArray script =
            "input=$(cat)\n"
            "echo \"$input\" >> '" +
            path("control.log") +
            "'\n"
            "[ -f '" +
            path("big") +
            "' ] && exec head -c 2097152 /dev/zero\n"
            "phase=$(cat '" +
            path("phase") +
            "' 2>/dev/null || echo idle)\n"
            "op=$(echo \"$input\" | sed -n 's/.*\"operation\":\"\\([a-z]*\\)\".*/\\1/p')\n"
            "[ -f '" +
            path("fail.ops") + "' ] && grep -qx \"$op\" '" + path("fail.ops") +
            "' && exit 1\n"
            "case $op in\n"
            "  prepare) phase=prepared;;\n"
            "  activate) phase=active;;\n"
            "  cancel|finalize) phase=idle;;\n"
            "  rollback) phase=prepared;;\n"
            "esac\n"
            "echo $phase > '" +
            path("phase") +
            "'\n"
            "if [ $phase = prepared ] && [ -f '" +
            path("pending.json") +
            "' ]; then\n"
            "  printf '{\"status\":\"ok\",\"phase\":\"%s\",\"pendingIdentityBundlePem\":' $phase\n"
            "  cat '" +
            path("pending.json") +
            "'\n"
            "  printf '}'\n"
            "else\n"
            "  printf '{\"status\":\"ok\",\"phase\":\"%s\"}' $phase\n"
            "fi\n";
        // The request is logged before anything can fail, so refused operations appear in
        // control.log as well. A failing operation exits before the case statement and leaves the
        // phase as it was. A status request matches no branch and only reports the phase, which is
        // idle when no phase file exists. The pending bundle is sent only while the phase is
        // prepared and pending.json exists.
        ASSERT_TRUE(tls_test::writeScript(auth.identityControlProgram, script));
    }

    // Returns bytes and not a QString because the result is pasted into the shell scripts, where
    // it stands inside single quotes. Callers that open the file turn it back into a QString.
    QByteArray path(const char* name) const
    {
        return QFile::encodeName(dir.path() + QLatin1Char('/') + name);
    }
    // A failed ASSERT in a helper like this one leaves only the helper; the calling test carries
    // on with the failure recorded.
    void setPhase(const char* phase)
    {
        ASSERT_TRUE(writeFile(QString::fromUtf8(path("phase")), phase));
    }
    // Takes one operation per line. The script compares whole lines, so "cancel\n" fails cancel
    // and nothing else, and an empty string fails no operation.
    void failOps(const char* ops)
    {
        ASSERT_TRUE(writeFile(QString::fromUtf8(path("fail.ops")), ops));
    }
    // The new certificate comes from the same root as the current one, so a test can vary the
    // subject alone by passing another name.
    void setPending(const QString& commonName)
    {
        const TlsCert next = makeTlsCert({commonName, {}, {QStringLiteral("DNS:a.example")}}, &root);
        // QJsonDocument holds only an array or an object, so the PEM text is wrapped in an array
        // to have its line breaks and quotes escaped. Cutting the first and last byte then turns
        // ["..."] into the bare JSON string that the control script copies into its answer.
        const QJsonArray wrapped{QString::fromUtf8(next.certPem + root.certPem + crl)};
        QByteArray json = QJsonDocument(wrapped).toJson(QJsonDocument::Compact);
        ASSERT_TRUE(writeFile(QString::fromUtf8(path("pending.json")), json.mid(1, json.size() - 2)));
    }
    // The operations the control program was asked for, in order.
    QStringList operations() const
    {
        QStringList ops;
        QFile log(QString::fromUtf8(path("control.log")));
        // No log means that the control program never ran, so the empty list is a real result that
        // tests compare against and not an error.
        if (!log.open(QIODevice::ReadOnly))
            return ops;
        // The log ends with a line break, so the split yields an empty last piece, which the check
        // below skips.
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.isEmpty())
                ops.append(QJsonDocument::fromJson(line).object().value(QStringLiteral("operation")).toString());
        }
        return ops;
    }
    int applyRuns() const
    {
        // Tests that expect 0 runs often have no log file at all and rely on a missing file
        // counting as no lines.
        return lineCount(QString::fromUtf8(path("apply.log")));
    }
    // Returns the error code, empty on success, so one comparison checks both the outcome and its
    // reason. The status object is handed over only when the caller passes a pointer for it.
    QString run(const char* operation, const QJsonArray& sans = {}, QJsonObject* out = nullptr)
    {
        QString err;
        const QJsonObject status = nodeMtlsIdentityOperation(config, QString::fromLatin1(operation), sans, &err);
        if (out)
            *out = status;
        return err;
    }

    // QTemporaryDir removes the directory with its scripts, logs and phase file on destruction, so
    // nothing carries over from one test to the next.
    QTemporaryDir dir;
    VyrnConfig config;
    TlsCert root;
    QByteArray crl;
};

TEST_F(NodeIdentity, PrepareSendsNormalisedNamesAndShowsThePendingCertificate)
{
    setPending(QStringLiteral("node-a"));
    QJsonObject status;
    // "Node-A.example." loses its capitals and its final dot and then equals the second name, so
    // three inputs become two names, in the order of their first appearance.
    ASSERT_EQ(run("prepare", array(R"(["Node-A.example.","node-a.example","10.0.0.5"])"), &status), QString());
    const QList<QByteArray> lines = readFile(QString::fromUtf8(path("control.log"))).split('\n');
    ASSERT_GE(lines.size(), 2);
    // The phase is read before the operation is sent. The exact bytes can be compared because
    // QJsonObject keeps its keys sorted, which puts operation before sans.
    EXPECT_EQ(lines.at(0), QByteArray(R"({"operation":"status","sans":[]})"));
    EXPECT_EQ(lines.at(1), QByteArray(R"({"operation":"prepare","sans":["node-a.example","10.0.0.5"]})"));
    // Preparing does not replace the identity in use: the certificate reported at the top level is
    // still the one from the bundle, and the new one appears only under identityLifecycle.
    EXPECT_EQ(status.value(QStringLiteral("identityAvailable")).toBool(), true);
    EXPECT_EQ(status.value(QStringLiteral("certificate")).toObject().value(QStringLiteral("subject")).toString(),
              QStringLiteral("node-a"));
    const QJsonObject lifecycle = status.value(QStringLiteral("identityLifecycle")).toObject();
    EXPECT_EQ(lifecycle.value(QStringLiteral("phase")).toString(), QStringLiteral("prepared"));
    EXPECT_EQ(lifecycle.value(QStringLiteral("available")).toBool(), true);
    EXPECT_EQ(lifecycle.value(QStringLiteral("pendingCertificate")).toObject().value(QStringLiteral("subject")),
              QJsonValue(QStringLiteral("node-a")));
    // A prepared identity is not live yet, so there is nothing to apply.
    EXPECT_EQ(applyRuns(), 0);
}

TEST_F(NodeIdentity, PhaseRulesApplyAndRecovery)
{
    // Each case gives the starting phase and what fails, then the expected code, conversation and
    // number of apply runs. An activate whose apply fails goes like this: status reports prepared,
    // activate makes the phase active, the apply exits 1, rollback returns the phase to prepared,
    // and a second apply succeeds, so 2 runs are logged. When the rollback fails too, the second
    // apply is not tried and the count stays at 1.
    struct Case {
        const char* label;
        const char* phase;
        const char* operation;
        const char* failing;    // operations the control program fails
        const char* applyCode;  // null: apply succeeds
        const char* code;
        QStringList ops;  // operations asked of the control program, status reads included
        int applies;
    } cases[] = {
        {"activate while idle", "idle", "activate", "", nullptr, "node_mtls_identity_state_conflict", {"status"}, 0},
        {"activate", "prepared", "activate", "", nullptr, "", {"status", "activate", "status"}, 1},
        {"finalize", "active", "finalize", "", nullptr, "", {"status", "finalize", "status"}, 0},
        {"activate whose apply fails",
         "prepared",
         "activate",
         "",
         "1",
         "node_mtls_apply_failed",
         {"status", "activate", "rollback"},
         2},
        {"rollback whose apply fails",
         "active",
         "rollback",
         "",
         "1",
         "node_mtls_apply_failed",
         {"status", "rollback", "activate"},
         2},
        {"recovery fails too",
         "prepared",
         "activate",
         "rollback\n",
         "1",
         "node_mtls_identity_recovery_failed",
         {"status", "activate", "rollback"},
         1},
        {"operation fails",
         "prepared",
         "cancel",
         "cancel\n",
         nullptr,
         "node_mtls_identity_control_failed",
         {"status", "cancel"},
         0},
        {"unknown operation", "idle", "renew", "", nullptr, "node_mtls_identity_operation_invalid", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All cases share one directory, so the logs of the case before must go or their lines
        // would be counted again. A left-over apply.code would make a later case fail its apply.
        QFile::remove(QString::fromUtf8(path("control.log")));
        QFile::remove(QString::fromUtf8(path("apply.log")));
        QFile::remove(QString::fromUtf8(path("apply.code")));
        // The phase is set afresh because the control script saves the phase that the previous
        // case ended in.
        setPhase(c.phase);
        failOps(c.failing);
        if (c.applyCode) {
            ASSERT_TRUE(writeFile(QString::fromUtf8(path("apply.code")), c.applyCode));
        }
        EXPECT_EQ(run(c.operation), QString::fromLatin1(c.code));
        // The list is compared in full, so the closing status read is checked as well: it follows
        // a successful operation and is absent after a failed one.
        EXPECT_EQ(operations(), c.ops);
        EXPECT_EQ(applyRuns(), c.applies);
    }
}

TEST_F(NodeIdentity, PendingIdentityOfAnotherSubjectIsCancelled)
{
    // The node is node-a, so a pending certificate for node-z must not stay waiting for
    // activation.
    setPending(QStringLiteral("node-z"));
    EXPECT_EQ(run("prepare", array(R"(["a.example"])")), QStringLiteral("node_mtls_pending_identity_invalid"));
    EXPECT_EQ(operations(),
              (QStringList{QStringLiteral("status"), QStringLiteral("prepare"), QStringLiteral("cancel")}));
    // The control script did reach prepared before it was told to cancel, so idle shows that the
    // cancel took effect.
    EXPECT_EQ(readFile(QString::fromUtf8(path("phase"))).trimmed(), QByteArray("idle"));

    // When the cancel fails as well, the identity may be left prepared.
    QFile::remove(QString::fromUtf8(path("control.log")));
    // The second prepare starts from idle again because the first cancel succeeded, and
    // pending.json still names node-z. Only the cancel now fails, which changes the code from an
    // invalid identity to a failed recovery.
    failOps("cancel\n");
    EXPECT_EQ(run("prepare", array(R"(["a.example"])")), QStringLiteral("node_mtls_identity_recovery_failed"));
}

TEST(NodeMtlsSans, NormalisationAndRefusals)
{
    // These 33 names are distinct and well formed, so only their number can be the cause of the
    // refusal. It gives the same code as an empty list.
    QJsonArray many;
    for (int i = 0; i < 33; ++i)
        many.append(QStringLiteral("n%1.example").arg(i));
    // Accepted names come back trimmed, in lower case, without trailing dots and with IPv6 in its
    // short form, so " 2001:DB8::0:1 " becomes 2001:db8::1 and "b..." becomes b, while "..." has
    // nothing left and is refused. Loopback, unspecified and multicast addresses, wildcards, empty
    // labels and labels with a hyphen at either end are refused too. A label of 63 characters
    // passes and one of 64 does not.
    struct Case {
        QJsonArray sans;
        const char* code;
        QStringList names;
    } cases[] = {
        {array(R"(["Node-A.example.","node-a.example","10.0.0.5"])"),
         "",
         {QStringLiteral("node-a.example"), QStringLiteral("10.0.0.5")}},
        {array(R"([" 2001:DB8::0:1 ","b..."])"), "", {QStringLiteral("2001:db8::1"), QStringLiteral("b")}},
        {many, "node_mtls_sans_required", {}},
        {QJsonArray(), "node_mtls_sans_required", {}},
        {array(R"([5])"), "node_mtls_san_invalid", {}},
        {array(R"(["127.0.0.1"])"), "node_mtls_san_invalid", {}},
        {array(R"(["::1"])"), "node_mtls_san_invalid", {}},
        {array(R"(["0.0.0.0"])"), "node_mtls_san_invalid", {}},
        {array(R"(["::"])"), "node_mtls_san_invalid", {}},
        {array(R"(["224.0.0.1"])"), "node_mtls_san_invalid", {}},
        {array(R"(["*.a"])"), "node_mtls_san_invalid", {}},
        {array(R"(["-a.b"])"), "node_mtls_san_invalid", {}},
        {array(R"(["a-.b"])"), "node_mtls_san_invalid", {}},
        {array(R"(["a..b"])"), "node_mtls_san_invalid", {}},
        {array(R"(["..."])"), "node_mtls_san_invalid", {}},
        {QJsonArray{QString(64, QLatin1Char('a')) + QStringLiteral(".b")}, "node_mtls_san_invalid", {}},
        {QJsonArray{QString(63, QLatin1Char('a')) + QStringLiteral(".b")},
         "",
         {QString(63, QLatin1Char('a')) + QStringLiteral(".b")}},
    };
    for (const Case& c : cases) {
        // The cases have no labels, so the input itself, as compact JSON, identifies a failing
        // one.
        SCOPED_TRACE(QJsonDocument(c.sans).toJson(QJsonDocument::Compact).toStdString());
        QStringList names;
        QString err;
        const bool ok = normalizeNodeMtlsSans(c.sans, &names, &err);
        EXPECT_EQ(ok ? QString() : err, QString::fromLatin1(c.code));
        // The name list is compared only on success; what it holds after a refusal is left open.
        if (ok) {
            EXPECT_EQ(names, c.names);
        }
    }
}

TEST_F(NodeIdentity, InvalidNamesRunNoProgram)
{
    EXPECT_EQ(run("prepare", array(R"(["127.0.0.1"])")), QStringLiteral("node_mtls_san_invalid"));
    // The names are checked before the conversation starts, so not even the status request goes
    // out.
    EXPECT_TRUE(operations().isEmpty());
}

TEST_F(NodeIdentity, HeldLockMakesRotationsBusyAndReadsShowIt)
{
    // The file name must match the lock that the rotation code takes beside the bundle; with any
    // other name the rotation would simply go ahead. The 0 passed to tryLock means that it does
    // not wait.
    QLockFile holder(config.nodeAuth.identityBundlePath + QStringLiteral(".identity-control.lock"));
    ASSERT_TRUE(holder.tryLock(0));
    EXPECT_EQ(run("finalize"), QStringLiteral("node_mtls_identity_control_busy"));
    const QJsonObject lifecycle = nodeMtlsStatus(config).value(QStringLiteral("identityLifecycle")).toObject();
    // A status read does not fail on the held lock; it answers with busy set and the reason. The
    // idle phase was not obtained from the control program, since the check below finds that no
    // request was logged.
    EXPECT_EQ(QJsonDocument(lifecycle).toJson(QJsonDocument::Compact).toStdString(),
              R"({"available":true,"busy":true,"phase":"idle","reason":"node_mtls_identity_control_busy"})");
    EXPECT_TRUE(operations().isEmpty());
    holder.unlock();
    // Finalize is run from the active phase, as in the phase table. Its success shows that the
    // lock alone stood in the way before.
    setPhase("active");
    EXPECT_EQ(run("finalize"), QString());
}

TEST_F(NodeIdentity, OversizedOutputFailsTheConversation)
{
    // The mere presence of this file makes the control script write 2097152 zero bytes, which is 2
    // MiB, in place of an answer.
    ASSERT_TRUE(writeFile(QString::fromUtf8(path("big")), "1"));
    QJsonObject reply;
    QString err;
    EXPECT_FALSE(runNodeIdentityControl(config.nodeAuth, QStringLiteral("status"), {}, &reply, &err));
    EXPECT_EQ(err, QStringLiteral("node_mtls_identity_control_failed"));
    EXPECT_EQ(run("finalize"), QStringLiteral("node_mtls_identity_control_failed"));
    const QJsonObject lifecycle = nodeMtlsStatus(config).value(QStringLiteral("identityLifecycle")).toObject();
    EXPECT_EQ(lifecycle.value(QStringLiteral("reason")).toString(),
              QStringLiteral("node_mtls_identity_control_failed"));
    // The default of true makes a missing key fail the check, so available has to be present and
    // false.
    EXPECT_EQ(lifecycle.value(QStringLiteral("available")).toBool(true), false);
}

TEST_F(NodeIdentity, AnswersTheProtocolRefuses)
{
    const int answeredTimeoutMs = config.nodeAuth.identityControlTimeoutMs;
    // An empty code marks an answer that must be accepted. Unknown keys and noise on standard
    // error do no harm, but status must be exactly ok in lower case, the phase must be a known one
    // and the exit code must be 0. The overrun case uses exec so that the sleeping process is the
    // one started, with no shell in between.
    struct Case {
        const char* label;
        QByteArray script;
        const char* code;
    } cases[] = {
        {"well-formed", "cat > /dev/null; printf '{\"status\":\"ok\",\"phase\":\"idle\",\"extra\":1}'\n", ""},
        {"no output", "cat > /dev/null\n", "node_mtls_identity_control_failed"},
        {"not an object", "cat > /dev/null; echo '[1]'\n", "node_mtls_identity_control_failed"},
        {"status not ok", "cat > /dev/null; echo '{\"status\":\"OK\",\"phase\":\"idle\"}'\n",
         "node_mtls_identity_control_failed"},
        {"unknown phase", "cat > /dev/null; echo '{\"status\":\"ok\",\"phase\":\"done\"}'\n",
         "node_mtls_identity_control_failed"},
        {"exit code", "cat > /dev/null; echo '{\"status\":\"ok\",\"phase\":\"idle\"}'; exit 2\n",
         "node_mtls_identity_control_failed"},
        {"standard error is not read",
         "cat > /dev/null; echo noise >&2; echo '{\"status\":\"ok\",\"phase\":\"idle\"}'\n", ""},
        {"overrun", "exec sleep 30\n", "node_mtls_identity_control_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(tls_test::writeScript(config.nodeAuth.identityControlProgram, c.script));
        // Only the program that overruns is given the short limit: starting a shell can take longer than that on a
        // loaded machine, and a program that answers would be taken for one that overran.
        const bool overruns = QByteArray(c.code) == "node_mtls_identity_control_timeout";
        config.nodeAuth.identityControlTimeoutMs = overruns ? 1500 : answeredTimeoutMs;
        QJsonObject reply;
        QString err;
        EXPECT_EQ(runNodeIdentityControl(config.nodeAuth, QStringLiteral("status"), {}, &reply, &err), *c.code == '\0');
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        if (*c.code == '\0') {
            EXPECT_EQ(reply.value(QStringLiteral("phase")).toString(), QStringLiteral("idle"));
        } else {
            // The reply stays empty even when the output was a valid answer, as in the exit code
            // case, so a caller cannot pick up a phase from a failed conversation.
            EXPECT_TRUE(reply.isEmpty());
        }
    }
    config.nodeAuth.identityControlProgram = dir.path();  // a directory is no program
    QJsonObject reply;
    QString err;
    EXPECT_FALSE(runNodeIdentityControl(config.nodeAuth, QStringLiteral("status"), {}, &reply, &err));
    // A program that cannot be started has its own code, apart from the one for a program that ran
    // and answered badly.
    EXPECT_EQ(err, QStringLiteral("node_mtls_identity_control_unavailable"));
}

TEST_F(NodeIdentity, StatusByMode)
{
    // Five entries count as two peers: " node-b " is trimmed and equals the first, while the empty
    // id and the bare number 7 are skipped.
    ASSERT_TRUE(writeFile(config.nodeAuth.peerStatePath,
                          R"({"schema":1,"peers":[{"nodeId":"node-b"},{"nodeId":" node-b "},{"nodeId":"node-c"},)"
                          R"({"nodeId":""},7]})"));
    QJsonObject status = nodeMtlsStatus(config);
    EXPECT_EQ(status.value(QStringLiteral("peerCount")).toInt(), 2);
    EXPECT_EQ(status.value(QStringLiteral("managed")).toBool(), true);
    EXPECT_EQ(status.value(QStringLiteral("listenerPort")).toInt(), 18443);
    EXPECT_TRUE(status.value(QStringLiteral("identityBundlePem")).toString().contains(QStringLiteral("X509 CRL")));
    EXPECT_EQ(status.value(QStringLiteral("identityLifecycle")).toObject().value(QStringLiteral("phase")).toString(),
              QStringLiteral("idle"));

    // An identity bundle that is no bundle shows up as the reason, and the read still answers.
    ASSERT_TRUE(writeFile(config.nodeAuth.identityBundlePath, root.certPem));
    status = nodeMtlsStatus(config);
    EXPECT_EQ(status.value(QStringLiteral("identityAvailable")).toBool(true), false);
    EXPECT_EQ(status.value(QStringLiteral("reason")).toString(),
              QStringLiteral("node_mtls_bundle_chain_or_crl_required"));

    config.nodeAuth.peerAuthorizationSource = QStringLiteral("configuration");
    // Three names here against two in the state file, which is still in place, so a count of 3
    // proves that the configuration was used.
    config.nodeAuth.allowedPeers = {QStringLiteral("node-b"), QStringLiteral("node-c"), QStringLiteral("node-d")};
    status = nodeMtlsStatus(config);
    EXPECT_EQ(status.value(QStringLiteral("peerCount")).toInt(), 3);
    EXPECT_FALSE(status.contains(QStringLiteral("identityLifecycle")));
    // The identity bundle is still the broken one from above, yet no reason is given when the
    // peers come from the configuration.
    EXPECT_FALSE(status.contains(QStringLiteral("reason")));
    EXPECT_EQ(run("status"), QStringLiteral("node_mtls_identity_control_unavailable"));

    // The managed status reads above logged their own requests, so the log is removed for the
    // final check to speak of the disabled mode alone.
    QFile::remove(QString::fromUtf8(path("control.log")));
    config.nodeAuth.mode = QStringLiteral("disabled");
    status = nodeMtlsStatus(config);
    EXPECT_EQ(status.value(QStringLiteral("configured")).toBool(true), false);
    EXPECT_EQ(status.value(QStringLiteral("reason")).toString(), QStringLiteral("node_mtls_not_configured"));
    EXPECT_EQ(run("prepare", array(R"(["a.example"])")), QStringLiteral("node_mtls_identity_control_unavailable"));
    EXPECT_TRUE(operations().isEmpty());
}

}  // namespace
