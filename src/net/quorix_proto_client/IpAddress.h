#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace net::proto {

// Whether `text` is an IPv4 or IPv6 address (without brackets), as opposed to a host name:
// an address needs no lookup, and TLS verifies it against the certificate's IP entries.
inline bool isIpAddress(const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace net::proto
