#include "web/request_body.hpp"

#include <algorithm>

namespace web {

void grow_body(std::string& body, std::size_t needed, std::optional<std::uint64_t> declared) {
  std::uint64_t room = std::max<std::uint64_t>(needed, 2 * std::uint64_t(body.capacity()));
  if (declared) room = std::max<std::uint64_t>(needed, std::min(room, *declared));
  // reserve() on the string itself may round a request up to twice its room
  // (libstdc++ does), which would pass the declared length; a new string
  // takes the room asked for.
  std::string grown;
  grown.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, body.max_size())));
  grown.append(body);
  body.swap(grown);
}

}  // namespace web
