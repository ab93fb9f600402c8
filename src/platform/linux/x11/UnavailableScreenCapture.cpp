/*
 * Answers capture requests with one fixed error: the content query posts it to the run loop
 * through the lifetime guard, while the stream request returns it directly, ignoring its
 * arguments.
 */
#include "platform/linux/x11/UnavailableScreenCapture.h"

namespace orvo::desktop {

void UnavailableScreenCapture::shareableContent(bool, bool,
                                                std::function<void(ShareableContentResult)> completion) {
    if (!completion) return;
    runLoop_.post(lifetime_.guard([completion = std::move(completion)] { completion(error()); }));
}

CaptureStreamResult UnavailableScreenCapture::makeStream(const ContentFilter&, const StreamConfiguration&,
                                                         CaptureHandlers, const std::string&) {
    return error();
}

}  // namespace orvo::desktop
