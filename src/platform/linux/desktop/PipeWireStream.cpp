/*
 * Negotiates a video stream with a PipeWire node and turns its buffers into opaque Images. The
 * constructor connects a stream to the remote and then starts a thread loop; events come in
 * through two C callback tables, whose data pointer is the State. A settled format fixes width,
 * height and pixel layout, process() then takes the newest buffer and copies its crop with
 * convert(), and a failure or a lost node ends in State::end(). Handlers are stored before
 * anything is connected, and teardown stops the thread before it frees what the callbacks use.
 */
#include "platform/linux/desktop/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace orvo::desktop {

namespace {

// Bounds both the sizes offered to the producer and those convert() accepts. At the limit a row is
// 16384 * 4 = 65536 bytes, so int arithmetic on row lengths cannot overflow.
constexpr int largestSide = 16384;

// An unlisted format gives none, and process() then hands buffers back unread until a listed one
// is settled.
std::optional<PipeWireStream::Format> formatOf(std::uint32_t video) {
    switch (video) {
        case SPA_VIDEO_FORMAT_BGRx: return PipeWireStream::Format::bgrx;
        case SPA_VIDEO_FORMAT_BGRA: return PipeWireStream::Format::bgra;
        case SPA_VIDEO_FORMAT_RGBx: return PipeWireStream::Format::rgbx;
        case SPA_VIDEO_FORMAT_RGBA: return PipeWireStream::Format::rgba;
        default: return std::nullopt;
    }
}

// What the stream takes: raw video in the four formats, any size, up to 60 frames a second.
const spa_pod* formatsWanted(spa_pod_builder& b) {
    // The pod is written into the builder's own buffer and the returned pointer points into it, so
    // that buffer must outlive the pod's use. Each push needs its pop, the choice before the
    // object around it.
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    // An Enum choice starts with its default and lists the alternatives after it, so BGRx stands
    // twice: first as the preferred format, then as one of the four allowed.
    for (std::uint32_t f : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                            SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA})
        spa_pod_builder_id(&b, f);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    // A Range choice reads default, minimum, maximum: 1920x1080 is a suggestion, and 1x1 up to
    // largestSide on both sides is accepted.
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, largestSide, largestSide);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, 60, 1);
    // The minimum of 0/1 admits producers that state a variable rate, as screen casts do when they
    // send a frame on change.
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_fraction(&b, 60, 1);
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Buffers in shared memory that this process can map.
const spa_pod* buffersWanted(spa_pod_builder& b) {
    spa_pod_frame object{}, choice{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    // A Flags choice is a bit mask with one bit per memory type. A type left out here is not
    // negotiated, and process() depends on that, since it reads the pixels through a plain
    // pointer.
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// The part of each buffer that holds the picture: a window's stream is a buffer of the monitor's
// size (mutter), with the window somewhere inside.
const spa_pod* cropWanted(spa_pod_builder& b) {
    spa_pod_frame object{};
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&b, SPA_META_VideoCrop);
    spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(sizeof(spa_meta_region)));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

}  // namespace

// Lives on the heap so that its address, which both listeners hold, stays put. After set-up the
// stream's callbacks work on it from the loop thread; `copying` is the field that other threads
// write meanwhile, hence atomic.
struct PipeWireStream::State {
    Handlers handlers;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{}, streamListener{};
    int width = 0, height = 0;
    std::optional<Format> format;
    bool streamed = false, ended = false;
    std::atomic<bool> copying{true};

    // The first reason wins. An error is often followed by a disconnect, and both lead here; the
    // flag is set before the handler runs, so a second call returns at once.
    void end(const std::string& why) {
        if (ended) return;
        ended = true;
        if (handlers.onEnded) handlers.onEnded(why);
    }

    void formatChanged(const spa_pod* param) {
        spa_video_info_raw info{};
        // A null param means the format was cleared. The last known size and format then stay as
        // they are.
        if (!param || spa_format_video_raw_parse(param, &info) < 0) return;
        format = formatOf(info.format);
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        // Both pods share the one stack buffer, the second written behind the first, so the two
        // pointers stay valid through the call below and no longer.
        const spa_pod* params[] = {buffersWanted(b), cropWanted(b)};
        pw_stream_update_params(stream, params, 2);
    }

