#!/usr/bin/env python3
"""Soak of the Wi-Fi link: the real orvo on loopback, one approved controller pointing at 60
packets/s, first alone, then while thousands of other source ports send junk and hellos.

Reports, for each run: the approved controller's pointer packets as the receiver's own event log
counts them (signals per second, longest gap, dropouts with missing packets), the round trip of
its hellos (hello to verdict, sent twice a second on the same flow), and the receiver's CPU time
and peak memory (VmHWM).

Needs a built tree and an X display; without one run it through scripts/with-display.sh:

    scripts/with-display.sh bench/wifi-soak.py [--seconds 60] [--ports 10000] [--flood-rate 5000]

Not part of CI: it runs for two minutes and measures, it does not judge.
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

APPROVED_ID = 0x00C0FFEE5A0A0001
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
                       "connection.approvedDevices": {"%016x" % APPROVED_ID: "Soak"}}, f)
        self.log = os.path.join(self.home, "state", "orvo", "Orvo.log")
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"), QT_QPA_PLATFORM="xcb")
        self.process = subprocess.Popen([os.path.join(build, "src", "app", "orvo"), "--wifi-only"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = None
        deadline = time.monotonic() + 20
        while self.port is None and time.monotonic() < deadline:
            match = re.search(r"와이파이 수신 시작 \(포트 (\d+)\)", self.log_text())
            if match:
                self.port = int(match.group(1))
            elif self.process.poll() is not None:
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


def flood(port, ports, rate, seconds, sent):
    """Junk and hellos of unknown controllers from `ports` source ports, in a process of its own so
    that the measuring controller is not held up by it."""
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
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    target = ("127.0.0.1", port)
    junk = bytes([0x7E]) + os.urandom(16)
    count, index, start = 0, 0, time.monotonic()
    next_send = start
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        while next_send <= now:
            s = sockets[index % len(sockets)]
            index += 1
            datagram = hello(0xF000000000000000 + index, "flood %d" % index) if index % 2 else junk
            try:
                s.sendto(datagram, target)
                count += 1
            except (BlockingIOError, OSError):
                pass
            next_send += 1 / rate
        time.sleep(max(0.0, min(0.005, next_send - time.monotonic())))
    sent.value = count


def run(build, seconds, ports, flood_rate, rate):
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
    flooder = None
    if ports:
        flooder = multiprocessing.Process(target=flood, args=(receiver.port, ports, flood_rate, seconds, flooded))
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
    seq += 1
    controller.sendto(wrapped(APPROVED_ID, angles(UP, seq, 0, 0)), target)
    if flooder:
        flooder.join()
    time.sleep(1)

    cpu = receiver.cpu_seconds() - cpu_start
    peak = receiver.peak_memory_kib()
    log = receiver.log_text()[log_start:]
    receiver.stop()

    per_second = [int(n) for n in re.findall(r"신호 (\d+)회/초", log)]
    longest = [int(n) for n in re.findall(r"가장 긴 공백 (\d+)ms", log)]
    missing = [int(n) for n in re.findall(r"빠진 신호 (\d+)개", log)]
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
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--ports", type=int, default=10000)
    parser.add_argument("--flood-rate", type=float, default=5000, help="flood datagrams per second")
    parser.add_argument("--rate", type=float, default=60, help="the controller's packets per second")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("no X display: run it through scripts/with-display.sh")

    quiet = run(args.build, args.seconds, 0, args.flood_rate, args.rate)
    flooded = run(args.build, args.seconds, args.ports, args.flood_rate, args.rate)
    width = max(len(k) for k in quiet)
    print("%-*s  %-22s  %s" % (width, "", "alone", "under flood (%d ports, %g/s)" % (args.ports, args.flood_rate)))
    for key in quiet:
        print("%-*s  %-22s  %s" % (width, key, quiet[key], flooded[key]))


if __name__ == "__main__":
    main()
