// The task road as the plain source of object storage deliveries: the download preparation of a task file,
// answered in the delivery's terms. Start-up installs it (installDeliveryPlainSource).
#pragma once

#include "objstore/vyrn_object_storage_plain_source.h"

VyrnDeliveryPlainSource taskDeliveryPlainSource();
