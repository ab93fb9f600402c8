#include "platform/linux/QtScreens.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <map>

namespace orvo::desktop {

namespace {

std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// EDIDs often repeat the maker in the model ("Dell Inc." + "DELL U2720Q"); say it once.
std::string nameOf(const ScreenIdentity& screen, std::size_t index) {
    if (!screen.model.empty()) {
        if (screen.manufacturer.empty()) return screen.model;
        std::string maker = lowered(screen.manufacturer.substr(0, screen.manufacturer.find(' ')));
        if (lowered(screen.model).rfind(maker, 0) == 0) return screen.model;
        return screen.manufacturer + " " + screen.model;
    }
    if (!screen.connector.empty()) return screen.connector;
    return "Screen " + std::to_string(index + 1);
}

Rect rectOf(const QRect& r) {
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

bool contains(const Rect& f, Point p) {
    return p.x >= f.x && p.x < f.x + f.width && p.y >= f.y && p.y < f.y + f.height;
}

}  // namespace

std::vector<std::string> screenNames(const std::vector<ScreenIdentity>& screens) {
    std::vector<std::string> names;
    names.reserve(screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) names.push_back(nameOf(screens[i], i));

    auto countOf = [&](const std::string& name) { return std::count(names.begin(), names.end(), name); };
    // Equal monitors: the connector tells them apart and stays with the socket they are plugged into.
    std::vector<std::string> withConnector = names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (countOf(names[i]) > 1 && !screens[i].connector.empty() && names[i] != screens[i].connector) {
            withConnector[i] = names[i] + " (" + screens[i].connector + ")";
        }
    }
    names = std::move(withConnector);
    // Whatever is still equal is numbered in order, the first one left as it is.
    std::map<std::string, int> seen;
    for (std::string& name : names) {
        int& n = seen[name];
        if (++n == 1) continue;
        std::string numbered = name + " (" + std::to_string(n) + ")";
        while (countOf(numbered) > 0) numbered = name + " (" + std::to_string(++n) + ")";
        name = std::move(numbered);
    }
    return names;
}

bool QtScreens::isBuiltInConnector(const std::string& connector) {
    const std::string name = lowered(connector);
    for (const char* prefix : {"edp", "lvds", "dsi"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

struct QtScreens::State {
    QObject context;
    std::function<void()> onChange;
    bool pending = false;

    void changed() {
        if (pending) return;
        pending = true;
        QMetaObject::invokeMethod(
            &context,
            [this] {
                pending = false;
                // Copied first: the callback may replace itself.
                if (auto callback = onChange) callback();
            },
            Qt::QueuedConnection);
    }

    void watch(QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, &context, [this] { changed(); });
        QObject::connect(screen, &QScreen::availableGeometryChanged, &context, [this] { changed(); });
        QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, &context, [this] { changed(); });
    }
};

QtScreens::QtScreens() : state_(std::make_unique<State>()) {
    auto* app = qGuiApp;
    if (!app) return;
    State* s = state_.get();
    QObject::connect(app, &QGuiApplication::screenAdded, &s->context, [s](QScreen* screen) {
        s->watch(screen);
        s->changed();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, &s->context, [s] { s->changed(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, &s->context, [s] { s->changed(); });
    for (QScreen* screen : QGuiApplication::screens()) s->watch(screen);
}

QtScreens::~QtScreens() = default;

std::vector<ScreenRecord> QtScreens::screens() const {
    if (!qGuiApp) return {};
    const QList<QScreen*> list = QGuiApplication::screens();
    const QScreen* primary = QGuiApplication::primaryScreen();
    std::vector<ScreenIdentity> identities;
    for (const QScreen* screen : list) {
        identities.push_back(
            {trimmed(screen->manufacturer()), trimmed(screen->model()), trimmed(screen->name())});
    }
    const std::vector<std::string> names = screenNames(identities);
    std::vector<ScreenRecord> records;
    records.reserve(std::size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QScreen* screen = list[i];
        const auto index = std::size_t(i);
        records.push_back(ScreenRecord{
            .name = names[index],
            .frame = rectOf(screen->geometry()),
            .visibleFrame = rectOf(screen->availableGeometry()),
            .scale = screen->devicePixelRatio(),
            .displayNumber = static_cast<std::uint32_t>(index + 1),
            .isBuiltIn = isBuiltInConnector(identities[index].connector),
            .isMain = screen == primary,
        });
    }
    return records;
}

std::optional<ScreenRecord> QtScreens::mainScreen() const {
    const auto list = screens();
    auto it = std::find_if(list.begin(), list.end(), [](const ScreenRecord& s) { return s.isMain; });
    if (it != list.end()) return *it;
    if (!list.empty()) return list.front();
    return std::nullopt;
}

std::optional<Rect> QtScreens::displayBoundsContaining(Point point) const {
    if (!qGuiApp) return std::nullopt;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const Rect frame = rectOf(screen->geometry());
        if (contains(frame, point)) return frame;
    }
    return std::nullopt;
}

Rect QtScreens::mainDisplayBounds() const {
    if (!qGuiApp) return {};
    if (const QScreen* primary = QGuiApplication::primaryScreen()) return rectOf(primary->geometry());
    return {};
}

void QtScreens::setOnParametersChange(std::function<void()> callback) {
    state_->onChange = std::move(callback);
}

QScreen* QtScreens::screenForDisplayNumber(std::uint32_t displayNumber) {
    if (!qGuiApp || displayNumber == 0) return nullptr;
    const QList<QScreen*> list = QGuiApplication::screens();
    if (qsizetype(displayNumber) > list.size()) return nullptr;
    return list[qsizetype(displayNumber) - 1];
}

}  // namespace orvo::desktop
