// Tells the service manager (systemd, for a unit of Type=notify) how the
// process is doing: ready once it listens, stopping once a signal came.
// Without one (NOTIFY_SOCKET unset: a shell, the tests) it does nothing.
#pragma once

namespace base {

// One state line such as "READY=1" or "STOPPING=1".
void notify_service_manager(const char* state);

}  // namespace base
