// The receiver's Wi-Fi datagram format and the controller-side timer, without the page: pure
// functions on byte arrays and plain values, so they can be checked outside a browser.
"use strict";

var OrvoProtocol = (function () {
    var INPUT = 0xa0, HELLO = 0xa1, VERDICT = 0xa2, STATE = 0xa3;
    // The page's own message, never a Wi-Fi datagram: [A4, credential × 32]. The receiver gives it
    // once the page is approved; the page presents it before its first hello on every socket.
    var CREDENTIAL = 0xa4, CREDENTIAL_BYTES = 32;
    var VERDICTS = { 1: "approved", 2: "pending", 3: "denied", 4: "needsPairing" };
    var KEYS = { next: 1, previous: 2, blank: 3 };
    var MODES = ["laser", "spotlight", "magnify", "mouse"];

    // A new identifier: 16 lower-case hex digits, never all zero.
    function randomIdText(randomBytes) {
        var bytes = randomBytes(8), text = "";
        for (var i = 0; i < 8; i++) text += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
        return /^0+$/.test(text) ? "0000000000000001" : text;
    }

    function isIdText(text) {
        return typeof text === "string" && /^[0-9a-f]{16}$/.test(text) && !/^0+$/.test(text);
    }

    // The short code the receiver shows: the identity text's last four characters, upper-cased.
    function code(idText) {
        return idText.slice(-4).toUpperCase();
    }

    function idBytes(idText) {
        var bytes = [];
        for (var i = 0; i < 16; i += 2) bytes.push(parseInt(idText.substr(i, 2), 16));
        return bytes;
    }

    function utf8(text) {
        var bytes = [];
        for (var i = 0; i < text.length; i++) {
            var c = text.charCodeAt(i);
            if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
                var low = text.charCodeAt(i + 1);
                if (low >= 0xdc00 && low <= 0xdfff) {
                    c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                    i++;
                }
            }
            if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // a lone surrogate
            if (c < 0x80) bytes.push(c);
            else if (c < 0x800) bytes.push(0xc0 | (c >> 6), 0x80 | (c & 63));
            else if (c < 0x10000) bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
            else bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        }
        return bytes;
    }

    // Whole characters of the name while its UTF-8 stays within maxBytes.
    function shortName(name, maxBytes) {
        var out = "", size = 0;
        for (var i = 0; i < name.length; i++) {
            var ch = name.charAt(i);
            var c = name.charCodeAt(i);
            if (c >= 0xd800 && c <= 0xdbff && i + 1 < name.length) ch += name.charAt(++i);
            var n = utf8(ch).length;
            if (size + n > maxBytes) break;
            out += ch;
            size += n;
        }
        return out;
    }

    // Hundredths of a degree: halves away from zero, clamped to signed 16 bits; NaN is 0.
    function encodeAngle(degrees) {
        if (typeof degrees !== "number" || degrees !== degrees) return 0;
        var h = degrees * 100;
        var r = h < 0 ? -Math.round(-h) : Math.round(h);
        if (r <= -32768) return -32768;
        if (r >= 32767) return 32767;
        return r;
    }

    function angles(kind, seq, yaw, pitch) {
        var y = encodeAngle(yaw) & 0xffff, p = encodeAngle(pitch) & 0xffff;
        return [kind, seq & 255, y & 255, y >> 8, p & 255, p >> 8];
    }

    var packets = {
        pointerDown: function (seq, yaw, pitch) { return angles(1, seq, yaw, pitch); },
        pointerMove: function (seq, yaw, pitch) { return angles(2, seq, yaw, pitch); },
        pointerUp: function (seq) { return [3, seq & 255]; },
        key: function (seq, name) { return [4, seq & 255, KEYS[name]]; },
        // key 1: pointer mode (0...3), key 2: sensitivity (0...100)
        mode: function (seq, name) { return [5, seq & 255, 1, MODES.indexOf(name)]; },
        sensitivity: function (seq, percent) {
            return [5, seq & 255, 2, Math.max(0, Math.min(100, Math.round(percent)))];
        }
    };

    function hello(idText, name) {
        return [HELLO].concat(idBytes(idText), utf8(name));
    }

    function input(idText, packet) {
        return [INPUT].concat(idBytes(idText), packet);
    }

    // The credential as the page keeps it: 64 lower-case hex digits.
    function isCredentialText(text) {
        return typeof text === "string" && new RegExp("^[0-9a-f]{" + 2 * CREDENTIAL_BYTES + "}$").test(text);
    }

    function credential(text) {
        var bytes = [CREDENTIAL];
        for (var i = 0; i < text.length; i += 2) bytes.push(parseInt(text.substr(i, 2), 16));
        return bytes;
    }

    // What the receiver says: a verdict, its state or the page's credential; null for anything else.
    function decode(bytes) {
        if (!bytes || bytes.length < 2) return null;
        if (bytes[0] === CREDENTIAL) {
            if (bytes.length !== 1 + CREDENTIAL_BYTES) return null;
            var text = "";
            for (var i = 1; i < bytes.length; i++) text += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
            return { credential: text };
        }
        if (bytes[0] === VERDICT) {
            var verdict = VERDICTS[bytes[1]];
            return verdict ? { verdict: verdict } : null;
        }
        if (bytes[0] === STATE && bytes.length >= 4 && bytes[1] === 1 && bytes[2] < MODES.length) {
            return { mode: MODES[bytes[2]], sensitivity: Math.min(bytes[3], 100) };
        }
        return null;
    }

    // --- The presentation timer: speaking time across pauses, optionally counting down to a
    // target. Values, never changed in place; every reading takes the caller's time in seconds.
    var WARNING_SECONDS = 120;
    var ALERT_POINTS = [300, 120, 0];

    function timer(target) {
        return { target: target === undefined ? null : target, accumulated: 0, startedAt: null };
    }
    function elapsed(t, at) {
        return t.startedAt === null ? t.accumulated : t.accumulated + Math.max(at - t.startedAt, 0);
    }
    function started(t, at) {
        return t.startedAt !== null ? t : { target: t.target, accumulated: t.accumulated, startedAt: at };
    }
    function paused(t, at) {
        return { target: t.target, accumulated: elapsed(t, at), startedAt: null };
    }
    function reset(t) {
        return timer(t.target);
    }
    function withTarget(t, target, at) {
        return { target: target, accumulated: elapsed(t, at), startedAt: t.startedAt !== null ? at : null };
    }

    // "MM:SS", minutes not wrapped into hours.
    function clockText(wholeSeconds) {
        var s = wholeSeconds >= 0 ? Math.min(wholeSeconds, 1e15) : 0;
        s = Math.floor(s);
        var m = Math.floor(s / 60), r = s % 60;
        return (m < 10 ? "0" : "") + m + ":" + (r < 10 ? "0" : "") + r;
    }

    function display(t, at) {
        var e = elapsed(t, at);
        if (t.target === null) return { text: clockText(Math.floor(e)), phase: "normal" };
        var remaining = t.target - e;
        if (remaining <= 0) return { text: "+" + clockText(Math.floor(-remaining)), phase: "over" };
        // A started second counts as a full one.
        return { text: clockText(Math.ceil(remaining)), phase: remaining <= WARNING_SECONDS ? "warning" : "normal" };
    }

    // The alert points passed between two readings; a point not below the target never fires.
    function alertsCrossed(t, from, to) {
        if (t.target === null) return [];
        var before = t.target - elapsed(t, from), after = t.target - elapsed(t, to), crossed = [];
        for (var i = 0; i < ALERT_POINTS.length; i++) {
            var point = ALERT_POINTS[i];
            if (t.target > point && before > point && after <= point) crossed.push(point);
        }
        return crossed;
    }

    return {
        randomIdText: randomIdText, isIdText: isIdText, code: code, utf8: utf8, shortName: shortName,
        encodeAngle: encodeAngle, packets: packets, hello: hello, input: input, decode: decode,
        isCredentialText: isCredentialText, credential: credential,
        timer: { make: timer, elapsed: elapsed, started: started, paused: paused, reset: reset,
                 withTarget: withTarget, display: display, alertsCrossed: alertsCrossed }
    };
})();
