#include "entities/record-keys.hpp"

#include <simdjson.h>

namespace entities::keyed {
namespace {

// Fills one record from `element` alone: each key's value, or 0 or the empty
// text when it is missing or of another kind. False when the text turns out
// not to be JSON.
bool read_record(simdjson::ondemand::value element, std::span<const Slot> slots) {
  simdjson::ondemand::object obj;
  if (auto err = element.get_object().get(obj)) return err == simdjson::INCORRECT_TYPE;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    for (const Slot& slot : slots) {
      if (key != slot.json) continue;
      if (slot.integer) {
        std::int64_t v = 0;
        *slot.integer = field.value().get_int64().get(v) ? 0 : v;
      } else {
        std::string_view s;
        if (field.value().get_string().get(s)) {
          slot.text->clear();
        } else {
          slot.text->assign(s);
        }
      }
      break;
    }
  }
  return true;
}

bool read_list(simdjson::ondemand::value value, const ListInto& list) {
  list.clear();
  simdjson::ondemand::array array;
  // Null or not a list: no records.
  if (auto err = value.get_array().get(array)) return err == simdjson::INCORRECT_TYPE;
  for (auto element : array) {
    simdjson::ondemand::value v;
    if (element.get(v) || !read_record(v, list.add())) return false;
  }
  return true;
}

}  // namespace

bool read_reply(std::string_view text, std::string* message, std::span<const ListInto> lists) {
  // A parser of its own: a list is rebuilt once per cached text, not per
  // request, and a parser kept per worker thread would hold buffers sized for
  // the largest list it ever read (the administrator list has no bound).
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (message && key == "message") {
      std::string_view s;
      *message = field.value().get_string().get(s) ? std::string() : std::string(s);
      continue;
    }
    for (const ListInto& list : lists) {
      if (key != list.key) continue;
      if (!read_list(field.value(), list)) return false;
      break;
    }
  }
  // Past the object the text must end; anything after it is not JSON.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace entities::keyed
