#include "routers/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace routers {
namespace {

std::atomic<Runtime*> live{nullptr};

Runtime& owner() {
  Runtime* o = live.load(std::memory_order_acquire);
  if (o == nullptr) throw std::logic_error("no application owner lives");
  return *o;
}

}  // namespace

Runtime::Runtime(configs::Keymap table) : keymap(std::move(table)) {
  Runtime* none = nullptr;
  if (!live.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
    // The members built so far end with this exception.
    throw std::logic_error("an application owner lives already");
  }
}

Runtime::~Runtime() { live.store(nullptr, std::memory_order_release); }

Runtime* live_runtime() { return live.load(std::memory_order_acquire); }

}  // namespace routers

// Each part's way to the owner's state.
namespace configs {
const Keymap* OwnedKeymap() {
  const auto* o = routers::live_runtime();
  return o ? &o->keymap : nullptr;
}
}  // namespace configs

namespace models {
LoginStamps& OwnedLoginStamps() { return routers::owner().login_stamps; }
DrawRuns& OwnedDrawRuns() { return routers::owner().draw_runs; }
}  // namespace models
