#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/OverlaySurface.h"

namespace orvo::sim {

// One committed transaction: the layers as they were committed and the rectangles said to differ.
struct OverlayCommit {
    Rect bounds;
    std::vector<Layer> layers;  // bottom to top
    std::vector<Rect> dirty;
};

// Keeps what the overlay asked of its window instead of showing it.
class RecordingOverlaySurface : public OverlaySurface {
public:
    void setFrame(const Rect& frame) override;
    void orderFront() override { ++orderFrontCount_; }
    void commit(const LayerTree& tree, std::span<const Rect> dirty) override;

    // The window's frame, absent until the first setFrame.
    std::optional<Rect> frame() const { return frame_; }
    const std::vector<Rect>& frames() const { return frames_; }
    std::size_t orderFrontCount() const { return orderFrontCount_; }
    const std::vector<OverlayCommit>& commits() const { return commits_; }
    // The last commit; the caller makes sure there is one.
    const OverlayCommit& last() const { return commits_.back(); }
    // Number of layers not hidden in the last commit (0 before any).
    std::size_t visibleLayerCount() const;
    void clear() { commits_.clear(); }

private:
    std::optional<Rect> frame_;
    std::vector<Rect> frames_;
    std::size_t orderFrontCount_ = 0;
    std::vector<OverlayCommit> commits_;
};

}  // namespace orvo::sim
