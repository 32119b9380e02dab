// The elapsed-time text of replies and log lines: 0s, 850ns, 12.5µs,
// 1.234567ms, 1m2.5s, 2h0m0.001s.
#pragma once

#include <chrono>
#include <string>

namespace base {

std::string duration_text(std::chrono::nanoseconds d);
// Time since `since` as duration text.
std::string elapsed_since(std::chrono::steady_clock::time_point since);

}  // namespace base
