/*
 * Covers three steps on a sink line: ParseSinkTarget splits the directive token and the rest of
 * the line into a target; ResolveSinkTarget turns a literal address into a socket address;
 * WithNumericAddress puts a looked-up address in place of a name. The last test re-parses each
 * rewritten line to check that no name is left for the library to look up.
 */
#include "snmp/sink_target.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// host is the transport and address as written, without quotes or spacing; address drops the
// transport prefix; default_port is "162" unless a trapsink line ends in a port, as "public 2162"
// gives "2162".
TEST(SinkTargetTest, HostPortAndTransportOfEachKindOfLine) {
  struct Case {
    const char* token;
    const char* line;
    const char* host;
    bool stream;
    const char* address;
    const char* default_port;
    // True for a bracketed IPv6 literal or a tcp6/tcpv6 prefix, as "[::1]:1162" shows.
    bool ipv6;
  } cases[] = {
      {"trap2sink", "127.0.0.1:1162 public", "127.0.0.1:1162", false, "127.0.0.1:1162", "162", false},
      {"trap2sink", "tcp:127.0.0.1:1162 public", "tcp:127.0.0.1:1162", true, "127.0.0.1:1162", "162", false},
      {"trapsink", "TCP:receiver.example public 2162", "TCP:receiver.example", true, "receiver.example", "2162",
       false},
      {"informsink", "-name n1 -tag t1 -s 127.0.0.2 -profile p tcp6:[::1]:1162 secret", "tcp6:[::1]:1162", true,
       "[::1]:1162", "162", true},
      {"trap2sink", "  udp:127.0.0.1   \"a community\"  ", "udp:127.0.0.1", false, "127.0.0.1", "162", false},
      {"trap2sink", "[::1]:1162 public", "[::1]:1162", false, "[::1]:1162", "162", true},
      {"trapsess", "-v 2c -c public tcpv6:[::1]:1162", "tcpv6:[::1]:1162", true, "[::1]:1162", "162", true},
      {"trapsess", "-v 2c -c public -Ci 127.0.0.1:1162", "127.0.0.1:1162", false, "127.0.0.1:1162", "162", false},
      {"trapsess", "-v 3 -u user -l authNoPriv -a SHA -A secret tlstcp:127.0.0.1:10161", "tlstcp:127.0.0.1:10161",
       true, "127.0.0.1:10161", "162", false},
      {"trap2sink", "", "", false, "", "162", false},
  };
  for (const Case& c : cases) {
    SinkTarget target = ParseSinkTarget(c.token, c.line);
    SCOPED_TRACE(std::string(c.token) + " " + c.line);
    EXPECT_EQ(c.host, target.host);
    EXPECT_EQ(c.stream, target.stream);
    EXPECT_EQ(c.address, target.address);
    EXPECT_EQ(c.default_port, target.default_port);
    EXPECT_EQ(c.ipv6, target.ipv6);
  }
}

// One address and length are reused across the calls, so each assertion checks what the latest
// call wrote.
TEST(SinkTargetTest, ResolvesLiteralAddressesWithTheirPortOrTheDefault) {
  sockaddr_storage address{};
  socklen_t length = 0;
  ASSERT_TRUE(ResolveSinkTarget(ParseSinkTarget("trap2sink", "tcp:127.0.0.1:1162 public"), &address, &length));
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  EXPECT_EQ(AF_INET, in->sin_family);
  EXPECT_EQ(sizeof(sockaddr_in), length);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), in->sin_addr.s_addr);
  EXPECT_EQ(1162, ntohs(in->sin_port));

  // With no port in the address, the number after the community gives it: 2162 here.
  ASSERT_TRUE(ResolveSinkTarget(ParseSinkTarget("trap2sink", "tcp:127.0.0.1 public 2162"), &address, &length));
  EXPECT_EQ(2162, ntohs(in->sin_port));

  // No port and no trailing number: the default 162 applies, and the length grows to that of an
  // IPv6 address.
  ASSERT_TRUE(ResolveSinkTarget(ParseSinkTarget("trap2sink", "tcp6:[::1] public"), &address, &length));
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  EXPECT_EQ(AF_INET6, in6->sin6_family);
  EXPECT_EQ(sizeof(sockaddr_in6), length);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr));
  EXPECT_EQ(162, ntohs(in6->sin6_port));

  // An empty line yields no address, so resolution fails.
  EXPECT_FALSE(ResolveSinkTarget(ParseSinkTarget("trap2sink", ""), &address, &length));
}

