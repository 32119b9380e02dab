// A listed record's key table: its JSON keys in order, each with the member
// that holds the value. The one table drives both writing a list and reading
// it back from a cached reply, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace entities {

// One key of a record: exactly one of `text` / `integer` is set.
template <typename R>
struct Key {
  std::string_view json;
  std::string R::*text = nullptr;
  std::int64_t R::*integer = nullptr;
};

template <typename R, std::size_t N>
using Keys = std::array<Key<R>, N>;

// A key table of text fields: the JSON keys in order, each with its member.
template <typename R, std::size_t N>
constexpr Keys<R, N> texts_under(const std::array<std::string_view, N>& json,
                                 const std::array<std::string R::*, N>& members) {
  Keys<R, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {.json = json[i], .text = members[i]};
  return out;
}

// One value of a record being read back.
struct Slot {
  std::string_view json;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
};

namespace keyed {

// One list of a cached reply to rebuild: the top-level key that holds it,
// a function that adds one record and gives its slots, and one that empties
// the list (a repeated key keeps its last list).
struct ListInto {
  std::string_view key;
  std::function<std::span<const Slot>()> add;
  std::function<void()> clear;
};

// Reads a cached reply: `message` (when given) from the top-level key
// "message", and each list from its key, element by element and key by key.
// A missing or non-string value gives the empty text, a value that is not a
// whole number gives 0, an element that is not an object one empty record,
// and a missing or non-array list no record. Text that is not one JSON object
// (cut short, or followed by more text) gives false: the caller then keeps
// nothing from it.
bool read_reply(std::string_view text, std::string* message, std::span<const ListInto> lists);

// The slots of record `r`.
template <typename R, std::size_t N>
void slots_of(R& r, const Keys<R, N>& keys, std::array<Slot, N>& slots) {
  for (std::size_t k = 0; k < N; ++k) {
    slots[k] = {.json = keys[k].json,
                .text = keys[k].text ? &(r.*keys[k].text) : nullptr,
                .integer = keys[k].integer ? &(r.*keys[k].integer) : nullptr};
  }
}

}  // namespace keyed

// A list written with its record's key table; null when empty.
template <typename R, std::size_t N>
std::string encode_list(const std::vector<R>& list, const Keys<R, N>& keys,
                        std::size_t size_hint = 256) {
  if (list.empty()) return "null";
  base::json::Writer w;
  std::size_t size = 2;
  for (const auto& r : list) {
    size += size_hint;
    for (const auto& k : keys) size += k.text ? (r.*k.text).size() : 0;
  }
  // Sized up front: growing a long list costs more than writing it.
  w.out.reserve(size + size / 8);
  w.begin_array();
  for (const auto& r : list) {
    w.begin_object();
    for (const auto& k : keys) {
      w.key(k.json);
      if (k.text) {
        w.string(r.*k.text);
      } else {
        w.integer(r.*k.integer);
      }
    }
    w.end_object();
  }
  w.end_array();
  return std::move(w.out);
}

// A list of a cached reply rebuilt into `list` (which must outlive the
// result) with its record's key table.
template <typename R, std::size_t N>
keyed::ListInto list_into(std::string_view key, std::vector<R>& list, const Keys<R, N>& keys) {
  auto slots = std::make_shared<std::array<Slot, N>>();
  return {.key = key,
          .add =
              [&list, keys, slots] {
                keyed::slots_of(list.emplace_back(), keys, *slots);
                return std::span<const Slot>(*slots);
              },
          .clear = [&list] { list.clear(); }};
}

}  // namespace entities
