/*
 * Turns a host and port, or a DNS-SD announcement, into a socket address with a printable
 * description, or into an error text. Browsing runs Avahi's poll loop on the calling thread: the
 * browser callback starts a resolver for each matching service, the resolver callback stores the
 * first address found, and the loop ends on that, on an error or at the deadline. A build without
 * Avahi keeps the same function, which then only returns an error text.
 */
#include "Discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Terminal.h"

#ifdef ORVO_REMOTE_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#endif

namespace orvo::remote {

namespace {

// The brackets keep an IPv6 address apart from the port, as both use colons. Any family but
// AF_INET6 is read as IPv4.
std::string describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

std::variant<Endpoint, std::string> resolveEndpoint(const std::string& host, std::uint16_t port) {
    // Either IP version will do, and asking for datagram sockets avoids a separate result for each
    // socket type. Only the first result is used.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        return "cannot resolve " + host + ": " + gai_strerror(error);
    }
    Endpoint endpoint;
    // The result list is freed below, so the address is copied out first; sockaddr_storage has
    // room for either family.
    std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
    endpoint.length = found->ai_addrlen;
    freeaddrinfo(found);
    endpoint.description = describe(endpoint.address);
    return endpoint;
}

#ifdef ORVO_REMOTE_AVAHI

namespace {

// Shared by the Avahi callbacks and the loop in browseEndpoint. The loop stops once `endpoint` or
// `error` is set; without `wanted`, any service name matches.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    std::optional<std::string> wanted;
    std::optional<Endpoint> endpoint;
    std::string serviceName;
    std::string error;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char*, const AvahiAddress* address,
              uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    // One receiver can be resolved several times, for instance over two interfaces or both IP
    // versions. The first answer is kept and later ones are ignored.
    if (event == AVAHI_RESOLVER_FOUND && !browse->endpoint) {
        Endpoint endpoint;
        if (address->proto == AVAHI_PROTO_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(endpoint.address);
            v4.sin_family = AF_INET;
            // Avahi gives the address in network byte order already, but the port in host order,
            // so only the port is converted.
            v4.sin_addr.s_addr = address->data.ipv4.address;
            v4.sin_port = htons(port);
            endpoint.length = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(endpoint.address);
            v6.sin6_family = AF_INET6;
            std::memcpy(&v6.sin6_addr, address->data.ipv6.address, sizeof v6.sin6_addr);
            v6.sin6_port = htons(port);
            // A link-local address is only meaningful with the interface it was seen on.
            if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) v6.sin6_scope_id = static_cast<uint32_t>(interface);
            endpoint.length = sizeof v6;
        }
        endpoint.description = describe(endpoint.address);
        browse->endpoint = endpoint;
        browse->serviceName = name;
    }
    // Nothing else keeps the resolver's pointer, so it is freed here after success, failure or an
    // answer that came too late.
    avahi_service_resolver_free(resolver);
}

}  // namespace

std::variant<Endpoint, std::string> browseEndpoint(const std::optional<std::string>& name, double seconds) {
    Browse browse;
    browse.wanted = name;
    browse.poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(browse.poll), AvahiClientFlags{}, nullptr, nullptr, &error);
    if (client == nullptr) {
        avahi_simple_poll_free(browse.poll);
        return std::string("DNS-SD is not available (") + avahi_strerror(error) + "): give --host and --port";
    }
    // The browser callback is a plain function pointer and cannot capture, so both things it needs
    // travel through `userdata`. They live on this stack, so the browser and client must be freed
    // before returning.
    struct Context {
        Browse* browse;
        AvahiClient* client;
    } context{&browse, client};
    AvahiServiceBrowser* browser = avahi_service_browser_new(
        client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_orvo._udp", nullptr, AvahiLookupFlags{},
        [](AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
           const char* serviceName, const char* type, const char* domain, AvahiLookupResultFlags,
           void* userdata) {
            auto* ctx = static_cast<Context*>(userdata);
            if (event == AVAHI_BROWSER_FAILURE) {
                ctx->browse->error = "DNS-SD browsing failed";
                return;
            }
            // Other browser events, such as a service going away, are ignored, and no new resolver
            // is started once an endpoint is known.
            if (event != AVAHI_BROWSER_NEW || ctx->browse->endpoint) return;
            if (ctx->browse->wanted && *ctx->browse->wanted != serviceName) return;
            avahi_service_resolver_new(ctx->client, interface, protocol, serviceName, type, domain,
                                       AVAHI_PROTO_UNSPEC, AvahiLookupFlags{}, resolved, ctx->browse);
        },
        &context);
    if (browser == nullptr) {
        // The error code is read from the client, so the message has to be built before the client
        // is freed.
        const std::string message =
            std::string("DNS-SD browsing failed: ") + avahi_strerror(avahi_client_errno(client));
        avahi_client_free(client);
        avahi_simple_poll_free(browse.poll);
        return message;
    }
    // Bounded in double before the conversion, which overflows for huge or infinite values.
    const double bounded = seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
    // Zero, negative and NaN all become 0, so the loop below does not run and the result is that
    // nothing was found; infinity becomes one day.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(bounded));
    // Each turn waits at most 100 ms for events, so the deadline is checked even on a quiet
    // network. A result other than 0 means the poll was told to quit or failed.
    while (!browse.endpoint && browse.error.empty() && std::chrono::steady_clock::now() < deadline) {
        if (avahi_simple_poll_iterate(browse.poll, 100) != 0) break;
    }
    // Freed in the reverse order of creation, since the browser belongs to the client and the
    // client uses the poll. Freeing the client also ends resolvers still waiting for an answer.
    avahi_service_browser_free(browser);
    avahi_client_free(client);
    avahi_simple_poll_free(browse.poll);
    if (browse.endpoint) {
        // Anyone on the network can announce a name: it is printed made safe.
        browse.endpoint->description =
            "\"" + printable(browse.serviceName) + "\" at " + browse.endpoint->description;
        return *browse.endpoint;
    }
    // Reached only without an endpoint: a receiver found before browsing failed still counts.
    if (!browse.error.empty()) return browse.error;
    return std::string(name ? "no receiver named \"" + *name + "\" found by DNS-SD"
                            : "no receiver found by DNS-SD");
}

#else

std::variant<Endpoint, std::string> browseEndpoint(const std::optional<std::string>&, double) {
    return std::string("built without DNS-SD: give --host and --port");
}

#endif

}  // namespace orvo::remote
