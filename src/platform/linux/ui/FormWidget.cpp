/*
 * Turns a list of section descriptions into Qt widgets and carries those widgets over from one
 * list to the next. FormWidget::setSections matches sections and rows by id, reuses a row widget
 * when its kind of content is unchanged, builds the others through makeRowWidget, and lets each
 * row copy in its new content before its section lays it out. User input goes the other way: a
 * control calls the callback stored with its row's latest content. That callback may lead straight
 * back into setSections, so callbacks are copied before they run and dropped widgets are deleted
 * later, from the event loop. Controls are set from the content with their signals blocked, so
 * that showing a value does not report it as input.
 */
#include "platform/linux/ui/FormWidget.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "platform/linux/ui/FormPreviews.h"
#include "platform/linux/ui/QrCode.h"

namespace orvo::desktop {

namespace FormLook {

// Primary and secondary follow the given palette, so they suit light and dark themes; green and
// red are fixed. The palette should be one that setTone has not changed, or the tones derived from
// its text colour build on the earlier tone.
QColor toneColor(Tone tone, const QPalette& palette) {
    switch (tone) {
        case Tone::primary: return palette.color(QPalette::WindowText);
        case Tone::secondary: {
            QColor c = palette.color(QPalette::WindowText);
            c.setAlphaF(0.55f);
            return c;
        }
        case Tone::green: return QColor(0x24, 0x8a, 0x3d);
        case Tone::red: return QColor(0xe0, 0x32, 0x28);
    }
    // The cases above return, so this serves only a value outside them.
    return palette.color(QPalette::WindowText);
}

QFont font(int pointSize, bool bold) {
    QFont f;
    // Sizes are in points of the window's coordinate system, so they scale with the screen as the
    // window's geometry does.
    f.setPixelSize(pointSize);
    f.setBold(bold);
    return f;
}

}  // namespace FormLook

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The colour is derived from the parent's palette because the label's own already holds the last
// tone: after red, a label asked for secondary would otherwise get a 55% red. A label without a
// parent has just its own palette to go by.
void setTone(QLabel* label, Tone tone) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     FormLook::toneColor(
                         tone, label->parentWidget() ? label->parentWidget()->palette() : label->palette()));
    label->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, int size = FormLook::bodySize, bool wrap = false) {
    auto* label = new QLabel(parent);
    label->setFont(FormLook::font(size));
    label->setWordWrap(wrap);
    // Texts are shown literally: without this, QLabel guesses the format and could take a text
    // with tags in it for rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Sets a label's text, hiding the label while it is empty.
void setText(QLabel* label, const std::string& text) {
    label->setText(qs(text));
    label->setVisible(!text.empty());
}

// An empty function is ignored. Assigning to a std::function while it runs would destroy the
// captures it is using; the local copy keeps them alive until the call returns.
void call(const std::function<void()>& f) {
    if (f) {
        auto copy = f;  // the row may be updated while the call runs
        copy();
    }
}

}  // namespace

CompactButton::CompactButton(QWidget* parent) : QPushButton(parent) {
    setFont(FormLook::font(FormLook::bodySize));
    // In a dialog, an auto-default button can be pressed by the Enter key; these act only when
    // they are chosen themselves.
    setAutoDefault(false);
}

QSize CompactButton::sizeHint() const {
    // The text with a little room at each side, not the wide minimum a dialog's buttons get.
    QSize size = QPushButton::sizeHint();
    size.setHeight(std::min(size.height(), FormLook::controlHeight));
    // Only a button with text and no icon gets the narrow width. Others keep the width QPushButton
    // works out, since the sum below has no room for an icon.
    if (!text().isEmpty() && icon().isNull()) {
        size.setWidth(std::max(fontMetrics().horizontalAdvance(text()) + 2 * sidePadding, minimumWidth));
    }
    return size;
}

// The same as the preferred size, so a tight layout does not squeeze the button until its text is
// cut off.
QSize CompactButton::minimumSizeHint() const {
    return sizeHint();
}

