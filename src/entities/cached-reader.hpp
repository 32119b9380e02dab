// Reading a cached list reply back with simdjson On-Demand: the objects of a
// top-level array, key by key, without decoding the whole document. Shared by
// the administrator and rule group lists.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

namespace entities::cached {

// The string under `key` of `obj`, unescaped; the empty text when the key is
// missing or its value is not a string.
inline std::string text(simdjson::ondemand::object& obj, std::string_view key) {
  std::string_view s;
  if (obj.find_field_unordered(key).get_string().get(s) != simdjson::SUCCESS) return {};
  return std::string(s);
}

// Calls `each(object)` for every element of the array under the top-level
// `key` of `top`. An element that is not an object is passed as an object
// that has no keys, so every field reads as empty text. A missing or
// non-array `key`, or a malformed element, ends the walk.
template <typename Each>
void for_each_object(simdjson::ondemand::object& top, std::string_view key, Each&& each) {
  simdjson::ondemand::array list;
  if (top.find_field_unordered(key).get_array().get(list) != simdjson::SUCCESS) return;
  for (auto element : list) {
    simdjson::ondemand::value value;
    if (element.get(value) != simdjson::SUCCESS) return;
    simdjson::ondemand::object obj;
    const auto kind = value.get_object().get(obj);
    if (kind == simdjson::INCORRECT_TYPE) {
      each(static_cast<simdjson::ondemand::object*>(nullptr));
      continue;
    }
    if (kind != simdjson::SUCCESS) return;
    each(&obj);
  }
}

// Opens `json` as a document whose top level is an object and calls
// `read(object)`; does nothing when it is not JSON or not an object.
template <typename Read>
void read_object(std::string_view json, Read&& read) {
  // A parser of its own: a list is rebuilt once per cached text, not per
  // request, and a parser kept per worker thread would hold buffers sized for
  // the largest list it ever read (the administrator list has no bound).
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return;
  simdjson::ondemand::object top;
  if (doc.get_object().get(top) != simdjson::SUCCESS) return;
  read(top);
}

}  // namespace entities::cached
