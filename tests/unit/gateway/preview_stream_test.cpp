// The streamed preview body (reads of at most 64 KiB, each paced first, ending early when pacing refuses or the file
// is shorter than announced), the inline resource answer and its headers, and the public refusal page.
#include "preview/vyrn_preview_service.h"
#include "routes/vyrn_drogon_preview_routes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <vector>

namespace
{

// Reads PacedPreviewStream over real temporary files, with a hook in place of its pacing that
// records every request and can refuse after a set number. The byte counts the hook saw are then
// compared with the bytes the reads returned. The hook appends to the fixture's vectors across
// streams, so a test clears them before it looks at another stream. The remaining tests check the
// resource response, with and without a body, and the text and headers of the refusal page.
class PreviewStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config = std::make_shared<VyrnConfig>();
        // The hook is set for the whole class and captures this fixture, so it must be taken out
        // again before the fixture goes away.
        PacedPreviewStream::setPaceForTesting(
            [this](const PacedPreviewStream& stream, qint64 bytes, const std::function<bool()>& goOn) {
                paced.push_back(bytes);
                labels.push_back(stream.label());
                EXPECT_TRUE(goOn());  // the stream is open while it waits
                // The call is counted before the check, so a refused request is in paced as well.
                // With refuseAfter at 2, the first two calls pass and the third, with a size of 3,
                // is refused.
                return refuseAfter < 0 || qint64(paced.size()) <= refuseAfter;
            });
    }
    void TearDown() override
    {
        PacedPreviewStream::setPaceForTesting({});
    }
    std::shared_ptr<QFile> file(const QByteArray& bytes)
    {
        // The counter gives each call its own file, so a stream that still has an earlier one open
        // keeps its content.
        const QString path = dir.filePath(QStringLiteral("f%1").arg(++n));
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        // Closing writes out the buffered bytes before the file is opened again for reading.
        out.close();
        auto f = std::make_shared<QFile>(path);
        EXPECT_TRUE(f->open(QIODevice::ReadOnly));
        return f;
    }
    // Reads until the stream ends, asking for `len` bytes each time; the sizes of the reads.
    std::vector<qint64> drain(PacedPreviewStream& stream, std::size_t len, QByteArray* got)
    {
        std::vector<qint64> reads;
        std::vector<char> buf(len);
        // The limit keeps a stream that never ends from hanging the test; the largest body here,
        // 262144 bytes, needs only four full reads.
        for (int i = 0; i < 1000; ++i) {
            const std::size_t k = stream.read(buf.data(), len);
            if (k == 0)
                break;
            reads.push_back(qint64(k));
            // Appends to whatever is already there, so a caller that reuses the array has to clear
            // it first.
            got->append(buf.data(), qsizetype(k));
        }
        return reads;
    }
    // The announced size is separate from the real length of the file, which lets a test make the
    // two disagree.
    PacedPreviewStream make(const QByteArray& bytes, qint64 announced)
    {
        return PacedPreviewStream(config, file(bytes), announced, 7, QStringLiteral("C1"), QStringLiteral("preview:x"),
                                  std::nullopt);
    }

    QTemporaryDir dir;
    int n = 0;
    std::shared_ptr<VyrnConfig> config;
    std::vector<qint64> paced;
    std::vector<QString> labels;
    // How many pacing calls are let through; a negative value never refuses.
    qint64 refuseAfter = -1;
};

TEST_F(PreviewStreamTest, ReadsAtMost64KiBEachPacedFirst)
{
    // One byte more than 64 KiB, so a second read is needed, and the different last byte shows
    // whether it arrived in its place.
    QByteArray bytes(65537, 'a');
    bytes[65536] = 'z';
    {
        PacedPreviewStream s = make(bytes, bytes.size());
        QByteArray got;
        EXPECT_EQ(drain(s, 1 << 20, &got), (std::vector<qint64>{65536, 1}));
        EXPECT_EQ(got, bytes);
        // The pacing is asked for exactly what is then read: the last request is for 1 byte, not
        // another 64 KiB, and the closing read that returns 0 asks for nothing.
        EXPECT_EQ(paced, (std::vector<qint64>{65536, 1}));
        EXPECT_TRUE(s.isClosed());
        EXPECT_EQ(labels.front(), "preview:x");
    }
    paced.clear();
    PacedPreviewStream small = make(bytes, bytes.size());
    std::vector<char> buf(4096);
    // When the caller's buffer is smaller than 64 KiB, its size sets both the read and the paced
    // amount.
    EXPECT_EQ(small.read(buf.data(), 4096), 4096u);
    EXPECT_EQ(paced, (std::vector<qint64>{4096}));
}

