/*
 * Builds JSON texts by appending to a string, with numbers written directly and free text passed
 * through one shared quoting routine.
 */
#include "worker/documents.h"

#include "worker/capture.h"

namespace tarno::worker {

// Quotes and backslashes get a backslash, while control characters, line breaks included, are
// dropped rather than escaped. Other bytes pass unchanged, so UTF-8 text stays intact.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under the control
    // character test without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string quoteText(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string buildStatusDocument(const statusDocument& s) {
  std::string out = "{\"Width\":";
  out += std::to_string(s.width);
  out += ",\"Height\":";
  out += std::to_string(s.height);
  out += ",\"FPS\":";
  out += std::to_string(s.fps);
  out += ",\"Adapter\":";
  appendQuoted(out, s.adapter);
  out += ",\"Warning\":";
  appendQuoted(out, s.warning);
  out += ",\"encode_us\":";
  out += std::to_string(s.encodeUS);
  out += "}";
  return out;
}

std::string buildErrorDocument(std::string_view message) {
  std::string out = "{\"error\":";
  appendQuoted(out, message);
  out += "}";
  return out;
}

// Commas go before every entry but the first, so an empty list gives [].
std::string buildMonitorListing(const std::vector<monitorInfo>& monitors) {
  std::string out = "[";
  for (size_t i = 0; i < monitors.size(); i++) {
    const auto& m = monitors[i];
    if (i > 0) out += ",";
    out += "{\"index\":" + std::to_string(m.index) + ",\"name\":";
    appendQuoted(out, m.name);
    out += ",\"adapter\":";
    appendQuoted(out, m.adapter);
    out += ",\"width\":" + std::to_string(m.width()) + ",\"height\":" + std::to_string(m.height()) + "}";
  }
  out += "]";
  return out;
}

}  // namespace tarno::worker
