// The web TLS identity: import and enable with their files, the apply program and the rollback, and the state
// object read back from the files.
#include "admin/vyrn_tls_control.h"
#include "core/vyrn_config.h"
#include "support/tls_material.h"
#include "tls_test_support.h"
#include "support/test_json.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace
{

using tls_test::lineCount;
using tls_test::readFile;
using tls_test::writeFile;
using zulvas_test::makeTlsCert;
using zulvas_test::TlsCert;

using zulvas_test::compact;

// Drives the web identity through import, enable and state reading, with real certificate, key and
// state files and a small shell script as the apply program. The script logs a line for a run and
// takes its exit code from a file, so a test can count the runs and make them fail at will. An
// identity has to be imported before it can be enabled, and an import applies at once when HTTPS
// is already on. After a failure the tests compare the three files with their earlier bytes to see
// that the rollback was complete.
class WebTls : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = makeTlsCert({QStringLiteral("Web Root"), {}, {}, true});
        // `site` and `next` come from the same root but have different keys, so one can replace
        // the other and their keys can be swapped to form a mismatched pair.
        site = makeTlsCert(
            {QStringLiteral("www"), {}, {QStringLiteral("DNS:www.example"), QStringLiteral("IP:10.0.0.9")}}, &root);
        next = makeTlsCert({QStringLiteral("www2"), {}, {QStringLiteral("DNS:www.example")}}, &root);
        ASSERT_FALSE(next.certPem.isEmpty());
        const QString d = dir.path();
        // Differs from the 19080 that a default configuration reports, so a state object that
        // ignored the configured port would be noticed.
        config.web.port = 19443;
        WebTlsConfig& tls = config.web.tls;
        tls.statePath = d + QStringLiteral("/web/state.json");
        tls.certificatePath = d + QStringLiteral("/web/cert.pem");
        tls.privateKeyPath = d + QStringLiteral("/web/key.pem");
        tls.applyProgram = d + QStringLiteral("/apply.sh");
        tls.applyTimeoutMs = 5000;
        applyLog = d + QStringLiteral("/apply.log");
        applyCode = d + QStringLiteral("/apply.code");
        // A run appends one line to the log first, so failed runs are counted too. Then, if the
        // code file exists, its content becomes the exit code: "1" in it makes later runs fail,
        // and without the file the script ends with 0.
        ASSERT_TRUE(tls_test::writeScript(tls.applyProgram, "echo run >> '" + QFile::encodeName(applyLog) +
                                                                "'\n[ -f '" + QFile::encodeName(applyCode) +
                                                                "' ] && exit $(cat '" + QFile::encodeName(applyCode) +
                                                                "')\nexit 0\n"));
    }
    // Gives back the error code, empty on success. The key is passed apart from the certificate so
    // that a test can combine a certificate with a foreign or encrypted key.
    QString import(const TlsCert& cert, const QByteArray& key, QJsonObject* out = nullptr)
    {
        QString err;
        const QJsonObject state = importWebTlsIdentity(config, cert.certPem, key, &err);
        if (out)
            *out = state;
        return err;
    }
    QString enable(QJsonObject* out = nullptr)
    {
        QString err;
        const QJsonObject state = enableWebTlsIdentity(config, &err);
        if (out)
            *out = state;
        return err;
    }
    // A missing or unparsable state file gives an empty object, since the placeholder text of
    // readFile is not JSON.
    QJsonObject stateFile() const
    {
        return QJsonDocument::fromJson(readFile(config.web.tls.statePath)).object();
    }
    // Joins certificate, key and state so that a single comparison covers a rollback. A missing
    // file appears as "<missing>" and thus differs from an empty one.
    QByteArray files() const
    {
        const WebTlsConfig& tls = config.web.tls;
        return readFile(tls.certificatePath) + "|" + readFile(tls.privateKeyPath) + "|" + readFile(tls.statePath);
    }

    QTemporaryDir dir;
    VyrnConfig config;
    TlsCert root, site, next;
    QString applyLog, applyCode;
};

TEST_F(WebTls, WithoutControlNothingIsPossible)
{
    // Replaces the fixture's whole web configuration, paths and apply program included, by the
    // defaults.
    config.web = WebConfig();
    EXPECT_EQ(
        compact(readWebTlsState(config)),
        R"({"configured":false,"enabled":false,"imported":false,"port":19080,"reason":"web_tls_control_unavailable","scheme":"http"})");
    EXPECT_EQ(import(site, site.keyPem), QStringLiteral("web_tls_control_unavailable"));
    EXPECT_EQ(enable(), QStringLiteral("web_tls_control_unavailable"));
}