namespace {

// A menu button as high as the other controls.
class CompactComboBox : public QComboBox {
public:
    explicit CompactComboBox(QWidget* parent) : QComboBox(parent) {}
    QSize sizeHint() const override {
        QSize size = QComboBox::sizeHint();
        size.setHeight(std::min(size.height(), FormLook::controlHeight));
        return size;
    }
    // The minimum needs the same cap: a layout honours it over the size hint, so a taller minimum
    // would undo sizeHint().
    QSize minimumSizeHint() const override {
        QSize size = QComboBox::minimumSizeHint();
        size.setHeight(std::min(size.height(), FormLook::controlHeight));
        return size;
    }
};

// A push button that runs the latest FormButton it was given.
class ActionButton : public CompactButton {
public:
    explicit ActionButton(QWidget* parent) : CompactButton(parent) {
        setFont(FormLook::font(FormLook::bodySize));
        setAutoDefault(false);
        // Connected once. The handler reads button_ at the time of the click, so setButton can
        // swap the action without reconnecting.
        QObject::connect(this, &QPushButton::clicked, this, [this] { call(button_.press); });
    }
    void setButton(const FormButton& button) {
        button_ = button;
        setText(qs(button.title));
        setEnabled(button.enabled);
    }

private:
    FormButton button_;
};

}  // namespace

// One row of a form: keeps its widgets and the row's latest content.
class FormRowWidget : public QWidget {
public:
    // `kind` is the index of the row's type within the FormRowContent variant. setSections
    // compares it with the new content's index to decide whether this widget can show that
    // content.
    explicit FormRowWidget(std::size_t kind) : kind_(kind) {}
    std::size_t kind() const { return kind_; }
    // The content must be of this widget's kind: the overrides use std::get, which throws on
    // another one. The name also hides QWidget::update(), so a subclass that wants a repaint has
    // to call that one by its full name.
    virtual void update(const FormRowContent& content) = 0;

private:
    std::size_t kind_;
};

