#!/usr/bin/env python3
"""Soak of the Wi-Fi link: the real orvo on loopback, one approved controller pointing at 60
packets/s, first alone, then while thousands of other source ports send junk and hellos, or (with
--browser-flood) while many TLS connections hammer the browser controller page's server.

The flood comes from one host (127.0.0.66), with --attack choosing what it sends: junk and
unknown hellos (mix), the approved controller's identifier in hellos and mouse-mode settings
(borrowed-id), 64 flows saying hello with that identifier (one-id-flows), or a hello of a new
identifier from every port (junk-hellos). After the run a second approved controller on another
host (127.0.0.2) asks for its verdict, and the report adds the event log's lines, the stored
pointer mode and the approved controller's stored name.

Reports, for each run: the approved controller's pointer packets as the receiver's own event log
counts them (signals per second, longest gap, dropouts with missing packets), the round trip of
its hellos (hello to verdict, sent twice a second on the same flow), and the receiver's CPU time
and peak memory (VmHWM).

The browser flood keeps --connections TLS connections busy at once, each going round these in
turn: the page, a path that does not exist, a POST, a request line of junk, a request too large, a
WebSocket upgrade from another origin, a WebSocket from the page's origin sending a frame larger
than the server takes, one sending text frames, a request left half-sent and a connection that
never starts TLS (both held until the server drops them). More connections than the server's limit
are open at once, so some are refused. It reports what became of each kind.

Needs a built tree and an X display; without one run it through scripts/with-display.sh:

    scripts/with-display.sh bench/wifi-soak.py [--seconds 60] [--ports 10000] [--flood-rate 5000]
        [--attack mix|borrowed-id|one-id-flows|junk-hellos]
    scripts/with-display.sh bench/wifi-soak.py --browser-flood [--connections 64]

Not part of CI: it runs for two minutes and measures, it does not judge.
"""

import argparse
import asyncio
import base64
import collections
import json
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import time

APPROVED_ID = 0x00C0FFEE5A0A0001
SECOND_ID = 0x00C0FFEE5A0A0002  # a second approved controller, on a host of its own
FLOOD_HOST = "127.0.0.66"       # the flooding host: loopback addresses stand for LAN hosts
SETTING, MODE_KEY, MOUSE = 5, 1, 3
ATTACKS = {
    "mix": "junk and hellos of unknown controllers",
    "borrowed-id": "hellos and mouse-mode settings carrying the approved controller's identifier",
    "one-id-flows": "64 flows saying hello with the approved controller's identifier",
    "junk-hellos": "a hello of a new identifier from every fresh port",
}
HELLO, INPUT, VERDICT = 0xA1, 0xA0, 0xA2
DOWN, MOVE, UP = 1, 2, 3


def hello(identifier, name):
    return bytes([HELLO]) + struct.pack(">Q", identifier) + name.encode()


def angles(kind, seq, yaw, pitch):
    def centi(degrees):
        return max(-32768, min(32767, round(degrees * 100)))
    return bytes([kind, seq & 0xFF]) + struct.pack("<hh", centi(yaw), centi(pitch))


def wrapped(identifier, packet):
    return bytes([INPUT]) + struct.pack(">Q", identifier) + packet


