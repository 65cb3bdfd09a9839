// Steps of this build that are not written yet. Each refuses with its own "_not_built" code, so the chain stops
// there with the last committed version kept, and never claims a version it did not reach.
#include "db/vyrn_db.h"

namespace {

bool notBuilt(int from, QString* err)
{
    if (err)
        *err = QStringLiteral("schema_migration_%1_%2_not_built").arg(from).arg(from + 1);
    return false;
}

} // namespace

bool VyrnDb::migrate77To78(QString* err) { return notBuilt(77, err); }
bool VyrnDb::migrate78To79(QString* err) { return notBuilt(78, err); }
bool VyrnDb::migrate79To80(QString* err) { return notBuilt(79, err); }
bool VyrnDb::migrate80To81(QString* err) { return notBuilt(80, err); }
bool VyrnDb::migrate81To82(QString* err) { return notBuilt(81, err); }
bool VyrnDb::migrate82To83(QString* err) { return notBuilt(82, err); }
bool VyrnDb::migrate83To84(QString* err) { return notBuilt(83, err); }
bool VyrnDb::migrate84To85(QString* err) { return notBuilt(84, err); }
