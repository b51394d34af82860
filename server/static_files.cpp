/*
 * Answers a request for a file below a root directory. The URL path is joined to the root segment
 * by segment, links are resolved, and the result is compared with the root before a directory
 * becomes its index.html. The file is then read whole into memory and sent with a type chosen by
 * extension; a failed step answers 404 or 500 and stops.
 */
#include <filesystem>
#include <string>

#include "common/ascii.h"
#include "common/file.h"
#include "server/server_internal.h"

namespace tarno {

namespace fs = std::filesystem;

namespace {

constexpr size_t maxStaticFileBytes = 32 << 20;

std::string contentTypeFor(const fs::path& p) {
  auto ext = asciiLower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".webmanifest") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

void notFound(net::responseWriter& w) { net::plainError(w, "404 page not found", 404); }

}  // namespace

boost::asio::awaitable<void> serveStatic(const fs::path& root, net::responseWriter& w, net::request& r) {
  // The router hands over cleaned paths; refuse anything that could still climb out.
  std::string rel = r.path;
  if (!rel.starts_with('/') || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) {
    notFound(w);
    co_return;
  }
  fs::path target = root;
  size_t pos = 1;
  // The bound includes the size so that "/" and a trailing slash yield one last empty segment,
  // which is skipped: "/a//b/" becomes root/a/b.
  while (pos <= rel.size()) {
    auto slash = rel.find('/', pos);
    std::string seg = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (seg == "..") {
      notFound(w);
      co_return;
    }
    if (!seg.empty() && seg != ".") target /= seg;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }

  std::error_code ec;
  // Tolerates a path whose tail does not exist, so a missing file normally gets its 404 from the
  // regular-file check below.
  auto canonicalRoot = fs::weakly_canonical(root, ec);
  auto resolved = fs::weakly_canonical(target, ec);
  if (ec) {
    notFound(w);
    co_return;
  }
  // Compares whole path components, not characters: with root /srv/web, /srv/web2/x stops at "web"
  // and is refused.
  auto [rootEnd, _] = std::mismatch(canonicalRoot.begin(), canonicalRoot.end(), resolved.begin(), resolved.end());
  if (rootEnd != canonicalRoot.end()) {  // a link out of the web tree
    notFound(w);
    co_return;
  }
  if (fs::is_directory(resolved, ec)) {
    // Without the final slash a browser would resolve the page's relative links against the parent
    // directory. "/docs?x=1" is sent to "/docs/?x=1".
    if (!rel.ends_with('/')) {
      std::string loc = rel + "/";
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      w.header().set("Location", loc);
      w.writeHeader(301);
      co_return;
    }
    resolved /= "index.html";
  }
  if (!fs::is_regular_file(resolved, ec)) {
    notFound(w);
    co_return;
  }
  auto body = readFileLimited(resolved, maxStaticFileBytes);
  if (!body) {
    net::plainError(w, "500 internal server error", 500);
    co_return;
  }
  w.header().set("Content-Type", contentTypeFor(resolved));
  w.writeHeader(200);
  // HEAD gets the same status and type as GET, but no body.
  if (r.method != "HEAD") w.write(*body);
}

}  // namespace tarno
