// The SMS queries of the configuration value, and the removal of credential variables from the process environment.
#include "core/vyrn_config.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

bool VyrnConfig::smsConfigured() const
{
    const SmsConfig& sms = auth.sms;
    if (!sms.enabled)
        return false;
    if (sms.provider == QLatin1String("devLog"))
        return true;
    if (sms.provider == QLatin1String("aliyun")) {
        const AliyunSmsConfig& a = sms.aliyun;
        return !a.accessKeyId.isEmpty() && !a.accessKeySecret.isEmpty() && !a.signName.isEmpty() &&
               !a.templateCode.isEmpty();
    }
    return false;
}

QString VyrnConfig::smsProvider() const
{
    return auth.sms.provider;
}

void scrubEnvironmentVariable(const QString& name)
{
    const QByteArray key = name.trimmed().toUtf8();
    // A name with "=" cannot be a variable; matching it against entries would wipe part of another variable's value.
    if (key.isEmpty() || key.contains('='))
        return;
    // unsetenv only drops the pointer from environ; the "NAME=value" bytes stay where they are, and for variables
    // inherited at exec time that is the block /proc/<pid>/environ shows. Overwrite every matching entry (getenv
    // returns a pointer into the same bytes) before removing it.
    for (char** entry = environ; entry && *entry; ++entry) {
        char* e = *entry;
        if (std::strncmp(e, key.constData(), size_t(key.size())) == 0 && e[key.size()] == '=') {
            char* value = e + key.size() + 1;
            explicit_bzero(value, std::strlen(value));
        }
    }
    ::unsetenv(key.constData());
}

void scrubCredentialEnvironment(const VyrnConfig& cfg)
{
    const XqmConfig& q = cfg.crypto.xqm;
    scrubEnvironmentVariable(q.orgKeyEnv);
    scrubEnvironmentVariable(q.pinEnv);
    scrubEnvironmentVariable(q.authCodeEnv);
}
