#pragma once
// The JSON texts the worker writes: status and error documents and the monitor
// listing. They are built by concatenation with one quoting rule: wrap in double
// quotes, put a backslash before '"' and '\', leave out bytes 0x00-0x1F, copy every
// other byte (UTF-8 included) unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::worker {

inline constexpr std::string_view captureLostWarning = "屏幕切换中 / 等待采集恢复";

void appendQuoted(std::string& out, std::string_view text);
std::string quoteText(std::string_view text);

struct statusDocument {
  int width = 0;
  int height = 0;
  int fps = 0;
  std::string adapter;
  std::string warning;
  int64_t encodeUS = 0;
};
// {"Width":W,"Height":H,"FPS":F,"Adapter":"…","Warning":"…","encode_us":N}
std::string buildStatusDocument(const statusDocument& s);
// {"error":"…"}
std::string buildErrorDocument(std::string_view message);

struct monitorInfo;
// [{"index":N,"name":"…","adapter":"…","width":W,"height":H},…] without white space.
std::string buildMonitorListing(const std::vector<monitorInfo>& monitors);

}  // namespace tarno::worker
