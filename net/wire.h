#pragma once
// HTTP/1.x message parsing into our plain records, and the bits of serialisation
// shared by the server, the client and the proxy. Beast's parser lives behind this.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace tarno::net {

// notImplemented: the request uses a transfer coding the server does not support.
enum class parseState { needMore, done, headerTooLarge, bodyTooLarge, bad, notImplemented };

struct parseStep {
  parseState state = parseState::needMore;
  size_t consumed = 0;
};

// Header lines a request may carry besides its request line.
inline constexpr size_t defaultMaxHeaderLines = 100;

// Reads requests: method, target (parsed into path/query), header fields, body.
// The header block is bounded as a whole: every byte from the request line to the
// empty line counts against maxHeaderBytes and every line against maxHeaderLines,
// however the bytes arrive, so a request's memory is bounded by those two.
// Framing that two parties could read differently is refused: a transfer coding
// other than a single "chunked" (notImplemented), a second Transfer-Encoding or
// Host field and obsolete line folding (bad).
class requestParser {
 public:
  requestParser(size_t maxHeaderBytes, size_t maxBodyBytes, size_t maxHeaderLines = defaultMaxHeaderLines);
  ~requestParser();
  // Starts a new message written into r.
  void start(request* r);
  parseStep put(std::string_view data);
  parseStep putEOF();
  bool headerDone() const;
  bool keepAlive() const;
  int version() const;  // 10 or 11
  bool expectsContinue() const;
  // The request asks for a protocol upgrade (Connection: upgrade + Upgrade).
  bool upgrade() const;

  struct impl;

 private:
  // Scans the header bytes of data not seen yet; needMore while the block goes on.
  parseState scanHeader(std::string_view data);

  std::unique_ptr<impl> p_;
  size_t maxHeader_, maxBody_, maxLines_;
  // Header block scan, in bytes from the start of the message.
  size_t fed_ = 0;      // bytes the parser consumed
  size_t scanned_ = 0;  // bytes scanned
  size_t lines_ = 0;    // complete lines, the request line included
  size_t lineLen_ = 0;  // bytes of the current line so far
  bool lastCR_ = false;
  bool headerEnd_ = false;
};

struct responseHead {
  int status = 0;
  int version = 11;
  headers header;
  std::string body;
};

// Reads responses; for answers to HEAD (and 1xx/204/304) no body is expected.
class responseParser {
 public:
  responseParser(size_t maxHeaderBytes, size_t maxBodyBytes);
  ~responseParser();
  void start(responseHead* r, bool headRequest);
  parseStep put(std::string_view data);
  parseStep putEOF();
  bool headerDone() const;
  bool done() const;
  bool keepAlive() const;

  struct impl;

 private:
  std::unique_ptr<impl> p_;
  size_t maxHeader_, maxBody_;
};

// "OK", "Not Found", … ("" for codes without a reason phrase).
std::string_view statusText(int status);
// Appends "Name: value\r\n" with CR/LF in values replaced by spaces so that no
// value can start a new header line.
void appendField(std::string& out, std::string_view name, std::string_view value);
// True when name is a hop-by-hop header, or named by a Connection header.
bool isHopByHop(std::string_view name, const headers& h);
// True when the comma-separated list in value contains token (case-insensitive).
bool headerHasToken(std::string_view value, std::string_view token);
// The cached "Date" value for the current second.
std::string_view httpDate();

}  // namespace tarno::net
