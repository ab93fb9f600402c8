#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent: installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libutf8proc-dev nlohmann-json3-dev liburiparser-dev libcairo2-dev libpixman-1-dev gettext
  # the Linux desktop backend: Qt, X11 with XTest and Shape
  qt6-base-dev qt6-base-dev-tools libx11-dev libxext-dev libxtst-dev
  # the magnifier's screen capture (XCB with Composite, DAMAGE, RENDER, XFixes, MIT-SHM); its
  # test counts the X resources it leaves (X-Resource)
  libxcb1-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-render0-dev libxcb-shm0-dev
  libxcb-xfixes0-dev libxcb-res0-dev
  # DNS-SD advertisement and the named sounds of the freedesktop theme
  libavahi-client-dev libcanberra-dev sound-theme-freedesktop
  # the browser controller: its secure WebSocket server, its certificate and the page's QR codes
  qt6-websockets-dev libssl-dev libqrencode-dev
  # its tests run the page's protocol script in QJSEngine
  qt6-declarative-dev
  # the windows show Korean text by default
  fonts-nanum
  # its tests: a virtual X server, a compositing manager, a system tray, a session bus, input
  # tools, an avahi daemon in a private network namespace, a test certificate
  xvfb xcompmgr trayer dbus-daemon xdotool avahi-daemon avahi-utils iproute2 openssl
  # a local HTTPS server for the update check (python3) and the desktop launcher (gio)
  python3 libglib2.0-bin
  # the simulated bluetoothd of the Bluetooth tests (Debian's /usr/bin/python3 with D-Bus and GLib)
  python3-dbus python3-gi
  # the Debian package (scripts/package.sh): its man pages, dependencies, checks and desktop entry
  dpkg-dev file help2man lintian desktop-file-utils
  # keyboard layouts for the blank key's test, and a locale that writes decimal commas
  x11-xkb-utils locales
  # the browser controller's test: a real browser driven over DevTools, and the accessibility bus
  # through which it presses the receiver's approve button
  chromium at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # Wayland sessions: the overlay and the virtual keyboard and pointer speak the compositor's
  # protocols (libwayland-client, code made by wayland-scanner, a keymap from xkbcommon); the tests
  # run a real sway with XWayland and take screenshots with grim
  libwayland-dev wayland-protocols libxkbcommon-dev xkb-data sway xwayland grim
  # GNOME and KDE: the magnifier reads the ScreenCast portal's stream with libpipewire; its
  # window test runs gnome-shell headless (bare mutter's share dialog lists no windows)
  libpipewire-0.3-dev gnome-shell
  # GNOME: its tests run mutter headless with the screen-cast and remote-desktop portals, and a
  # native Wayland application (Qt's Wayland platform, keysym names from xkbcommon)
  mutter pipewire wireplumber xdg-desktop-portal xdg-desktop-portal-gnome qt6-wayland libxkbcommon-dev
  # KDE: the hot keys' test runs KWin headless with the KDE portal's GlobalShortcuts (a Qt 5 program)
  kwin-wayland xdg-desktop-portal-kde qtwayland5
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# German writes 2,5: the tests check that numbers in texts and logs keep their full stop.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "install-deps: generating the de_DE.UTF-8 locale"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
