// The web endpoint's TLS identity: the uploaded certificate and key in their configured files, the small state file
// that says which certificate HTTPS was switched on for, and the web TLS apply program.
#include "admin/vyrn_tls_control.h"

#include "admin/vyrn_tls_program.h"
#include "core/vyrn_config.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

namespace
{

// An empty object is the failure result of import and enable; the code in err says why.
QJsonObject failed(QString* err, const char* code)
{
    if (err)
        *err = QString::fromLatin1(code);
    return QJsonObject();
}

// One filled field is enough, so a configured endpoint may still lack its apply program;
// applyWebTls tests for that itself.
bool webTlsConfigured(const WebTlsConfig& tls)
{
    return !tls.statePath.isEmpty() || !tls.certificatePath.isEmpty() || !tls.privateKeyPath.isEmpty() ||
           !tls.applyProgram.isEmpty() || !tls.applyArguments.isEmpty();
}

// Import and enable are serialised from their snapshots to the apply step.
QMutex& webTlsMutex()
{
    // Not recursive: import and enable hold it while they call applyWebTls and readWebTlsState, so
    // neither of those may lock it.
    static QMutex mutex;
    return mutex;
}

// An empty path or a file that cannot be opened gives false, while an empty file gives true with
// no bytes and is left to the identity check.
bool readWhole(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

// Builds the state afresh from the certificate summary instead of editing the stored object, so
// the recorded fingerprint belongs to the certificate just checked. timeKey names the event,
// "importedAt" or "enabledAt".
QJsonObject stateFileObject(const TlsCertificateSummary& summary, bool enabled, const char* timeKey)
{
    QJsonObject state = certificateSummaryJson(summary);
    state.insert(QStringLiteral("enabled"), enabled);
    state.insert(QString::fromLatin1(timeKey), QDateTime::currentSecsSinceEpoch());
    return state;
}

}  // namespace

// A missing file is not an error: it gives true and an empty object, which callers read as not
// enabled. A file that cannot be opened and one that holds no JSON object get different codes.
bool readWebTlsStateFile(const QString& path, QJsonObject* state, QString* err)
{
    *state = QJsonObject();
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (err)
            *err = QStringLiteral("web_tls_state_unavailable");
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject()) {
        if (err)
            *err = QStringLiteral("web_tls_state_invalid");
        return false;
    }
    *state = doc.object();
    return true;
}

// Reports trouble in a "reason" field instead of failing. The object starts as plain http with
// nothing imported, and each early return leaves those values standing. It takes no lock, so
// import and enable can end with it.
QJsonObject readWebTlsState(const VyrnConfig& config)
{
    const WebTlsConfig& tls = config.web.tls;
    QJsonObject out{
        {QStringLiteral("configured"), webTlsConfigured(tls)},
        {QStringLiteral("imported"), false},
        {QStringLiteral("enabled"), false},
        {QStringLiteral("scheme"), QStringLiteral("http")},
        {QStringLiteral("port"), config.web.port},
    };
    if (!webTlsConfigured(tls)) {
        out.insert(QStringLiteral("reason"), QStringLiteral("web_tls_control_unavailable"));
        return out;
    }
    QJsonObject state;
    QString err;
    if (!readWebTlsStateFile(tls.statePath, &state, &err)) {
        out.insert(QStringLiteral("reason"), err);
        return out;
    }
    QByteArray certificate;
    SecureBytes key;
    if (!readWhole(tls.certificatePath, &certificate) || !readWhole(tls.privateKeyPath, &key.bytes())) {
        out.insert(QStringLiteral("reason"), QStringLiteral("web_tls_identity_not_imported"));
        return out;
    }
    TlsCertificateSummary summary;
    if (!checkWebTlsIdentity(certificate, key.bytes(), &summary, &err)) {
        out.insert(QStringLiteral("reason"), err);
        return out;
    }
    // The enabled flag holds only for the certificate it was recorded with. If the state says
    // enabled for certificate A but the file now holds a valid B, the answer is imported=true,
    // enabled=false, scheme http and the mismatch reason.
    const bool matches = normalizeFingerprint(summary.fingerprintSha256) ==
                         normalizeFingerprint(state.value(QStringLiteral("fingerprintSha256")).toString());
    const bool enabled = matches && state.value(QStringLiteral("enabled")).toBool(false);
    out.insert(QStringLiteral("imported"), true);
    out.insert(QStringLiteral("enabled"), enabled);
    out.insert(QStringLiteral("scheme"), enabled ? QStringLiteral("https") : QStringLiteral("http"));
    // Inserting replaces an existing key, so a summary field named like one set above would win.
    const QJsonObject summaryJson = certificateSummaryJson(summary);
    for (auto it = summaryJson.begin(); it != summaryJson.end(); ++it)
        out.insert(it.key(), it.value());
    if (!matches)
        out.insert(QStringLiteral("reason"), QStringLiteral("web_tls_state_certificate_mismatch"));
    return out;
}

