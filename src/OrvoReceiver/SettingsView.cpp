/*
 * Builds the settings window as plain data: each tab's function reads the settings and status
 * records and returns sections of rows, whose closures write to the settings record or call one of
 * the window's actions. Rows hold the values of the moment they were built, and several exist only
 * in certain states, so the form has to be built again after a change. The closures refer to the
 * view's own actions and to the settings record, so both must outlive the rows. Around this sit
 * the helpers that size and place the window, track the selected tab, reset the pointer settings,
 * switch the login item and reveal the log.
 */
#include "OrvoReceiver/SettingsView.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "OrvoCore/NumberText.h"
#include "OrvoCore/TextSearch.h"
#include "OrvoReceiver/Localization.h"
#include "platform/DefaultsReading.h"

namespace orvo {

namespace {

// The key permission's button: where the desktop asks at every start, it asks again.
const char* keyPermissionButtonText(InputGrant grant) {
    return grant == InputGrant::sessionDialog ? "다시 요청하기…" : "허용하기…";
}

namespace Def = SettingDefinitions;

// Calling an empty std::function throws, so an action the owner left unset turns its button into
// one that does nothing.
void call(const std::function<void()>& f) {
    if (f) f();
}

FormRow row(std::string id, FormRowContent content) {
    return FormRow{std::move(id), std::move(content)};
}

// Passes its text through L itself, so callers give the plain text. Rows that join several pieces,
// such as a number between two phrases, build their TextRow directly and pass each piece through L
// on its own.
FormRow caption(std::string id, std::string_view text) {
    return row(std::move(id), TextRow{L(text), TextStyle::caption});
}

// The enabled flag is fixed when the row is built; a button greyed out here stays so until the
// form is built again.
FormButton button(std::string_view title, std::function<void()> press, bool enabled = true) {
    return FormButton{L(title), std::move(press), enabled};
}

// A slider row over a setting's range whose knob shows `value` directly.
SliderRow slider(std::string_view title, const RangedSetting& range, double value, std::string_view lowerText,
                 std::string_view upperText, std::function<void(double)> store) {
    // Only the bounds come from the range; the value is passed on as it is, without clamping.
    return SliderRow{L(title),     range.minimum, range.maximum,   value,
                     L(lowerText), L(upperText),  std::move(store)};
}

// A slider row over a setting's range whose knob shows `value` mirrored: the left end stores the
// upper bound.
SliderRow mirroredSlider(std::string_view title, const RangedSetting& range, double value,
                         std::string_view lowerText, std::string_view upperText,
                         std::function<void(double)> store) {
    // The bounds are copied into the closure, and the position is mirrored back before it is
    // stored. With a range of 20 to 80, a stored 40 puts the knob at 60, and dragging the knob to
    // the right end at 80 stores 20.
    const double lower = range.minimum;
    const double upper = range.maximum;
    return SliderRow{L(title),
                     lower,
                     upper,
                     mirrored(value, lower, upper),
                     L(lowerText),
                     L(upperText),
                     [lower, upper, store = std::move(store)](double position) {
                         if (store) store(mirrored(position, lower, upper));
                     }};
}

// Keeps a section without rows out of the form, for sections whose rows all depend on a condition.
void addIfAny(std::vector<FormSection>& sections, FormSection section) {
    if (!section.rows.empty()) sections.push_back(std::move(section));
}

std::string formatOneDecimal(double value) {
    return fixedText(value, 1);
}

std::string wholeNumber(double value) {
    // llround has no defined result for NaN or infinity, so these show as 0.
    if (!std::isfinite(value)) return "0";
    // Halves away from zero.
    return std::to_string(std::llround(value));
}

// Height added for one language, indexed by tab number in the same order as baseHeights.
struct LanguageExtra {
    std::string_view language;
    std::array<double, 4> byTab;
};

constexpr std::array<double, 4> baseHeights = {690, 432, 680, 404};
// A language not listed here gets the base heights unchanged. A new tab needs a further number in
// each row as well as in baseHeights, and a higher upper bound for the clamp in
// settingsWindowHeight().
constexpr std::array<LanguageExtra, 4> languageExtras = {{
    {"fr", {44, 40, 0, 0}},
    {"es", {44, 12, 0, 0}},
    {"pt", {44, 12, 0, 0}},
    {"ja", {0, 12, 0, 0}},
}};
// Added once for each warning on the pointer tab, so both together add 104.
constexpr double warningBoxHeight = 52;

}  // namespace

// The selected tab counts only while the window is visible: the selection is stored, so it can
// still name the connection tab when the window is closed.
bool acceptsNewControllers(bool onboardingVisible, bool settingsVisible, bool connectionTabSelected) {
    return onboardingVisible || (settingsVisible && connectionTabSelected);
}

// The missing permission matters in magnify mode alone, so choosing another mode takes the warning
// away without the permission being granted.
bool showsScreenWarning(PointerMode pointerMode, bool screenPermissionGranted) {
    return pointerMode == PointerMode::magnify && !screenPermissionGranted;
}

// Cuts the first preference at its hyphen to match the keys of languageExtras: "pt-BR" gives "pt".
// Without a hyphen find() returns npos and substr() keeps the whole string, so "ja" stays "ja". An
// empty list gives an empty string, which matches no entry.
std::string windowLanguage(const std::vector<std::string>& preferredLocalizations) {
    if (preferredLocalizations.empty()) return "";
    const std::string& first = preferredLocalizations.front();
    return first.substr(0, first.find('-'));
}

// Adds the tab's base height, the language's extra and, on the pointer tab, the warning boxes. For
// tab 1 and "fr" the sum before any warning is 432 + 40 = 472.
double settingsWindowHeight(int tab, std::string_view language, bool keyWarning, bool screenWarning) {
    // The tab number comes from the defaults store and may be anything. Clamping keeps the array
    // index within bounds: -1 is measured as tab 0 and 9 as tab 3.
    const auto index = static_cast<std::size_t>(std::clamp(tab, 0, 3));
    double height = baseHeights[index];
    for (const LanguageExtra& extra : languageExtras) {
        if (extra.language == language) height += extra.byTab[index];
    }
    if (index == SettingsView::pointerTab) {
        height += (keyWarning ? warningBoxHeight : 0) + (screenWarning ? warningBoxHeight : 0);
    }
    return height;
}

// A state that is none of these four gives an empty text, so the row for the new version then
// shows its label and button with no value.
std::string updateStateText(const UpdateState& state) {
    if (state.as<UpdateState::Checking>()) return L("확인 중…");
    if (state.as<UpdateState::UpToDate>()) return L("최신 버전입니다");
    if (state.as<UpdateState::Failed>()) return L("확인하지 못했습니다");
    if (const auto* available = state.as<UpdateState::Available>()) {
        return available->notice.version + L(" 버전이 나왔습니다");
    }
    return "";
}

double mirrored(double value, double lower, double upper) {
    // Exact at the ends, where lower + upper - value may be off by a rounding step.
    if (value == lower) return upper;
    if (value == upper) return lower;
    return lower + upper - value;
}

// Returns at least one row: a spinner while no device has been found, otherwise one row per
// device.
std::vector<FormRow> NewDeviceRows::rows() const {
    std::vector<FormRow> rows;
    const auto& devices = status.newDevices();
    if (devices.empty()) {
        rows.push_back(row("searching", SpinnerRow{L("새 기기를 찾는 중…")}));
        return rows;
    }
    for (const NewDevice& device : devices) {
        ValueRow value;
        value.label = device.name;
        value.detail = L("번호 ") + device.code + " · " + device.route;
        // Both the approve function and the id are copied into the closure. connectionSections()
        // calls rows() on a temporary, so a captured `this` or a reference to its members would
        // dangle by the time the button is pressed.
        value.button = FormButton{L("허용"), [approve = approve, id = device.id] {
                                      if (approve) approve(id);
                                  }};
        // The id carries the device's own id and not its name, so two devices with the same name
        // still get separate rows. The prefix keeps it apart from the "device:" rows of approved
        // devices on the same tab.
        rows.push_back(row("candidate:" + device.id, std::move(value)));
    }
    return rows;
}

namespace WindowPlacement {

// Moves the window to the middle of the named screen's visible frame and keeps its size. The name
// only has to occur in the screen's name, in any case, and the first such screen wins. A 600 × 690
// window on a visible frame of {1920, 0, 1920, 1040} lands at x = 1920 + 960 - 300 = 2580 and y =
// 520 - 345 = 175.
Rect place(const Rect& centred, const std::vector<ScreenRecord>& screens,
           const std::optional<std::string>& name) {
    if (!name) return centred;
    auto it = std::find_if(screens.begin(), screens.end(), [&](const ScreenRecord& screen) {
        return unicode::containsIgnoringCase(screen.name, *name);
    });
    // The named screen is not among those attached, so the window stays where the caller had
    // centred it.
    if (it == screens.end()) return centred;
    const Rect& visible = it->visibleFrame;
    Rect placed = centred;
    placed.x = visible.x + visible.width / 2 - centred.width / 2;
    placed.y = visible.y + visible.height / 2 - centred.height / 2;
    return placed;
}

// Centres on the main screen first, which is the result when no name is given or no screen
// matches. Without a main screen the fallback frame starts at 0, 0.
Rect initialFrame(const Screens& screens, double width, double height,
                  const std::optional<std::string>& name) {
    Rect centred{0, 0, width, height};
    if (auto main = screens.mainScreen()) {
        const Rect& visible = main->visibleFrame;
        centred.x = visible.x + (visible.width - width) / 2;
        centred.y = visible.y + (visible.height - height) / 2;
    }
    return place(centred, screens.screens(), name);
}

}  // namespace WindowPlacement

// ---------------------------------------------------------------------------------------------

SettingsView::SettingsView(AppSettings& settingsRecord, AppStatus& statusRecord,
                           SettingsActions windowActions, const BundleInfo& bundle)
    : settings(settingsRecord), status(statusRecord), actions(std::move(windowActions)), bundle_(bundle) {}

// Reads the defaults store each time and keeps no copy, so a tab stored from elsewhere is seen at
// the next call. With nothing stored, the pointer tab is selected.
int SettingsView::selectedTab() const {
    const auto stored = integerValue(settings.defaults(), selectedTabKey);
    if (!stored) return pointerTab;
    // Clamped before the cast, because narrowing a 64-bit number could turn it into a valid tab:
    // 4294967296 would become 0. Numbers outside the known tabs are not corrected here; tab()
    // answers them with no sections.
    return static_cast<int>(
        std::clamp<std::int64_t>(*stored, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The store is written first, since selectedTabMayHaveChanged() reads the selection back from
// there.
void SettingsView::setSelectedTab(int tab) {
    storeSelectedTab(settings.defaults(), tab);
    selectedTabMayHaveChanged();
}

// The first appearance reports the tab in any case, so the owner learns the starting state; later
// ones report only if the stored tab has changed in the meantime.
void SettingsView::appeared() {
    if (!reportedTab_) {
        reportTab(selectedTab());
    } else {
        selectedTabMayHaveChanged();
    }
}

// May be called as often as convenient: a tab that was already reported is not reported again.
void SettingsView::selectedTabMayHaveChanged() {
    const int tab = selectedTab();
    if (reportedTab_ != tab) reportTab(tab);
}

// Only writes. A view that is already showing learns of the new tab through
// selectedTabMayHaveChanged().
void SettingsView::storeSelectedTab(DefaultsStore& defaults, int tab) {
    defaults.set(selectedTabKey, tab);
}

// The tab is recorded before the action runs, so if the action leads back to
// selectedTabMayHaveChanged() the same tab is not reported twice. The action hears about each
// reported tab, with false for those other than the connection tab, which is how the owner learns
// that the connection tab was left.
void SettingsView::reportTab(int tab) {
    reportedTab_ = tab;
    if (actions.connectionTabShown) actions.connectionTabShown(tab == connectionTab);
}

std::vector<SettingsView::TabItem> SettingsView::tabItems() {
    return {{pointerTab, L("포인터")},
            {presentationTab, L("발표")},
            {connectionTab, L("연결")},
            {generalTab, L("일반")}};
}

// An unknown number gives an empty form, although settingsWindowHeight() still measures it as the
// nearest tab.
std::vector<FormSection> SettingsView::tab(int tab) const {
    switch (tab) {
        case pointerTab: return pointerSections();
        case presentationTab: return presentationSections();
        case connectionTab: return connectionSections();
        case generalTab: return generalSections();
        default: return {};
    }
}

bool SettingsView::showsScreenWarning() const {
    // The namespace is needed: inside the class the member of the same name hides the free
    // function. resetPointerSettings() below is qualified for the same reason.
    return orvo::showsScreenWarning(settings.pointerMode(), status.screenPermissionGranted());
}

// Depends on the selected tab, the language and both permissions, so it has to be asked again
// whenever one of them or the pointer mode changes.
double SettingsView::windowHeight() const {
    return settingsWindowHeight(selectedTab(), windowLanguage(bundle_.preferredLocalizations()),
                                !status.keyPermissionGranted(), showsScreenWarning());
}

void SettingsView::resetPointerSettings() {
    orvo::resetPointerSettings(settings);
}

// The mode is read once at the top and decides which rows the look section gets. Choosing another
// mode only stores it; the matching rows appear when the sections are built again.
std::vector<FormSection> SettingsView::pointerSections() const {
    std::vector<FormSection> sections;
    AppSettings& s = settings;
    const PointerMode mode = s.pointerMode();
    const auto& a = actions;

    FormSection warnings{"warnings", std::nullopt, {}, std::nullopt};
    if (!status.keyPermissionGranted()) {
        // The grant tells how this desktop hands out the permission, and so which explanation
        // fits: a dialog that was declined, a desktop that offers no way at all, or a switch in
        // the system settings.
        const InputGrant grant = status.keyPermissionGrant();
        const char* message =
            grant == InputGrant::sessionDialog
                ? "데스크톱이 키보드·마우스 제어를 허락하지 않아서 폰·워치로 슬라이드 넘기기와 마우스 클릭이 "
                  "되지 않습니다. 레이저 점은 나옵니다."
            : grant == InputGrant::none
                ? "이 데스크톱이 Orvo의 키 입력을 받지 않아서 폰·워치로 슬라이드 넘기기와 마우스 클릭이 되지 "
                  "않습니다. 레이저 점은 나옵니다."
                : "손쉬운 사용 권한이 꺼져 있어서 폰·워치로 슬라이드 넘기기와 마우스 클릭이 되지 않습니다. "
                  "레이저 점은 나옵니다.";
        warnings.rows.push_back(row("keyWarning", WarningBoxRow{L("슬라이드를 넘길 수 없습니다"), L(message),
                                                                button(keyPermissionButtonText(grant), [&a] {
                                                                    call(a.requestKeyPermission);
                                                                })}));
    }
    if (showsScreenWarning()) {
        // Where the desktop lets the user pick a window, the text and the button speak of that
        // choice instead of a permission. Both buttons call the same action.
        const bool windowChoice = status.screenPermissionGrant() == CaptureGrant::windowChoice;
        warnings.rows.push_back(row(
            "screenWarning",
            WarningBoxRow{L("돋보기를 쓸 수 없습니다"),
                          windowChoice ? L("돋보기에 보여 줄 창을 고르지 않아서 돋보기가 나오지 않습니다.")
                                       : L("화면 기록 권한이 꺼져 있어서 돋보기가 나오지 않습니다. 허용을 "
                                           "켠 뒤 Orvo를 다시 실행하세요."),
                          button(windowChoice ? "창 고르기…" : "허용하기…",
                                 [&a] { call(a.requestScreenPermission); })}));
    }
    // With both permissions in order the section has no rows and is left out, so no empty box
    // opens the form.
    addIfAny(sections, std::move(warnings));

    FormSection movement{"movement", L("움직임"), {}, std::nullopt};
    // Mirrored because fewer degrees across the width mean a more sensitive pointer, while the
    // label for sensitive stands at the right end. The default of 40 degrees puts the knob at 60,
    // and the right end stores 20.
    movement.rows.push_back(
        row("sensitivity", mirroredSlider("감도", Def::degreesAcrossWidth, s.degreesAcrossWidth(), "둔하게",
                                          "민감하게", [&s](double v) { s.setDegreesAcrossWidth(v); })));
    // Shows the stored degrees, not the knob's mirrored position, so dragging to the right makes
    // this number smaller.
    movement.rows.push_back(
        row("sensitivityCaption", TextRow{L("화면 왼쪽 끝에서 오른쪽 끝까지: 손을 약 ") +
                                              wholeNumber(s.degreesAcrossWidth()) + L("° 돌릴 때"),
                                          TextStyle::caption}));
    // Mirrored as well: a smaller factor steadies the pointer more, and the strong end is on the
    // right. The default of 0.35 shows at 0.8, and the right end stores 0.15.
    movement.rows.push_back(
        row("jitter", mirroredSlider("떨림 줄이기", Def::smoothing, s.smoothing(), "약하게", "강하게",
                                     [&s](double v) { s.setSmoothing(v); })));
    movement.rows.push_back(
        caption("jitterCaption", "강할수록 손 떨림이 덜 보이지만 점이 조금 늦게 따라옵니다."));
    sections.push_back(std::move(movement));

    FormSection look{"look", L("모양"), {}, std::nullopt};
    // Options are identified by text, so each mode's id is turned into a string both for the
    // options and for the comparison when one is picked. A tag that matches no mode changes
    // nothing.
    PickerRow modes{L("가리키는 방식"), {}, std::to_string(id(mode)), true, [&s](const std::string& tag) {
                        for (PointerMode m : PointerModes::allCases) {
                            if (std::to_string(id(m)) == tag) s.setPointerMode(m);
                        }
                    }};
    for (PointerMode m : PointerModes::allCases)
        modes.options.push_back({std::to_string(id(m)), L(label(m))});
    look.rows.push_back(row("mode", std::move(modes)));

    // Each mode shows only its own rows. The settings of the other modes stay stored and reappear
    // unchanged when their mode is chosen again.
    if (mode == PointerMode::laser) {
        PickerRow colors{L("색"), {}, std::string(id(s.laserColor())), true, [&s](const std::string& tag) {
                             // A tag that names no known colour leaves the setting as it was.
                             if (auto color = laserColorFromRaw(tag)) s.setLaserColor(*color);
                         }};
        for (LaserColor c : LaserColors::allCases)
            colors.options.push_back({std::string(id(c)), L(label(c))});
        look.rows.push_back(row("color", std::move(colors)));
        look.rows.push_back(row("dotSize", slider("크기", Def::dotRadius, s.dotRadius(), "작게", "크게",
                                                  [&s](double v) { s.setDotRadius(v); })));
        // The preview receives the colour and radius as plain values, so it follows the slider
        // only when the form is built again.
        look.rows.push_back(row("dotPreview", DotPreview{s.laserColor(), s.dotRadius()}));
    }
    if (mode == PointerMode::spotlight) {
        look.rows.push_back(
            row("spotlightRadius", slider("밝은 원 크기", Def::spotlightRadius, s.spotlightRadius(), "작게",
                                          "크게", [&s](double v) { s.setSpotlightRadius(v); })));
        look.rows.push_back(
            row("spotlightDim", slider("주변 어둡기", Def::spotlightDim, s.spotlightDim(), "옅게", "짙게",
                                       [&s](double v) { s.setSpotlightDim(v); })));
        look.rows.push_back(
            row("spotlightPreview", SpotlightPreview{s.spotlightRadius(), s.spotlightDim(), 0.3}));
        look.rows.push_back(
            caption("spotlightCaption", "가리키는 곳 둘레만 밝게 두고 나머지 화면을 어둡게 합니다."));
    }
    if (mode == PointerMode::magnify) {
        look.rows.push_back(
            row("magnifyRadius", slider("돋보기 크기", Def::magnifyRadius, s.magnifyRadius(), "작게", "크게",
                                        [&s](double v) { s.setMagnifyRadius(v); })));
        look.rows.push_back(row("magnifyZoom", slider("확대", Def::magnifyZoom, s.magnifyZoom(), "1.5배",
                                                      "4배", [&s](double v) { s.setMagnifyZoom(v); })));
        ValueRow permission;
        // The two kinds of grant differ in when the button is offered: a window choice can be made
        // again at any time, so its button stays and only the red label goes away, while a
        // permission that is already granted shows a value and no button.
        if (status.screenPermissionGrant() == CaptureGrant::windowChoice) {
            // The desktop's share dialog: the button opens it again, to pick another window.
            permission.label = L("돋보기에 보여 줄 창");
            if (!status.screenPermissionGranted()) permission.labelTone = Tone::red;
            permission.button = button("창 고르기…", [&a] { call(a.requestScreenPermission); });
        } else {
            permission.label = L("화면 기록 권한");
            if (status.screenPermissionGranted()) {
                permission.value = L("허용됨");
            } else {
                permission.labelTone = Tone::red;
                permission.button = button("허용하기…", [&a] { call(a.requestScreenPermission); });
            }
        }
        look.rows.push_back(row("screenPermission", std::move(permission)));
        if (!status.screenCaptureNote().empty())
            look.rows.push_back(
                row("magnifyNote", TextRow{L(status.screenCaptureNote()), TextStyle::caption}));
        if (status.screenPermissionGrant() == CaptureGrant::windowChoice) {
            look.rows.push_back(caption(
                "screenChoiceCaption",
                "돋보기를 처음 쓸 때 데스크톱이 공유할 창을 묻습니다. 발표 창을 전체 화면으로 띄운 뒤 그 "
                "창을 고르고 ‘이 선택 기억하기’를 켜 두면 다음부터는 묻지 않습니다. 화면 전체를 고르면 "
                "돋보기가 슬라이드를 넘길 때마다 새로 찍은 정지 화면을 보여 줍니다."));
        }
        // Put together by hand, since the current zoom stands in the middle of the sentence.
        look.rows.push_back(row(
            "magnifyCaption",
            TextRow{L("가리키는 곳을 둥근 돋보기로 ") + formatOneDecimal(s.magnifyZoom()) +
                        L("배 키워 보여 줍니다. 화면 그림은 이 맥 안에서 돋보기에만 쓰고 저장하지 않습니다."),
                    TextStyle::caption}));
    }
    // This mode has no values of its own to adjust, so the section holds only an explanation
    // besides the picker.
    if (mode == PointerMode::mouse) {
        look.rows.push_back(
            caption("mouseCaption",
                    "폰·워치를 누른 채 움직이면 맥의 마우스 커서가 따라 움직이고, 짧게 톡 치면 그 자리를 "
                    "클릭합니다. 슬라이드 안의 영상 재생 버튼이나 링크를 누를 때 씁니다. 커서는 지금 있는 "
                    "자리에서 이어서 움직입니다."));
    }
    look.rows.push_back(
        caption("modeCaption", "가리키는 방식은 폰·워치와 메뉴 막대의 Orvo 메뉴에서도 바꿀 수 있습니다."));
    sections.push_back(std::move(look));

    FormSection test{
        "test", std::nullopt, {}, L("시험하면 레이저를 띄울 화면에서 3초 동안 움직여 보입니다.")};
    // Whether the reset button can be pressed is decided by canResetPointerSettings() while the
    // row is built. The reset goes straight to the settings record and needs no action from the
    // owner.
    test.rows.push_back(row(
        "testAndReset",
        ButtonRow{"", button("화면에서 시험해 보기", [&a] { call(a.testPointer); }),
                  button(
                      "기본값으로", [&s] { orvo::resetPointerSettings(s); }, canResetPointerSettings())}));
    sections.push_back(std::move(test));
    return sections;
}

// Lists where the pointer is shown and which keys turn the slides. The key permission appears here
// too, as a permanent row, whereas the pointer tab mentions it only while it is missing.
std::vector<FormSection> SettingsView::presentationSections() const {
    std::vector<FormSection> sections;
    AppSettings& s = settings;
    const auto& a = actions;

    FormSection screen{"screen", L("레이저를 띄울 화면"), {}, std::nullopt};
    // Screens are stored by name, which serves as both tag and title of an option.
    PickerRow picker{
        L("화면"), {}, s.screenName(), false, [&s](const std::string& tag) { s.setScreenName(tag); }};
    const auto& names = status.screenNames();
    for (const std::string& name : names) picker.options.push_back({name, name});
    // A saved screen that is not attached stays chosen and says so.
    if (!s.screenName().empty() && std::find(names.begin(), names.end(), s.screenName()) == names.end()) {
        picker.options.push_back({s.screenName(), s.screenName() + L(" (연결 안 됨)")});
    }
    screen.rows.push_back(row("screenPicker", std::move(picker)));
    // Taken from the status record, not from the setting above, so the two can differ, for example
    // while the chosen screen is not attached.
    ValueRow current;
    current.label = L("지금 띄우는 곳");
    current.value = status.activeScreenName();
    screen.rows.push_back(row("activeScreen", std::move(current)));
    screen.rows.push_back(
        caption("screenCaption",
                "레이저를 띄울 화면을 고릅니다. 프로젝터나 외부 모니터가 새로 연결되면 한 번 물어보고 "
                "기억합니다. 메뉴 막대의 Orvo 메뉴에서도 바로 바꿀 수 있습니다."));
    sections.push_back(std::move(screen));

    FormSection slides{"slides", L("슬라이드 넘김"), {}, std::nullopt};
    PickerRow keys{
        L("넘김 키"), {}, std::string(rawValue(s.slideKeys())), false, [&s](const std::string& tag) {
            // As with the colours, an unknown tag is ignored and the stored keys stay.
            if (auto style = slideKeyStyleFromRaw(tag)) s.setSlideKeys(*style);
        }};
    for (SlideKeyStyle style : SlideKeyStyles::allCases)
        keys.options.push_back({std::string(rawValue(style)), L(label(style))});
    slides.rows.push_back(row("slideKeys", std::move(keys)));
    slides.rows.push_back(
        caption("slideKeysCaption",
                "다음·이전을 누르면 맥이 이 키를 대신 눌러 줍니다. 대부분은 Page Down / Page Up이면 되고, "
                "넘어가지 않는 프로그램에서만 화살표로 바꿔 보세요. 화면 암전은 항상 B 키입니다."));
    // Three outcomes: granted, not available on this desktop, or a button to ask. The middle one
    // has no button, since there is nothing the user could allow.
    ValueRow permission;
    permission.label = L("키 입력 권한");
    const InputGrant grant = status.keyPermissionGrant();
    if (status.keyPermissionGranted()) {
        permission.value = L("허용됨");
    } else if (grant == InputGrant::none) {
        permission.value = L("사용할 수 없음");
    } else {
        permission.button = button(keyPermissionButtonText(grant), [&a] { call(a.requestKeyPermission); });
    }
    slides.rows.push_back(row("keyPermission", std::move(permission)));
    if (grant == InputGrant::sessionDialog) {
        // Said whether granted or not: the question comes again at the next start.
        slides.rows.push_back(
            caption("keyPermissionCaption",
                    "Orvo를 시작할 때마다 데스크톱이 Orvo가 키보드와 마우스를 제어해도 되는지 "
                    "묻습니다. 그 창에서 원격 조작을 허용해야 슬라이드가 넘어갑니다. 레이저 점은 "
                    "이 권한 없이도 나옵니다."));
    } else if (!status.keyPermissionGranted() && grant == InputGrant::settingsSwitch) {
        // Names the path in the system settings only while the switch is still off; once granted,
        // this caption disappears, unlike the one for the desktop that asks at every start.
        slides.rows.push_back(
            caption("keyPermissionCaption",
                    "시스템 설정 → 개인정보 보호 및 보안 → 손쉬운 사용에서 Orvo를 켜야 슬라이드가 "
                    "넘어갑니다. 레이저 점은 이 권한 없이도 나옵니다."));
    }
    // The problem text is shown only while the permission is missing, so a message left from an
    // earlier attempt does not stay next to a granted permission.
    if (!status.keyPermissionGranted() && !status.keyPermissionProblem().empty()) {
        slides.rows.push_back(
            row("keyPermissionProblem", TextRow{L(status.keyPermissionProblem()), TextStyle::caption}));
    }
    sections.push_back(std::move(slides));
    return sections;
}

// Goes from the present state to the choices: current links, devices waiting for approval,
// approved devices, then the two optional inputs, Wi-Fi and the earbuds.
std::vector<FormSection> SettingsView::connectionSections() const {
    std::vector<FormSection> sections;
    AppSettings& s = settings;
    const auto& a = actions;

    FormSection now{"now", L("지금 연결"), {}, std::nullopt};
    ValueRow bluetooth;
    bluetooth.label = L("블루투스");
    bluetooth.value = status.bluetoothText();
    now.rows.push_back(row("bluetooth", std::move(bluetooth)));
    // Offered only in the two states that the user can resolve in the Bluetooth settings: switched
    // off, or not authorised.
    if (status.bluetooth() == LinkState::bluetoothOff || status.bluetooth() == LinkState::unauthorized) {
        now.rows.push_back(
            row("bluetoothSettings",
                ButtonRow{"", button("블루투스 설정 열기…", [&a] { call(a.openBluetoothSettings); }),
                          std::nullopt}));
    }
    if (status.controllers().empty()) {
        ValueRow none;
        none.label = L("연결된 기기");
        none.value = L("없음");
        now.rows.push_back(row("noController", std::move(none)));
    } else {
        for (const std::string& line : status.controllers()) {
            ValueRow controller;
            controller.label = line;
            controller.value = L("연결됨");
            now.rows.push_back(row("controller:" + line, std::move(controller)));
        }
    }
    sections.push_back(std::move(now));

    FormSection fresh{"newDevices", L("새 기기 연결"), {}, std::nullopt};
    // The device rows or the spinner fill the section first; the caption is appended afterwards,
    // so it closes the section in both cases.
    fresh.rows = NewDeviceRows{
        status, [&a](const std::string& id) {
            if (a.approveDevice) a.approveDevice(id);
        }}.rows();
    fresh.rows.push_back(
        caption("newDevicesCaption",
                "연결할 폰·워치에서 Orvo 앱을 켜 두면 여기에 나타납니다. 폰·워치 화면에 보이는 번호와 같은지 "
                "보고 허용을 누르세요. 한 번 허용한 기기는 다음부터 자동으로 연결되고, 허용하지 않은 기기는 "
                "레이저를 띄우거나 슬라이드를 넘길 수 없습니다."));
    sections.push_back(std::move(fresh));

    FormSection approved{"approvedDevices", L("허용한 기기"), {}, std::nullopt};
    if (status.approvedDevices().empty()) {
        approved.rows.push_back(row("noApprovedDevice", TextRow{L("아직 없습니다"), TextStyle::secondary}));
    } else {
        for (const KnownDevice& device : status.approvedDevices()) {
            ValueRow known;
            known.label = device.name;
            known.detail = L("번호 ") + device.code;
            // The id is copied because `device` refers into the status record's list, which may
            // have changed by the time the button is pressed.
            known.button = button("허용 취소", [&a, id = device.id] {
                if (a.forgetDevice) a.forgetDevice(id);
            });
            approved.rows.push_back(row("device:" + device.id, std::move(known)));
        }
    }
    sections.push_back(std::move(approved));

    FormSection wifi{"wifi", L("와이파이 (보조 연결)"), {}, std::nullopt};
    wifi.rows.push_back(row("wifiEnabled", ToggleRow{L("와이파이로도 받기"), s.wifiEnabled(),
                                                     [&s](bool on) { s.setWifiEnabled(on); }}));
    // State, codes and fingerprint make sense only while Wi-Fi is on. The toggle above and the
    // caption at the end are shown either way.
    if (s.wifiEnabled()) {
        ValueRow state;
        state.label = L("상태");
        state.value = status.wifiText();
        wifi.rows.push_back(row("wifiState", std::move(state)));
        // Phones without the app: the controller page, found by scanning its code.
        for (const std::string& page : status.browserPages())
            wifi.rows.push_back(row("browserPage:" + page, QrCodeRow{page}));
        // One caption for all the codes. Its text points to the fingerprint below, so it has to
        // stay ahead of that row.
        if (!status.browserPages().empty()) {
            wifi.rows.push_back(
                caption("browserCaption",
                        "앱이 없는 폰은 코드를 찍어 브라우저로 엽니다. 처음에는 브라우저가 인증서를 "
                        "믿을 수 없다고 경고합니다. 아래 지문이 브라우저에 보이는 것과 같으면 "
                        "계속하세요."));
        }
        if (!status.browserFingerprint().empty()) {
            ValueRow fingerprint;
            fingerprint.label = L("인증서 지문 (SHA-256)");
            fingerprint.detail = status.browserFingerprint();
            wifi.rows.push_back(row("browserFingerprint", std::move(fingerprint)));
        }
    }
    wifi.rows.push_back(caption(
        "wifiCaption",
        "블루투스로 연결되지 않을 때만, 같은 공유기에 있는 폰·워치가 와이파이로 붙습니다. 회사·학교처럼 "
        "기기끼리 통신을 막아 둔 와이파이에서는 동작하지 않습니다."));
    sections.push_back(std::move(wifi));

    FormSection buds{"buds", L("갤럭시 버즈"), {}, std::nullopt};
    buds.rows.push_back(
        row("budsEnabled", ToggleRow{L("갤럭시 버즈로 가리키기"), s.budsEnabled(), [&s, &a](bool on) {
                                         // Stored before the action runs, so that the action
                                         // already finds the setting switched on. Switching off
                                         // only stores the value.
                                         s.setBudsEnabled(on);
                                         if (on) call(a.budsTurnedOn);
                                     }}));
    buds.rows.push_back(row(
        "budsHelp", ButtonRow{L("버즈를 케이스에 넣고 뚜껑을 연 채로 쥐면, 케이스가 레이저 포인터가 됩니다."),
                              std::nullopt, button("사용법", [&a] { call(a.showBudsGuide); })}));
    sections.push_back(std::move(buds));
    return sections;
}

// Collects what concerns the application itself. The update section depends on the status record;
// the other three are shown in any case.
std::vector<FormSection> SettingsView::generalSections() const {
    std::vector<FormSection> sections;
    AppSettings& s = settings;
    const auto& a = actions;

    FormSection login{"login", std::nullopt, {}, std::nullopt};
    login.rows.push_back(
        row("loginItem", ToggleRow{L("로그인할 때 자동으로 실행"), status.loginItemEnabled(), [&a](bool on) {
                                       if (a.setLoginItem) a.setLoginItem(on);
                                   }}));
    if (const auto& error = status.loginItemError()) {
        // Shown as it is, since setLoginItem() has already put the text together in its final
        // wording.
        login.rows.push_back(row("loginItemError", TextRow{*error, TextStyle::caption}));
    }
    sections.push_back(std::move(login));

    // Without a configured update source the whole section is missing, including the switch for
    // the daily check.
    if (status.updateConfigured()) {
        FormSection updates{"updates", L("업데이트"), {}, std::nullopt};
        updates.rows.push_back(
            row("updateCheckEnabled", ToggleRow{L("새 버전이 나오면 알려 주기"), s.updateCheckEnabled(),
                                                [&s](bool on) { s.setUpdateCheckEnabled(on); }}));
        const UpdateState& state = status.update();
        ValueRow update;
        update.label = L("새 버전");
        update.value = updateStateText(state);
        // Once a version is available the button leads to its page. In any other state it starts a
        // check, and it is disabled while one is running, so a second cannot be started on top.
        if (state.as<UpdateState::Available>()) {
            update.button = button("받으러 가기", [&a] { call(a.openUpdatePage); });
        } else {
            update.button = button(
                "지금 확인", [&a] { call(a.checkForUpdate); }, !state.as<UpdateState::Checking>());
        }
        updates.rows.push_back(row("updateState", std::move(update)));
        updates.rows.push_back(
            caption("updatesCaption",
                    "하루에 한 번 Orvo 웹사이트에서 최신 버전 번호만 확인합니다. 이 맥이나 사용 내용에 대한 "
                    "정보는 보내지 않습니다."));
        sections.push_back(std::move(updates));
    }

    FormSection diagnostics{"diagnostics", L("진단"), {}, std::nullopt};
    ValueRow log;
    log.label = L("연결·끊김 기록");
    log.button = button("기록 파일 보기", [&a] { call(a.revealLog); });
    diagnostics.rows.push_back(row("log", std::move(log)));
    diagnostics.rows.push_back(caption(
        "logCaption",
        "레이저가 끊기거나 연결이 안 될 때 원인을 찾는 데 쓰는 기록입니다. 이 맥 안에만 저장됩니다."));
    sections.push_back(std::move(diagnostics));

    FormSection about{"about", std::nullopt, {}, std::nullopt};
    ValueRow guide;
    guide.label = L("처음 설정 안내");
    guide.button = button("다시 보기", [&a] { call(a.showOnboarding); });
    about.rows.push_back(row("guide", std::move(guide)));
    ValueRow version;
    version.label = L("버전");
    // A bundle without a version number is shown as a development build.
    version.value = bundle_.version().value_or(L("개발 빌드"));
    about.rows.push_back(row("version", std::move(version)));
    sections.push_back(std::move(about));
    return sections;
}

// ---------------------------------------------------------------------------------------------

void resetPointerSettings(AppSettings& settings) {
    // Takes the same defaults that apply while nothing is stored, so a reset cannot drift from a
    // first start. It covers the nine settings whose keys begin with "pointer."; the chosen
    // screen, the slide keys and the connections stay as they are. A new pointer setting needs its
    // line here, or the reset will leave it behind.
    settings.setDegreesAcrossWidth(Def::degreesAcrossWidth.initial);
    settings.setSmoothing(Def::smoothing.initial);
    settings.setDotRadius(Def::dotRadius.initial);
    settings.setLaserColor(Def::laserColor.initial);
    settings.setPointerMode(Def::pointerMode.initial);
    settings.setSpotlightRadius(Def::spotlightRadius.initial);
    settings.setSpotlightDim(Def::spotlightDim.initial);
    settings.setMagnifyRadius(Def::magnifyRadius.initial);
    settings.setMagnifyZoom(Def::magnifyZoom.initial);
}

// Success clears the message of an earlier failure, so the error row disappears from the general
// tab.
void setLoginItem(AppStatus& status, LoginItem& loginItem, bool enabled) {
    if (auto error = loginItem.setEnabled(enabled)) {
        status.setLoginItemError(L("바꾸지 못했습니다: ") + *error);
    } else {
        status.setLoginItemError(std::nullopt);
    }
    // Asked back from the login item in both cases instead of trusting `enabled`, so the switch
    // shows what is really in force, even after a refused change.
    status.setLoginItemEnabled(loginItem.enabled());
}

void revealLog(const std::filesystem::path& logFile, Workspace& workspace) {
    // The overloads that take an error code do not throw. If the check itself fails, the file
    // counts as missing, and opening it for appending leaves any existing contents alone.
    std::error_code error;
    if (!std::filesystem::exists(logFile, error)) {
        // On a fresh home the folder is missing until the first log line, as with the event log.
        std::filesystem::create_directories(logFile.parent_path(), error);
        // Appending creates the file without truncating one that appeared meanwhile.
        std::ofstream create(logFile, std::ios::app);
    }
    // Reached even if the folder or file could not be created; those failures are not reported
    // here.
    workspace.revealFile(logFile);
}

}  // namespace orvo
