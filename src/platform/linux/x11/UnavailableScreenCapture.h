#pragma once

#include "platform/RunLoop.h"
#include "platform/ScreenCapture.h"

namespace orvo::desktop {

// Screen capture on a desktop where the receiver cannot capture yet: every request fails with a
// reason the user can read (the magnifier reports it in the event log and shows no picture).
class UnavailableScreenCapture : public ScreenCapture {
public:
    static constexpr const char* errorDomain = "app.orvo.desktop.capture";
    static constexpr int notSupported = 1;
    static constexpr const char* reason =
        "이 데스크톱에서는 아직 화면을 받아올 수 없습니다 (화면 캡처 미지원)";

    explicit UnavailableScreenCapture(RunLoop& runLoop) : runLoop_(runLoop) {}
    UnavailableScreenCapture(const UnavailableScreenCapture&) = delete;
    UnavailableScreenCapture& operator=(const UnavailableScreenCapture&) = delete;

    static CaptureError error() { return CaptureError{errorDomain, notSupported, reason}; }

    void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                          std::function<void(ShareableContentResult)> completion) override;
    CaptureStreamResult makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   CaptureHandlers handlers, const std::string& queueLabel) override;

private:
    RunLoop& runLoop_;
    Lifetime lifetime_;
};

}  // namespace orvo::desktop
