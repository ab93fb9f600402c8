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


def flood_sockets(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    sockets = []
    for _ in range(count):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        except OSError:
            break
        s.setblocking(False)
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    return sockets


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

    flood = flood_sockets(ports) if ports else []
    junk = bytes([0x7E]) + os.urandom(16)
    log_start = len(receiver.log_text())
    cpu_start = receiver.cpu_seconds()

    seq = 0
    controller.sendto(wrapped(APPROVED_ID, angles(DOWN, seq, 0, 0)), target)
    start = time.monotonic()
    next_packet, next_probe, next_flood = start, start, start
    probes, round_trips = {}, []
    flood_sent, flood_index, fake = 0, 0, 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        if now >= next_packet:
            seq += 1
            t = now - start
            controller.sendto(wrapped(APPROVED_ID, angles(MOVE, seq, 10 * (t % 2 - 1), 0)), target)
            next_packet += 1 / rate
        if now >= next_probe:
            # The hello's name carries its send time, so the verdict can be matched by order.
            probes[len(probes)] = now
            controller.sendto(hello(APPROVED_ID, "Soak"), target)
            next_probe += 0.5
        while flood and now >= next_flood:
            s = flood[flood_index % len(flood)]
            flood_index += 1
            if flood_index % 2:
                fake += 1
                datagram = hello(0xF000000000000000 + fake, "flood %d" % fake)
            else:
                datagram = junk
            try:
                s.sendto(datagram, target)
                flood_sent += 1
            except BlockingIOError:
                pass
            next_flood += 1 / flood_rate
        for key, _ in selector.select(max(0.0, min(next_packet, next_probe) - time.monotonic())):
            try:
                while True:
                    data = controller.recv(2048)
                    if data[:1] == bytes([VERDICT]) and len(round_trips) < len(probes):
                        round_trips.append(time.monotonic() - probes[len(round_trips)])
            except BlockingIOError:
                pass
        for s in flood[:64]:  # drain a few flood sockets so their buffers do not pile up
            try:
                while s.recv(64):
                    pass
            except (BlockingIOError, OSError):
                pass
    seq += 1
    controller.sendto(wrapped(APPROVED_ID, angles(UP, seq, 0, 0)), target)
    time.sleep(1)

    cpu = receiver.cpu_seconds() - cpu_start
    peak = receiver.peak_memory_kib()
    log = receiver.log_text()[log_start:]
    receiver.stop()
    for s in flood:
        s.close()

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
        "hellos unanswered": len(probes) - len(round_trips),
        "flood datagrams sent": flood_sent,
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
