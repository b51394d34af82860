#include <gtest/gtest.h>

#include "rtc/stun/stun.h"

using namespace tarno;
using namespace tarno::rtc;

namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 §2.1 sample request and §2.2 sample IPv4 response.
const auto sampleRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e207465737420636c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");
const auto sampleResponse = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
constexpr std::string_view samplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

}  // namespace

TEST(Stun, DecodesRFC5769Vectors) {
  auto req = stun::message::parse(sampleRequest);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->type(), stun::bindingRequest);
  EXPECT_EQ(req->cls(), stun::messageClass::request);
  EXPECT_EQ(req->username(), "evtj:h6vY");
  EXPECT_EQ(req->software(), "STUN test client");
  EXPECT_EQ(req->priority(), 0x6e0001ffu);
  EXPECT_EQ(req->iceControlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(req->iceControlling());
  EXPECT_TRUE(req->checkIntegrity(samplePassword));
  EXPECT_FALSE(req->checkIntegrity(std::string_view("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(req->before(stun::attr::username));
  EXPECT_FALSE(req->before(stun::attr::fingerprint));

  auto resp = stun::message::parse(sampleResponse);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->cls(), stun::messageClass::success);
  EXPECT_EQ(resp->transaction(), req->transaction());
  auto xa = resp->xorMappedAddress();
  ASSERT_TRUE(xa);
  EXPECT_EQ(xa->toString(), "192.0.2.1:32853");
  EXPECT_TRUE(resp->checkIntegrity(samplePassword));
}

TEST(Stun, BuildRoundTripsEveryAttribute) {
  for (auto ip : {"203.0.113.9", "2001:db8:1234:5678:11:2233:4455:6677"}) {
    auto a = address::parse(ip, 40000);
    ASSERT_TRUE(a);
    stun::builder b(stun::bindingSuccess);
    b.username("abcd:efgh")
        .software("tarno")
        .xorMappedAddress(*a)
        .mappedAddress(*a)
        .priority(1862270975)
        .useCandidate()
        .iceControlling(0x0102030405060708ull)
        .errorCode(487, "Role Conflict")
        .integrity(std::string_view("pass"))
        .fingerprint();
    auto m = stun::message::parse(b.bytes());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->transaction(), b.transaction());
    EXPECT_EQ(m->username(), "abcd:efgh");
    EXPECT_EQ(m->software(), "tarno");
    EXPECT_EQ(m->xorMappedAddress(), a);
    EXPECT_EQ(m->mappedAddress(), a);
    EXPECT_EQ(m->priority(), 1862270975u);
    EXPECT_TRUE(m->useCandidate());
    EXPECT_EQ(m->iceControlling(), 0x0102030405060708ull);
    ASSERT_TRUE(m->errorCode());
    EXPECT_EQ(m->errorCode()->code, 487);
    EXPECT_EQ(m->errorCode()->reason, "Role Conflict");
    EXPECT_TRUE(m->checkIntegrity(std::string_view("pass")));
    EXPECT_FALSE(m->checkIntegrity(std::string_view("pas")));
  }
}

TEST(Stun, FirstAttributeWinsAndIntegrityCoversOnlyWhatPrecedesIt) {
  stun::builder b(stun::bindingRequest);
  b.username("first").username("second").integrity(std::string_view("k"));
  // An attribute appended after MESSAGE-INTEGRITY (allowed only for FINGERPRINT) is not
  // covered by it; before() tells callers not to trust it.
  b.priority(7).fingerprint();
  auto m = stun::message::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->username(), "first");
  EXPECT_TRUE(m->checkIntegrity(std::string_view("k")));
  EXPECT_TRUE(m->before(stun::attr::username));
  EXPECT_FALSE(m->before(stun::attr::priority));
  EXPECT_FALSE(m->before(stun::attr::useCandidate));
}

TEST(Stun, RefusesMalformedMessages) {
  auto good = stun::builder(stun::bindingRequest).username("a:b").fingerprint().take();
  auto mutate = [&](auto fn) {
    auto v = good;
    fn(v);
    return v;
  };
  struct tc {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<tc> cases = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"top bits", mutate([](auto& v) { v[0] |= 0x40; })},
      {"cookie", mutate([](auto& v) { v[4] ^= 1; })},
      {"length not multiple of 4", mutate([](auto& v) { v[3] += 1; })},
      {"length too long", mutate([](auto& v) { v[3] += 4; })},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 4)},
      {"attribute past end", mutate([](auto& v) { v[22] = 0x40; })},
      {"fingerprint wrong", mutate([](auto& v) { v.back() ^= 1; })},
      {"username byte flipped", mutate([](auto& v) { v[24] ^= 1; })},
  };
  for (auto& c : cases) EXPECT_FALSE(stun::message::parse(c.data)) << c.name;
  EXPECT_TRUE(stun::message::parse(good));
  // A header alone (20 bytes, no attributes) is a valid message.
  auto bare = stun::builder(stun::bindingRequest).take();
  EXPECT_EQ(bare.size(), 20u);
  EXPECT_TRUE(stun::message::parse(bare));
}

TEST(Stun, ClassesMethodsAndDemux) {
  EXPECT_EQ(stun::classOf(stun::bindingRequest), stun::messageClass::request);
  EXPECT_EQ(stun::classOf(stun::bindingIndication), stun::messageClass::indication);
  EXPECT_EQ(stun::classOf(stun::bindingSuccess), stun::messageClass::success);
  EXPECT_EQ(stun::classOf(stun::bindingError), stun::messageClass::error);
  EXPECT_EQ(stun::methodOf(stun::bindingError), 1);
  EXPECT_TRUE(stun::looksLikeSTUN(sampleRequest));
  auto dtlsLike = sampleRequest;
  dtlsLike[0] = 22;
  EXPECT_FALSE(stun::looksLikeSTUN(dtlsLike));
  EXPECT_NE(stun::newTransactionID(), stun::newTransactionID());
}

TEST(Address, ParseFormatAndClasses) {
  EXPECT_EQ(address::parseHostPort("[::1]:443")->toString(), "[::1]:443");
  EXPECT_EQ(address::parseHostPort("10.0.0.1:9")->toString(), "10.0.0.1:9");
  EXPECT_FALSE(address::parseHostPort("::1:443"));
  EXPECT_FALSE(address::parseHostPort("10.0.0.1:70000"));
  EXPECT_FALSE(address::parse("abc.local"));
  EXPECT_TRUE(address::parse("127.0.0.2")->isLoopback());
  EXPECT_TRUE(address::parse("::ffff:127.0.0.1")->isLoopback());
  EXPECT_EQ(address::parse("::ffff:1.2.3.4")->unmapped().ipText(), "1.2.3.4");
  EXPECT_TRUE(address::parse("fe80::1%eth0")->isLinkLocal());
  EXPECT_TRUE(address::parse("0.0.0.0")->isUnspecified());
}