// Only the host part of the line is swapped; options, spacing and the community stay as written.
TEST(SinkTargetTest, NamesNeedALookUpAndAreReplacedByTheAddressTheyHad) {
  struct Case {
    const char* token;
    const char* line;
    const char* name;      // "" for an address the library takes as it is
    const char* numeric;   // what the look-up found
    // An IPv6 answer is bracketed, as "udp6:sink1.example.invalid" becomes "udp6:[2001:db8::1]",
    // and quotes around a host and port are dropped.
    const char* replaced;  // the line the library then opens the sink from
  } cases[] = {
      {"trap2sink", "sink1.example.invalid public", "sink1.example.invalid", "192.0.2.1", "192.0.2.1 public"},
      {"trap2sink", "tcp:sink1.example.invalid:162 public", "sink1.example.invalid", "192.0.2.1",
       "tcp:192.0.2.1:162 public"},
      {"trapsink", "  udp:sink1.example.invalid   \"a community\" 2162", "sink1.example.invalid", "192.0.2.1",
       "  udp:192.0.2.1   \"a community\" 2162"},
      {"trap2sink", "\"sink1.example.invalid:1162\" public", "sink1.example.invalid", "192.0.2.1",
       "192.0.2.1:1162 public"},
      {"informsink", "-name n1 -s sink2.example.invalid tcp6:sink1.example.invalid:1162 secret",
       "sink1.example.invalid", "2001:db8::1", "-name n1 -s sink2.example.invalid tcp6:[2001:db8::1]:1162 secret"},
      {"trap2sink", "udp6:[sink1.example.invalid]:1162 public", "sink1.example.invalid", "2001:db8::1",
       "udp6:[2001:db8::1]:1162 public"},
      {"trap2sink", "udp6:sink1.example.invalid public", "sink1.example.invalid", "2001:db8::1",
       "udp6:[2001:db8::1] public"},
      {"trapsess", "-v 2c -c public sink1.example.invalid:1162", "sink1.example.invalid", "192.0.2.1",
       "-v 2c -c public 192.0.2.1:1162"},
      {"trap2sink", "localhost public", "localhost", "127.0.0.1", "127.0.0.1 public"},
      // Addresses, ports and paths: nothing to look up, the line stays.
      {"trap2sink", "127.0.0.1:1162 public", "", "", "127.0.0.1:1162 public"},
      {"trap2sink", "tcp:127.0.0.1 public", "", "", "tcp:127.0.0.1 public"},
      {"trap2sink", "[::1]:1162 public", "", "", "[::1]:1162 public"},
      {"trap2sink", "udp6:::1 public", "", "", "udp6:::1 public"},
      {"trap2sink", "tcp6:[::1] public", "", "", "tcp6:[::1] public"},
      {"trap2sink", "1162 public", "", "", "1162 public"},
      {"trap2sink", "unix:/run/receiver.sock public", "", "", "unix:/run/receiver.sock public"},
      {"trap2sink", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.line);
    SinkTarget target = ParseSinkTarget(c.token, c.line);
    EXPECT_EQ(c.name, target.name);
    // For the literal cases numeric is empty and the line must come back unchanged.
    std::string replaced = WithNumericAddress(target, c.line, c.numeric);
    EXPECT_EQ(c.replaced, replaced);
    // What the library is handed names no host any more.
    EXPECT_EQ("", ParseSinkTarget(c.token, replaced).name);
  }
}

}  // namespace
