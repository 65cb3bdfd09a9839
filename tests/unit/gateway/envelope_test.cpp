// Reply envelopes and the per-thread storage refusal that a 507 reply carries.
#include "gateway/vyrn_drogon_envelope.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSet>

#include <thread>

namespace {

// Parses the reply body and hands back its top-level object, so a test can check single fields
// instead of the whole text. A body that is not a JSON object gives an empty one, whose missing
// fields read as an empty string, zero or false.
QJsonObject bodyOf(const VyrnHttpResponse& response) {
    return QJsonDocument::fromJson(response.body).object();
}

// Each test starts and ends with an empty slot on this thread.
class EnvelopeTest : public ::testing::Test {
protected:
    // The slot belongs to the thread, not to the fixture, so an error left by an earlier test on
    // this thread could otherwise fill in a reply here.
    void SetUp() override { drain(); }
    void TearDown() override { drain(); }
    static void drain() {
        // A take hands the error over when its code matches, so emptying the slot means asking for
        // each code by name. A test that leaves a new code behind has to add it to this list.
        for (const char* code : {"tenant_quota_exceeded", "storage_volume_unavailable", "source_storage_space_insufficient",
                                 "bad_json", "storage_metadata_unavailable"})
            takeLastStorageError(QString::fromLatin1(code));
    }
    // Sets the role, both byte counts, the retry flag and the wait to values a fresh StorageError
    // does not have ("", 0, 0, true, 0). A reply that shows "data", 4096, 100, false and 30 must
    // therefore have read the held error. The message is no such sign: it is the same text that
    // the code alone gives.
    static StorageError heldError(const char* code) {
        StorageError error;
        error.code = QString::fromLatin1(code);
        error.message = storageErrorUserMessage(error.code);
        error.volumeRole = QStringLiteral("data");
        error.requiredBytes = 4096;
        error.availableBytes = 100;
        error.retryable = false;
        error.retryAfterSeconds = 30;
        return error;
    }
};

// text is a code, optionally followed by a colon and a detail. expectedBody is compared byte for
// byte, so its keys must stand in the sorted order in which QJsonObject writes them.
struct ErrorCase {
    const char* text;
    int status;
    const char* expectedBody;
};

TEST_F(EnvelopeTest, ErrorBodyDependsOnTheCodeNotOnTheStatusExceptFor507) {
    // Three body shapes appear. An ordinary code keeps its whole text under "err", detail
    // included. "policy_rate_limited" adds its wait whatever the status: "2500" and "750:lease"
    // give 2500 and 750, while a missing or non-numeric wait gives 1000. A storage code, or an
    // unknown one such as "xyz_failed" sent with 507, gets the storage fields and loses its
    // detail. Codes are case-sensitive, so "Tenant_quota_exceeded" with 400 stays ordinary.
    const ErrorCase cases[] = {
        {"tenant_not_found", 404, R"({"err":"tenant_not_found"})"},
        {"tenant_insert_failed:disk says no", 500, R"({"err":"tenant_insert_failed:disk says no"})"},
        {"policy_rate_limited:2500", 429,
         R"({"code":"policy_rate_limited","err":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":2500})"},
        {"policy_rate_limited", 429,
         R"({"code":"policy_rate_limited","err":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":1000})"},
        {"policy_rate_limited:soon", 429,
         R"({"code":"policy_rate_limited","err":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":1000})"},
        {"policy_rate_limited:750:lease", 200,
         R"({"code":"policy_rate_limited","err":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":750})"},
        {"source_storage_space_insufficient:volume D", 409,
         R"({"availableBytes":0,"code":"source_storage_space_insufficient","err":"source_storage_space_insufficient","message":"服务器存储空间不足，暂时无法上传文件","requiredBytes":0,"retryAfterSeconds":0,"retryable":true,"volumeRole":""})"},
        {"xyz_failed:detail", 507,
         R"({"availableBytes":0,"code":"xyz_failed","err":"xyz_failed","message":"存储操作失败","requiredBytes":0,"retryAfterSeconds":0,"retryable":true,"volumeRole":""})"},
        {"Tenant_quota_exceeded", 400, R"({"err":"Tenant_quota_exceeded"})"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const VyrnHttpResponse framework = vyrnDrogonErrorResponse(QString::fromUtf8(c.text), c.status);
        EXPECT_EQ(framework.status, c.status);
        EXPECT_EQ(framework.contentType, QStringLiteral("application/json; charset=utf-8"));
        EXPECT_EQ(framework.body, QByteArray(c.expectedBody));
        // Even the limited and storage rows have no headers: "policy_rate_limited" tells its wait
        // in the body alone, and the storage replies have a wait of 0 because no error is held.
        EXPECT_TRUE(framework.headers.isEmpty());

        // The neutral form answers the same body, with the plain JSON content type.
        const VyrnHttpResponse neutral = httpErrorResponse(QString::fromUtf8(c.text), c.status);
        EXPECT_EQ(neutral.status, c.status);
        EXPECT_EQ(neutral.contentType, QStringLiteral("application/json"));
        EXPECT_EQ(neutral.body, framework.body);
    }
}

