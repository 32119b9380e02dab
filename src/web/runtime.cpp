#include "web/runtime.hpp"

#include <atomic>
#include <stdexcept>

namespace web {
namespace {

std::atomic<bool> claimed{false};
std::atomic<Runtime*> current{nullptr};

}  // namespace

Runtime::Claim::Claim() {
  if (claimed.exchange(true)) throw std::logic_error("web: a second web::Runtime while one lives");
}

Runtime::Claim::~Claim() { claimed = false; }

Runtime::Runtime(const RuntimeSettings& settings)
    : log_colours(settings.log_colours), store(settings.store), disk(settings.disk) {
  current = this;
}

Runtime::~Runtime() {
  // No job may find the runtime half gone: the workers end first.
  store.stop();
  disk.stop();
  current = nullptr;
}

Runtime* runtime() { return current.load(std::memory_order_acquire); }

}  // namespace web