class Receiver:
    def __init__(self, build):
        self.home = tempfile.mkdtemp(prefix="orvo-soak-")
        config = os.path.join(self.home, "config", "orvo")
        os.makedirs(config)
        with open(os.path.join(config, "defaults.json"), "w") as f:
            json.dump({"connection.wifiEnabled": True, "onboarding.completed": True,
                       "connection.approvedDevices": {"%016x" % APPROVED_ID: "Soak",
                                                      "%016x" % SECOND_ID: "Second"}}, f)
        self.log = os.path.join(self.home, "state", "orvo", "Orvo.log")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"), XDG_DATA_HOME=os.path.join(self.home, "data"),
                   QT_QPA_PLATFORM="xcb")
        self.process = subprocess.Popen([os.path.join(build, "src", "app", "orvo"), "--wifi-only"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = self.browser_port = None
        deadline = time.monotonic() + 20
        while (self.port is None or self.browser_port is None) and time.monotonic() < deadline:
            text = self.log_text()
            match = re.search(r"와이파이 수신 시작 \(포트 (\d+)\)", text)
            browser = re.search(r"브라우저 페이지 시작 \(포트 (\d+)\)", text)
            self.port = int(match.group(1)) if match else None
            self.browser_port = int(browser.group(1)) if browser else None
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        if self.port is None:
            self.stop()
            sys.exit("the receiver did not open its Wi-Fi link (is there an X display?)")

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_memory_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def flood(port, ports, rate, seconds, sent, attack="mix"):
    """The attack from `ports` source ports of one host, in a process of its own so that the
    measuring controller is not held up by it."""
    if attack == "one-id-flows":
        ports = min(ports, 64)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < ports + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(ports + 256, hard), hard))
    sockets = []
    for _ in range(ports):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        except OSError:
            break
        s.setblocking(False)
        s.bind((FLOOD_HOST, 0))
        sockets.append(s)
    target = ("127.0.0.1", port)
    junk = bytes([0x7E]) + os.urandom(16)
    mouse = wrapped(APPROVED_ID, bytes([SETTING, 0, MODE_KEY, MOUSE]))
    count, index, start = 0, 0, time.monotonic()
    next_send = start
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        while next_send <= now:
            s = sockets[index % len(sockets)]
            index += 1
            if attack == "borrowed-id":
                # Each port says hello, then sends the setting, in turn.
                datagram = hello(APPROVED_ID, "Intruder") if (index // len(sockets)) % 2 == 0 else mouse
            elif attack == "one-id-flows":
                datagram = hello(APPROVED_ID, "Soak")
            elif attack == "junk-hellos":
                datagram = hello(0xF000000000000000 + index, "junk %d" % index)
            else:
                datagram = hello(0xF000000000000000 + index, "flood %d" % index) if index % 2 else junk
            try:
                s.sendto(datagram, target)
                count += 1
            except (BlockingIOError, OSError):
                pass
            next_send += 1 / rate
        time.sleep(max(0.0, min(0.005, next_send - time.monotonic())))
    sent.value = count


BROWSER_KINDS = ["page", "missing path", "POST", "junk request line", "request too large", "other origin",
                 "frame too large", "text frames", "half-sent request", "no TLS"]


async def browser_attempt(kind, port, context):
    """One connection of the given kind; returns what became of it."""
    host = "127.0.0.1:%d" % port

    def request(path, method="GET", headers=()):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host] + list(headers)
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    if kind == "no TLS":
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        started = time.monotonic()
        await asyncio.wait_for(reader.read(), 30)  # held until the server lets go
        writer.transport.abort()
        held = time.monotonic() - started
        return "refused" if held < 0.5 else "dropped after %ds" % round(held)
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=context, server_hostname="orvo"), 15)
    except (ssl.SSLError, ConnectionError, asyncio.IncompleteReadError):
        return "refused"
    try:
        if kind == "half-sent request":
            writer.write(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n")
            started = time.monotonic()
            await asyncio.wait_for(reader.read(), 30)
            return "dropped after %ds" % round(time.monotonic() - started)
        if kind in ("page", "missing path", "POST", "junk request line", "request too large", "other origin"):
            payload = {
                "page": request("/"),
                "missing path": request("/../../etc/passwd"),
                "POST": request("/", "POST", ["Content-Length: 0"]),
                "junk request line": os.urandom(40).replace(b"\r\n", b"..") + b"\r\n\r\n",
                "request too large": request("/", headers=["X-Padding: " + "a" * 9000]),
                "other origin": request("/socket", headers=["Upgrade: websocket", "Connection: Upgrade",
                                                            "Origin: https://attacker.example",
                                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                                            "Sec-WebSocket-Version: 13"]),
            }[kind]
            writer.write(payload)
            answer = await asyncio.wait_for(reader.read(4096), 15)
            status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
            return status
        # A WebSocket from the page's own origin.
        writer.write(request("/socket", headers=["Upgrade: websocket", "Connection: Upgrade",
                                                 "Origin: https://" + host,
                                                 "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode(),
                                                 "Sec-WebSocket-Version: 13"]))
        answer = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 15)
        if b" 101 " not in answer.split(b"\r\n", 1)[0]:
            return "upgrade answered " + answer.split(b" ", 2)[1].decode()

        def frame(opcode, payload):
            mask = os.urandom(4)
            length = len(payload)
            header = bytes([0x80 | opcode])
            if length < 126:
                header += bytes([0x80 | length])
            elif length < 65536:
                header += bytes([0x80 | 126]) + struct.pack(">H", length)
            else:
                header += bytes([0x80 | 127]) + struct.pack(">Q", length)
            return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

        if kind == "frame too large":
            writer.write(frame(0x2, os.urandom(64 * 1024)))
            try:
                while True:
                    data = await asyncio.wait_for(reader.read(4096), 15)
                    if not data or data[0] == 0x88:
                        return "closed by the server"
            except asyncio.TimeoutError:
                return "left open"
        for _ in range(20):
            writer.write(frame(0x1, b"hello as text"))
        try:
            data = await asyncio.wait_for(reader.read(4096), 1)
            return "answered" if data else "closed by the server"
        except asyncio.TimeoutError:
            return "ignored"
    except (ssl.SSLError, ConnectionError, asyncio.IncompleteReadError) as error:
        return "reset (%s)" % type(error).__name__
    except asyncio.TimeoutError:
        return "no answer in 15 s"
    finally:
        # Dropped, as a phone leaving the page drops it: a TLS close would wait for the server's.
        writer.transport.abort()