TEST_F(WebTls, RefusedIdentitiesWriteNothing)
{
    // This certificate has an alternative name, so the refusal can come just from its being
    // self-signed.
    const TlsCert selfSigned = makeTlsCert({QStringLiteral("self"), {}, {QStringLiteral("DNS:self.example")}});
    // The common name looks like a host name here, yet it is not accepted in place of an
    // alternative name.
    const TlsCert noSan = makeTlsCert({QStringLiteral("www.example"), {}, {}}, &root);
    struct Case {
        const char* label;
        const TlsCert& cert;
        QByteArray key;
        const char* code;
    } cases[] = {
        {"self-signed", selfSigned, selfSigned.keyPem, "tls_certificate_self_signed"},
        {"no alternative names", noSan, noSan.keyPem, "tls_certificate_san_required"},
        {"another key", site, next.keyPem, "tls_private_key_mismatch"},
        {"encrypted key", site, zulvas_test::encryptedTlsKeyPem(site, "x"), "tls_private_key_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(import(c.cert, c.key), QString::fromLatin1(c.code));
        // The checks have to be finished before the first write: a refused identity must not leave
        // even a state file behind.
        EXPECT_FALSE(QFileInfo::exists(config.web.tls.statePath));
        EXPECT_FALSE(QFileInfo::exists(config.web.tls.privateKeyPath));
    }
    // The refused imports above count for nothing, so enabling still finds no identity and the
    // apply program has not run.
    EXPECT_EQ(enable(), QStringLiteral("web_tls_identity_not_imported"));
    EXPECT_EQ(lineCount(applyLog), 0);
}

TEST_F(WebTls, ImportThenEnable)
{
    QJsonObject state;
    ASSERT_EQ(import(site, site.keyPem, &state), QString());
    EXPECT_EQ(state.value(QStringLiteral("imported")).toBool(), true);
    // The default of true is deliberate in such checks: if the member were missing, it would read
    // as true and the comparison with false would fail.
    EXPECT_EQ(state.value(QStringLiteral("enabled")).toBool(true), false);
    EXPECT_EQ(state.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));
    EXPECT_EQ(state.value(QStringLiteral("fingerprintSha256")).toString(), site.sha256);
    EXPECT_FALSE(state.contains(QStringLiteral("reason")));
    const WebTlsConfig& tls = config.web.tls;
    for (const QString& path : {tls.certificatePath, tls.privateKeyPath, tls.statePath}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(tls_test::modeOf(path), mode_t(0600));
    }
    EXPECT_EQ(readFile(tls.privateKeyPath), site.keyPem);
    EXPECT_EQ(readFile(tls.certificatePath), site.certPem);
    EXPECT_TRUE(stateFile().contains(QStringLiteral("importedAt")));
    EXPECT_EQ(stateFile().value(QStringLiteral("enabled")).toBool(true), false);
    EXPECT_EQ(lineCount(applyLog), 0);  // HTTPS is off: nothing to apply

    ASSERT_EQ(enable(&state), QString());
    EXPECT_EQ(state.value(QStringLiteral("enabled")).toBool(), true);
    EXPECT_EQ(state.value(QStringLiteral("scheme")).toString(), QStringLiteral("https"));
    EXPECT_EQ(state.value(QStringLiteral("port")).toInt(), 19443);
    EXPECT_TRUE(stateFile().contains(QStringLiteral("enabledAt")));
    // Enabling writes a state with its own time stamp and does not carry the import time over.
    EXPECT_FALSE(stateFile().contains(QStringLiteral("importedAt")));
    EXPECT_EQ(lineCount(applyLog), 1);

    // An import while HTTPS is on applies the new identity at once and keeps HTTPS on.
    ASSERT_EQ(import(next, next.keyPem, &state), QString());
    EXPECT_EQ(state.value(QStringLiteral("enabled")).toBool(), true);
    EXPECT_EQ(state.value(QStringLiteral("fingerprintSha256")).toString(), next.sha256);
    EXPECT_EQ(lineCount(applyLog), 2);
}

