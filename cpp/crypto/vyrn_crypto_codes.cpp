#include "crypto/vyrn_crypto_codes.h"

#include <QStringList>

namespace {

bool isResultCodeFamily(const QString& head)
{
    return head == QLatin1String("xqm_init_failed") || head == QLatin1String("xqm_wrap_failed")
        || head == QLatin1String("xqm_unwrap_failed");
}

bool allHexDigits(QStringView s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// Splits the trimmed text into the code before the first ':' and the detail between the first
// and the second ':' (empty when there is none).
void splitCode(const QString& err, QString* head, QString* detail)
{
    const QString trimmed = err.trimmed();
    const qsizetype colon = trimmed.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        *head = trimmed;
        detail->clear();
        return;
    }
    *head = trimmed.left(colon);
    const qsizetype next = trimmed.indexOf(QLatin1Char(':'), colon + 1);
    *detail = next < 0 ? trimmed.mid(colon + 1) : trimmed.mid(colon + 1, next - colon - 1);
}

}  // namespace

bool isXqmAvailabilityError(const QString& err)
{
    QString head;
    QString detail;
    splitCode(err, &head, &detail);
    if (isResultCodeFamily(head)) {
        // Only a real result code of the key-service library means "the service answered with a
        // failure"; code zero or a missing code is a fault of ours, not an outage.
        if (!detail.startsWith(QLatin1String("0x")))
            return false;
        const QStringView digits = QStringView(detail).mid(2);
        if (!allHexDigits(digits))
            return false;
        bool ok = false;
        const qulonglong value = digits.toULongLong(&ok, 16);
        return ok && value != 0 && value <= 0xffffffffULL;
    }
    static const QStringList unavailable = {
        QStringLiteral("xqm_timeout"),        QStringLiteral("xqm_unavailable"),
        QStringLiteral("xqm_circuit_open"),   QStringLiteral("xqm_call_in_flight"),
        QStringLiteral("xqm_process_poisoned"),
    };
    return unavailable.contains(head);
}

QString cryptoReasonCode(const QString& err)
{
    QString head;
    QString detail;
    splitCode(err, &head, &detail);
    const bool ownFamily = head.startsWith(QLatin1String("xqm_")) || head.startsWith(QLatin1String("crypto_"))
        || head.startsWith(QLatin1String("yvok_")) || head.startsWith(QLatin1String("openssl_"));
    if (!ownFamily)
        return QStringLiteral("crypto_probe_failed");
    if (isResultCodeFamily(head) && detail.size() == 10 && detail.startsWith(QLatin1String("0x"))
        && allHexDigits(QStringView(detail).mid(2)))
        return head + QLatin1Char(':') + detail.toLower();
    return head;
}
