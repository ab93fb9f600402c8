// The page's behaviour: one WebSocket to the receiver that served it, speaking the Wi-Fi link's
// datagrams (protocol.js). The socket is reliable and ordered, so unlike a UDP controller every
// packet goes out once.
"use strict";

(function () {
    var P = OrvoProtocol;
    var HELLO_INTERVAL = 1000;      // until approved
    var KEEP_ALIVE_INTERVAL = 2000; // the receiver closes a session after 5 s of silence
    var DEGREES_PER_PIXEL = 0.06;   // touch pad: a thumb's sweep turns the pointer a few tens of degrees
    var POINTER_REPEAT = 100;       // a resting finger still points: the receiver ends pointing after 0.4 s of silence
    var MAX_NAME_BYTES = 48;

    var korean = (navigator.language || "").toLowerCase().indexOf("ko") === 0;
    var T = korean ? {
        connecting: "수신기에 연결하는 중…", closed: "연결이 끊겼습니다. 다시 연결하는 중…",
        pending: "수신기에서 이 코드를 확인하고 허용하세요", needsPairing: "수신기의 설정 창에서 페어링을 여세요",
        denied: "수신기가 이 브라우저를 거부했습니다", approved: "연결됨",
        tiltDenied: "기울기 센서를 쓸 수 없습니다"
    } : {
        connecting: "Connecting to the receiver…", closed: "Disconnected. Reconnecting…",
        pending: "Confirm this code on the receiver and allow it", needsPairing: "Open pairing in the receiver's settings window",
        denied: "The receiver refused this browser", approved: "Connected",
        tiltDenied: "The tilt sensor is not available"
    };
    document.documentElement.lang = korean ? "ko" : "en";
    document.querySelectorAll("[data-en]").forEach(function (node) {
        if (!korean) node.textContent = node.getAttribute("data-en");
    });

    function $(id) { return document.getElementById(id); }

    // --- Identity, kept in this browser: the id, and the credential the receiver gave this page
    // when it approved it (without which the id alone does not get in).
    var idText = localStorage.getItem("orvo.id");
    var credential = localStorage.getItem("orvo.credential");
    if (!P.isIdText(idText)) {
        idText = P.randomIdText(function (n) { return crypto.getRandomValues(new Uint8Array(n)); });
        localStorage.setItem("orvo.id", idText);
        credential = null;
        localStorage.removeItem("orvo.credential");
    }
    if (!P.isCredentialText(credential)) credential = null;
    var name = localStorage.getItem("orvo.name") || (korean ? "브라우저" : "Browser");
    $("name").value = name;
    $("name").addEventListener("change", function () {
        name = P.shortName($("name").value.trim(), MAX_NAME_BYTES) || name;
        $("name").value = name;
        localStorage.setItem("orvo.name", name);
        sendHello();
    });
    $("code").textContent = P.code(idText);

    // --- The socket.
    var socket = null, verdict = null, sequence = 0, lastSent = 0, lastHello = 0, lastPointer = 0;

    function transmit(bytes) {
        if (!socket || socket.readyState !== WebSocket.OPEN) return;
        socket.send(new Uint8Array(bytes));
        lastSent = Date.now();
    }
    function sendHello() {
        lastHello = Date.now();
        transmit(P.hello(idText, name));
    }
    function sendPacket(make) {
        sequence = (sequence + 1) & 255;
        if (verdict !== "approved") return;
        if (make === P.packets.pointerDown || make === P.packets.pointerMove) lastPointer = Date.now();
        var args = [sequence].concat(Array.prototype.slice.call(arguments, 1));
        transmit(P.input(idText, make.apply(null, args)));
    }

    function showStatus(text) { $("status").textContent = text; }
    function showVerdict() {
        document.body.className = verdict === "approved" ? "approved" : "waiting";
        showStatus(verdict ? T[verdict] : T.connecting);
    }

    function connect() {
        verdict = null;
        showVerdict();
        socket = new WebSocket("wss://" + location.host + "/socket");
        socket.binaryType = "arraybuffer";
        socket.onopen = function () {
            if (credential) transmit(P.credential(credential));
            sendHello();
        };
        socket.onmessage = function (event) {
            if (!(event.data instanceof ArrayBuffer)) return;
            var message = P.decode(new Uint8Array(event.data));
            if (!message) return;
            if (message.credential) {
                credential = message.credential;
                localStorage.setItem("orvo.credential", credential);
            } else if (message.verdict) {
                verdict = message.verdict;
                showVerdict();
            } else {
                showState(message);
            }
        };
        socket.onclose = function () {
            socket = null;
            verdict = null;
            showStatus(T.closed);
            document.body.className = "waiting";
            setTimeout(connect, 1000);
        };
    }
    setInterval(function () {
        var now = Date.now();
        if (verdict !== "approved") {
            if (now - lastHello >= HELLO_INTERVAL) sendHello();
        } else if (now - lastSent >= KEEP_ALIVE_INTERVAL || now - lastHello >= 2 * KEEP_ALIVE_INTERVAL) {
            sendHello();
        }
    }, 250);

    // --- Receiver state: mode and sensitivity as the receiver has them.
    var sliderHeld = false;
    function showState(state) {
        document.querySelectorAll("[data-mode]").forEach(function (button) {
            button.classList.toggle("active", button.getAttribute("data-mode") === state.mode);
        });
        if (!sliderHeld) $("sensitivity").value = state.sensitivity;
        $("sensitivity-value").textContent = state.sensitivity;
    }
    document.querySelectorAll("[data-mode]").forEach(function (button) {
        button.addEventListener("click", function () { sendPacket(P.packets.mode, button.getAttribute("data-mode")); });
    });
    var slider = $("sensitivity");
    slider.addEventListener("pointerdown", function () { sliderHeld = true; });
    slider.addEventListener("change", function () {
        sliderHeld = false;
        sendPacket(P.packets.sensitivity, Number(slider.value));
    });
    document.querySelectorAll("[data-key]").forEach(function (button) {
        button.addEventListener("click", function () { sendPacket(P.packets.key, button.getAttribute("data-key")); });
    });

    // --- Touch pad: press starts pointing, dragging turns the pointer, lifting ends it.
    var pad = $("pad"), touch = null;
    pad.addEventListener("pointerdown", function (event) {
        if (touch) return;
        pad.setPointerCapture(event.pointerId);
        touch = { id: event.pointerId, x: event.clientX, y: event.clientY, yaw: 0, pitch: 0 };
        pad.classList.add("pointing");
        sendPacket(P.packets.pointerDown, 0, 0);
        event.preventDefault();
    });
    // Raw updates arrive as the finger moves, not batched to the next drawn frame (secure pages).
    var moveEvent = "onpointerrawupdate" in window ? "pointerrawupdate" : "pointermove";
    pad.addEventListener(moveEvent, function (event) {
        if (!touch || event.pointerId !== touch.id) return;
        touch.yaw += (event.clientX - touch.x) * DEGREES_PER_PIXEL;
        touch.pitch -= (event.clientY - touch.y) * DEGREES_PER_PIXEL;
        touch.x = event.clientX;
        touch.y = event.clientY;
        sendPacket(P.packets.pointerMove, touch.yaw, touch.pitch);
        event.preventDefault();
    });
    function lift(event) {
        if (!touch || event.pointerId !== touch.id) return;
        touch = null;
        pad.classList.remove("pointing");
        sendPacket(P.packets.pointerUp);
    }
    pad.addEventListener("pointerup", lift);
    pad.addEventListener("pointercancel", lift);

    // --- Pointing by tilting: while the button is held the phone's orientation is the pointer.
    var tilt = null;
    window.addEventListener("deviceorientation", function (event) {
        if (!tilt || event.alpha === null || event.beta === null) return;
        tilt.pitch = event.beta;
        if (tilt.alpha === null) {
            tilt.alpha = event.alpha;
            tilt.yaw = -event.alpha;
            sendPacket(P.packets.pointerDown, tilt.yaw, event.beta);
            return;
        }
        // Alpha grows turning left and wraps at 360; yaw grows turning right and does not wrap.
        var delta = ((event.alpha - tilt.alpha + 540) % 360) - 180;
        tilt.alpha = event.alpha;
        tilt.yaw -= delta;
        sendPacket(P.packets.pointerMove, tilt.yaw, event.beta);
    });
    var tiltButton = $("tilt");
    tiltButton.addEventListener("pointerdown", function (event) {
        tiltButton.setPointerCapture(event.pointerId);
        tilt = { alpha: null, yaw: 0, pitch: 0 };
        tiltButton.classList.add("pointing");
        event.preventDefault();
    });
    function tiltEnd() {
        if (!tilt) return;
        var wasPointing = tilt.alpha !== null;
        tilt = null;
        tiltButton.classList.remove("pointing");
        if (wasPointing) sendPacket(P.packets.pointerUp);
    }
    tiltButton.addEventListener("pointerup", tiltEnd);
    tiltButton.addEventListener("pointercancel", tiltEnd);
    // Browsers report input only when it changes; while a finger rests or the phone is held still
    // the last position is repeated so that pointing goes on.
    setInterval(function () {
        if (Date.now() - lastPointer < POINTER_REPEAT) return;
        if (touch) {
            sendPacket(P.packets.pointerMove, touch.yaw, touch.pitch);
        } else if (tilt && tilt.alpha !== null) {
            sendPacket(P.packets.pointerMove, tilt.yaw, tilt.pitch);
        }
    }, POINTER_REPEAT / 2);

    // Some browsers (iOS first) give orientation only after the user allows it, asked from a tap.
    if (typeof DeviceOrientationEvent !== "undefined" && typeof DeviceOrientationEvent.requestPermission === "function") {
        $("allow-tilt").hidden = false;
        $("allow-tilt").addEventListener("click", function () {
            DeviceOrientationEvent.requestPermission().then(function (answer) {
                $("allow-tilt").hidden = answer === "granted";
                if (answer !== "granted") showStatus(T.tiltDenied);
            }, function () { showStatus(T.tiltDenied); });
        });
    }

    // --- Presentation timer.
    var timer = P.timer.make(null), lastReading = null;
    function seconds() { return performance.now() / 1000; }
    function showTimer() {
        var now = seconds();
        var shown = P.timer.display(timer, now);
        $("timer").textContent = shown.text;
        $("timer").className = shown.phase;
        if (lastReading !== null && P.timer.alertsCrossed(timer, lastReading, now).length > 0) {
            if (navigator.vibrate) navigator.vibrate([200, 100, 200]);
            $("timer").classList.add("alert");
            setTimeout(function () { $("timer").classList.remove("alert"); }, 3000);
        }
        lastReading = now;
        $("timer-run").textContent = timer.startedAt !== null ? "❚❚" : "▶";
    }
    $("timer-run").addEventListener("click", function () {
        timer = timer.startedAt !== null ? P.timer.paused(timer, seconds()) : P.timer.started(timer, seconds());
        showTimer();
    });
    $("timer-reset").addEventListener("click", function () {
        timer = P.timer.reset(timer);
        lastReading = null;
        showTimer();
    });
    $("timer-target").addEventListener("change", function () {
        var minutes = Number($("timer-target").value);
        timer = P.timer.withTarget(timer, minutes > 0 ? minutes * 60 : null, seconds());
        lastReading = null;
        showTimer();
    });
    setInterval(showTimer, 250);
    showTimer();

    connect();
})();
