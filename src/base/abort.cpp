/*
 * Wraps a text and a status in an Abort and throws it.
 */
#include "base/abort.hpp"

namespace base {

void abort_request(std::string text, int status) { throw Abort{std::move(text), status}; }

}  // namespace base