// A "rate_limited" (or "extract_code_locked") refusal that carries its wait tells it as "Retry-After" (whole seconds, rounded up) and in
// the body; without a wait, or with another status, it stays the plain error it was.
TEST_F(EnvelopeTest, ARateLimitedRefusalWithItsWaitSaysWhenToRetry) {
    struct Case {
        const char* text;
        int status;
        const char* body;
        const char* retryAfter;  // empty: no wait headers
    };
    // The wait must be a positive number. With 0, "soon" or no suffix the text goes out unchanged,
    // suffix included. Rounding up means that a client obeying the header does not return early:
    // 1500 ms becomes 2 s, 1000 ms stays 1 s and 1 ms becomes 1 s.
    const Case cases[] = {
        {"rate_limited:1500", 429,
         R"({"code":"rate_limited","err":"rate_limited","message":"请求过于频繁，请稍后再试","retryAfterMs":1500})", "2"},
        {"rate_limited:1000", 429,
         R"({"code":"rate_limited","err":"rate_limited","message":"请求过于频繁，请稍后再试","retryAfterMs":1000})", "1"},
        {"rate_limited:1", 429,
         R"({"code":"rate_limited","err":"rate_limited","message":"请求过于频繁，请稍后再试","retryAfterMs":1})", "1"},
        {"rate_limited", 429, R"({"err":"rate_limited"})", ""},
        {"rate_limited:0", 429, R"({"err":"rate_limited:0"})", ""},
        {"rate_limited:soon", 429, R"({"err":"rate_limited:soon"})", ""},
        {"rate_limited:1500", 403, R"({"err":"rate_limited:1500"})", ""},
        {"other_limited:1500", 429, R"({"err":"other_limited:1500"})", ""},
        // A share closed to every code for the rest of its hour says so in its own code, with the same wait.
        {"extract_code_locked:3269000", 429,
         R"({"code":"extract_code_locked","err":"extract_code_locked","message":"错误的提取码过多，该分享暂不接受提取码，请稍后再试","retryAfterMs":3269000})",
         "3269"},
        {"extract_code_locked", 429, R"({"err":"extract_code_locked"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (const VyrnHttpResponse& r : {vyrnDrogonErrorResponse(QString::fromUtf8(c.text), c.status),
                                          httpErrorResponse(QString::fromUtf8(c.text), c.status)}) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, QByteArray(c.body));
            // An empty string starts with its terminator, which reads as false and selects the
            // branch without headers.
            if (*c.retryAfter) {
                EXPECT_EQ(r.headers.value("Retry-After"), QByteArray(c.retryAfter));
                // The second header keeps the exact milliseconds that the rounding loses. The
                // expected value is cut from the text after its first colon, so
                // "rate_limited:1500" must give "1500" beside a Retry-After of "2".
                EXPECT_EQ(r.headers.value("X-Vyr-Rate-Limit-Retry-After-Ms"),
                          QByteArray(c.text).mid(QByteArray(c.text).indexOf(':') + 1));
                EXPECT_EQ(r.headers.size(), 2);
            } else {
                EXPECT_TRUE(r.headers.isEmpty());
            }
        }
    }
}

