// A delivery reads plain content through the source start-up installs: without one the file is not ready and the
// error names the missing source (the delivery waits instead of sending anything); with one its answer passes.
#include "core/vyrn_config.h"
#include "objstore/vyrn_object_storage_plain_source.h"

#include <gtest/gtest.h>

namespace {

TEST(DeliveryPlainSource, WithoutAnInstalledSourceNothingIsReady)
{
    installDeliveryPlainSource({});
    VyrnConfig config;
    VyrnDeliveryPlainFile file;
    QString err;
    EXPECT_FALSE(prepareDeliveryPlainFile(config, QSqlDatabase(), 1, QStringLiteral("N"), 1, QStringLiteral("C"),
                                          QStringLiteral("T"), QStringLiteral("F"), &file, &err));
    EXPECT_FALSE(file.ready);
    EXPECT_EQ(err, QStringLiteral("object_storage_plain_source_not_installed"));
}

TEST(DeliveryPlainSource, TheInstalledSourceAnswers)
{
    installDeliveryPlainSource([](const VyrnConfig&, const QSqlDatabase&, qint64 filePk, const QString&, qint64,
                                  const QString&, const QString&, const QString& fileId, VyrnDeliveryPlainFile* out,
                                  QString*) {
        out->ready = true;
        out->plainPath = QStringLiteral("/plain/%1/%2").arg(filePk).arg(fileId);
        return true;
    });
    VyrnConfig config;
    VyrnDeliveryPlainFile file;
    QString err;
    const bool ok = prepareDeliveryPlainFile(config, QSqlDatabase(), 5, QStringLiteral("N"), 1, QStringLiteral("C"),
                                             QStringLiteral("T"), QStringLiteral("F"), &file, &err);
    installDeliveryPlainSource({});
    EXPECT_TRUE(ok);
    EXPECT_TRUE(file.ready);
    EXPECT_EQ(file.plainPath, QStringLiteral("/plain/5/F"));
    EXPECT_TRUE(err.isEmpty());
}

}  // namespace
