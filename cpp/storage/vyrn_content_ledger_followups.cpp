// What finalize asks of the ledger after it committed a file, in the form this build can honour: nothing here
// deletes bytes or changes an expiry.
#include "storage/vyrn_content_ledger.h"

bool VyrnContentLedgerService::openDownloadWindow(qint64, qint64, QString*)
{
    return true;
}

bool VyrnContentLedgerService::convergeFile(qint64, QString*)
{
    return true;
}
