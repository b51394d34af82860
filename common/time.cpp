/*
 * Converts wall-clock instants to and from RFC 3339 text and renders a local-time prefix for log
 * lines. Both public formatters go through one routine and differ in whether it may append a
 * fraction. The parser checks the fixed-position fields first, then walks past the optional
 * fraction and the offset, and refuses text with anything left over.
 */
#include "common/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace tarno {

namespace {

std::string formatFraction(wallClock::time_point t, bool fraction) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Integer division truncates toward zero, so an instant before 1970 can leave a negative
  // remainder: -0.25 s gives secs 0 and frac -250000000, adjusted here to secs -1 and frac
  // 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  auto days = sys_days(floor<std::chrono::days>(sys_seconds(seconds(secs))));
  year_month_day ymd(days);
  long long sod = secs - duration_cast<seconds>(days.time_since_epoch()).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  std::string out(buf, size_t(n));
  if (fraction && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    // frac is non-zero, so the trimming stops at a digit before it could reach the dot: 120000000
    // prints as .120000000 and ends as .12.
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string formatRFC3339(wallClock::time_point t) { return formatFraction(t, false); }
std::string formatRFC3339Nano(wallClock::time_point t) { return formatFraction(t, true); }

std::optional<wallClock::time_point> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  // The size test has to come before s[4] is indexed; the shortest complete form is 19 characters
  // of date and time plus a Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is accepted and carried by the arithmetic below, so 23:59:60 becomes midnight of the
  // next day.
  if (M < 1 || M > 12 || D < 1 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The ninth digit is the last that counts: .12 adds 100000000 and 20000000, and once scale
      // reaches 0 further digits are consumed without effect.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A positive offset means local time ahead of UTC, so it is subtracted: 05:00+02:00 is 03:00Z.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  return time_point_cast<wallClock::duration>(tp + nanoseconds(nanos));
}

std::string logTimestamp(wallClock::time_point t) {
  std::time_t tt = wallClock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace tarno
