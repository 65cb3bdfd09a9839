// Framework-neutral replies, paging readers and the front proxy's data-plane auth sub-request.
#include "core/vyrn_http_reply.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

namespace {

// One sub-request and everything the parser must answer for it. An expected -1 means the number
// was not given or not reached, and an empty string means the text field stayed unset.
struct AuthCase {
    const char* name;
    QString originalMethod;
    QString originalUri;
    QMap<QByteArray, QByteArray> headers;
    // expected
    const char* error;
    const char* kind;
    const char* method;
    // Joined from the three parsed ids. It stays empty when the URI was refused or never looked
    // at, but a bad chunk name keeps the ids, since they were already read.
    const char* ids; // "corp/task/file" or ""
    // The value of the six-digit chunk name, so "000017" gives 17; -1 for downloads, which have no
    // chunk, and for a refused name.
    int chunkIndex;
    qint64 contentLength;
    qint64 ownerPid;
};

// The rows also pin down the order of the checks. A bad length, owner pid or request id leaves
// kind and ids empty, so those headers are judged before the URI is taken apart. A bad chunk name
// comes last and keeps kind and ids. The method is upper-cased and survives every error in the
// table that follows it.
TEST(ReplyDataPlaneAuth, ParsesTheThreeUriShapesAndTheirHeaders) {
    // A well-formed request id is 32 lower-case hex digits. The last two rows each break one part
    // of that: toUpper() the case, left(31) the length.
    const QByteArray reqId = "0123456789abcdef0123456789abcdef";
    // Blank counts as missing for both method and URI, and only then are the X-Original headers
    // used. The URI loses its query, is percent-decoded and may hold doubled slashes. Chunk names
    // need exactly six decimal digits, of any script: the escaped Arabic-Indic digits spell 000017
    // and give 17. Content length may be 0 but not negative, while owner pid 0 is refused. The
    // same fault is bad_chunk_name for an upload and bad_chunk for a node transfer.
    const AuthCase cases[] = {
        {"upload with query", "put", "/file-channel/v1/task-upload/C1/T1/F000001/chunk/000017?x=1", {},
         "", "upload", "PUT", "C1/T1/F000001", 17, -1, -1},
        {"download with doubled slash", "GET", "/file-channel/v1//task-download/C1/T1/F1", {},
         "", "download", "GET", "C1/T1/F1", -1, -1, -1},
        {"percent-decoded before matching", "GET", "/file-channel/v1/task%2Ddownload/C1/T1/F1", {},
         "", "download", "GET", "C1/T1/F1", -1, -1, -1},
        {"xfer chunk", "GET", "/file-channel/v1/node-transfer/C2/T2/F2/chunk/999999", {},
         "", "xfer", "GET", "C2/T2/F2", 999999, -1, -1},
        {"chunk name in other decimal digits", "PUT",
         QString::fromUtf8("/file-channel/v1/task-upload/C/T/F/chunk/\u0660\u0660\u0660\u0660\u0661\u0667"), {},
         "", "upload", "PUT", "C/T/F", 17, -1, -1},
        {"upload with a two-digit chunk", "PUT", "/file-channel/v1/task-upload/C/T/F/chunk/17", {},
         "bad_chunk_name", "upload", "PUT", "C/T/F", -1, -1, -1},
        {"xfer with a two-digit chunk", "GET", "/file-channel/v1/node-transfer/C/T/F/chunk/17", {},
         "bad_chunk", "xfer", "GET", "C/T/F", -1, -1, -1},
        {"upload chunk with a letter", "PUT", "/file-channel/v1/task-upload/C/T/F/chunk/00001a", {},
         "bad_chunk_name", "upload", "PUT", "C/T/F", -1, -1, -1},
        {"download with an extra segment", "GET", "/file-channel/v1/task-download/C/T/F/more", {},
         "bad_auth_uri", "", "GET", "", -1, -1, -1},
        {"wrong version", "GET", "/file-channel/v2/task-download/C/T/F", {}, "bad_auth_uri", "", "GET", "", -1, -1, -1},
        {"upload without chunk word", "PUT", "/file-channel/v1/task-upload/C/T/F/part/000001", {},
         "bad_auth_uri", "", "PUT", "", -1, -1, -1},
        {"no method anywhere", "", "/file-channel/v1/task-download/C/T/F", {},
         "bad_auth_request", "", "", "", -1, -1, -1},
        {"no uri anywhere", "GET", "  ", {}, "bad_auth_request", "", "GET", "", -1, -1, -1},
        {"method and uri from headers when blank", " ", "",
         {{"X-Original-Method", "get"}, {"X-Original-URI", "/file-channel/v1/task-download/C/T/F"}},
         "", "download", "GET", "C/T/F", -1, -1, -1},
        {"set uri wins over the header", "GET", "/file-channel/v1/task-download/A/B/C",
         {{"X-Original-URI", "/file-channel/v1/task-download/X/Y/Z"}}, "", "download", "GET", "A/B/C", -1, -1, -1},
        {"content length zero is fine", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Content-Length", " 0 "}}, "", "download", "GET", "C/T/F", -1, 0, -1},
        {"negative content length stops the parse", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Content-Length", "-1"}}, "bad_content_length", "", "GET", "", -1, -1, -1},
        {"content length 12a", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Content-Length", "12a"}}, "bad_content_length", "", "GET", "", -1, -1, -1},
        {"owner pid 0", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Rate-Limit-Owner-Pid", "0"}}, "bad_rate_limit_owner_process", "", "GET", "", -1, -1, -1},
        {"owner pid 4242 and length", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Rate-Limit-Owner-Pid", "4242"}, {"X-Vyr-Content-Length", "1048576"}},
         "", "download", "GET", "C/T/F", -1, 1048576, 4242},
        {"upper-case request id", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Rate-Limit-Request-Id", reqId.toUpper()}}, "bad_rate_limit_request_id", "", "GET", "", -1, -1, -1},
        {"short request id", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Vyr-Rate-Limit-Request-Id", reqId.left(31)}}, "bad_rate_limit_request_id", "", "GET", "", -1, -1, -1},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnHttpRequest request;
        request.originalMethod = c.originalMethod;
        request.originalUri = c.originalUri;
        request.headers = c.headers;
        const VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(request);
        // An unset QString compares equal to the empty one built from "", so rows expecting no
        // error need no special case.
        EXPECT_EQ(parsed.error, QString::fromLatin1(c.error));
        EXPECT_EQ(parsed.kind, QString::fromLatin1(c.kind));
        EXPECT_EQ(parsed.method, QString::fromLatin1(c.method));
        // An empty corpId stands for no ids at all; without this test a refused URI would give
        // "//" and never match the empty expectation.
        const QString ids = parsed.corpId.isEmpty() ? QString() : parsed.corpId + "/" + parsed.taskId + "/" + parsed.fileId;
        EXPECT_EQ(ids, QString::fromLatin1(c.ids));
        EXPECT_EQ(parsed.chunkIndex, c.chunkIndex);
        EXPECT_EQ(parsed.contentLength, c.contentLength);
        EXPECT_EQ(parsed.rateLimitOwnerPid, c.ownerPid);
    }
}

TEST(ReplyDataPlaneAuth, ReadsRangeReservationAndRequestId) {
    VyrnHttpRequest request;
    request.originalMethod = QStringLiteral("GET");
    request.originalUri = QStringLiteral("/file-channel/v1/task-download/C/T/F");
    // The lower-case "range" key shows that header lookup ignores case here, and the blanks around
    // the values show that all three are trimmed before use. The request id would otherwise fail
    // its length check.
    request.headers = {{"range", " bytes=0-99 "},
                       {"X-Vyr-Storage-Reservation", " R-1 "},
                       {"X-Vyr-Rate-Limit-Request-Id", " 0123456789abcdef0123456789abcdef "}};
    VyrnDataPlaneAuthRequest parsed = parseDataPlaneAuthRequest(request);
    EXPECT_EQ(parsed.error, QString());
    EXPECT_EQ(parsed.range, QStringLiteral("bytes=0-99"));
    EXPECT_EQ(parsed.storageReservationId, QStringLiteral("R-1"));
    EXPECT_EQ(parsed.rateLimitRequestId, QStringLiteral("0123456789abcdef0123456789abcdef"));

    // Both range headers are now present, and the X-Vyr one wins over the plain one.
    request.headers.insert("X-Vyr-Range", "bytes=5-6");
    EXPECT_EQ(parseDataPlaneAuthRequest(request).range, QStringLiteral("bytes=5-6"));

    // An early error keeps what was read before it and nothing after it.
    request.headers.insert("X-Vyr-Content-Length", "x");
    // The reservation and the range are read before the content length, so they are still filled
    // in. The request id and the URI come after it, so rateLimitRequestId and kind stay empty
    // although the request holds valid values for both. A caller must therefore look at error
    // before using the other fields.
    parsed = parseDataPlaneAuthRequest(request);
    EXPECT_EQ(parsed.error, QStringLiteral("bad_content_length"));
    EXPECT_EQ(parsed.storageReservationId, QStringLiteral("R-1"));
    EXPECT_EQ(parsed.range, QStringLiteral("bytes=5-6"));
    EXPECT_TRUE(parsed.rateLimitRequestId.isEmpty());
    EXPECT_TRUE(parsed.kind.isEmpty());
}

TEST(ReplyRequestHeader, ExactNameFirstThenAnyCase) {
    VyrnHttpRequest request;
    // The map is keyed by exact bytes, so "X-A" and "x-a" are two entries, and "X-A" sorts first.
    // A lookup that only ignored case and took the first hit would answer "upper" for "x-a"; the
    // exact match has to be tried before that.
    request.headers = {{"X-A", "upper"}, {"x-a", "lower"}, {"Cookie", "c=1"}};
    EXPECT_EQ(request.header("x-a"), QByteArray("lower"));
    EXPECT_EQ(request.header("X-A"), QByteArray("upper"));
    EXPECT_EQ(request.header("COOKIE"), QByteArray("c=1"));
    // A missing header reads as an empty value, so through this call it can't be told from one
    // sent empty.
    EXPECT_TRUE(request.header("Range").isEmpty());
}

TEST(ReplyBuilders, JsonAndHeaderOnlyAnswers) {
    // QJsonObject keeps its keys sorted, which is why "a" comes out before "z" whatever the order
    // given. The expected bytes also fix the compact form and the é as raw UTF-8 instead of an
    // escape.
    const VyrnHttpResponse json = httpJsonResponse(QJsonObject{{"z", 1}, {"a", "\u00e9"}}, 202);
    EXPECT_EQ(json.status, 202);
    EXPECT_EQ(json.contentType, QStringLiteral("application/json"));
    EXPECT_EQ(json.body, QByteArray("{\"a\":\"\xc3\xa9\",\"z\":1}"));
    EXPECT_TRUE(json.headers.isEmpty());

    const VyrnHttpResponse headersOnly = httpHeaderResponse(403, {{"X-Vyr-Error", "permission_denied"}});
    EXPECT_EQ(headersOnly.status, 403);
    EXPECT_TRUE(headersOnly.contentType.isEmpty());
    EXPECT_TRUE(headersOnly.body.isEmpty());
    EXPECT_EQ(headersOnly.headers.value("X-Vyr-Error"), QByteArray("permission_denied"));
}

// Two kinds of bad input are kept apart. A whole number outside the range gives 0 and an error
// code, while a value that is no whole int is treated as if it were missing: the default, 0 or 20,
// and no error.
TEST(ReplyPaging, ReadsWholeNumbersInRange) {
    struct Case {
        const char* json;
        int idx;
        const char* idxError;
        int row;
        const char* rowError;
    };
    // With a maximum of 100, a pageRow of 100 passes while 101 and 0 are refused; pageIdx starts
    // at 0, so -1 is refused. JSON has one number type, so 2.0 is as whole as 2.
    const Case cases[] = {
        {R"({})", 0, "", 20, ""},
        {R"({"pageIdx":3,"pageRow":100})", 3, "", 100, ""},
        {R"({"pageIdx":-1,"pageRow":101})", 0, "bad_page_idx", 0, "bad_page_row"},
        {R"({"pageRow":0})", 0, "", 0, "bad_page_row"},
        {R"({"pageIdx":"4","pageRow":"50"})", 0, "", 20, ""},   // strings keep the default
        {R"({"pageIdx":2.5,"pageRow":1.5})", 0, "", 20, ""},    // fractions keep the default
        {R"({"pageIdx":1e12,"pageRow":3e10})", 0, "", 20, ""},  // outside int keeps the default
        {R"({"pageIdx":2.0,"pageRow":1})", 2, "", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const QJsonObject object = QJsonDocument::fromJson(c.json).object();
        QString idxError, rowError;
        EXPECT_EQ(readPageIdx(object, &idxError), c.idx);
        EXPECT_EQ(idxError, QString::fromLatin1(c.idxError));
        EXPECT_EQ(readPageRow(object, 100, &rowError), c.row);
        EXPECT_EQ(rowError, QString::fromLatin1(c.rowError));
        // The error argument may be left out. The row with -1 and 101 takes the failing path here
        // too, which must work with nowhere to put the code.
        readPageIdx(object);
        readPageRow(object, 100);
    }
}

} // namespace

// Error texts that name a server path in their detail: the client reads the code (and any plain detail), never the
// path; an error text without an absolute path is answered as it is.
TEST(ReplyServerPaths, NoErrorReplyCarriesAnAbsoluteServerPath) {
    struct Case {
        QString errorText;
        // What must be left of the text, both from withoutServerPaths and in the "err" field of
        // the reply.
        const char* answered;
    };
    // The separator in front of a path goes with it, be it a colon, an equals sign or a blank,
    // while what follows the path stays: "merge_open_chunk_failed:/srv/data/c/000001: No such file
    // or directory" keeps its second colon and the reason. If nothing is left, the answer is
    // internal_error, so that the client never gets an empty code. A slash inside a word, as in
    // "1/2", or after a URL scheme starts no path.
    const Case cases[] = {
        {"chunk_dir_create_failed:/var/lib/zulvas/data/task/n1/tenant-1/T/F/chunk", "chunk_dir_create_failed"},
        {"merge_write_final_failed:/srv/data/task/n1/tenant-1/T/F/final", "merge_write_final_failed"},
        {"merge_open_chunk_failed:/srv/data/c/000001: No such file or directory",
         "merge_open_chunk_failed: No such file or directory"},
        {"archive_dir_create_failed:/mnt/archive/2026/12", "archive_dir_create_failed"},
        {"copy_write_failed:/srv/data/prepared/x.bin (No space left on device)",
         "copy_write_failed (No space left on device)"},
        {"crypto_cipher_tmp_open_failed:/srv/data/T/F/cipher.1.tmp", "crypto_cipher_tmp_open_failed"},
        {"crypto_master_key_missing:/etc/zulvas/master.key", "crypto_master_key_missing"},
        {"download_chmod_failed:/srv/data/T/F/final", "download_chmod_failed"},
        {"config_load_failed:/etc/zulvas/config.json", "config_load_failed"},
        {"reflink_probe_dir_failed:/srv/data/.probe", "reflink_probe_dir_failed"},
        {"open failed path=/srv/data/x code=5", "open failed path code=5"},
        {"two_paths_failed:/a/b -> /c/d", "two_paths_failed ->"},
        {"/srv/data/only/a/path", "internal_error"},
        // No server path: unchanged.
        {"peer_request_failed:https://node-b.example:8443/api/v2/x", "peer_request_failed:https://node-b.example:8443/api/v2/x"},
        {"bad_field:size", "bad_field:size"},
        {"task_state_conflict", "task_state_conflict"},
        {"ratio 1/2 refused", "ratio 1/2 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorText.toStdString());
        EXPECT_EQ(withoutServerPaths(c.errorText).toStdString(), std::string(c.answered));
        const VyrnHttpResponse reply = httpErrorResponse(c.errorText, 500);
        EXPECT_EQ(reply.status, 500);
        const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
        EXPECT_EQ(body.value("err").toString().toStdString(), std::string(c.answered));
        // Texts with a URL are left out because their "://" rightly reaches the body and holds
        // ":/" itself. The other texts with ":/" carry a path straight after the colon, and no
        // trace of it may remain.
        if (!c.errorText.contains(QLatin1String("://")) && c.errorText.contains(QLatin1String(":/"))) {
            EXPECT_FALSE(reply.body.contains(":/")) << reply.body.constData();
        }
        // This covers rows where the path follows something other than a colon, such as
        // "path=/srv/data/x", or stands alone.
        EXPECT_FALSE(reply.body.contains("/srv/") || reply.body.contains("/var/") || reply.body.contains("/etc/"))
            << reply.body.constData();
    }
}
