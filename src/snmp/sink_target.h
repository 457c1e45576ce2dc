// Where a notification sink line of the agent's configuration sends to, as
// far as reopening the sink needs to know: "trapsink", "trap2sink" and
// "informsink" take options, then HOST [COMMUNITY [PORT]]; "trapsess" takes
// the options of a command-line tool and ends with HOST. A HOST may start with
// a transport domain ("tcp:host:port").
#pragma once

#include <sys/socket.h>

#include <string>

struct SinkTarget {
  // HOST as the line writes it: what log lines name (never the community).
  std::string host;
  // Reached over TCP: opening the sink connects, which can block.
  bool stream = false;
  // HOST without its domain, and the port when HOST names none.
  std::string address;
  std::string default_port = "162";
  bool ipv6 = false;
  // The host name in HOST that needs a look-up; "" when HOST gives the
  // library an address (or a port, or a path) it takes without one.
  std::string name;
  // Where `name` starts in HOST, and where HOST's word lies in the line.
  size_t name_begin = 0;
  size_t word_begin = 0;
  size_t word_end = 0;
};

// The target of `line`, the text after the configuration token `token`.
SinkTarget ParseSinkTarget(const std::string& token, const std::string& line);

// The socket address of `target` through the library (a name is looked up
// there and then: keep names away from the agent thread); false when it has
// none.
bool ResolveSinkTarget(const SinkTarget& target, sockaddr_storage* address, socklen_t* length);

// `line` (whose target is `target`) with the host name replaced by the
// numeric address `numeric` it was found to have, domain and port as written:
// the library opens the sink from it without a look-up.
std::string WithNumericAddress(const SinkTarget& target, const std::string& line, const std::string& numeric);