namespace {

// Finds the variant index of a row type by wrapping a default-made T and asking for its index, so
// reordering the alternatives needs no change here. T must be default constructible.
template <typename T>
std::size_t kindOf() {
    return FormRowContent(T{}).index();
}

// A bold title, a message and a button beside a warning symbol. It paints its own tinted
// background because a section made up of such rows draws no group box.
class WarningBoxWidget : public FormRowWidget {
public:
    WarningBoxWidget() : FormRowWidget(kindOf<WarningBoxRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(10, 8, 10, 8);
        box->setSpacing(10);
        auto* symbol = new SymbolWidget(SymbolWidget::Symbol::warning, 22, this);
        box->addWidget(symbol, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(3);
        title_ = makeLabel(this, FormLook::bodySize);
        title_->setFont(FormLook::font(FormLook::bodySize, true));
        message_ = makeLabel(this, FormLook::calloutSize, true);
        button_ = new ActionButton(this);
        button_->setObjectName("button");
        column->addWidget(title_);
        column->addWidget(message_);
        column->addWidget(button_, 0, Qt::AlignLeft);
        box->addLayout(column, 1);
    }
    void update(const FormRowContent& content) override {
        const auto& row = std::get<WarningBoxRow>(content);
        title_->setText(qs(row.title));
        message_->setText(qs(row.message));
        button_->setButton(row.button);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor tint = FormLook::toneColor(Tone::red, palette());
        // A light wash of the warning red, so the text on it stays readable.
        tint.setAlphaF(0.12f);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    QLabel* title_;
    QLabel* message_;
    ActionButton* button_;
};

// QSlider counts in whole numbers, so the row's range is spread over 0 to `steps`, and value() and
// position() convert between the two.
class SliderWidget : public FormRowWidget {
public:
    static constexpr int steps = 1000;

    SliderWidget() : FormRowWidget(kindOf<SliderRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(8);
        title_ = makeLabel(this);
        lower_ = makeLabel(this, FormLook::calloutSize);
        upper_ = makeLabel(this, FormLook::calloutSize);
        setTone(lower_, Tone::secondary);
        setTone(upper_, Tone::secondary);
        slider_ = new QSlider(Qt::Horizontal, this);
        slider_->setRange(0, steps);
        slider_->setMinimumWidth(120);
        box->addWidget(title_);
        box->addSpacing(4);
        box->addWidget(lower_);
        box->addWidget(slider_, 1);
        box->addWidget(upper_);
        // valueChanged also fires when the program sets the value, which is why update() blocks
        // the slider's signals. The handler uses the bounds of the latest row_, even in the middle
        // of a drag.
        QObject::connect(slider_, &QSlider::valueChanged, this, [this](int value) {
            if (!row_.move) return;
            // Copied because the call may lead to update(), which replaces row_ and with it the
            // function being run.
            auto move = row_.move;
            move(position(value));
        });
    }
    void update(const FormRowContent& content) override {
        // Stored even while the knob is held, so that further moves use the new bounds and
        // callback; only the knob itself is left alone below.
        row_ = std::get<SliderRow>(content);
        title_->setText(qs(row_.title));
        setText(lower_, row_.lowerText);
        setText(upper_, row_.upperText);
        // While the knob is held, the user's hand decides where it is.
        if (!slider_->isSliderDown()) {
            QSignalBlocker block(slider_);
            slider_->setValue(value(row_.position));
        }
    }

private:
    // Knob value of a position; the ends are exact.
    int value(double position) const {
        const double span = row_.upper - row_.lower;
        // Written as !(span > 0) so that a span that is not a number is caught along with an empty
        // or reversed range. Such rows, and positions that are not finite, put the knob at the
        // left end.
        if (!(span > 0) || !std::isfinite(position)) return 0;
        // Example with bounds 10 and 60: position 35 gives 25 / 50 = 0.5, so knob value 500. A
        // position of 80 is clamped to 1.0, so 1000.
        const double fraction = std::clamp((position - row_.lower) / span, 0.0, 1.0);
        return int(std::lround(fraction * steps));
    }
    double position(int value) const {
        // The ends return the bounds themselves rather than a computed value that rounding could
        // shift. In between, 500 with bounds 10 and 60 gives 10 + 50 * 500 / 1000 = 35.
        if (value <= 0) return row_.lower;
        if (value >= steps) return row_.upper;
        return row_.lower + (row_.upper - row_.lower) * value / steps;
    }

    SliderRow row_;
    QLabel* title_;
    QLabel* lower_;
    QLabel* upper_;
    QSlider* slider_;
};

// Offers one choice among options, as a strip of segment buttons or as a menu. The control is
// built when first needed and rebuilt or refilled only when the options change; a new selection
// alone just moves the mark.
class PickerWidget : public FormRowWidget {
public:
    PickerWidget() : FormRowWidget(kindOf<PickerRow>()) {
        box_ = new QHBoxLayout(this);
        box_->setContentsMargins(0, 0, 0, 0);
        box_->setSpacing(8);
        title_ = makeLabel(this);
        box_->addWidget(title_);
        box_->addStretch(1);
    }
    void update(const FormRowContent& content) override {
        row_ = std::get<PickerRow>(content);
        title_->setText(qs(row_.title));
        if (row_.segmented) {
            updateSegments();
        } else {
            updateMenu();
        }
    }

private:
    void select(const std::string& tag) {
        if (!row_.select) return;
        // Copied for the same reason as in the slider: the choice may replace row_ while the
        // function runs.
        auto selectTag = row_.select;
        selectTag(tag);
    }

    void updateSegments() {
        // The test for a missing strip comes first because an empty option list equals the initial
        // shownOptions_, and group_ is used below in that case too.
        if (!segments_ || shownOptions_ != row_.options) {
            // The old segments may be delivering the click that changed the options: deleted once
            // control returns to the loop, and hidden and nameless until then, like removed rows.
            if (segments_) {
                box_->removeWidget(segments_);
                segments_->hide();
                segments_->setObjectName(QString());
                for (QAbstractButton* segment : group_->buttons()) segment->setObjectName(QString());
                segments_->deleteLater();
                // The group is a child of this widget, not of the strip, so it does not go away
                // with segments_ and is deleted separately.
                group_->deleteLater();
            }
            segments_ = new QWidget(this);
            segments_->setObjectName("segments");
            auto* row = new QHBoxLayout(segments_);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(0);
            group_ = new QButtonGroup(this);
            for (std::size_t i = 0; i < row_.options.size(); ++i) {
                auto* segment = new CompactButton(segments_);
                segment->setText(qs(row_.options[i].text));
                segment->setCheckable(true);
                segment->setObjectName(qs("segment:" + row_.options[i].tag));
                // The id is the option's index, which idClicked hands back and the loop below uses
                // to find the button again.
                group_->addButton(segment, int(i));
                row->addWidget(segment);
            }
            QObject::connect(group_, &QButtonGroup::idClicked, this, [this](int i) {
                // The index is looked up in the options current at the click; the range check
                // covers an id they do not have.
                if (i >= 0 && std::size_t(i) < row_.options.size()) select(row_.options[std::size_t(i)].tag);
            });
            box_->addWidget(segments_);
            shownOptions_ = row_.options;
        }
        // A selection that matches no option leaves every segment off.
        group_->setExclusive(false);
        for (std::size_t i = 0; i < row_.options.size(); ++i) {
            QSignalBlocker block(group_->button(int(i)));
            group_->button(int(i))->setChecked(row_.options[i].tag == row_.selection);
        }
        group_->setExclusive(true);
    }

    void updateMenu() {
        if (!menu_) {
            menu_ = new CompactComboBox(this);
            menu_->setFont(FormLook::font(FormLook::bodySize));
            menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
            box_->addWidget(menu_);
            // `activated` reports choices made by the user, not changes of the index made by the
            // program.
            QObject::connect(menu_, &QComboBox::activated, this, [this](int i) {
                if (i >= 0 && std::size_t(i) < row_.options.size()) select(row_.options[std::size_t(i)].tag);
            });
        }
        // Held to the end of the method: clearing, filling and selecting all change the current
        // index, and none of that is a user's choice.
        QSignalBlocker block(menu_);
        if (shownOptions_ != row_.options) {
            // Items are added in option order, so a menu index is also an index into row_.options.
            // Adding the first item makes it current, which the selection at the end corrects.
            menu_->clear();
            for (const PickerOption& option : row_.options) menu_->addItem(qs(option.text), qs(option.tag));
            shownOptions_ = row_.options;
        }
        auto it = std::find_if(row_.options.begin(), row_.options.end(),
                               [&](const PickerOption& o) { return o.tag == row_.selection; });
        // Index -1 leaves the menu without a current item when the selection matches no option,
        // instead of showing one that is not in effect.
        menu_->setCurrentIndex(it == row_.options.end() ? -1 : int(it - row_.options.begin()));
    }

    PickerRow row_;
    std::vector<PickerOption> shownOptions_;
    QHBoxLayout* box_;
    QLabel* title_;
    QWidget* segments_ = nullptr;
    QButtonGroup* group_ = nullptr;
    QComboBox* menu_ = nullptr;
};

// A check box that reports clicks and then returns to the value in the row.
class ToggleWidget : public FormRowWidget {
public:
    ToggleWidget() : FormRowWidget(kindOf<ToggleRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        check_ = new QCheckBox(this);
        check_->setFont(FormLook::font(FormLook::bodySize));
        box->addWidget(check_);
        box->addStretch(1);
        // `clicked` comes from the user, whereas `toggled` would also fire for setChecked. Qt has
        // already flipped the box by now, and `on` is the flipped state.
        QObject::connect(check_, &QCheckBox::clicked, this, [this](bool on) {
            if (row_.toggle) {
                auto toggle = row_.toggle;
                toggle(on);
            }
            // The switch shows the model, not the click: the rebuild that follows a change shows the
            // new value, and a change that was refused (a failed login item) leaves the old one.
            QSignalBlocker block(check_);
            // If the callback led to update(), row_.isOn is already the new value; if not, the box
            // falls back to the old one and changes with the next update().
            check_->setChecked(row_.isOn);
        });
    }
    void update(const FormRowContent& content) override {
        row_ = std::get<ToggleRow>(content);
        check_->setText(qs(row_.title));
        QSignalBlocker block(check_);
        check_->setChecked(row_.isOn);
    }

private:
    ToggleRow row_;
    QCheckBox* check_;
};

// A label with an optional detail line under it, and at the right an optional value and button.
// Parts without content are hidden, so the layout gives them no space.
class ValueWidget : public FormRowWidget {
public:
    ValueWidget() : FormRowWidget(kindOf<ValueRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(8);
        auto* column = new QVBoxLayout;
        column->setSpacing(1);
        label_ = makeLabel(this, FormLook::bodySize, true);
        label_->setObjectName("label");
        detail_ = makeLabel(this, FormLook::calloutSize, true);
        detail_->setObjectName("detail");
        column->addWidget(label_);
        column->addWidget(detail_);
        box->addLayout(column, 1);
        value_ = makeLabel(this);
        value_->setObjectName("value");
        value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        box->addWidget(value_);
        button_ = new ActionButton(this);
        button_->setObjectName("button");
        box->addWidget(button_);
    }
    void update(const FormRowContent& content) override {
        const auto& row = std::get<ValueRow>(content);
        label_->setText(qs(row.label));
        // Toned again on each update because the same widget may show a row whose tones have
        // changed.
        setTone(label_, row.labelTone);
        setText(detail_, row.detail);
        setTone(detail_, Tone::secondary);
        setText(value_, row.value);
        setTone(value_, row.valueTone);
        // Without a button in the row, the old title and action stay stored in the hidden button
        // until a later row brings a new one.
        if (row.button) button_->setButton(*row.button);
        button_->setVisible(row.button.has_value());
    }

private:
    QLabel* label_;
    QLabel* detail_;
    QLabel* value_;
    ActionButton* button_;
};

class TextWidget : public FormRowWidget {
public:
    TextWidget() : FormRowWidget(kindOf<TextRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        label_ = makeLabel(this, FormLook::bodySize, true);
        label_->setObjectName("text");
        box->addWidget(label_);
    }
    void update(const FormRowContent& content) override {
        const auto& row = std::get<TextRow>(content);
        label_->setText(qs(row.text));
        // Font and colour are chosen separately: body text is full size and primary, a caption is
        // smaller and secondary, and a style that is neither is full size and secondary.
        label_->setFont(
            FormLook::font(row.style == TextStyle::caption ? FormLook::calloutSize : FormLook::bodySize));
        setTone(label_, row.style == TextStyle::body ? Tone::primary : Tone::secondary);
    }

private:
    QLabel* label_;
};

// Up to two buttons with an optional text before them. Hidden parts keep their place in the
// layout, so the indexes in it stay the same.
class ButtonsWidget : public FormRowWidget {
public:
    ButtonsWidget() : FormRowWidget(kindOf<ButtonRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(8);
        text_ = makeLabel(this, FormLook::calloutSize, true);
        text_->setObjectName("text");
        setTone(text_, Tone::secondary);
        leading_ = new ActionButton(this);
        leading_->setObjectName("leading");
        trailing_ = new ActionButton(this);
        trailing_->setObjectName("trailing");
        box->addWidget(text_, 1);
        box->addWidget(leading_);
        box->addStretch(0);
        // Taken right after the space is added and before the trailing button: text 0, leading
        // button 1, space 2. Adding an item in front of the space later would make this index
        // wrong.
        spacer_ = box->count() - 1;
        box->addWidget(trailing_);
        box_ = box;
    }
    void update(const FormRowContent& content) override {
        const auto& row = std::get<ButtonRow>(content);
        // An empty text is hidden and its share of the width goes with it, so the space below then
        // gets the stretch and pushes the trailing button to the right edge.
        setText(text_, row.text);
        if (row.leading) leading_->setButton(*row.leading);
        leading_->setVisible(row.leading.has_value());
        if (row.trailing) trailing_->setButton(*row.trailing);
        trailing_->setVisible(row.trailing.has_value());
        // The flexible space takes what the text leaves.
        box_->setStretch(spacer_, row.text.empty() ? 1 : 0);
    }

private:
    QHBoxLayout* box_;
    int spacer_;
    QLabel* text_;
    ActionButton* leading_;
    ActionButton* trailing_;
};

class SpinnerRowWidget : public FormRowWidget {
public:
    SpinnerRowWidget() : FormRowWidget(kindOf<SpinnerRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(8);
        // Needs no further handling: the spinner starts and stops itself as the row is shown and
        // hidden.
        box->addWidget(new SpinnerWidget(this));
        text_ = makeLabel(this, FormLook::bodySize, true);
        text_->setObjectName("text");
        setTone(text_, Tone::secondary);
        box->addWidget(text_, 1);
    }
    void update(const FormRowContent& content) override {
        text_->setText(qs(std::get<SpinnerRow>(content).text));
    }

private:
    QLabel* text_;
};

// Passes the content on; the preview itself ignores a value equal to the one it shows.
class DotRowWidget : public FormRowWidget {
public:
    DotRowWidget() : FormRowWidget(kindOf<DotPreview>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        preview_ = new DotPreviewWidget(this);
        box->addWidget(preview_);
    }
    void update(const FormRowContent& content) override {
        preview_->setPreview(std::get<DotPreview>(content));
    }

private:
    DotPreviewWidget* preview_;
};

class SpotlightRowWidget : public FormRowWidget {
public:
    SpotlightRowWidget() : FormRowWidget(kindOf<SpotlightPreview>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        preview_ = new SpotlightPreviewWidget(this);
        box->addWidget(preview_);
    }
    void update(const FormRowContent& content) override {
        preview_->setPreview(std::get<SpotlightPreview>(content));
    }

private:
    SpotlightPreviewWidget* preview_;
};

// The code large enough to scan from a phone held at the screen, the address beside it to type.
class QrCodeRowWidget : public FormRowWidget {
public:
    QrCodeRowWidget() : FormRowWidget(kindOf<QrCodeRow>()) {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 4, 0, 4);
        box->setSpacing(12);
        code_ = new QLabel(this);
        code_->setObjectName("code");
        box->addWidget(code_);
        text_ = makeLabel(this, FormLook::bodySize, true);
        text_->setObjectName("text");
        // Lets the user mark the text with the mouse and copy it.
        text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->addWidget(text_, 1);
    }
    void update(const FormRowContent& content) override {
        const std::string& text = std::get<QrCodeRow>(content).text;
        // The code is drawn again only for a new text, since forms are updated far more often than
        // it changes. shown_ starts empty, so a first empty text draws nothing.
        if (text == shown_) return;
        shown_ = text;
        code_->setPixmap(QPixmap::fromImage(qrCodeImage(text, 4)));
        text_->setText(qs(text));
    }

private:
    QLabel* code_;
    QLabel* text_;
    std::string shown_;
};

// Builds the widget for the type the content holds, without a parent; FormSectionWidget::setRows
// gives it one. The content is not applied here, so the caller must call update(). A new
// alternative of FormRowContent needs a branch here and a widget that passes the kindOf of the
// same type.
FormRowWidget* makeRowWidget(const FormRowContent& content) {
    return std::visit(
        [](const auto& row) -> FormRowWidget* {
            using T = std::decay_t<decltype(row)>;
            if constexpr (std::is_same_v<T, WarningBoxRow>) return new WarningBoxWidget;
            if constexpr (std::is_same_v<T, SliderRow>) return new SliderWidget;
            if constexpr (std::is_same_v<T, PickerRow>) return new PickerWidget;
            if constexpr (std::is_same_v<T, ToggleRow>) return new ToggleWidget;
            if constexpr (std::is_same_v<T, ValueRow>) return new ValueWidget;
            if constexpr (std::is_same_v<T, TextRow>) return new TextWidget;
            if constexpr (std::is_same_v<T, ButtonRow>) return new ButtonsWidget;
            if constexpr (std::is_same_v<T, SpinnerRow>) return new SpinnerRowWidget;
            if constexpr (std::is_same_v<T, DotPreview>) return new DotRowWidget;
            if constexpr (std::is_same_v<T, SpotlightPreview>) return new SpotlightRowWidget;
            if constexpr (std::is_same_v<T, QrCodeRow>) return new QrCodeRowWidget;
        },
        content);
}

// Rows drawn bare, without the group's rounded box around them.
bool standsAlone(const FormRowContent& content) {
    return std::holds_alternative<WarningBoxRow>(content);
}

// Captions explain the control above them: they sit close under it, without a dividing line.
bool explainsRowAbove(const FormRowContent& content) {
    // get_if gives null for content that is not text, so other kinds of row answer false.
    const auto* text = std::get_if<TextRow>(&content);
    return text && text->style == TextStyle::caption;
}

// How a row sits in its group.
struct RowPlacement {
    bool alone = false;     // drawn bare, outside the group's box
    bool attached = false;  // close under the row above, no line between them
};

// The rounded box of a group: its rows, with a thin line between neighbours.
class GroupBox : public QWidget {
public:
    explicit GroupBox(QWidget* parent) : QWidget(parent) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(10, 0, 10, 0);
        layout_->setSpacing(0);
    }
    QVBoxLayout* rows() const { return layout_; }
    // Written by FormSectionWidget::setRows, which asks for the repaint that makes a change
    // visible.
    bool boxed = true;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!boxed) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(separator(), 1));
        p.setBrush(palette().color(QPalette::Base));
        // A pen 1 wide is centred on its path, so the inset of half a point puts the border on
        // whole pixels inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
        // Lines go between neighbours that are shown, so a hidden row must not count as one.
        std::vector<QWidget*> shown;
        for (int i = 0; i < layout_->count(); ++i) {
            if (QWidget* w = layout_->itemAt(i)->widget(); w && !w->isHidden()) shown.push_back(w);
        }
        // Without antialiasing the straight lines stay crisp and one pixel thin.
        p.setRenderHint(QPainter::Antialiasing, false);
        // Starts at the second row because a line belongs to the row below it. With a control, its
        // caption and another control, only the third row gets one.
        for (std::size_t i = 1; i < shown.size(); ++i) {
            if (shown[i]->property(attachedProperty).toBool()) continue;
            const int y = shown[i]->geometry().top();
            p.drawLine(QPoint(10, y), QPoint(width() - 10, y));
        }
    }

