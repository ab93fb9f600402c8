#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "OrvoReceiver/AppStatus.h"
#include "OrvoReceiver/FormModel.h"
#include "platform/sim/SimScreens.h"

class QApplication;
class QWidget;

namespace orvo::desktop {
class FormWidget;
}

namespace orvo::test {

// The process's Qt application on the offscreen platform: windows are drawn into memory, with or
// without an X display.
QApplication& offscreenApp();

// Runs what the windows posted, deferred deletes included.
void settle();

// Korean (the source texts; `language` null) or e.g. "en", from the catalogs the build compiled.
void useLanguage(const char* language);

bool hasHangul(const QString& text);

// Every text a widget shows: labels, buttons, menu items, tab titles.
QStringList shownTexts(QWidget* root);

// Every section and row of the model is on screen with its texts, and nothing else is.
void expectFormShows(desktop::FormWidget* form, const std::vector<FormSection>& sections);
// The form fits its window without scrolling (long lists of devices may scroll).
void expectFits(QWidget* window, const std::string& what);
// Text is cut off when a label needs more room than it was given, or when the form is wider than
// its window (it never scrolls sideways).
void expectNothingClipped(QWidget* window, const std::string& what);

// A window of the receiver drawn offscreen in Korean, against the status of a receiver that waits
// for controllers, with a built-in display and a projector attached.
class OffscreenWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Saves the window as artifacts/windows/<name>.png.
    void save(QWidget* window, const std::string& name);

    AppStatus status;
    sim::SimScreens screens;
    std::map<std::string, int> calls;   // by action name
    std::vector<std::string> approved;  // ids, in order
};

}  // namespace orvo::test