def browser_flood(port, connections, seconds, results):
    """`connections` connections at once to the browser page's server, each going round the kinds,
    in a process of its own."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    outcomes = collections.defaultdict(collections.Counter)

    async def worker(index):
        n = index
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            kind = BROWSER_KINDS[n % len(BROWSER_KINDS)]
            n += 1
            try:
                outcome = await browser_attempt(kind, port, context)
            except (OSError, asyncio.TimeoutError) as error:
                outcome = "error (%s)" % type(error).__name__
            outcomes[kind][outcome] += 1

    async def main():
        await asyncio.gather(*(worker(i) for i in range(connections)))

    asyncio.run(main())
    results.update({kind: dict(counter) for kind, counter in outcomes.items()})


def run(build, seconds, ports, flood_rate, rate, connections=0, attack="mix"):
    receiver = Receiver(build)
    target = ("127.0.0.1", receiver.port)
    controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    controller.bind(("127.0.0.1", 0))
    controller.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(controller, selectors.EVENT_READ)

    # Approved before the clock starts.
    deadline = time.monotonic() + 10
    approved = False
    while not approved and time.monotonic() < deadline:
        controller.sendto(hello(APPROVED_ID, "Soak"), target)
        for _ in selector.select(0.2):
            data = controller.recv(2048)
            approved = approved or data[:2] == bytes([VERDICT, 1])
    if not approved:
        receiver.stop()
        sys.exit("the controller was not approved")

    flooded = multiprocessing.Value("q", 0)
    manager = multiprocessing.Manager()
    browser_results = manager.dict()
    flooder = None
    if ports:
        flooder = multiprocessing.Process(target=flood,
                                          args=(receiver.port, ports, flood_rate, seconds, flooded, attack))
    elif connections:
        if receiver.browser_port is None:
            receiver.stop()
            sys.exit("the receiver did not serve its browser page")
        flooder = multiprocessing.Process(target=browser_flood,
                                          args=(receiver.browser_port, connections, seconds, browser_results))
    if flooder:
        flooder.start()
        time.sleep(1)  # its sockets are open and it is sending
    log_start = len(receiver.log_text())
    cpu_start = receiver.cpu_seconds()

    seq = 0
    controller.sendto(wrapped(APPROVED_ID, angles(DOWN, seq, 0, 0)), target)
    start = time.monotonic()
    next_packet, next_probe = start, start
    probe_times, round_trips = [], []
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_packet:
            seq += 1
            t = now - start
            controller.sendto(wrapped(APPROVED_ID, angles(MOVE, seq, 10 * (t % 2 - 1), 0)), target)
            next_packet += 1 / rate
        if now >= next_probe:
            # Verdicts come back in the order of the hellos on this flow.
            probe_times.append(now)
            controller.sendto(hello(APPROVED_ID, "Soak"), target)
            next_probe += 0.5
        for _ in selector.select(max(0.0, min(next_packet, next_probe) - time.monotonic())):
            try:
                while True:
                    data = controller.recv(2048)
                    if data[:1] == bytes([VERDICT]) and len(round_trips) < len(probe_times):
                        round_trips.append(time.monotonic() - probe_times[len(round_trips)])
            except BlockingIOError:
                pass
    # A second approved controller on a host of its own, asking while the attack still runs.
    second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    second.bind(("127.0.0.2", 0))
    second.settimeout(0.5)
    second_verdict = "none"
    for _ in range(4):
        second.sendto(hello(SECOND_ID, "Second"), target)
        try:
            data = second.recv(2048)
            if data[:1] == bytes([VERDICT]):
                second_verdict = {1: "approved", 2: "pending", 3: "denied", 4: "needsPairing"}.get(data[1], "?")
                break
        except socket.timeout:
            pass
    second.close()
    seq += 1
    controller.sendto(wrapped(APPROVED_ID, angles(UP, seq, 0, 0)), target)
    if flooder:
        flooder.join()
    time.sleep(1)

    cpu = receiver.cpu_seconds() - cpu_start
    peak = receiver.peak_memory_kib()
    still_running = receiver.process.poll() is None
    log = receiver.log_text()[log_start:]
    with open(os.path.join(receiver.home, "config", "orvo", "defaults.json")) as f:
        stored = json.load(f)
    receiver.stop()

    per_second = [int(n) for n in re.findall(r"신호 (\d+)회/초", log)]
    longest = [int(n) for n in re.findall(r"가장 긴 공백 (\d+)ms", log)]
    missing = [int(n) for n in re.findall(r"빠진 신호 (\d+)개", log)]
    browser = dict(browser_results)
    manager.shutdown()
    return {
        "packets sent": seq - 1,
        "signals/s (mean, min)": "%.1f, %d" % (statistics.mean(per_second), min(per_second)) if per_second else "-",
        "longest gap (max ms)": max(longest) if longest else "-",
        "dropouts": len(missing),
        "packets missing": sum(missing),
        "hello round trip (p50/p99/max ms)": "%.2f / %.2f / %.2f" % (
            statistics.median(round_trips) * 1000,
            sorted(round_trips)[max(0, int(len(round_trips) * 0.99) - 1)] * 1000,
            max(round_trips) * 1000) if round_trips else "-",
        "hellos unanswered": len(probe_times) - len(round_trips),
        "flood datagrams sent": flooded.value,
        "receiver CPU (s, % of one core)": "%.2f, %.1f%%" % (cpu, 100 * cpu / seconds),
        "receiver peak memory (MiB)": "%.1f" % (peak / 1024),
        "receiver still running": "yes" if still_running else "NO",
        "event log lines": log.count("\n"),
        "stored pointer mode": stored.get("pointer.mode", "-"),
        "stored name": stored.get("connection.approvedDevices", {}).get("%016x" % APPROVED_ID, "-"),
        "second controller": second_verdict,
    }, browser


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--ports", type=int, default=10000)
    parser.add_argument("--flood-rate", type=float, default=5000, help="flood datagrams per second")
    parser.add_argument("--rate", type=float, default=60, help="the controller's packets per second")
    parser.add_argument("--attack", choices=sorted(ATTACKS), default="mix",
                        help="what the flooding host sends: " +
                             "; ".join("%s: %s" % item for item in sorted(ATTACKS.items())))
    parser.add_argument("--browser-flood", action="store_true",
                        help="flood the browser page's server instead of the UDP port")
    parser.add_argument("--connections", type=int, default=64,
                        help="browser flood: connections at once (the server takes 32)")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no X display: run it through scripts/with-display.sh")

    quiet, _ = run(args.build, args.seconds, 0, args.flood_rate, args.rate)
    if args.browser_flood:
        flooded, browser = run(args.build, args.seconds, 0, args.flood_rate, args.rate, args.connections)
        heading = "under browser flood (%d connections)" % args.connections
    else:
        flooded, browser = run(args.build, args.seconds, args.ports, args.flood_rate, args.rate, attack=args.attack)
        heading = "under %s (%d ports, %g/s)" % (args.attack, args.ports, args.flood_rate)
    width = max(len(k) for k in quiet)
    print("%-*s  %-22s  %s" % (width, "", "alone", heading))
    for key in quiet:
        print("%-*s  %-22s  %s" % (width, key, quiet[key], flooded[key]))
    if browser:
        print("\nbrowser connections, by kind: what became of them")
        for kind in BROWSER_KINDS:
            outcomes = browser.get(kind, {})
            print("  %-20s %5d  %s" % (kind, sum(outcomes.values()),
                                       ", ".join("%s %d" % item for item in sorted(outcomes.items()))))


if __name__ == "__main__":
    main()
