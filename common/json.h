#pragma once
// JSON records: a record lists its members once, in output order, and gets compact
// encoding and strict (or lenient) decoding from that list:
//
//   struct roomInfo {
//     std::string ID;
//     std::string Title;
//     int Viewers = 0;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("id", &roomInfo::ID), json::omitEmpty("title", &roomInfo::Title),
//                         json::field("viewers", &roomInfo::Viewers)};
//     }
//   };
//
// Supported member types: std::string, bool, integers, floating point, std::vector,
// std::optional, std::map<std::string, T> (members in ascending key order),
// boost::json::value (any JSON), wallClock::time_point (RFC 3339), json::rawJSON
// and nested records. Omitted-when-empty members are left out when "", 0, false,
// an empty list or map, null / absent, or the zero time.

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace tarno::json {

namespace bj = boost::json;

template <class T, class M>
struct fieldDesc {
  std::string_view key;
  M T::*ptr;
  bool omitEmpty;
};
template <class T, class M>
constexpr fieldDesc<T, M> field(std::string_view key, M T::*p) {
  return {key, p, false};
}
template <class T, class M>
constexpr fieldDesc<T, M> omitEmpty(std::string_view key, M T::*p) {
  return {key, p, true};
}

template <class T>
concept record = requires { T::jsonFields(); };

// Already-encoded JSON text, written as is (the encoder trusts it).
struct rawJSON {
  std::string text;
  bool operator==(const rawJSON&) const = default;
};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// ---- encoding ----

void writeString(std::string& out, std::string_view s);
void writeDouble(std::string& out, double v);

template <class T>
void write(std::string& out, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (isVector<T>::value || isStringMap<T>::value) return v.empty();
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bj::value>) return v.is_null();
  else if constexpr (std::is_same_v<T, rawJSON>) return v.text.empty();
  else if constexpr (std::is_same_v<T, wallClock::time_point>) return v == wallClock::time_point{};
  else return false;
}

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(v));
  } else if constexpr (isVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      write(out, e);
    }
    out += ']';
  } else if constexpr (isOptional<T>::value) {
    if (v) write(out, *v);
    else out += "null";
  } else if constexpr (isStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      write(out, e);
    }
    out += '}';
  } else if constexpr (std::is_same_v<T, bj::value>) {
    out += bj::serialize(v);
  } else if constexpr (std::is_same_v<T, rawJSON>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (std::is_same_v<T, wallClock::time_point>) {
    writeString(out, formatRFC3339Nano(v));
  } else if constexpr (record<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.ptr);
                if (f.omitEmpty && isEmpty(m)) return;
                if (!first) out += ',';
                first = false;
                writeString(out, f.key);
                out += ':';
                write(out, m);
              }(),
              ...);
        },
        T::jsonFields());
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// Compact JSON of v (no trailing newline).
template <class T>
std::string encode(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// ---- decoding ----

struct options {
  size_t maxBytes = 0;         // 0: unbounded; longer input fails with errc::too_large
  bool allowUnknown = false;   // lenient: ignore members the record does not have
  bool allowTrailing = false;  // accept anything after the first value
};

// Parses the first JSON value of text under opts (size bound, trailing data).
result<bj::value> parse(std::string_view text, const options& opts = {});

error typeError(std::string_view want, const bj::value& got, std::string_view where);

template <class T>
result<> read(const bj::value& v, T& out, const options& opts, std::string_view where);

template <class T>
result<> read(const bj::value& v, T& out, const options& opts, std::string_view where) {
  if (v.is_null()) return {};  // null leaves the zero value
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(typeError("string", v, where));
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return std::unexpected(typeError("bool", v, where));
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64()) {
      auto x = v.get_int64();
      if (!std::in_range<T>(x)) return std::unexpected(typeError("integer in range", v, where));
      out = static_cast<T>(x);
    } else if (v.is_uint64()) {
      auto x = v.get_uint64();
      if (!std::in_range<T>(x)) return std::unexpected(typeError("integer in range", v, where));
      out = static_cast<T>(x);
    } else {
      return std::unexpected(typeError("integer", v, where));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected(typeError("number", v, where));
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) return std::unexpected(typeError("array", v, where));
    out.clear();
    for (const auto& e : v.get_array()) {
      typename T::value_type x{};
      if (auto r = read(e, x, opts, where); !r) return r;
      out.push_back(std::move(x));
    }
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type x{};
    if (auto r = read(v, x, opts, where); !r) return r;
    out = std::move(x);
  } else if constexpr (isStringMap<T>::value) {
    if (!v.is_object()) return std::unexpected(typeError("object", v, where));
    out.clear();
    for (const auto& kv : v.get_object()) {
      typename T::mapped_type x{};
      if (auto r = read(kv.value(), x, opts, where); !r) return r;
      out.emplace(std::string(kv.key()), std::move(x));
    }
  } else if constexpr (std::is_same_v<T, bj::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, rawJSON>) {
    out.text = bj::serialize(v);
  } else if constexpr (std::is_same_v<T, wallClock::time_point>) {
    if (!v.is_string()) return std::unexpected(typeError("time", v, where));
    auto t = parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t) return std::unexpected(error("parsing time \"" + std::string(v.get_string().c_str()) + "\" as RFC 3339"));
    out = *t;
  } else if constexpr (record<T>) {
    if (!v.is_object()) return std::unexpected(typeError("object", v, where));
    constexpr auto fields = T::jsonFields();
    for (const auto& kv : v.get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      bool known = false;
      result<> r;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (known || f.key != key) return;
                  known = true;
                  r = read(kv.value(), out.*(f.ptr), opts, f.key);
                }(),
                ...);
          },
          fields);
      if (!r) return r;
      if (!known && !opts.allowUnknown) {
        return fail("json: unknown field \"" + std::string(key) + "\"", errc::unknown_member);
      }
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON decoding");
  }
  return {};
}

// Decodes one value of type T from text. Errors: errc::too_large over maxBytes,
// errc::unknown_member for a member the record lacks (strict mode),
// errc::trailing_data for non-space after the value, plain errors otherwise.
template <class T>
result<T> decode(std::string_view text, const options& opts = {}) {
  options first = opts;
  first.allowTrailing = true;
  auto v = parse(text, first);
  if (!v) return std::unexpected(v.error());
  T out{};
  if (auto r = read(*v, out, opts, ""); !r) return std::unexpected(r.error());
  if (!opts.allowTrailing) {
    if (auto t = parse(text, opts); !t && t.error().code() == errc::trailing_data) return std::unexpected(t.error());
  }
  return out;
}

}  // namespace tarno::json
