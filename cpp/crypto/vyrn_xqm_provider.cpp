#include "crypto/vyrn_xqm_provider.h"

void shutdownXqmProvider()
{
    // No key-service provider is ever created in this build, so there is nothing to release.
}
