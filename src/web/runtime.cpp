#include "web/runtime.hpp"

namespace web {

Runtime::Runtime(const RuntimeSettings& settings)
    : log_colours(settings.log_colours),
      hide_failure_texts(settings.hide_failure_texts),
      store(settings.store),
      disk(settings.disk) {}

Runtime::~Runtime() {
  // No job may find the runtime half gone: the workers end first.
  store.stop();
  disk.stop();
}

}  // namespace web
