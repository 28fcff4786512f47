// Whether a web page answers at all: a GET whose host name is resolved
// through one named DNS server (net::lookup over UDP), sent without any
// proxy, stopping as soon as an answer's header is in; redirects are
// followed and resolved the same way.
#pragma once

#include <string>

#include "core/duration.h"
#include "net/dns_client.h"

namespace movralin::net {

struct PageProbeOptions {
  int dnsPort = 53;
  Duration dnsTryTimeout{3000};  // each UDP try of a look-up
  Duration timeout{5000};        // the whole request, redirects included
  std::string caFile;            // for https pages; empty: the system's store
  int maxRedirects = 10;
};

// True when any HTTP answer comes back (any status; a 3xx without Location
// counts as an answer), false when the request fails. False with `*local`
// set when the request could not start here.
bool pageAnswers(const std::string& url, const std::string& server, const PageProbeOptions& o,
                 LocalFailure* local = nullptr);

}  // namespace movralin::net
