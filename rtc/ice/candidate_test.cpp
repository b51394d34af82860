/*
 * Checks candidate parsing, formatting and priorities through the public functions alone. Accepted
 * lines run through a table and are formatted and parsed again; refused lines are listed with one
 * flaw each where possible; priorities are compared by type and by TCP direction.
 */
#include <gtest/gtest.h>

#include "rtc/ice/candidate.h"

using namespace tarno::rtc::ice;

TEST(Candidate, ParsesBrowserAndServerForms) {
  struct tc {
    const char* text;
    transportProto proto;
    candidateType type;
    tcpType tcp;
    const char* addr;
    uint16_t port;
  };
  // The rows vary the prefix: "candidate:", "a=candidate:" and none. They also cover an upper-case
  // transport, a host name, an IPv6 literal and a trailing line end.
  const tc cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
       "ufrag sK7u network-cost 999",
       transportProto::udp, candidateType::srflx, tcpType::none, "203.0.113.7", 61665},
      {"a=candidate:1 1 UDP 2130706431 1f3a1c3e-7f9b-4c11-9d1b-8a1a1a1a1a1a.local 54321 typ host", transportProto::udp,
       candidateType::host, tcpType::none, "1f3a1c3e-7f9b-4c11-9d1b-8a1a1a1a1a1a.local", 54321},
      {"candidate:2 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active generation 0", transportProto::tcp,
       candidateType::host, tcpType::active, "192.168.1.5", 9},
      {"3 1 tcp 1671430143 2001:db8::5 4443 typ host tcptype passive", transportProto::tcp, candidateType::host,
       tcpType::passive, "2001:db8::5", 4443},
      {"candidate:4 1 udp 1845501695 198.51.100.1 3478 typ prflx raddr 10.0.0.2 rport 5000\r\n", transportProto::udp,
       candidateType::prflx, tcpType::none, "198.51.100.1", 3478},
  };
  for (auto& c : cases) {
    auto r = candidate::parse(c.text);
    // An assertion rather than an expectation, because the lines after it dereference the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->proto, c.proto) << c.text;
    EXPECT_EQ(r->type, c.type) << c.text;
    EXPECT_EQ(r->tcptype, c.tcp) << c.text;
    EXPECT_EQ(r->address, c.addr) << c.text;
    EXPECT_EQ(r->port, c.port) << c.text;
    // Formatting and parsing again gives the same candidate.
    auto again = candidate::parse(r->format());
    ASSERT_TRUE(again) << r->format();
    EXPECT_EQ(*again, *r);
  }
  auto first = candidate::parse(cases[0].text);
  // Exact text equality holds for this row because it already has the prefix, lower-case transport
  // and field order that format() writes. The "UDP" row would come back as "udp".
  EXPECT_EQ(first->format(), cases[0].text);
  EXPECT_EQ(first->relatedAddress, "0.0.0.0");
  // generation, ufrag and network-cost; raddr and rport go to their own members and are not
  // counted here.
  ASSERT_EQ(first->extensions.size(), 3u);
  EXPECT_EQ(first->extensions[1].second, "sK7u");
  EXPECT_TRUE(candidate::parse(cases[1].text)->isMDNS());
  // A ".local" name is no IP literal, so there is no address to return.
  EXPECT_FALSE(candidate::parse(cases[1].text)->resolved());
  EXPECT_EQ(candidate::parse(cases[3].text)->resolved()->toString(), "[2001:db8::5]:4443");
}

TEST(Candidate, RefusesBrokenLines) {
  const char* bad[] = {
      "",
      "candidate:1 1 udp 2130706431 10.0.0.1 5000",                      // no typ
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ bogus",            // unknown type
      "candidate:1 1 sctp 2130706431 10.0.0.1 5000 typ host",            // transport
      "candidate:1 0 udp 2130706431 10.0.0.1 5000 typ host",             // component 0
      "candidate:1 1 udp 2130706431 10.0.0.1 65536 typ host",            // port
      "candidate:1 1 udp 99999999999 10.0.0.1 5000 typ host",            // priority
      "candidate:1 1 udp -5 10.0.0.1 5000 typ host",                     // sign
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host generation",  // odd extensions
      "candidate:1 1 tcp 2130706431 10.0.0.1 5000 typ host",             // tcp without tcptype
      "candidate:1 1 tcp 2130706431 10.0.0.1 5000 typ host tcptype up",  // bad tcptype
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host tcptype active",
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host raddr a<b rport 1",
      "candidate:f@o 1 udp 2130706431 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ srflx raddr 10.0.0.2",  // raddr without rport
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ srflx rport 7",
      "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host x\ty",
  };
  // Passing the empty string checks that the field count is tested before the first field is read.
  for (auto b : bad) EXPECT_FALSE(candidate::parse(b)) << b;
}

TEST(Candidate, PriorityOrdersTypesAndTcpDirections) {
  auto host = candidatePriority(candidateType::host, transportProto::udp, tcpType::none, 65535);
  EXPECT_EQ(host, 2130706431u);  // the classic host priority
  EXPECT_GT(host, candidatePriority(candidateType::prflx, transportProto::udp, tcpType::none, 65535));
  // The type sits above the local preference, so 110 with preference 0 still beats 100 with
  // preference 65535.
  EXPECT_GT(candidatePriority(candidateType::prflx, transportProto::udp, tcpType::none, 0),
            candidatePriority(candidateType::srflx, transportProto::udp, tcpType::none, 65535));
  // With interface preference 10, the active local preference is 6<<13 | 10 = 49162 and the
  // passive one 4<<13 | 10 = 32778, so the direction decides.
  EXPECT_GT(candidatePriority(candidateType::host, transportProto::tcp, tcpType::active, 10),
            candidatePriority(candidateType::host, transportProto::tcp, tcpType::passive, 10));
}
