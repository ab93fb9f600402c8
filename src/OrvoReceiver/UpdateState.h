#pragma once

#include <variant>

#include "OrvoCore/UpdateFeed.h"

namespace orvo {

// Outcome of the update check, as the status record, the menu and the settings window show it.
struct UpdateState {
    struct Available {  // an update newer than this application is announced
        UpdateNotice notice;
        bool operator==(const Available&) const = default;
    };
    struct Idle {  // no check has run yet in this process
        bool operator==(const Idle&) const = default;
    };
    struct Checking {  // a request is in flight
        bool operator==(const Checking&) const = default;
    };
    struct UpToDate {  // the last check found nothing newer
        bool operator==(const UpToDate&) const = default;
    };
    struct Failed {  // the last check failed and no update was known
        bool operator==(const Failed&) const = default;
    };
    using Value = std::variant<Available, Idle, Checking, UpToDate, Failed>;
    Value value = Idle{};

    static UpdateState available(UpdateNotice notice) { return {Available{std::move(notice)}}; }
    static UpdateState idle() { return {Idle{}}; }
    static UpdateState checking() { return {Checking{}}; }
    static UpdateState upToDate() { return {UpToDate{}}; }
    static UpdateState failed() { return {Failed{}}; }

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const UpdateState&) const = default;
};

}  // namespace orvo
