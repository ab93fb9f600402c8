/*
 * Publishes one DNS-SD service record through the avahi client library and follows the daemon as
 * it comes, goes or reports a name conflict. State owns the avahi objects. start() creates the
 * client, clientCallback registers the record once the daemon is running, and groupCallback learns
 * whether the network accepted it. A conflict loops back through rename() and registerService().
 * Status changes go through setStatus(), which tells the owner through onChange, so the owner sets
 * its callbacks before start().
 */
#include "platform/linux/net/DnsSdAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <utility>

#include "platform/linux/net/AvahiQtPoll.h"

namespace orvo::desktop {

namespace {

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string limitedName(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    // name[end] is the first byte to be cut off, and it exists because the name is longer than the
    // limit. If it is a continuation byte, the cut moves back to the start of that character. With
    // limit 63 and a three-byte character at bytes 62 to 64, end goes from 63 to 62 and the whole
    // character is dropped.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
    return name;
}

}  // namespace

struct DnsSdAdvertiser::State {
    DnsSdAdvertiser* owner = nullptr;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    bool ipv4Only = false;
    // Must outlive the client that uses it: the destructor body frees the client before any member
    // is destroyed.
    AvahiQtPoll poll;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    Status status = Status::starting;
    // True only together with Status::advertised. registeredName() depends on it, because `name`
    // already holds a candidate before the network has accepted it.
    bool established = false;

    ~State() {
        // Freeing the client withdraws its entry groups from the daemon.
        if (group != nullptr) avahi_entry_group_free(group);
        // Comes after the group, since freeing the client also frees its groups and would leave
        // `group` dangling.
        if (client != nullptr) avahi_client_free(client);
    }

    void notice(const std::string& message) const {
        if (owner->onNotice) owner->onNotice(message);
    }

    // Both fields are updated before onChange runs, so an owner that calls status() or
    // registeredName() from the callback sees the new state. Repeating the current state is
    // silent.
    void setStatus(Status next, bool isEstablished) {
        if (status == next && established == isEstablished) return;
        status = next;
        established = isEstablished;
        if (owner->onChange) owner->onChange();
    }

    void connect() {
        int error = 0;
        // NO_FAIL: without a daemon the client waits for one to appear instead of failing.
        client = avahi_client_new(poll.poll(), AVAHI_CLIENT_NO_FAIL, &State::clientCallback, this, &error);
        // Nothing retries after this: there is no client to call back, and start() acts only while
        // the status is still `starting`.
        if (client == nullptr) {
            notice(std::string("Orvo: 와이파이 수신기를 DNS-SD로 알리지 못함: ") + avahi_strerror(error));
            setStatus(Status::unavailable, false);
        }
    }

    // Empties the group but keeps the object, so that registerService() finds it empty and fills
    // it again at the next RUNNING.
    void resetGroup() {
        if (group != nullptr) avahi_entry_group_reset(group);
        setStatus(Status::starting, false);
    }

    void registerService(AvahiClient* c) {
        if (group == nullptr) {
            group = avahi_entry_group_new(c, &State::groupCallback, this);
            if (group == nullptr) {
                fail(avahi_client_errno(c));
                return;
            }
        }
        // A group that still has entries was already filled; adding the service again would
        // duplicate it.
        if (!avahi_entry_group_is_empty(group)) return;
        for (;;) {
            const int result = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, ipv4Only ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC, AvahiPublishFlags{},
                name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                // A local service already has the name.
                rename();
                continue;
            }
            if (result < 0) {
                fail(result);
                return;
            }
            break;
        }
        // Success only means the request was accepted. The outcome arrives in groupCallback, so no
        // status is set here.
        if (const int result = avahi_entry_group_commit(group); result < 0) fail(result);
    }

    // The new name replaces the old one for good: a registration after a daemon restart begins
    // with the renamed form.
    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        name = limitedName(alternative, maxNameBytes);
        // The string was allocated by avahi and needs avahi's own free; `name` holds a copy by
        // now.
        avahi_free(alternative);
        notice("Orvo: DNS-SD 이름이 이미 쓰여 \"" + name + "\"(으)로 알립니다");
    }

    void fail(int error) {
        notice(std::string("Orvo: 와이파이 수신기를 DNS-SD로 알리지 못함: ") + avahi_strerror(error));
        setStatus(Status::failed, false);
    }

    static void clientCallback(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        // Called from inside avahi_client_new as well, before `client` is assigned: use `c`.
        auto* self = static_cast<State*>(userdata);
        switch (clientState) {
            case AVAHI_CLIENT_S_RUNNING: self->registerService(c); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)negotiated; the record is added again once running.
                self->resetGroup();
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->notice("Orvo: 와이파이 수신기를 DNS-SD로 알리지 못함: avahi 데몬이 실행 중이 아닙니다");
                self->setStatus(Status::unavailable, false);
                break;
            case AVAHI_CLIENT_FAILURE:
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: wait for it to come back and register again.
                    if (self->group != nullptr) avahi_entry_group_free(std::exchange(self->group, nullptr));
                    avahi_client_free(c);
                    self->client = nullptr;
                    self->setStatus(Status::unavailable, false);
                    // Called directly because start() would do nothing now that the status is
                    // `unavailable`.
                    self->connect();
                } else {
                    self->fail(avahi_client_errno(c));
                }
                break;
        }
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        switch (groupState) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->setStatus(Status::advertised, true); break;
            case AVAHI_ENTRY_GROUP_COLLISION: {
                // Another host on the network has the name.
                self->rename();
                // Without the reset the group would not be empty, and registerService() would
                // return before adding the new name.
                avahi_entry_group_reset(g);
                self->setStatus(Status::starting, false);
                self->registerService(avahi_entry_group_get_client(g));
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail(avahi_client_errno(avahi_entry_group_get_client(g)));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }
};

// Only stores the settings; the daemon is not contacted until start(). State keeps a plain pointer
// to this object, which holds because the class can't be copied or moved.
DnsSdAdvertiser::DnsSdAdvertiser(std::string name, std::string type, std::uint16_t port, bool ipv4Only)
    : state_(std::make_unique<State>()) {
    state_->owner = this;
    state_->name = limitedName(std::move(name), maxNameBytes);
    state_->type = std::move(type);
    state_->port = port;
    state_->ipv4Only = ipv4Only;
}

// Defined here because unique_ptr needs the complete State to delete it.
DnsSdAdvertiser::~DnsSdAdvertiser() = default;

void DnsSdAdvertiser::start() {
    if (state_->client == nullptr && state_->status == Status::starting) state_->connect();
}

DnsSdAdvertiser::Status DnsSdAdvertiser::status() const {
    return state_->status;
}

std::optional<std::string> DnsSdAdvertiser::registeredName() const {
    if (!state_->established) return std::nullopt;
    return state_->name;
}

}  // namespace orvo::desktop
