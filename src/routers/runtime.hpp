// The application's process-wide state, in one owner that main builds once,
// after the store's and the web layer's, and that ends before them: the
// cipher key table, the login stamps waiting for their batch and the bulk
// runs in progress. While it lives the app's free functions use it.
#pragma once

#include "configs/keymap.hpp"
#include "models/draw-model.hpp"
#include "models/login-model.hpp"

namespace routers {

struct Runtime {
  configs::Keymap keymap;
  models::LoginStamps login_stamps;
  models::DrawRuns draw_runs;

  // `keymap` from configs::LoadKeymap. Throws std::logic_error while another
  // owner lives.
  explicit Runtime(configs::Keymap keymap);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

// The owner that lives; null when none does.
Runtime* live_runtime();

}  // namespace routers