public:
    static constexpr int rowPadding = 6;
    // Set by setRows on each row and read back when painting, so the box needs no list of its own
    // beside the layout.
    static constexpr const char* attachedProperty = "orvoAttached";

private:
    QColor separator() const {
        QColor c = palette().color(QPalette::WindowText);
        c.setAlphaF(0.12f);
        return c;
    }
    QVBoxLayout* layout_;
};

}  // namespace

// One section: header, the group box with the rows, footer.
class FormSectionWidget : public QWidget {
public:
    explicit FormSectionWidget(QWidget* parent) : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* header = new QHBoxLayout;
        header->setContentsMargins(6, 0, 0, 0);
        header->setSpacing(6);
        mark_ = new SymbolWidget(SymbolWidget::Symbol::circle, 16, this);
        header_ = makeLabel(this, FormLook::headerSize);
        header_->setObjectName("header");
        header->addWidget(mark_);
        header->addWidget(header_, 1);
        column->addLayout(header);
        box_ = new GroupBox(this);
        column->addWidget(box_);
        footer_ = makeLabel(this, FormLook::calloutSize, true);
        footer_->setObjectName("footer");
        footer_->setContentsMargins(6, 0, 6, 0);
        column->addWidget(footer_);
    }

    // `done` has three states: absent for a plain header without a mark, false for a circle, true
    // for a checkmark. A missing header or footer is treated like an empty one and hidden.
    void update(const FormSection& section, std::optional<bool> done) {
        setText(header_, section.header.value_or(""));
        // A marked header is a step title: body size and colour; a plain one is a small caption.
        header_->setFont(FormLook::font(done ? FormLook::bodySize : FormLook::headerSize, done.has_value()));
        setTone(header_, done ? Tone::primary : Tone::secondary);
        mark_->setVisible(done.has_value());
        if (done) mark_->setSymbol(*done ? SymbolWidget::Symbol::checkmark : SymbolWidget::Symbol::circle);
        setText(footer_, section.footer.value_or(""));
        setTone(footer_, Tone::secondary);
    }

    // Puts the rows into the box in this order (they may come from another section).
    void setRows(const std::vector<std::pair<FormRowWidget*, RowPlacement>>& rows) {
        // Deleting a layout item does not delete its widget, which remains a child of the box
        // until it is placed again or dropped.
        QVBoxLayout* layout = box_->rows();
        while (layout->count() > 0) delete layout->takeAt(0);
        // Starts false for an empty list, so a section without rows keeps its normal box and
        // margins.
        bool allAlone = !rows.empty();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto [row, placement] = rows[i];
            // A caption in first place has no row above to sit under, so it gets the normal
            // padding.
            const bool attached = placement.attached && i > 0;
            // Moves the row out of its previous section, which may be about to be deleted and
            // would take its children along. Changing the parent also hides a widget, hence the
            // show() below.
            if (row->parentWidget() != box_) row->setParent(box_);
            layout->addWidget(row);
            const int padding = placement.alone ? 0 : GroupBox::rowPadding;
            // Example: a control followed by its caption gets 6 above and 6 below, the caption 0
            // above and 6 below. A row that stands alone gets none, as it brings its own margins.
            row->setContentsMargins(0, attached ? 0 : padding, 0, padding);
            row->setProperty(GroupBox::attachedProperty, attached);
            row->show();
            allAlone = allAlone && placement.alone;
        }
        // Warning boxes carry their own background; their section draws no group around them.
        box_->boxed = !allAlone;
        // Only when every row stands alone do they reach the full width, 8 apart. A warning box
        // among other rows stays inside the group's box.
        layout->setContentsMargins(allAlone ? 0 : 10, 0, allAlone ? 0 : 10, 0);
        layout->setSpacing(allAlone ? 8 : 0);
        // Neither `boxed` nor the attached properties cause a repaint of the box by themselves.
        box_->update();
    }

