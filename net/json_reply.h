#pragma once
// The JSON reply convention of every HTTP service of ours: "application/json;
// charset=utf-8", the status, compact JSON and a newline. Error replies are the
// object {"error": text}.

#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "net/http.h"

namespace tarno::net {

struct errorReply {
  std::string Error;
  static constexpr auto jsonFields() { return std::tuple{json::field("error", &errorReply::Error)}; }
};

template <class T>
void jsonReply(responseWriter& w, int status, const T& value) {
  std::string body = json::encode(value);
  body += '\n';
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

inline void jsonError(responseWriter& w, int status, std::string_view message) {
  jsonReply(w, status, errorReply{std::string(message)});
}

}  // namespace tarno::net
