/*
 * Appends each frame and committed layer tree to lists that can be read back later; visibility is
 * counted from the newest commit alone.
 */
#include "platform/sim/RecordingOverlaySurface.h"

#include <algorithm>

namespace orvo::sim {

void RecordingOverlaySurface::setFrame(const Rect& frame) {
    frame_ = frame;
    frames_.push_back(frame);
}

void RecordingOverlaySurface::commit(const LayerTree& tree, std::span<const Rect> dirty) {
    OverlayCommit commit{tree.bounds, {}, {dirty.begin(), dirty.end()}};
    commit.layers.reserve(tree.sublayers.size());
    // Copies the layer behind the pointer, so the record does not depend on how long the caller's
    // layer lives.
    for (const Layer* layer : tree.sublayers) commit.layers.push_back(*layer);
    commits_.push_back(std::move(commit));
}

std::size_t RecordingOverlaySurface::visibleLayerCount() const {
    if (commits_.empty()) return 0;
    const auto& layers = commits_.back().layers;
    return static_cast<std::size_t>(
        std::count_if(layers.begin(), layers.end(), [](const Layer& layer) { return !layer.hidden; }));
}

}  // namespace orvo::sim