private:
    SymbolWidget* mark_;
    QLabel* header_;
    GroupBox* box_;
    QLabel* footer_;
};

FormWidget::FormWidget(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(FormLook::sideMargin, 6, FormLook::sideMargin, 8);
    layout_->setSpacing(12);
    // The stretch at the end takes the spare height, so the sections stay together at the top.
    layout_->addStretch(1);
}

FormWidget::~FormWidget() = default;

// Shows the given sections in their order. `done` maps section ids to step marks; a section
// missing from it gets no mark. Each widget that is kept moves from the member maps into the new
// local ones, so what is left in the members at the end is exactly what has to go.
void FormWidget::setSections(const std::vector<FormSection>& sections,
                             const std::map<std::string, bool>& done) {
    sections_ = sections;
    std::map<std::string, FormRowWidget*, std::less<>> rows;
    std::map<std::string, FormSectionWidget*, std::less<>> sectionWidgets;

    // Take the layout apart (the widgets stay) and put it together in the new order.
    while (layout_->count() > 0) delete layout_->takeAt(0);
    for (const FormSection& section : sections_) {
        FormSectionWidget* widget = nullptr;
        // A reused section keeps its header, box and footer widgets, and only their content
        // changes.
        if (auto it = sectionWidgets_.find(section.id); it != sectionWidgets_.end()) {
            widget = it->second;
            sectionWidgets_.erase(it);
        } else {
            widget = new FormSectionWidget(this);
        }
        widget->setObjectName(qs(section.id));
        auto mark = done.find(section.id);
        widget->update(section, mark == done.end() ? std::nullopt : std::optional<bool>(mark->second));

        std::vector<std::pair<FormRowWidget*, RowPlacement>> sectionRows;
        for (const FormRow& row : section.rows) {
            if (rows.count(row.id)) continue;  // ids are unique; a repeat would steal the first's widget
            FormRowWidget* rowWidget = nullptr;
            // The kind must match as well as the id: if a row turns from a toggle into a slider,
            // the old widget stays in rows_ to be removed below and a new one is made.
            if (auto it = rows_.find(row.id);
                it != rows_.end() && it->second->kind() == row.content.index()) {
                rowWidget = it->second;
                rows_.erase(it);
            } else {
                rowWidget = makeRowWidget(row.content);
                rowWidget->setObjectName(qs(row.id));
            }
            // Filled in before setRows places and shows it, so a new row is not shown without its
            // content.
            rowWidget->update(row.content);
            rows[row.id] = rowWidget;
            sectionRows.emplace_back(rowWidget,
                                     RowPlacement{standsAlone(row.content), explainsRowAbove(row.content)});
        }
        widget->setRows(sectionRows);
        layout_->addWidget(widget);
        // A widget added to a parent that is already visible stays hidden until it is shown.
        widget->show();
        sectionWidgets[section.id] = widget;
    }
    layout_->addStretch(1);

    // What is left belongs to rows and sections that are gone. They may be in the middle of
    // delivering the click that removed them, so they are deleted once control returns to the loop;
    // until then they are hidden and nameless, so nobody finds them.
    for (auto& [id, widget] : rows_) {
        widget->hide();
        widget->setObjectName(QString());
        // Taken out of its section, so that a row is deleted by its own deleteLater and not along
        // with a section that goes too.
        widget->setParent(this);
        widget->deleteLater();
    }
    for (auto& [id, widget] : sectionWidgets_) {
        widget->hide();
        widget->setObjectName(QString());
        widget->deleteLater();
    }
    // From here on the maps hold what is on screen. They own nothing: the widgets belong to their
    // Qt parents.
    rows_ = std::move(rows);
    sectionWidgets_ = std::move(sectionWidgets);
}

// Null for an unknown id. The pointer is good only until a setSections call drops the row or
// changes its kind, so look it up again after one.
QWidget* FormWidget::rowWidget(std::string_view id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

// Null for an unknown id, as with rows; the widget lasts as long as its id stays in the list.
QWidget* FormWidget::sectionWidget(std::string_view id) const {
    auto it = sectionWidgets_.find(id);
    return it == sectionWidgets_.end() ? nullptr : it->second;
}

}  // namespace orvo::desktop