// The error is held under the bare code while the reply asks with ":t7" appended, so matching goes
// by the part before the colon. Building the reply empties the slot; otherwise a later refusal on
// the same thread would repeat figures from this one.
TEST_F(EnvelopeTest, StorageReplyConsumesTheMatchingHeldErrorOnce) {
    recordStorageError(heldError("tenant_quota_exceeded"));
    const QJsonObject first = bodyOf(vyrnDrogonErrorResponse(QStringLiteral("tenant_quota_exceeded:t7"), 507));
    EXPECT_EQ(first.value("err").toString(), QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(first.value("volumeRole").toString(), QStringLiteral("data"));
    EXPECT_EQ(first.value("requiredBytes").toInteger(), 4096);
    EXPECT_EQ(first.value("availableBytes").toInteger(), 100);
    EXPECT_FALSE(first.value("retryable").toBool());
    EXPECT_EQ(first.value("retryAfterSeconds").toInt(), 30);

    // Taken: the next reply is built from the code alone.
    const QJsonObject second = bodyOf(vyrnDrogonErrorResponse(QStringLiteral("tenant_quota_exceeded"), 507));
    EXPECT_EQ(second.value("volumeRole").toString(), QString());
    EXPECT_TRUE(second.value("retryable").toBool());
    EXPECT_EQ(second.value("message").toString(), QStringLiteral("企业存储配额不足，请清理可管理内容或联系节点管理员扩容"));
}

// The header needs both a retryable error and a wait above zero. Each round's reply consumes the
// error recorded for it, so the rounds do not affect each other.
TEST_F(EnvelopeTest, ARetryableStorageRefusalSaysWhenToAskAgainInRetryAfter) {
    struct Case {
        const char* name;
        bool retryable;
        int retryAfter;
        int status;
        QByteArray header;  // empty: none
    };
    const Case cases[] = {
        {"retryable with a wait", true, 30, 507, "30"},
        {"final, whatever its wait", false, 30, 507, {}},
        {"retryable without a wait", true, 0, 507, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageError error = heldError("tenant_quota_exceeded");
        error.retryable = c.retryable;
        error.retryAfterSeconds = c.retryAfter;
        recordStorageError(error);
        const VyrnHttpResponse reply = vyrnDrogonErrorResponse(QStringLiteral("tenant_quota_exceeded"), c.status);
        EXPECT_EQ(reply.status, c.status);
        // value() gives an empty array for a missing header and for an empty one alike, so
        // contains() is what proves that the header is absent.
        EXPECT_EQ(reply.headers.contains("Retry-After"), !c.header.isEmpty());
        EXPECT_EQ(reply.headers.value("Retry-After"), c.header);
    }
}

TEST_F(EnvelopeTest, AReplyForAnotherCodeLeavesTheHeldErrorAlone) {
    recordStorageError(heldError("tenant_quota_exceeded"));
    // An ordinary reply must not touch the slot, or the figures would be gone before the storage
    // reply that needs them.
    EXPECT_EQ(bodyOf(vyrnDrogonErrorResponse(QStringLiteral("bad_json"), 400)),
              QJsonObject({{"err", "bad_json"}}));
    // A storage reply does look in the slot, but the held code differs, so it falls back to the
    // defaults and leaves the error in place.
    EXPECT_EQ(bodyOf(vyrnDrogonErrorResponse(QStringLiteral("storage_volume_unavailable"), 507))
                  .value("volumeRole").toString(),
              QString());
    // A failed take must not clear the slot either; the next take still finds the error with its
    // 4096 bytes.
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("bad_json")).has_value());
    const auto held = takeLastStorageError(QStringLiteral("tenant_quota_exceeded"));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->requiredBytes, 4096);
}

TEST_F(EnvelopeTest, SlotKeepsTheNewestErrorAndIgnoresAnEmptyCode) {
    recordStorageError(heldError("storage_volume_unavailable"));
    recordStorageError(StorageError{}); // empty code: not recorded
    recordStorageError(heldError("tenant_quota_exceeded"));
    // The slot holds one error and is no queue: the newer record replaced this one.
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("storage_volume_unavailable")).has_value());
    // A take accepts a code with a detail, and it empties the slot, so the same code finds nothing
    // on the next line.
    EXPECT_TRUE(takeLastStorageError(QStringLiteral("tenant_quota_exceeded:x")).has_value());
    EXPECT_FALSE(takeLastStorageError(QStringLiteral("tenant_quota_exceeded")).has_value());
}

