// The yardstick for motion-to-photon: the least an X client can do to show a moved dot. A
// screen-sized, translucent (32-bit ARGB), override-redirect window; every datagram (two
// native-endian int32: x, y) clears the old dot and fills the new one, then flushes. Prints its
// UDP port on the first line of standard output.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "reference: no X display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XVisualInfo visual;
    if (!XMatchVisualInfo(display, screen, 32, TrueColor, &visual)) {
        std::fprintf(stderr, "reference: no 32-bit visual\n");
        return 1;
    }
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual.visual, AllocNone);
    attributes.background_pixel = 0;  // fully transparent
    attributes.border_pixel = 0;
    attributes.override_redirect = True;
    const unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
    const unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
    const Window window =
        XCreateWindow(display, root, 0, 0, width, height, 0, 32, InputOutput, visual.visual,
                      CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &attributes);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0xFFFF2626UL);  // opaque red, premultiplied
    XMapRaised(display, window);
    XFlush(display);

    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("reference: socket");
        return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    constexpr int radius = 10;
    int x = -1000, y = -1000;
    pollfd fds[2] = {{sock, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & (POLLERR | POLLHUP)) return 0;
        if (!(fds[0].revents & POLLIN)) continue;
        std::int32_t at[2];
        if (recv(sock, at, sizeof at, 0) != sizeof at) continue;
        XClearArea(display, window, x - radius, y - radius, 2 * radius + 1, 2 * radius + 1, False);
        x = at[0];
        y = at[1];
        XFillArc(display, window, gc, x - radius, y - radius, 2 * radius, 2 * radius, 0, 360 * 64);
        XFlush(display);
    }
}
