#include "support/template_db.h"
#include "zulvas_test_paths.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <gtest/gtest.h>

namespace zulvas_test {

QString TemplateDatabase::path(ConfigFor configFor)
{
    std::call_once(once_, [this, configFor] {
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        const VyrnConfig c = configFor(dir_.path());
        {
            VyrnDb db(c);
            QString err;
            if (!db.initFreshSchema(&err)) {
                ADD_FAILURE() << "schema init failed: " << err.toStdString();
                return;
            }
        }
        VyrnDb::releaseThreadConnections(c.dbPath);
        path_ = c.dbPath;
    });
    return path_;
}

} // namespace zulvas_test
