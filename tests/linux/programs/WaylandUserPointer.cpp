// The user's pointer in the compositor tests: a headless wlroots seat has no pointer of its own, so
// this program makes one (a virtual pointer) for the life of the test and moves and clicks it on
// command, one per line on stdin, answering "ok" once the compositor has processed it:
//   move <x> <y>      absolute, in the compositor's logical space (the first output's size)
//   click             left button down and up where the pointer is
// It prints "ready" first. Ends at the end of its input.

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

struct Globals {
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    int width = 0, height = 0;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& g = *static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g.seat) {
        g.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        g.manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener registryListener = {&global, &globalRemove};

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: orvo-wayland-user-pointer WIDTH HEIGHT\n", stderr);
        return 2;
    }
    Globals g;
    g.width = std::stoi(argv[1]);
    g.height = std::stoi(argv[2]);
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fputs("orvo-wayland-user-pointer: no Wayland display\n", stderr);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &g);
    wl_display_roundtrip(display);
    if (!g.manager) {
        std::fputs("orvo-wayland-user-pointer: the compositor has no virtual pointer\n", stderr);
        return 1;
    }
    zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.manager, g.seat);
    wl_display_roundtrip(display);
    say("ready");
    std::uint32_t time = 1;
    for (std::string line; std::getline(std::cin, line);) {
        unsigned x = 0, y = 0;
        if (std::sscanf(line.c_str(), "move %u %u", &x, &y) == 2) {
            zwlr_virtual_pointer_v1_motion_absolute(pointer, time++, x, y,
                                                    static_cast<std::uint32_t>(g.width),
                                                    static_cast<std::uint32_t>(g.height));
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (line == "click") {
            zwlr_virtual_pointer_v1_button(pointer, time++, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
            zwlr_virtual_pointer_v1_button(pointer, time++, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else {
            say("unknown");
            continue;
        }
        if (wl_display_roundtrip(display) < 0) return 1;
        say("ok");
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_disconnect(display);
    return 0;
}
