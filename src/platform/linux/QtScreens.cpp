/*
 * Turns Qt's screen list into records with lasting names and reports changes to it. Queries read
 * Qt's list afresh, so no geometry is cached; what stays between calls is the table of which
 * monitor holds each plain name, which screens() consults and may extend. Qt's screen signals meet
 * in one state object that merges them into a single queued callback. The signals are connected in
 * the constructor only, so the QGuiApplication must exist by then for changes to be reported;
 * without one the queries give empty results.
 */
#include "platform/linux/QtScreens.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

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
        // Only the maker's first word is compared: "Dell Inc." gives "dell", which "dell u2720q"
        // starts with, so the model stands alone, while "Samsung" and "S24F350" share no start and
        // become "Samsung S24F350".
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

// The right and bottom edges are outside, so neighbours never both claim a point: with one frame
// from x = 0, 1920 wide, and the next starting at 1920, x = 1920 belongs to the second.
bool contains(const Rect& f, Point p) {
    return p.x >= f.x && p.x < f.x + f.width && p.y >= f.y && p.y < f.y + f.height;
}

}  // namespace

ScreenNaming::ScreenNaming(DefaultsStore* store) : store_(store) {
    if (!store_) return;
    // A stored value that is not a dictionary is ignored, and naming starts with no holders.
    if (auto stored = store_->object(plainNamesKey)) {
        if (const auto* dictionary = stored->get<DefaultsDictionary>()) holders_ = *dictionary;
    }
}

// The passes depend on their order: marks and holders are looked up by the bare names, so suffixes
// may be added only once the holders are settled. With no holders yet, two "DELL P2419H" with
// serials A1 and B2 record "serial:A1" for the first, which keeps the plain name, and the second
// becomes "DELL P2419H (B2)".
std::vector<std::string> ScreenNaming::names(const std::vector<ScreenIdentity>& screens) {
    std::vector<std::string> names;
    names.reserve(screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) names.push_back(nameOf(screens[i], i));

    // What tells a monitor apart from others of its model, and the text its name then carries.
    struct Mark {
        std::string key, suffix;
    };
    std::vector<std::optional<Mark>> marks(screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const ScreenIdentity& screen = screens[i];
        if (screen.model.empty()) continue;  // named by its connector, which no other screen has
        // The test works both ways: when twins report the same serial, each finds the other and
        // both fall back to their connectors.
        const bool serialShared =
            std::any_of(screens.begin(), screens.end(), [&](const ScreenIdentity& other) {
                return &other != &screen && other.serialNumber == screen.serialNumber &&
                       nameOf(other, 0) == names[i];
            });
        if (!screen.serialNumber.empty() && !serialShared) {
            // The prefixes are part of the stored value; with other ones, holders already stored
            // would no longer match and their monitors would gain a suffix.
            marks[i] = Mark{"serial:" + screen.serialNumber, screen.serialNumber};
        } else if (!screen.connector.empty()) {
            marks[i] = Mark{"connector:" + screen.connector, screen.connector};
        }
    }
    // The first monitor of a model ever seen holds its plain name from then on.
    bool recorded = false;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        // The table grows during the loop, so of two twins first seen together the earlier one in
        // the list takes the plain name and the later one finds it taken.
        if (!marks[i] || holders_.contains(names[i])) continue;
        holders_[names[i]] = marks[i]->key;
        recorded = true;
    }
    // Written only when a model is new, since every call of screens() comes through here.
    if (recorded && store_) store_->set(plainNamesKey, holders_);
    for (std::size_t i = 0; i < screens.size(); ++i) {
        if (!marks[i]) continue;
        // The loop above left an entry for the name of each marked screen, so this lookup always
        // succeeds. A stored holder that is not a string matches no monitor, and the suffix is
        // added.
        const auto holder = holders_.find(names[i]);
        const std::string* key = holder->second.get<std::string>();
        if (!key || *key != marks[i]->key) names[i] += " (" + marks[i]->suffix + ")";
    }

    // Whatever is still equal is numbered in order, the first one left as it is.
    auto countOf = [&](const std::string& name) { return std::count(names.begin(), names.end(), name); };
    std::map<std::string, int> seen;
    for (std::string& name : names) {
        // The reference keeps the last number used, skipped ones included. For "A", "A (2)", "A"
        // the third screen gets n = 2, finds "A (2)" taken and becomes "A (3)"; a further "A"
        // would go on from 4.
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
    // The name must begin with the prefix, so "eDP-1" matches and a plain "DP-1" does not.
    for (const char* prefix : {"edp", "lvds", "dsi"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

struct QtScreens::State {
    explicit State(DefaultsStore* store) : naming(store) {}

    ScreenNaming naming;
    // Receiver of the signal connections and queued calls. Its destruction with the state
    // disconnects them and drops a call still queued, which is what lets the lambdas hold bare
    // pointers to the state.
    QObject context;
    std::function<void()> onChange;
    bool pending = false;

    void changed() {
        if (pending) return;
        pending = true;
        QMetaObject::invokeMethod(
            &context,
            [this] {
                // Cleared before the callback runs, so a change raised during it queues another
                // call instead of being lost.
                pending = false;
                // Copied first: the callback may replace itself.
                if (auto callback = onChange) callback();
            },
            Qt::QueuedConnection);
    }

    // Removal needs no counterpart: Qt ends these connections when the QScreen is deleted.
    void watch(QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, &context, [this] { changed(); });
        QObject::connect(screen, &QScreen::availableGeometryChanged, &context, [this] { changed(); });
        QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, &context, [this] { changed(); });
    }
};

QtScreens::QtScreens(DefaultsStore* store) : state_(std::make_unique<State>(store)) {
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
        identities.push_back({trimmed(screen->manufacturer()), trimmed(screen->model()),
                              trimmed(screen->name()), trimmed(screen->serialNumber())});
    }
    // Although this method is const, naming may record a new model here and write it to the store.
    const std::vector<std::string> names = state_->naming.names(identities);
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

// Falls back to the first screen when Qt reports no primary one, and to nothing when the list is
// empty.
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

// Numbers count from one, so 2 gives list[1]. A number fits the list it was taken from; after a
// screen comes or goes it may lead to a different one.
QScreen* QtScreens::screenForDisplayNumber(std::uint32_t displayNumber) {
    if (!qGuiApp || displayNumber == 0) return nullptr;
    const QList<QScreen*> list = QGuiApplication::screens();
    if (qsizetype(displayNumber) > list.size()) return nullptr;
    return list[qsizetype(displayNumber) - 1];
}

}  // namespace orvo::desktop