    void process() {
        // Only the newest picture matters: older ones go back at once.
        pw_buffer* newest = nullptr;
        // With A, B and C waiting, A goes back when B is taken, B when C is taken, and C is left
        // as the newest. Every dequeued buffer must be queued again, or the producer runs out of
        // them.
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (newest) pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (!newest) return;
        std::optional<Image> image;
        const spa_buffer* buffer = newest->buffer;
        if (copying && format && buffer && buffer->n_datas > 0) {
            // The four formats are packed, so the whole picture lies in the first data block.
            const spa_data& d = buffer->datas[0];
            const bool corrupted = d.chunk && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
            // The offset check also protects the next lines: with offset < maxsize the subtraction
            // cannot wrap around.
            if (d.data && d.chunk && d.chunk->size > 0 && !corrupted && d.chunk->offset < d.maxsize) {
                const auto* bytes = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
                // The chunk's claim is cut to the memory there is: maxsize 100, offset 60 and size
                // 80 leave 40 bytes. convert() then rejects the frame if that is too little.
                const std::size_t size = std::min<std::size_t>(d.chunk->size, d.maxsize - d.chunk->offset);
                // Without a positive stride the rows are taken as tightly packed, for instance
                // 1920 * 4 = 7680 bytes.
                const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
                image = convert(bytes, size, width, height, stride, *format, cropOf(*buffer));
            }
        }
        // Reached for skipped frames too. It comes before onFrame, so a slow handler works on its
        // own copy and does not keep the buffer from the producer.
        pw_stream_queue_buffer(stream, newest);
        if (image && handlers.onFrame) handlers.onFrame(std::make_shared<const Image>(std::move(*image)));
    }

    // The buffer's picture area; none for all of it.
    std::optional<PixelRect> cropOf(const spa_buffer& buffer) const {
        auto* crop = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        // A region without width or height counts as not set, and the whole buffer is shown.
        // Whether a set region fits the buffer is for convert() to check.
        if (!crop || !spa_meta_region_is_valid(crop)) return std::nullopt;
        return PixelRect{crop->region.position.x, crop->region.position.y,
                         static_cast<int>(crop->region.size.width),
                         static_cast<int>(crop->region.size.height)};
    }

    void stateChanged(pw_stream_state now, const char* error) {
        if (now == PW_STREAM_STATE_STREAMING) streamed = true;
        if (now == PW_STREAM_STATE_ERROR) end(error ? error : "the stream failed");
        // The node went away (the window closed, the session ended).
        if (now == PW_STREAM_STATE_UNCONNECTED && streamed) end("the stream ended");
    }

    static State& self(void* data) { return *static_cast<State*>(data); }
};

namespace {

// The listeners keep a pointer to this table, so it has static lifetime. The lambdas capture
// nothing, which lets them serve as C function pointers; the State comes in through `data`.
const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state now, const char* error) {
        PipeWireStream::State::self(data).stateChanged(now, error);
    };
    events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        // Other params are reported here as well; just the format matters.
        if (id == SPA_PARAM_Format) PipeWireStream::State::self(data).formatChanged(param);
    };
    events.process = [](void* data) { PipeWireStream::State::self(data).process(); };
    return events;
}();

const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, std::uint32_t id, int, int, const char* message) {
        // Errors on the core itself concern the connection as a whole. Those on other objects are
        // passed over here, and the stream reports its own through state_changed.
        if (id == PW_ID_CORE) PipeWireStream::State::self(data).end(message ? message : "PipeWire failed");
    };
    return events;
}();

}  // namespace

