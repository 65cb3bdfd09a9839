// Delivery of one-time SMS codes: the development provider "devLog" (sends nothing, writes the code into the log)
// and the cloud provider "aliyun", reached with one signed GET per code (RPC signature, HMAC-SHA1). Writes no table;
// the caller decides what a failed send does to its challenge. Never logs the access key secret, the signature,
// the request's query or (on the cloud path) the code.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

struct VyrnConfig;
struct AliyunSmsConfig;

// RFC 3986 percent-encoding of the text's UTF-8 bytes: A-Z, a-z, 0-9 and "-_.~" stay, every other byte becomes
// "%XX" with upper-case hex (a blank is %20, never "+").
QString smsPercentEncode(const QString& text);
// The only form a mobile number is shown in: trimmed; longer than 7 characters: first 3, "****", last 4;
// 1 to 7 characters: "***"; empty: empty.
QString maskMobile(const QString& mobile);
// The provider's reply body for a log line: UTF-8, white-space runs folded to one blank, ends trimmed, at most 512
// characters followed by "..." when longer.
QString providerBodyExcerpt(const QByteArray& body);
// The text with the query (and fragment) removed from every URL inside it, the request URL first in each of the
// forms Qt writes it: Qt's network error texts quote the request URL, whose query carries the access key id, the
// signature and the code.
QString stripUrlQueries(const QString& text, const QUrl& requestUrl = QUrl());

// One signed "SendSms" request, built from everything that varies per call so that it can be checked exactly.
struct VyrnSmsSignedRequest {
    QString canonicalQuery;  // the thirteen encoded pairs sorted by name, joined with "&"
    QString stringToSign;    // "GET&%2F&" + encoded canonical query
    QString signature;       // standard Base64 of HMAC-SHA1 keyed "<secret>&"
    QUrl url;                // the endpoint with "Signature=<encoded>&<canonical query>" as its query, unaltered
};
VyrnSmsSignedRequest buildAliyunSmsRequest(const AliyunSmsConfig& aliyun, const QString& mobile, const QString& code,
                                           const QString& nonce, const QDateTime& nowUtc);

// Sends one code through the configured provider (`auth.sms.provider`, compared exactly). Errors:
// "bad_sms_provider", "sms_provider_unconfigured", "sms_provider_timeout", "sms_provider_failed:<network error>",
// "sms_provider_rejected:<Code>|bad_response". Blocks the calling thread in a local event loop for at most the
// provider time-out (10 s); the thread must allow a nested event loop.
bool sendSmsThroughProvider(const VyrnConfig& config, const QString& mobile, const QString& code,
                            const QString& challengeId, QString* err);

// At start-up: when SMS is enabled with the "devLog" provider every one-time code goes into the log in clear, so
// say so loudly once (a critical line). True when it warned.
bool warnWhenSmsCodesGoToTheLog(const VyrnConfig& config);

// Tests: the provider time-out in milliseconds (0 restores the 10000 ms default).
void setSmsProviderTimeoutForTesting(int milliseconds);
