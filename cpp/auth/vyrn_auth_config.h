// Two read-only reports on how a tenant's users authenticate: the SMS readiness report (can SMS second-factor
// login be switched on: provider configured, every active account with a usable mobile number) and the
// authentication configuration document of a signed-in client. Members of VyrnAuth; reads `app_user` only.
#pragma once

#include <QStringList>

// The authentication states a client may show, in their fixed order.
QStringList authenticationStates();