// Takes over `fd` on every path. A failure leaves its reason in problem_ and the thread unstarted,
// while the destructor still frees whatever had been made by then.
PipeWireStream::PipeWireStream(int fd, std::uint32_t node, const std::string& name, Handlers handlers)
    : state_(std::make_unique<State>()) {
    static std::once_flag initialised;
    // pw_init is process-wide, so several streams share one call.
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    State& s = *state_;
    s.handlers = std::move(handlers);
    s.loop = pw_thread_loop_new(name.c_str(), nullptr);
    if (!s.loop) {
        ::close(fd);
        problem_ = "no PipeWire thread";
        return;
    }
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.core = s.context ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
    // pw_context_connect_fd closes the descriptor itself on failure or disconnect. It is closed
    // here just when there was no context to make that call with.
    if (!s.context) ::close(fd);
    if (s.core) {
        pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
        s.stream = pw_stream_new(s.core, name.c_str(),
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                   "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (s.stream) {
        // Listening begins before the connect below, so that the first state and format events are
        // not missed.
        pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[] = {formatsWanted(b)};
        // MAP_BUFFERS makes PipeWire map memfd buffers, which gives process() a usable data
        // pointer.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
            problem_ = "PipeWire refused the stream";
    } else {
        problem_ = "no connection to PipeWire";
    }
    pw_thread_loop_unlock(s.loop);
    if (!problem_ && pw_thread_loop_start(s.loop) < 0) problem_ = "no PipeWire thread";
}

PipeWireStream::~PipeWireStream() {
    State& s = *state_;
    // Without a loop the constructor returned early, and nothing else was made.
    if (!s.loop) return;
    // Stopping joins the thread, so no callback is running while the objects go. They then go in
    // reverse order of their making, the loop last because the others depend on it.
    pw_thread_loop_stop(s.loop);
    if (s.stream) pw_stream_destroy(s.stream);
    if (s.core) pw_core_disconnect(s.core);
    if (s.context) pw_context_destroy(s.context);
    pw_thread_loop_destroy(s.loop);
}

void PipeWireStream::post(std::function<void()> work) {
    State& s = *state_;
    // A loop that was never started would not run the work, so it is dropped.
    if (!s.loop || problem_) return;
    // The invoke copies raw bytes, which a std::function does not survive, so the function stays
    // on the heap and its pointer is what gets copied.
    auto* held = new std::function<void()>(std::move(work));
    const int queued = pw_loop_invoke(
        pw_thread_loop_get_loop(s.loop),
        [](spa_loop*, bool, std::uint32_t, const void* data, std::size_t, void*) -> int {
            // Takes ownership on the loop thread, so the function is freed after it has run, even
            // if it throws.
            std::unique_ptr<std::function<void()>> w(*static_cast<std::function<void()>* const*>(data));
            (*w)();
            return 0;
        },
        0, &held, sizeof held, false, nullptr);
    // The lambda did not run, so ownership is still here.
    if (queued < 0) delete held;
}

void PipeWireStream::setCopying(bool copying) {
    state_->copying = copying;
}

std::optional<Image> PipeWireStream::convert(const std::uint8_t* data, std::size_t size, int width,
                                             int height, int stride, Format format,
                                             std::optional<PixelRect> crop) {
    // The order counts: width is bounded before width * 4 is computed. A negative stride fails the
    // last test.
    if (!data || width <= 0 || height <= 0 || width > largestSide || height > largestSide ||
        stride < width * 4)
        return std::nullopt;
    // The last row needs no padding: width 3, height 2 and stride 16 need 16 + 12 = 28 bytes, not
    // 32.
    const std::size_t needed = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                               static_cast<std::size_t>(width) * 4;
    if (size < needed) return std::nullopt;
    // The picture area, inside the buffer.
    PixelRect area{0, 0, width, height};
    if (crop) {
        // Subtracting instead of adding x and width avoids overflow on huge values. In a 1920 wide
        // buffer an 800 wide crop may start at 1120 but not at 1121. A crop that does not fit is
        // refused, not clipped.
        if (crop->x < 0 || crop->y < 0 || crop->width <= 0 || crop->height <= 0 ||
            crop->x > width - crop->width || crop->y > height - crop->height)
            return std::nullopt;
        area = *crop;
    }
    const bool swapped = format == Format::rgbx || format == Format::rgba;
    Image image = Image::blank(area.width, area.height);
    for (int y = 0; y < area.height; ++y) {
        // Input and output rows have their own strides. With stride 40 and a crop at x 3, y 2 the
        // first row starts at 2 * 40 + 3 * 4 = 92.
        const std::uint8_t* in = data +
                                 static_cast<std::size_t>(y + area.y) * static_cast<std::size_t>(stride) +
                                 static_cast<std::size_t>(area.x) * 4;
        std::uint8_t* out =
            image.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.stride);
        for (int x = 0; x < area.width; ++x) {
            std::uint32_t p = 0;
            // memcpy because the chunk's offset may leave the pixels unaligned for a 32-bit read.
            std::memcpy(&p, in + static_cast<std::size_t>(x) * 4, 4);
            // Red and blue change places: the bytes 11 22 33 load on a little-endian machine as
            // 0x332211 and become 0x112233. The masks drop the fourth byte, which is set next.
            if (swapped) p = (p & 0x0000FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
            // The lens shows an opaque picture: what lies behind a translucent window is not in it.
            p |= 0xFF000000u;
            std::memcpy(out + static_cast<std::size_t>(x) * 4, &p, 4);
        }
    }
    return image;
}

}  // namespace orvo::desktop
