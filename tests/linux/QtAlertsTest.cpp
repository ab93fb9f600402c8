/*
 * Drives real message boxes through runModal and checks which button index comes back for clicks,
 * Escape, closing and an application shutdown. Because runModal blocks until the box is gone, each
 * test hands its user action to a helper, whose timer fires while the box is open and passes it to
 * that action. The index then returns through the helper to the test. Leaving without a button, or
 * shutting down, must give index 1.
 */
#include "platform/linux/QtAlerts.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "linux/support/DesktopTestSupport.h"
#include "platform/linux/QtApplication.h"

namespace orvo::desktop {
namespace {

const std::string question = "이 화면에 레이저를 띄울까요?";
// The tags and the ampersand would look different as rich text, so the markup has to survive
// unchanged in the label.
const std::string informative =
    "새 화면 <b>B&O</b> <a href=\"https://example.com\">x</a>이(가) 연결됐습니다.";
const std::vector<std::string> buttons = {"여기에 띄우기", "지금 화면 유지"};

class QtAlertsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::guiApp(); }
    void SetUp() override {
        ASSERT_TRUE(test::XClient().connected())
            << "no X display: run the tests through scripts/with-display.sh";
    }

    // Runs the alert and, once it is the active modal window, lets `user` act on it.
    std::size_t answer(const std::function<void(QMessageBox&)>& user) {
        QTimer poll;
        // The box does not exist yet when the timer starts, so it looks every 20 ms until a modal
        // message box is active.
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Stopped before the user acts, so a further tick cannot act on the same box
                // again.
                poll.stop();
                seen = box;
                user(*box);
            }
        });
        poll.start();
        // Whatever happens, the test does not hang on an open alert.
        QTimer::singleShot(10000, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->done(0);
        });
        return QtAlerts().runModal(question, informative, buttons);
    }

    static QPushButton* buttonTitled(QMessageBox& box, const std::string& title) {
        for (QAbstractButton* button : box.buttons()) {
            if (button->text().toStdString() == title) return qobject_cast<QPushButton*>(button);
        }
        return nullptr;
    }

    QMessageBox* seen = nullptr;
};

TEST_F(QtAlertsTest, AnswersTheIndexOfTheChosenButton) {
    bool shownRight = false;
    std::size_t index = answer([&](QMessageBox& box) {
        // Plain texts: the markup in a screen's name shows as it is and opens nothing.
        auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel");
        shownRight = box.text().toStdString() == question && box.isModal() && label &&
                     label->textFormat() == Qt::PlainText && label->text().toStdString() == informative &&
                     box.buttons().size() == 2;
        box.defaultButton()->click();
    });
    EXPECT_TRUE(shownRight);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(answer([&](QMessageBox& box) { buttonTitled(box, buttons[0])->click(); }), 0u);
    EXPECT_EQ(answer([&](QMessageBox& box) { buttonTitled(box, buttons[1])->click(); }), 1u);
}

TEST_F(QtAlertsTest, EscapeAndClosingAnswerTheSecondButton) {
    EXPECT_EQ(answer([](QMessageBox& box) {
                  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                  QApplication::sendEvent(&box, &escape);
              }),
              1u);
    EXPECT_EQ(answer([](QMessageBox& box) { box.close(); }), 1u);
}

TEST_F(QtAlertsTest, TerminatingEndsTheEventLoopAndAnAlertOpenInIt) {
    QtApplication app;
    // Asked before the loop runs: the loop ends as soon as it starts.
    app.terminate();
    EXPECT_EQ(QApplication::exec(), 0);

    // 99 is no button's index, so the 1 expected below must have come from the alert.
    std::size_t index = 99;
    // Posted with no delay, so the alert opens from inside exec; terminate must then end the
    // alert's wait as well as the outer loop.
    QTimer::singleShot(0, [&] { index = answer([&](QMessageBox&) { app.terminate(); }); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace orvo::desktop
