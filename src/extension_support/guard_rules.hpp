// The request guard's rules as plain functions over the bytes a request
// carries (ASCII / latin-1 as received, or UTF-8 for text the framework
// already decoded: every byte the rules look for is ASCII, so both read the
// same). No Python objects: the guards around HTTP requests and websocket
// handshakes take every decision through these, so the rules cannot drift
// apart between them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::guard {

// An endpoint of the internal router: its path and the methods it answers.
struct internal_route {
    std::string path;
    std::vector<std::string> methods;
};

inline std::string_view path_of(const internal_route& r) { return r.path; }
template <class Text>
std::string_view path_of(const Text& p)
{
    return std::string_view(p);
}

// Paths that go to the application without a token: the framework's health
// probe and its documentation pages.
inline constexpr std::string_view default_public_paths[] = {"/health", "/docs", "/openapi.json"};

enum class path_kind { internal, public_path, guarded };

// What a request is, judged on the path the application's router matches
// (the request path less the root path a proxy mounts the service under),
// never on a URL rebuilt from headers: the router, not the URL parser,
// decides which endpoint runs, and on its method: an exemption covers only
// what the exempt endpoint itself answers, since the same path with another
// method can be routed to any route of the application (a catch-all such as
// "/{collection}/{item}" included).
//
// - `internal`: an endpoint of the internal router with a method it answers
//   (it checks its own secret);
// - `public_path`: one of `public_paths`, read with GET or HEAD (the health
//   probe, the documentation pages);
// - everything else is guarded: other methods and websocket handshakes
//   (`method` empty) on those paths, and every neighbour of them (a trailing
//   slash, a control character, a dot segment, another path under the
//   internal prefix).
template <class Internal, class Public>
path_kind classify_request(std::string_view routed_path, std::optional<std::string_view> method,
                           const Internal& internal, const Public& public_paths)
{
    if (!method) return path_kind::guarded;
    for (const auto& endpoint : internal) {
        if (routed_path != path_of(endpoint)) continue;
        for (const auto& answered : endpoint.methods)
            if (*method == std::string_view(answered)) return path_kind::internal;
    }
    if (*method != "GET" && *method != "HEAD") return path_kind::guarded;
    for (const auto& p : public_paths)
        if (routed_path == path_of(p)) return path_kind::public_path;
    return path_kind::guarded;
}

template <class Internal>
path_kind classify_request(std::string_view routed_path, std::optional<std::string_view> method,
                           const Internal& internal)
{
    return classify_request(routed_path, method, internal, default_public_paths);
}

