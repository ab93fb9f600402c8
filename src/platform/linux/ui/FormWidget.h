#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include "OrvoReceiver/FormModel.h"

class QFont;
class QLabel;
class QVBoxLayout;

namespace orvo::desktop {

// Sizes and colours of the grouped forms, in points (Qt's device-independent pixels).
namespace FormLook {
inline constexpr int bodySize = 13;       // plain text, controls
inline constexpr int calloutSize = 12;    // captions and help texts
inline constexpr int captionSize = 10;    // labels inside previews
inline constexpr int headerSize = 11;     // section headers above a group
inline constexpr int sideMargin = 20;     // between the window's edge and a group
inline constexpr int controlHeight = 24;  // buttons and menus, as on a compact form

QColor toneColor(Tone tone, const QPalette& palette);
QFont font(int pointSize, bool bold = false);
}  // namespace FormLook

// A push button no higher than the form's other controls.
class CompactButton : public QPushButton {
    Q_OBJECT

public:
    static constexpr int sidePadding = 10;
    static constexpr int minimumWidth = 44;

    explicit CompactButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

class FormRowWidget;
class FormSectionWidget;

// Draws a list of form sections as grouped boxes: an optional header above each box, the rows
// inside it divided by thin lines, an optional footer under it. Every row is a widget whose
// objectName is the row's id; setSections reuses the widget of a row whose id and kind are
// unchanged and only updates it, so a rebuild while the user drags a slider or has a picker open
// does not take the control away from under the pointer. Controls call the row's callbacks of the
// latest model.
class FormWidget : public QWidget {
    Q_OBJECT

public:
    explicit FormWidget(QWidget* parent = nullptr);
    ~FormWidget() override;

    // `done` marks sections (by id) whose header shows a check: true a green filled check mark,
    // false an empty circle; sections not in it show no mark.
    void setSections(const std::vector<FormSection>& sections, const std::map<std::string, bool>& done = {});
    const std::vector<FormSection>& sections() const { return sections_; }

    // The widget of the row with this id, or null.
    QWidget* rowWidget(std::string_view id) const;
    // The widget of the section with this id, or null.
    QWidget* sectionWidget(std::string_view id) const;

private:
    QVBoxLayout* layout_;
    std::vector<FormSection> sections_;
    std::map<std::string, FormRowWidget*, std::less<>> rows_;
    std::map<std::string, FormSectionWidget*, std::less<>> sectionWidgets_;
};

}  // namespace orvo::desktop
