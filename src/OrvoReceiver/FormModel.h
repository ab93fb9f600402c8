#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvoReceiver/LaserColor.h"

// What the settings window and the first-run guide show, as plain records a window draws as it
// finds them: grouped forms of sections and rows, each control carrying its current value and the
// call that changes it. Texts are already localised. A window rebuilds its model whenever the
// settings or the status record change, and keeps its widgets by row id.
namespace orvo {

enum class Tone : std::uint8_t { primary, secondary, green, red };

enum class TextStyle : std::uint8_t {
    body,       // plain text
    secondary,  // secondary-coloured text
    caption,    // help text: callout size, secondary colour, under the controls it explains
};

struct FormButton {
    std::string title;
    std::function<void()> press;
    bool enabled = true;
};

// A red-tinted box with a warning symbol, a title, a wrapping message and a button.
struct WarningBoxRow {
    static constexpr const char* symbol = "exclamationmark.triangle.fill";
    std::string title;
    std::string message;
    FormButton button;
};

// A labelled, continuous slider with a short text at each end. `position` is where the knob is;
// moving it calls `move` with the new position (mirrored sliders translate both ways).
struct SliderRow {
    std::string title;
    double lower = 0;
    double upper = 1;
    double position = 0;
    std::string lowerText;
    std::string upperText;
    std::function<void(double position)> move;
};

struct PickerOption {
    std::string tag;
    std::string text;
    bool operator==(const PickerOption&) const = default;
};

// A choice of one option; `selection` is the tag of the chosen one (it may match none).
struct PickerRow {
    std::string title;
    std::vector<PickerOption> options;
    std::string selection;
    bool segmented = false;
    std::function<void(const std::string& tag)> select;
};

struct ToggleRow {
    std::string title;
    bool isOn = false;
    std::function<void(bool)> toggle;
};

// A label (with an optional second line under it) and, at the trailing side, a value text and/or
// a button.
struct ValueRow {
    std::string label;
    Tone labelTone = Tone::primary;
    std::string detail;  // under the label; empty for none
    std::string value;   // empty for none
    Tone valueTone = Tone::secondary;
    std::optional<FormButton> button;
};

struct TextRow {
    std::string text;
    TextStyle style = TextStyle::body;
};

// Optional caption text and leading button, a flexible space, an optional trailing button.
struct ButtonRow {
    std::string text;
    std::optional<FormButton> leading;
    std::optional<FormButton> trailing;
};

// A small spinning progress indicator beside a secondary text.
struct SpinnerRow {
    std::string text;
};

// The laser dot on a bright and on a dark mock slide.
struct DotPreview {
    LaserColor color = LaserColor::red;
    double radius = 0;
    bool operator==(const DotPreview&) const = default;
};

// The spotlight over a mock slide, drawn `shrink` times its real size.
struct SpotlightPreview {
    double radius = 0;
    double dim = 0;
    double shrink = 1;
    bool operator==(const SpotlightPreview&) const = default;
};

// A QR code of `text` (an address to open on a phone), with the text itself beside it.
struct QrCodeRow {
    std::string text;
    bool operator==(const QrCodeRow&) const = default;
};

using FormRowContent = std::variant<WarningBoxRow, SliderRow, PickerRow, ToggleRow, ValueRow, TextRow,
                                    ButtonRow, SpinnerRow, DotPreview, SpotlightPreview, QrCodeRow>;

struct FormRow {
    std::string id;  // stable within its form, so a window can keep the widget across rebuilds
    FormRowContent content;

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&content);
    }
};

struct FormSection {
    std::string id;
    std::optional<std::string> header;
    std::vector<FormRow> rows;
    std::optional<std::string> footer;

    // The row with this id, or null.
    const FormRow* row(std::string_view rowId) const {
        for (const FormRow& r : rows) {
            if (r.id == rowId) return &r;
        }
        return nullptr;
    }
};

// The section with this id among `sections`, or null.
inline const FormSection* findSection(const std::vector<FormSection>& sections, std::string_view id) {
    for (const FormSection& s : sections) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// The row with this id in any of `sections`, or null.
inline const FormRow* findRow(const std::vector<FormSection>& sections, std::string_view id) {
    for (const FormSection& s : sections) {
        if (const FormRow* r = s.row(id)) return r;
    }
    return nullptr;
}

}  // namespace orvo
