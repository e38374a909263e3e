#pragma once

#include <functional>
#include <string>

// Which proxy a call to the service goes through, as Linux users and administrators
// set one: the administrator's proxy setting first (a proxy URL, or "direct"), then
// the environment with the conventions of curl (http_proxy for http, https_proxy or
// HTTPS_PROXY for https, all_proxy or ALL_PROXY for either; no_proxy or NO_PROXY: a
// list of host names, each matching itself and the names under it, and "*" for
// every host), then the desktop's own setting. No OS here: the caller hands in the
// environment and the desktop's answer.
namespace proxychoice {

struct Proxy {
    bool direct = true;
    std::string host;
    int port = 0;
    std::string user;     // percent-decoded from the URL's user part; empty: none
    std::string password; // never logged, shown or written
    std::string source;   // where it came from: "proxy setting", "https_proxy", "desktop"
    std::string error;    // set when the chosen setting cannot be used; the call fails
    // host:port, for the log: without the user part.
    std::string shown() const;
};

// A proxy text: "host", "host:port" or "http://[user[:password]@]host[:port][/]";
// 1080 when no port is given, as curl does. false with error for any other scheme
// or a text without a host.
bool parseProxyUrl(const std::string& text, Proxy& proxy);

// Whether the no_proxy list names the host.
bool bypasses(const std::string& noProxy, const std::string& host);

// The host of an endpoint URL, lower case, without brackets.
std::string endpointHost(const std::string& endpoint);

using Lookup = std::function<std::string(const char* name)>;
// The desktop's proxy for the endpoint: empty or "direct://" for none, else a URL.
using DesktopLookup = std::function<std::string(const std::string& endpoint)>;

// setting: the INI's proxy value (empty: not set). "direct" or "none" forces a
// direct connection; any other value is the proxy for every call.
Proxy choose(const std::string& endpoint, const std::string& setting, const Lookup& environment,
             const DesktopLookup& desktop);

} // namespace proxychoice
