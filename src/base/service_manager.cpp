#include "base/service_manager.hpp"

#include <systemd/sd-daemon.h>

namespace base {

void notify_service_manager(const char* state) {
  // Keeps NOTIFY_SOCKET: the state may be told more than once. A failure
  // changes nothing the server does: systemd then sees the start time out.
  (void)sd_notify(0, state);
}

}  // namespace base
