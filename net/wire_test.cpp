#include "net/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace tarno::net {
namespace {

// Feeds text in pieces of `piece` bytes the way the server does (what the parser did
// not consume is offered again with the next bytes) and returns the first final state.
parseState feed(requestParser& p, std::string_view text, size_t piece) {
  std::string pending;
  for (size_t at = 0; at < text.size(); at += piece) {
    pending.append(text.substr(at, piece));
    auto step = p.put(pending);
    pending.erase(0, step.consumed);
    if (step.state != parseState::needMore) return step.state;
  }
  return parseState::needMore;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The bound holds to the byte and to the line, however the block is cut up.
TEST(RequestParser, HeaderBlockBoundsWhateverThePieces) {
  constexpr size_t maxHeader = 1000, maxLines = 20;
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  auto padTo = [&](size_t total) {
    // One field that brings the block (with its final empty line) to `total` bytes.
    return start + "X-P: " + std::string(total - start.size() - 5 - 4, 'p') + "\r\n\r\n";
  };
  struct tc {
    std::string name, text;
    parseState want;
  };
  const tc cases[] = {
      {"exactly the byte limit", padTo(maxHeader), parseState::done},
      {"one byte over", padTo(maxHeader + 1), parseState::headerTooLarge},
      {"short lines past the byte limit", start + repeat("a:\r\n", 300) + "\r\n", parseState::headerTooLarge},
      {"exactly the line limit", start + repeat("a:\r\n", maxLines - 1) + "\r\n", parseState::done},
      {"one line over", start + repeat("a:\r\n", maxLines) + "\r\n", parseState::headerTooLarge},
      {"folded line", start + "X-A: 1\r\n 2\r\n\r\n", parseState::bad},
      {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n" + repeat("a:\r\n", 300) + "\r\n", parseState::bad},
      {"second host", start + "Host: y\r\n\r\n", parseState::bad},
      {"unknown coding", start + "Transfer-Encoding: xchunked\r\n\r\n", parseState::notImplemented},
      {"chunked then another coding", start + "Transfer-Encoding: chunked, gzip\r\n\r\n", parseState::notImplemented},
      {"trailer past the byte limit", start + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + repeat("a:\r\n", 300) + "\r\n",
       parseState::headerTooLarge},
      {"chunk line past the byte limit", start + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') + "\r\n",
       parseState::headerTooLarge},
      {"chunked in mixed case", start + "Transfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n", parseState::done},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(64), c.text.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      requestParser p(maxHeader, 100, maxLines);
      request r;
      p.start(&r);
      EXPECT_EQ(feed(p, c.text, piece), c.want);
      EXPECT_LE(r.header.items().size(), maxLines);
    }
  }
}

// A second request on the same parser is bounded afresh.
TEST(RequestParser, BoundsRestartWithEachRequest) {
  requestParser p(200, 100, 5);
  std::string one = "GET / HTTP/1.1\r\nHost: x\r\n" + repeat("a:\r\n", 4) + "\r\n";
  for (int i = 0; i < 3; ++i) {
    request r;
    p.start(&r);
    EXPECT_EQ(feed(p, one, 5), parseState::done) << i;
  }
}

}  // namespace
}  // namespace tarno::net
