// The viewer-kind rule: group order decides between a name and a MIME type that disagree, MIME types compare
// exactly, names compare lower-cased, OpenDocument is known by name only.
#include "core/vyrn_mime_info.h"

#include <gtest/gtest.h>

namespace
{

struct MimeCase {
    const char* name;
    const char* mimeType;
    const char* kind;  // null: not previewable
};

TEST(MimeInfo, ClassifiesByGroupOrderThenMimeTypeThenName)
{
    const MimeCase cases[] = {
        {"report.txt", "application/pdf", "text"},
        {"x.pdf", "image/png", "image"},
        {"notes", "text/x-anything", "text"},
        {"data", "application/json", "text"},
        {"README.MD", "", "text"},
        {"a.JPEG", "", "image"},
        {"a", "image/svg+xml", "image"},
        {"a", "image/webp", nullptr},
        {"a", "Image/png", nullptr},
        {"scan.PDF", "", "pdf"},
        {"vyr-preview-health.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "office"},
        {"a", "application/vnd.ms-powerpoint", "office"},
        {"sheet.ODS", "", "office"},
        {"sheet", "application/vnd.oasis.opendocument.spreadsheet", nullptr},
        {"archive.zip", "", nullptr},
        {"", "", nullptr},
        {"docx", "", nullptr},
    };
    for (const MimeCase& c : cases) {
        const MimeInfo info = mimeInfoForFileName(QString::fromUtf8(c.name), QString::fromUtf8(c.mimeType));
        SCOPED_TRACE(std::string(c.name) + " / " + c.mimeType);
        EXPECT_EQ(info.previewable, c.kind != nullptr);
        if (c.kind)
            EXPECT_EQ(info.viewerKind.toStdString(), c.kind);
        else
            EXPECT_TRUE(info.viewerKind.isNull());
    }
}

}  // namespace
