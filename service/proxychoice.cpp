/*
 * Chooses the proxy for one call to an endpoint, in a fixed order. A non-empty proxy setting
 * decides alone. Otherwise the environment variables for the endpoint's scheme decide, unless
 * no_proxy names the host. Otherwise the desktop's answer decides, and no_proxy is checked first
 * there too. Each proxy text goes through parseProxyUrl; a text it rejects becomes a direct Proxy
 * that carries the error. The source field records which setting or variable decided.
 */
#include "service/proxychoice.h"

#include <QByteArray>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <sstream>

namespace proxychoice {

namespace {

constexpr int kDefaultProxyPort = 1080;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    // Only spaces and tabs are trimmed; an all-blank value comes back empty, which firstSet and
    // choose treat as not set.
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Dotted digits or anything with a colon: an address, which matches only itself.
bool isAddress(const std::string& host) {
    return host.find(':') != std::string::npos ||
           (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos);
}

bool isHttps(const std::string& endpoint) {
    return lower(endpoint).rfind("https:", 0) == 0;
}

// The first variable of the names that is set and not empty.
std::string firstSet(const Lookup& environment, std::initializer_list<const char*> names,
                     std::string& which) {
    // The order of the names is their priority, so the lower-case variable wins when both are set.
    for (const char* name : names) {
        const std::string value = trimmed(environment(name));
        if (!value.empty()) {
            which = name;
            return value;
        }
    }
    return {};
}

Proxy fromText(const std::string& text, const std::string& source) {
    Proxy proxy;
    proxy.source = source;
    // On failure the Proxy stays direct but keeps the error from parseProxyUrl, so the call fails
    // with a reason instead of silently going direct.
    if (!parseProxyUrl(text, proxy))
        proxy.direct = true;
    return proxy;
}

} // namespace

std::string Proxy::shown() const {
    if (direct)
        return "direct";
    // An IPv6 host is bracketed so that its port stays readable: host "::1" with port 8080 shows
    // as "[::1]:8080".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

bool parseProxyUrl(const std::string& text, Proxy& proxy) {
    std::string value = trimmed(text);
    // A bare "host:3128" gets a scheme so that QUrl reads a host and a port, not a scheme named
    // "host".
    if (value.find("://") == std::string::npos)
        value = "http://" + value;
    const QUrl url(QString::fromStdString(value), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        // RemoveUserInfo keeps any user and password in the text out of the message.
        proxy.error = "the proxy \"" + url.toDisplayString(QUrl::RemoveUserInfo).toStdString() +
                      "\" names no host";
        return false;
    }
    if (url.scheme().toLower() != QLatin1String("http")) {
        proxy.error = "proxies of the scheme " + url.scheme().toStdString() +
                      " are not supported; name an http:// proxy";
        return false;
    }
    proxy.direct = false;
    proxy.host = url.host().toStdString();
    proxy.port = url.port(kDefaultProxyPort);
    proxy.user = url.userName(QUrl::FullyDecoded).toStdString();
    proxy.password = url.password(QUrl::FullyDecoded).toStdString();
    return true;
}

bool bypasses(const std::string& noProxy, const std::string& host) {
    const std::string name = lower(host);
    std::stringstream list(noProxy);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        entry = lower(trimmed(entry));
        if (entry == "*")
            return true;
        // A leading dot, and a port, say nothing more than the name itself.
        if (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        // A port is cut only when there is exactly one colon, so "name:8080" becomes "name" while
        // an unbracketed IPv6 address keeps its colons.
        if (const auto colon = entry.rfind(':');
            colon != std::string::npos && entry.find(':') == colon)
            entry.erase(colon);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.empty())
            continue;
        if (name == entry)
            return true;
        // A name under it; an address matches only itself.
        if (!isAddress(name) && name.size() > entry.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string endpointHost(const std::string& endpoint) {
    // QUrl gives an IPv6 host without brackets, matching the unbracketed no_proxy entries.
    return lower(QUrl(QString::fromStdString(endpoint)).host().toStdString());
}

Proxy choose(const std::string& endpoint, const std::string& setting, const Lookup& environment,
             const DesktopLookup& desktop) {
    const std::string configured = trimmed(setting);
    if (!configured.empty()) {
        const std::string word = lower(configured);
        // A default Proxy is direct with no error, so the call goes out without a proxy.
        if (word == "direct" || word == "none") {
            Proxy proxy;
            proxy.source = "proxy setting";
            return proxy;
        }
        return fromText(configured, "proxy setting");
    }
    std::string which;
    // The endpoint's scheme picks the variable list; the all_proxy names serve both schemes as
    // fallbacks.
    const std::string fromEnvironment =
        isHttps(endpoint)
            ? firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, which)
            // Not HTTP_PROXY: a CGI program gets the client's Proxy header under that name.
            : firstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"}, which);
    if (!fromEnvironment.empty()) {
        std::string list;
        const std::string noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}, list);
        // When no_proxy names the host, the result is direct and its source names the no_proxy
        // variable that matched.
        if (bypasses(noProxy, endpointHost(endpoint))) {
            Proxy proxy;
            proxy.source = list;
            return proxy;
        }
        return fromText(fromEnvironment, which);
    }
    std::string noProxyName;
    const std::string noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}, noProxyName);
    // Without a desktop lookup, or when the host is bypassed, the result is direct with an empty
    // source.
    if (!desktop || bypasses(noProxy, endpointHost(endpoint)))
        return Proxy{};
    const std::string fromDesktop = trimmed(desktop(endpoint));
    if (fromDesktop.empty() || lower(fromDesktop).rfind("direct://", 0) == 0) {
        Proxy proxy;
        proxy.source = "desktop";
        return proxy;
    }
    return fromText(fromDesktop, "desktop");
}

} // namespace proxychoice