TEST_F(EnvelopeTest, SlotBelongsToTheThreadThatRecordedIt) {
    recordStorageError(heldError("storage_volume_unavailable"));
    // Starts as true so that the check fails unless the other thread really ran and stored false.
    bool seenElsewhere = true;
    std::thread other([&seenElsewhere] {
        seenElsewhere = takeLastStorageError(QStringLiteral("storage_volume_unavailable")).has_value();
    });
    // The join has to come before the read below, since it orders the other thread's write ahead
    // of it.
    other.join();
    EXPECT_FALSE(seenElsewhere);
    // The other thread's failed take did not disturb this thread's error.
    EXPECT_TRUE(takeLastStorageError(QStringLiteral("storage_volume_unavailable")).has_value());
}

TEST_F(EnvelopeTest, StorageCodesAndTheirTexts) {
    const char* codes[] = {
        "tenant_quota_exceeded", "source_storage_space_insufficient", "target_storage_space_insufficient",
        "archive_storage_space_insufficient", "download_preparation_storage_insufficient",
        "storage_inode_space_insufficient", "storage_volume_unavailable", "storage_metadata_unavailable",
        "storage_reservation_expired", "storage_reservation_not_found", "storage_reservation_owner_mismatch",
        "storage_reservation_not_active", "storage_reservation_role_missing", "storage_reservation_insufficient",
        "peer_storage_admission_unsupported", "client_disk_space_insufficient",
    };
    // A set drops duplicates, so 16 entries from 16 codes prove that no two share a text. The
    // check for the fallback text then shows that none of the codes lacks its own.
    QSet<QString> texts;
    for (const char* code : codes) {
        const QString text = QString::fromLatin1(code);
        EXPECT_TRUE(isStorageErrorCode(text + QStringLiteral(":detail"))) << code;
        texts.insert(storageErrorUserMessage(text));
    }
    EXPECT_EQ(texts.size(), 16);
    EXPECT_FALSE(texts.contains(QStringLiteral("存储操作失败")));
    // The "storage_" prefix alone does not make a storage code.
    EXPECT_FALSE(isStorageErrorCode(QStringLiteral("storage_full")));
    EXPECT_FALSE(isStorageErrorCode(QString()));
    EXPECT_EQ(storageErrorUserMessage(QString()), QStringLiteral("存储操作失败"));
    EXPECT_EQ(storageErrorUserMessage(QStringLiteral("tenant_not_found")), QStringLiteral("存储操作失败"));
    // A fresh StorageError counts as retryable with no wait, and its code is written under both
    // "code" and "err".
    EXPECT_EQ(QJsonDocument(storageErrorJson(StorageError{})).toJson(QJsonDocument::Compact),
              QByteArray(R"({"availableBytes":0,"code":"","err":"","message":"","requiredBytes":0,"retryAfterSeconds":0,"retryable":true,"volumeRole":""})"));
}

TEST_F(EnvelopeTest, DataEnvelopeKeepsTheStatus) {
    const VyrnHttpResponse created = vyrnDrogonDataResponse(QJsonObject{{"taskId", "T1"}}, 201);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.body, QByteArray(R"({"data":{"taskId":"T1"}})"));
    EXPECT_EQ(vyrnDrogonDataResponse(QJsonObject{}, 200).body, QByteArray(R"({"data":{}})"));
    // The keys come out sorted, not in the order of insertion.
    EXPECT_EQ(httpDataResponse(QJsonObject{{"b", 1}, {"a", 2}}, 200).body, QByteArray(R"({"data":{"a":2,"b":1}})"));
}

// The list's "content-type" survives while contentType is empty. Once contentType is set the entry
// is dropped despite its lower-case spelling, so the reply does not name two types.
TEST_F(EnvelopeTest, TransportHeadersDropContentTypeOnlyWhenTheReplyNamesOne) {
    VyrnHttpResponse response;
    response.headers = {{"content-type", "text/plain"}, {"X-Vyr-Status", "403"}};
    EXPECT_EQ(vyrnDrogonResponseHeaders(response).size(), 2);
    response.contentType = QStringLiteral("text/html; charset=utf-8");
    const auto headers = vyrnDrogonResponseHeaders(response);
    // Stops the test here on a wrong size, because first() must not be called on an empty list.
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers.first().first, QByteArray("X-Vyr-Status"));
}

} // namespace
