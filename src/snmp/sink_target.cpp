/*
 * Splits a notification sink line as the library's configuration reader does, and finds HOST, its
 * transport domain, its default port and any host name inside it. ParseSinkTarget picks HOST from
 * the words Words returns, strips a known domain prefix and lets FindName locate a name that needs
 * a look-up. ResolveSinkTarget builds a socket address through the library's parsers.
 * WithNumericAddress uses the recorded offsets to splice a numeric address into the line in place
 * of the name.
 */
#include "snmp/sink_target.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmpIPv4BaseDomain.h>
#include <net-snmp/library/snmpIPv6BaseDomain.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>

#include <vector>

namespace {

// named is false only for unix, whose address is a path.
struct Domain {
  const char* name;
  bool stream;
  bool ipv6;
  bool named;  // addresses hosts, which may go by name
};

// The library's names of the domains a notification can travel over.
const Domain kDomains[] = {
    {"udp", false, false, true},     {"udp6", false, true, true},      {"udpv6", false, true, true},
    {"udpipv6", false, true, true},  {"tcp", true, false, true},       {"tcp6", true, true, true},
    {"tcpv6", true, true, true},     {"tcpipv6", true, true, true},    {"tlstcp", true, false, true},
    {"dtlsudp", false, false, true}, {"unix", false, false, false},
};

// Options of the sink lines that take a value.
const char* const kValueOptions[] = {"-profile", "-name", "-tag", "-s"};

struct Word {
  std::string text;
  // Where it lies in the line, quotes included.
  size_t begin;
  size_t end;
};

// The words of `line`, quoting as the library's configuration reader does.
std::vector<Word> Words(const std::string& line) {
  // copy_nword needs a writable NUL-terminated buffer; the word buffer is longer than the line, so
  // no word is cut.
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  std::vector<char> word(text.size() + 1);
  std::vector<Word> words;
  char* next = text.data();
  while (next != nullptr && *next != '\0') {
    size_t begin = static_cast<size_t>(next - text.data());
    word[0] = '\0';
    next = copy_nword(next, word.data(), static_cast<int>(word.size()));
    size_t end = next != nullptr ? static_cast<size_t>(next - text.data()) : line.size();
    // The reader steps over the white space after the word too.
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (word[0] != '\0') words.push_back({word.data(), begin, end});
  }
  return words;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsNumericAddress(const std::string& text, bool ipv6) {
  in6_addr storage{};
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), &storage) == 1;
}

// The host name in `target.address` (which starts at `offset` in HOST), as
// the library splits an address: "[host]:port", a port alone, an IPv6
// address, "host:port" or "host".
void FindName(SinkTarget* target, size_t offset) {
  const std::string& address = target->address;
  if (address.empty() || AllDigits(address)) return;
  size_t begin = 0;
  size_t end = address.size();
  if (address[0] == '[') {
    // For "[fe80::1]:162" the host lies between the brackets; without a closing bracket no name is
    // taken.
    end = address.find(']');
    if (end == std::string::npos) return;
    begin = 1;
  } else if (target->ipv6 && IsNumericAddress(address, true)) {
    return;
  } else {
    size_t colon = address.rfind(':');
    // For IPv4 the last colon starts the port; for IPv6 only when digits follow, so "h6:162" gives
    // "h6".
    if (colon != std::string::npos && (!target->ipv6 || AllDigits(address.substr(colon + 1)))) end = colon;
  }
  std::string host = address.substr(begin, end - begin);
  if (host.empty() || IsNumericAddress(host, target->ipv6)) return;
  target->name = host;
  // Measured in HOST: for "tcp:[h]:10162", offset 4 plus begin 1 gives 5.
  target->name_begin = offset + begin;
}

bool TakesValue(const std::string& option) {
  for (const char* name : kValueOptions) {
    if (option == name) return true;
  }
  return false;
}

}  // namespace

SinkTarget ParseSinkTarget(const std::string& token, const std::string& line) {
  SinkTarget target;
  std::vector<Word> words = Words(line);
  const Word* host = nullptr;
  if (token == "trapsess") {
    if (!words.empty()) host = &words.back();
  } else {
    std::vector<const Word*> positional;
    for (size_t i = 0; i < words.size(); ++i) {
      // Words drops empty words, so text[0] exists. An option that takes a value skips that value
      // too, so in "-name x host" host comes first.
      if (words[i].text[0] == '-') {
        if (TakesValue(words[i].text)) ++i;
        continue;
      }
      positional.push_back(&words[i]);
    }
    if (!positional.empty()) host = positional[0];
    // The positionals are HOST, COMMUNITY and PORT; a third one replaces 162.
    if (positional.size() > 2) target.default_port = positional[2]->text;
  }
  if (host == nullptr) return target;
  target.host = host->text;
  target.word_begin = host->begin;
  target.word_end = host->end;

  target.address = target.host;
  size_t offset = 0;
  bool named = true;
  // Only the text before the first colon can be a domain, matched without regard to case;
  // "host:162" matches none and keeps UDP over IPv4.
  size_t colon = target.host.find(':');
  if (colon != std::string::npos) {
    std::string prefix = target.host.substr(0, colon);
    for (const Domain& domain : kDomains) {
      if (strcasecmp(prefix.c_str(), domain.name) != 0) continue;
      target.stream = domain.stream;
      target.ipv6 = domain.ipv6;
      named = domain.named;
      offset = colon + 1;
      target.address = target.host.substr(offset);
      break;
    }
  }
  // Brackets mean IPv6 whatever the domain says, as in "[::1]:162".
  if (!target.address.empty() && target.address[0] == '[') target.ipv6 = true;
  if (named) FindName(&target, offset);
  return target;
}

bool ResolveSinkTarget(const SinkTarget& target, sockaddr_storage* address, socklen_t* length) {
  if (target.address.empty()) return false;
  *address = {};
  if (target.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(address);
    if (netsnmp_sockaddr_in6_2(in6, target.address.c_str(), target.default_port.c_str()) == 0) return false;
    in6->sin6_family = AF_INET6;
    *length = sizeof *in6;
    return true;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(address);
  if (netsnmp_sockaddr_in2(in, target.address.c_str(), target.default_port.c_str()) == 0) return false;
  in->sin_family = AF_INET;
  *length = sizeof *in;
  return true;
}

std::string WithNumericAddress(const SinkTarget& target, const std::string& line, const std::string& numeric) {
  if (target.name.empty()) return line;
  // An IPv6 address goes in brackets unless the name already was: its
  // colons would read as the port's.
  bool bracket = target.ipv6 && (target.name_begin == 0 || target.host[target.name_begin - 1] != '[');
  std::string host = target.host.substr(0, target.name_begin) + (bracket ? "[" + numeric + "]" : numeric) +
                     target.host.substr(target.name_begin + target.name.size());
  // Only HOST's span, quotes included, is replaced; the options and the community stay as written.
  return line.substr(0, target.word_begin) + host + line.substr(target.word_end);
}