TEST_F(WebTls, FailedApplyRestoresTheFormerIdentity)
{
    ASSERT_EQ(import(site, site.keyPem), QString());
    ASSERT_EQ(enable(), QString());
    // Taken after enabling, so the state that has to come back is one with HTTPS on.
    const QByteArray before = files();
    ASSERT_TRUE(writeFile(applyCode, "1"));
    // The new files are in place when the script exits with 1. The former ones are then put back
    // and the script runs again, so that the running service returns to them as well.
    EXPECT_EQ(import(next, next.keyPem), QStringLiteral("web_tls_apply_failed"));
    EXPECT_EQ(files(), before);
    EXPECT_EQ(lineCount(applyLog), 3);  // enable, the failed run, the run after the restore

    EXPECT_EQ(enable(), QStringLiteral("web_tls_apply_failed"));
    EXPECT_EQ(files(), before);
    // A failed enable also costs two runs, the attempt and the one after the restore: 3 + 2 = 5.
    EXPECT_EQ(lineCount(applyLog), 5);

    config.web.tls.applyTimeoutMs = 1500;
    // With exec the shell becomes the sleep, so a signal to the started process reaches the sleep
    // itself and no child is left running. Thirty seconds are far beyond the 1500 ms allowed.
    ASSERT_TRUE(tls_test::writeScript(config.web.tls.applyProgram, "exec sleep 30\n"));
    EXPECT_EQ(enable(), QStringLiteral("web_tls_apply_timeout"));
    EXPECT_EQ(files(), before);
}

TEST_F(WebTls, FailedWriteRestoresTheFilesWrittenBeforeIt)
{
    ASSERT_EQ(import(site, site.keyPem), QString());
    const QByteArray certificate = readFile(config.web.tls.certificatePath);
    const QByteArray state = readFile(config.web.tls.statePath);
    // The key's directory cannot be made: its parent is a regular file.
    config.web.tls.privateKeyPath = config.web.tls.certificatePath + QStringLiteral("/sub/key.pem");
    EXPECT_EQ(import(next, next.keyPem), QStringLiteral("tls_storage_unavailable"));
    // The certificate path itself can be written, so it has to read as the former certificate
    // again even if the new one had already been stored when the key failed.
    EXPECT_EQ(readFile(config.web.tls.certificatePath), certificate);
    EXPECT_EQ(readFile(config.web.tls.statePath), state);
    // HTTPS was not enabled in this test, so neither the import nor its failure has a reason to
    // run the program.
    EXPECT_EQ(lineCount(applyLog), 0);
}

TEST_F(WebTls, StoredFingerprintDecidesWhetherHttpsIsOn)
{
    ASSERT_EQ(import(site, site.keyPem), QString());
    ASSERT_EQ(enable(), QString());
    // Written by hand in upper case with colons: still the same certificate.
    QJsonObject s = stateFile();
    // Takes two digits at a time: "ab12cd" becomes "AB:12:CD". The comparison with the real
    // fingerprint has to ignore both case and separators.
    QString spaced;
    for (int i = 0; i < site.sha256.size(); i += 2)
        spaced += (i ? QStringLiteral(":") : QString()) + site.sha256.mid(i, 2).toUpper();
    s.insert(QStringLiteral("fingerprintSha256"), spaced);
    ASSERT_TRUE(writeFile(config.web.tls.statePath, QJsonDocument(s).toJson()));
    EXPECT_EQ(readWebTlsState(config).value(QStringLiteral("enabled")).toBool(), true);

    // Certificate and key replaced outside the server.
    ASSERT_TRUE(writeFile(config.web.tls.certificatePath, next.certPem));
    ASSERT_TRUE(writeFile(config.web.tls.privateKeyPath, next.keyPem));
    QJsonObject state = readWebTlsState(config);
    // The new pair fits together, so it counts as imported. The stored fingerprint still names the
    // former certificate, and that alone turns HTTPS off in the answer.
    EXPECT_EQ(state.value(QStringLiteral("imported")).toBool(), true);
    EXPECT_EQ(state.value(QStringLiteral("enabled")).toBool(true), false);
    EXPECT_EQ(state.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));
    EXPECT_EQ(state.value(QStringLiteral("reason")).toString(), QStringLiteral("web_tls_state_certificate_mismatch"));

    // A key that no longer belongs to the certificate.
    ASSERT_TRUE(writeFile(config.web.tls.privateKeyPath, site.keyPem));
    // Now the certificate of `next` stands beside the key of `site`. The pair is checked as well
    // as the fingerprint, and this reason replaces the mismatch reported before.
    state = readWebTlsState(config);
    EXPECT_EQ(state.value(QStringLiteral("imported")).toBool(true), false);
    EXPECT_EQ(state.value(QStringLiteral("reason")).toString(), QStringLiteral("tls_private_key_mismatch"));

    // Valid JSON, but an array where an object is needed.
    ASSERT_TRUE(writeFile(config.web.tls.statePath, "[1]"));
    EXPECT_EQ(readWebTlsState(config).value(QStringLiteral("reason")).toString(),
              QStringLiteral("web_tls_state_invalid"));
    // A valid identity does not repair an unreadable state: the import stops with the same code.
    EXPECT_EQ(import(site, site.keyPem), QStringLiteral("web_tls_state_invalid"));
}

}  // namespace