// The path the router matches when the server mounts the application under
// `root_path` (an ASGI "path" that still carries its root path): the root
// path is removed only as a whole leading segment, as the framework's router
// does, so "/svc" does not eat the front of "/svcx/health".
inline std::string_view routed_path(std::string_view path, std::string_view root_path)
{
    if (root_path.empty() || !path.starts_with(root_path)) return path;
    if (path.size() == root_path.size()) return {};
    if (path[root_path.size()] == '/') return path.substr(root_path.size());
    return path;
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The longest token forwarded to the central service. Central services (and
// the proxies in front of them) refuse request heads beyond a few kilobytes;
// a longer token would turn into "central service unreachable" for a caller
// who never had a valid one, so it counts as unusable instead.
inline constexpr std::size_t max_token_length = 8 * 1024;

// A token is forwarded to the central service in a header: it must be made
// of printable ASCII only, and no longer than max_token_length. Anything
// else (controls, blanks, latin-1 or UTF-8 bytes, an oversized value) could
// not be sent, and a request that carries it is treated as one without a
// token instead of reporting the central service as down.
inline bool usable_token(std::string_view token)
{
    if (token.empty() || token.size() > max_token_length) return false;
    for (char c : token)
        if (c < '!' || c > '~') return false;
    return true;
}

// The token of an "authorization" header: the scheme word "bearer" in any
// letter case, exactly one blank, then the text up to the next blank (or the
// end). A second blank right after the scheme word gives an empty token.
// Empty when the header is absent, names another scheme, or its token is not
// usable, so the caller falls back to the cookie.
inline std::string_view bearer_token(std::optional<std::string_view> authorization)
{
    constexpr std::string_view scheme = "bearer ";
    if (!authorization || authorization->size() < scheme.size()) return {};
    if (!equal_ignoring_ascii_case(authorization->substr(0, scheme.size()), scheme)) return {};
    std::string_view rest = authorization->substr(scheme.size());
    std::string_view token = rest.substr(0, rest.find(' '));
    return usable_token(token) ? token : std::string_view{};
}

// Browsers (whose accept value lists "text/html") go to the login page;
// every other client gets a plain 401.
inline bool wants_html(std::optional<std::string_view> accept)
{
    return accept && accept->find("text/html") != std::string_view::npos;
}

// Methods a browser sends cross-origin without asking; a cookie session may
// read with them but never write.
inline bool is_safe_method(std::string_view method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Whether `origin` (a serialised origin, "scheme://host[:port]") names the
// service that `host` (the Host header, "host[:port]") addresses. Host names
// compare without letter case and the scheme's default port counts as
// absent on both sides. "null", a missing Host and anything that is not a
// plain origin never match.
inline bool same_origin(std::string_view origin, std::optional<std::string_view> host)
{
    if (!host) return false;
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = origin.substr(0, sep);
    std::string_view authority = origin.substr(sep + 3);
    std::string_view default_port = equal_ignoring_ascii_case(scheme, "http") || equal_ignoring_ascii_case(scheme, "ws")
                                        ? ":80"
                                    : equal_ignoring_ascii_case(scheme, "https") || equal_ignoring_ascii_case(scheme, "wss")
                                        ? ":443"
                                        : "";
    auto without_default_port = [&](std::string_view a) {
        if (!default_port.empty() && a.ends_with(default_port)) a.remove_suffix(default_port.size());
        return a;
    };
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
    return equal_ignoring_ascii_case(without_default_port(authority), without_default_port(*host));
}

template <class Origins>
bool is_trusted(std::string_view origin, const Origins& trusted_origins)
{
    for (const auto& t : trusted_origins)
        if (equal_ignoring_ascii_case(origin, std::string_view(t))) return true;
    return false;
}

// A request authenticated by the cookie alone that would change something
// (any method but GET, HEAD and OPTIONS) from another origin: a page
// elsewhere made the browser send it along with the user's cookie. The
// browser's own Sec-Fetch-Site verdict decides when present ("same-origin",
// or "none" for what the user typed); without it, an Origin header that
// names another host or port (or "null") does. Clients that send neither
// header are not browsers acting for another page and pass. An Origin listed
// in `trusted_origins` passes too.
template <class Origins = std::initializer_list<std::string_view>>
bool cross_origin_cookie_write(std::string_view method, std::optional<std::string_view> sec_fetch_site,
                               std::optional<std::string_view> origin, std::optional<std::string_view> host,
                               const Origins& trusted_origins = {})
{
    if (is_safe_method(method)) return false;
    if (origin && is_trusted(*origin, trusted_origins)) return false;
    if (sec_fetch_site) return *sec_fetch_site != "same-origin" && *sec_fetch_site != "none";
    return origin && !same_origin(*origin, host);
}

// A websocket handshake authenticated by the cookie alone from a page of
// another origin (cross-site websocket hijacking): browsers always send
// Origin on handshakes and the same-origin policy does not apply to them,
// so an Origin that is not the service's own is refused.
template <class Origins = std::initializer_list<std::string_view>>
bool cross_site_websocket(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                          const Origins& trusted_origins = {})
{
    if (!origin || is_trusted(*origin, trusted_origins)) return false;
    return !same_origin(*origin, host);
}

// Whitespace as the framework's str.strip() sees a latin-1 character.
inline bool is_cookie_space(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

inline std::string_view strip_cookie_text(std::string_view s)
{
    while (!s.empty() && is_cookie_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_cookie_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A cookie value as the standard library unquotes it: a value in double
// quotes loses them, and inside, \ooo (octal, first digit 0-3) gives that
// byte and \c gives c (any c but a newline); other values stay as they are.
inline std::string unquote_cookie(std::string_view value)
{
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '\\' && i + 3 < inner.size() && in(inner[i + 1], '0', '3') && in(inner[i + 2], '0', '7') &&
            in(inner[i + 3], '0', '7')) {
            out.push_back(static_cast<char>(((inner[i + 1] - '0') << 6) | ((inner[i + 2] - '0') << 3) |
                                            (inner[i + 3] - '0')));
            i += 3;
        } else if (c == '\\' && i + 1 < inner.size() && inner[i + 1] != '\n') {
            out.push_back(inner[i + 1]);
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The value of cookie `name` in a Cookie header, parsed as the framework's
// own cookie parser does, so both guards see the token the application would
// see: chunks split at ";", a chunk with "=" splits at the first one
// (otherwise its name is empty and the whole chunk is the value), both parts
// stripped, chunks empty on both sides skipped, the last of several chunks
// with the same name wins, the value unquoted. None when the cookie is absent.
inline std::optional<std::string> parse_cookie(std::string_view header, std::string_view name)
{
    std::optional<std::string_view> found;
    for (;;) {
        std::size_t end = header.find(';');
        std::string_view chunk = header.substr(0, end);
        std::size_t eq = chunk.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view() : chunk.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? chunk : chunk.substr(eq + 1);
        key = strip_cookie_text(key);
        value = strip_cookie_text(value);
        if ((!key.empty() || !value.empty()) && key == name) found = value;
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    if (!found) return std::nullopt;
    return unquote_cookie(*found);
}

}  // namespace halvo::guard