// Runs the web apply program and reduces the outcome to one of three codes: unavailable, timeout
// or failed. err may be null, as it is when the callers run it again after a restore.
bool applyWebTls(const WebTlsConfig& tls, QString* err)
{
    auto refuse = [err](const char* code) {
        if (err)
            *err = QString::fromLatin1(code);
        return false;
    };
    if (!webTlsConfigured(tls) || tls.applyProgram.isEmpty() || !QFileInfo::exists(tls.applyProgram))
        return refuse("web_tls_control_unavailable");
    TlsProgramOptions options;
    options.timeoutMs = tls.applyTimeoutMs;
    options.keepBytes = 0;  // its output is not read
    const TlsProgramRun run = runTlsProgram(tls.applyProgram, tls.applyArguments, options);
    if (!run.started)
        return refuse("web_tls_apply_failed");
    if (run.timedOut)
        return refuse("web_tls_apply_timeout");
    if (!run.normalExit || run.exitCode != 0)
        return refuse("web_tls_apply_failed");
    return true;
}

// Replaces certificate, key and state together or puts all three back. The pair is checked before
// the lock is taken and before any file is touched, so a bad upload changes nothing.
QJsonObject importWebTlsIdentity(const VyrnConfig& config, const QByteArray& certificatePem, QByteArray privateKeyPem,
                                 QString* err)
{
    // Moved, not copied, so that the key is handed to its owner without a second buffer being made
    // here.
    SecureBytes key(std::move(privateKeyPem));
    const WebTlsConfig& tls = config.web.tls;
    if (!webTlsConfigured(tls))
        return failed(err, "web_tls_control_unavailable");
    TlsCertificateSummary summary;
    if (!checkWebTlsIdentity(certificatePem, key.bytes(), &summary, err))
        return QJsonObject();

    QMutexLocker serialised(&webTlsMutex());
    QJsonObject current;
    if (!readWebTlsStateFile(tls.statePath, &current, err))
        return QJsonObject();
    const QString paths[3] = {tls.certificatePath, tls.privateKeyPath, tls.statePath};
    FileSnapshot snapshots[3];
    for (int i = 0; i < 3; ++i) {
        if (!readFileSnapshot(paths[i], &snapshots[i], nullptr)) {
            // The second snapshot may already hold the stored private key, so all are wiped before
            // leaving.
            for (FileSnapshot& s : snapshots)
                secureWipe(s.content);
            return failed(err, "tls_storage_read_failed");
        }
    }
    auto restoreAll = [&]() {
        for (int i = 0; i < 3; ++i)
            restoreFileSnapshot(paths[i], snapshots[i]);
    };
    // The enabled flag is carried over from the stored state. If HTTPS was on, the new certificate
    // is recorded as enabled and applied below; with no state file the flag is false and the files
    // are only stored.
    const QJsonObject state =
        stateFileObject(summary, current.value(QStringLiteral("enabled")).toBool(false), "importedAt");
    const QByteArray stateText = QJsonDocument(state).toJson(QJsonDocument::Indented);
    // Same order as paths and snapshots. The key has to stay at index 1, because the wipe further
    // down clears snapshots[1].
    const QByteArray* contents[3] = {&certificatePem, &key.bytes(), &stateText};
    QString code;
    bool ok = true;
    for (int i = 0; ok && i < 3; ++i) {
        if (!writeSecureFile(paths[i], *contents[i], &code)) {
            restoreAll();
            ok = false;
        }
    }
    // After a failed apply the old files return before the program runs again, so the second run
    // works from the former identity. Its result is dropped, and code keeps the first failure.
    if (ok && state.value(QStringLiteral("enabled")).toBool() && !applyWebTls(tls, &code)) {
        restoreAll();
        applyWebTls(tls, nullptr);
        ok = false;
    }
    // The former key's bytes are key material too.
    secureWipe(snapshots[1].content);
    // Both outcomes leave only from here on, after the last possible restore and after the wipe;
    // an earlier return would skip it.
    if (!ok) {
        if (err)
            *err = code;
        return QJsonObject();
    }
    // The answer is read back from the stored files, still under the lock, so it shows what is
    // really on disk.
    return readWebTlsState(config);
}

// Switches HTTPS on for the identity already in the files. Certificate and key are only read and
// checked again, so the state file is the one file to snapshot and restore.
QJsonObject enableWebTlsIdentity(const VyrnConfig& config, QString* err)
{
    const WebTlsConfig& tls = config.web.tls;
    if (!webTlsConfigured(tls))
        return failed(err, "web_tls_control_unavailable");
    QMutexLocker serialised(&webTlsMutex());
    QByteArray certificate;
    SecureBytes key;
    if (!readWhole(tls.certificatePath, &certificate) || !readWhole(tls.privateKeyPath, &key.bytes()))
        return failed(err, "web_tls_identity_not_imported");
    TlsCertificateSummary summary;
    if (!checkWebTlsIdentity(certificate, key.bytes(), &summary, err))
        return QJsonObject();
    FileSnapshot snapshot;
    if (!readFileSnapshot(tls.statePath, &snapshot, nullptr))
        return failed(err, "tls_storage_read_failed");
    if (!writeSecureJson(tls.statePath, stateFileObject(summary, true, "enabledAt"), err))
        return QJsonObject();
    QString code;
    // On failure the former state returns, including its absence of an enabled flag if it had
    // none, and the program runs once more on it. The caller gets the first run's code.
    if (!applyWebTls(tls, &code)) {
        restoreFileSnapshot(tls.statePath, snapshot);
        applyWebTls(tls, nullptr);
        if (err)
            *err = code;
        return QJsonObject();
    }
    return readWebTlsState(config);
}
