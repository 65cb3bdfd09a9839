// A reply callback that keeps the answer instead of sending it, for running a handler whose answer may still be
// thrown away (a first try that is given up and run again elsewhere).
#pragma once

#include "http/http_message.h"

#include <memory>
#include <optional>

namespace zhttp
{

// The first answer given through the callback is moved into *slot; nothing is sent anywhere. A callback dropped
// without an answer leaves the slot empty (and logs nothing: the caller decides what follows).
ReplyCallback keepingReplyCallback(std::shared_ptr<std::optional<HttpResponse>> slot);

}  // namespace zhttp