TEST_F(PreviewStreamTest, EndsEarlyWithoutPacingOrWhenPacingRefuses)
{
    PacedPreviewStream empty = make(QByteArray(), 0);
    std::vector<char> buf(65536);
    EXPECT_EQ(empty.read(buf.data(), buf.size()), 0u);
    EXPECT_TRUE(paced.empty());

    // 256 KiB against a byte policy of 64 KiB/s: four paced reads of 64 KiB, four seconds of schedule.
    const QByteArray quarter(262144, 'q');
    {
        PacedPreviewStream s = make(quarter, quarter.size());
        QByteArray got;
        drain(s, 1 << 20, &got);
        EXPECT_EQ(paced, (std::vector<qint64>(4, 65536)));
        qint64 total = 0;
        for (qint64 p : paced)
            total += p;
        EXPECT_EQ(total / 65536, 4);
    }

    paced.clear();
    // Two of the four blocks get through, so 131072 of the 262144 announced bytes arrive, and the
    // stream then closes itself and stays at 0.
    refuseAfter = 2;
    PacedPreviewStream cut = make(quarter, quarter.size());
    QByteArray got;
    drain(cut, 1 << 20, &got);
    EXPECT_EQ(got.size(), 2 * 65536);  // the client sees a short body
    EXPECT_TRUE(cut.isClosed());
    EXPECT_EQ(cut.read(buf.data(), buf.size()), 0u);

    // A file shorter than announced ends at its end; one longer never passes the announced size.
    refuseAfter = -1;
    PacedPreviewStream shorter = make(QByteArray(100, 's'), 5000);
    got.clear();
    drain(shorter, 1 << 20, &got);
    EXPECT_EQ(got.size(), 100);
    PacedPreviewStream longer = make(QByteArray(5000, 'l'), 100);
    got.clear();
    drain(longer, 1 << 20, &got);
    EXPECT_EQ(got.size(), 100);
    // The stream has already given its 100 bytes, so it returns 0 without writing to the buffer;
    // that is why a null one can be passed.
    EXPECT_EQ(longer.read(nullptr, 10), 0u);
}

TEST_F(PreviewStreamTest, ResourceAnswerHeaders)
{
    VyrnPreviewResource resource;
    resource.ok = true;
    resource.fileName = QStringLiteral("报告 v1.txt");
    resource.file = file("abc");
    resource.size = 3;
    AuthUser caller;
    caller.userId = 4;
    zhttp::HttpResponse get =
        vyrnDrogonPreviewResourceResponse(config, resource, 7, "C1", "preview:x", &caller, false, 65536);
    EXPECT_EQ(get.status(), 200);
    EXPECT_TRUE(get.isStream());
    EXPECT_EQ(get.header("Content-Type"), "application/octet-stream");
    // The name is sent as percent-encoded UTF-8: the two Chinese characters take three bytes each
    // and the space becomes %20, while the dot stays as it is. The content type was left unset,
    // which gives the general binary type.
    EXPECT_EQ(get.header("Content-Disposition"), "inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20v1.txt");
    EXPECT_EQ(get.header("Content-Length"), "3");
    EXPECT_EQ(get.header("Cache-Control"), "no-store");
    EXPECT_EQ(get.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(get.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(get.header("X-Accel-Buffering"), "no");
    // Both X-Accel headers are instructions to nginx: do not buffer the body, and send it at no
    // more than this many bytes per second. With a rate of 0, as in the second answer, the limit
    // header is left out.
    EXPECT_EQ(get.header("X-Accel-Limit-Rate"), "65536");

    resource.contentType = "text/plain";
    resource.fileName = "Plain42.txt";
    // The true flag asks for the headers alone: there is no stream, yet Content-Length still gives
    // the 3 bytes that a full answer would carry.
    zhttp::HttpResponse head = vyrnDrogonPreviewResourceResponse(config, resource, 7, "C1", "p", nullptr, true, 0);
    EXPECT_FALSE(head.isStream());
    EXPECT_EQ(head.header("Content-Type"), "text/plain");
    EXPECT_EQ(head.header("Content-Length"), "3");
    EXPECT_EQ(head.header("Content-Disposition"), "inline; filename*=UTF-8''Plain42.txt");
    EXPECT_TRUE(head.header("X-Accel-Limit-Rate").isEmpty());
}

TEST(PublicPreviewErrorPage, TitleByCodeAndThePage)
{
    struct Case {
        const char* code;
        const char* title;
    };
    const char* other = "提取请求暂时无法完成，请返回提取页面重试";
    // Whatever follows a colon in the code is ignored, as the first row shows. An empty code and
    // codes without a text of their own, such as rate_limited, share the general message.
    for (const Case& c : std::vector<Case>{{"extract_code_required:x", "请返回提取页面输入正确的提取码"},
                                           {"invalid_preview_id", "预览链接已失效，请返回提取页面重新打开"},
                                           {"preview_resource_failed", "预览链接已失效，请返回提取页面重新打开"},
                                           {"policy_expired", "分享链接已过期"},
                                           {"policy_not_found", "分享链接已停止或不存在"},
                                           {"state_conflict", "当前策略或权限不允许提取该文件"},
                                           {"preview_not_ready", "文件预览正在准备中，请稍后重试"},
                                           {"preview_too_large", "文件过大，暂不支持在线预览"},
                                           {"unsupported_preview", "该文件类型暂不支持在线预览"},
                                           {"", other},
                                           {"forbidden", other},
                                           {"rate_limited", other}})
        EXPECT_EQ(publicPreviewErrorTitle(c.code), QString::fromUtf8(c.title)) << c.code;

    const zhttp::HttpResponse page = vyrnDrogonPublicPreviewErrorPage("policy_expired:since 1", 403);
    EXPECT_EQ(page.status(), 403);
    EXPECT_EQ(page.contentType(), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    const QString html = QString::fromUtf8(page.body());
    EXPECT_TRUE(html.startsWith("<!doctype html>"));
    EXPECT_TRUE(html.contains("<html lang=\"zh-CN\">"));
    EXPECT_TRUE(html.contains("<title>文件分享不可用</title>"));
    EXPECT_TRUE(html.contains("<h1>分享链接已过期</h1>"));
    // The part after the colon is internal detail: it must not reach the page, though the title is
    // still found from the part before it.
    EXPECT_FALSE(html.contains("since 1"));
}

}  // namespace
