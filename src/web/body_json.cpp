// JSON request bodies: one object whose keys fill the fields.
#include <simdjson.h>

#include <string>

#include "base/text.hpp"
#include "web/body_parsers.hpp"

namespace web::parsing {
namespace {

namespace od = simdjson::ondemand;

// Deep enough for any real request; bounds the recursion on hostile nesting.
constexpr int kMaxJsonDepth = 512;

std::string json_error(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY:
      return "unexpected end of JSON input";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: nesting too deep";
    case simdjson::UTF8_ERROR:
      return "invalid JSON: invalid UTF-8";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(e);
  }
}

const char* kind_name(od::json_type t) {
  switch (t) {
    case od::json_type::object:
      return "object";
    case od::json_type::array:
      return "array";
    case od::json_type::string:
      return "string";
    case od::json_type::number:
      return "number";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Reads a value that no field takes, so that a malformed one still fails the
// whole body rather than being skipped unseen.
simdjson::error_code check_value(od::value& v, int depth) {
  if (depth > kMaxJsonDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto item : o) {
        od::field f;
        std::string_view key;
        if (auto e = std::move(item).get(f)) return e;
        if (auto e = f.unescaped_key().get(key)) return e;
        if (auto e = check_value(f.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto item : a) {
        od::value element;
        if (auto e = std::move(item).get(element)) return e;
        if (auto e = check_value(element, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      const auto e = v.get_bool().get(b);
      return e == simdjson::INCORRECT_TYPE ? simdjson::T_ATOM_ERROR : e;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// The field a JSON key fills: the exact key first, else the key with letter
// case ignored (the same leniency as the usual struct decoders).
const Field* field_by_key(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (base::iequals(f.key, key)) return &f;
  }
  return nullptr;
}

std::string type_error(std::string_view what, const Field& f) {
  std::string out = "json: cannot unmarshal ";
  out.append(what);
  out.append(" into field ");
  out.append(f.key);
  out.append(f.text ? " of type string" : " of type int64");
  return out;
}

std::optional<std::string> fill_json_field(od::value& v, const Field& f) {
  od::json_type t;
  if (auto e = v.type().get(t)) return json_error(e);
  if (t == od::json_type::null) {
    // null leaves the field as it is.
    bool is_null = false;
    if (auto e = v.is_null().get(is_null)) return json_error(e);
    if (!is_null) return json_error(simdjson::N_ATOM_ERROR);
    return std::nullopt;
  }
  if (f.text) {
    if (t != od::json_type::string) {
      if (auto e = check_value(v, 1)) return json_error(e);
      return type_error(kind_name(t), f);
    }
    std::string_view s;
    if (auto e = v.get_string().get(s)) return json_error(e);
    f.text->assign(s);
    return std::nullopt;
  }
  if (f.integer) {
    if (t != od::json_type::number) {
      if (auto e = check_value(v, 1)) return json_error(e);
      return type_error(kind_name(t), f);
    }
    const std::string_view token = base::trim(v.raw_json_token(), kBlank);
    od::number n;
    if (auto e = v.get_number().get(n)) return json_error(e);
    if (n.get_number_type() != od::number_type::signed_integer) {
      // A fraction, an exponent or a value beyond 64 bits.
      return type_error("number " + std::string(token), f);
    }
    *f.integer = n.get_int64();
    return std::nullopt;
  }
  if (auto e = check_value(v, 1)) return json_error(e);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_json(std::string_view body, std::span<const Field> fields) {
  // A kept parser per thread for ordinary bodies; a large one gets its own so
  // that worker threads do not each hold buffers for the largest body seen.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  thread_local od::parser kept;
  od::parser fresh;
  od::parser& parser = body.size() <= kKeptCapacity ? kept : fresh;

  const simdjson::padded_string padded(body);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return json_error(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return json_error(e);
  if (t != od::json_type::object) {
    if (t == od::json_type::null) {
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return json_error(e);
      if (!is_null) return json_error(simdjson::N_ATOM_ERROR);
      // A null document leaves the record empty, as a null field does.
    } else {
      return std::string("json: cannot unmarshal ") + kind_name(t) + " into an object";
    }
  } else {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return json_error(e);
    for (auto item : obj) {
      od::field f;
      std::string_view key;
      if (auto e = std::move(item).get(f)) return json_error(e);
      if (auto e = f.unescaped_key().get(key)) return json_error(e);
      const Field* target = field_by_key(fields, key);
      if (!target) {
        if (auto e = check_value(f.value(), 1)) return json_error(e);
        continue;
      }
      if (auto err = fill_json_field(f.value(), *target)) return err;
    }
  }
  // Anything but white space after the value is an error.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return "invalid JSON: text after the top-level value";
  }
  return std::nullopt;
}

}  // namespace web::parsing
