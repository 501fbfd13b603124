#pragma once
// The launcher's refusal of control clients in another user or pid namespace than its own,
// before "authorize", "bless" or "remove" decide anything about them: inside a namespace of
// their own, users may trace what runs there and name it in their messages.
#include "platform/Error.h"
#include "platform/xpc/PeerCredentials.h"

namespace telvo::launchd {

// Null when the pinned caller lives in this process's user and pid namespaces; otherwise the
// refusal (domain "launchd", EPERM; ESRCH when it is gone or was never pinned).
ErrorPtr checkCallerNamespaces(const xpc::PeerCredentials& caller);

}  // namespace telvo::launchd
