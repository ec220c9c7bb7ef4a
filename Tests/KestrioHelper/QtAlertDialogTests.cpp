#include "QtAlertDialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

QApplication* application = nullptr;

class QtAlertDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "QtAlertDialogTests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    struct Shown {
        QStringList buttons;
        QStringList labels;
        QString windowTitle;
    };

    // Shows an alert; once it is on screen, records it and does `act` to it.
    long show(std::vector<const char*> buttons, int returnButton, std::function<void(QWidget&)> act,
              Shown* shown = nullptr) {
        QTimer::singleShot(50, [act, shown] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            if (shown) {
                for (auto* button : dialog->findChildren<QPushButton*>()) {
                    shown->buttons << button->text();
                }
                for (auto* label : dialog->findChildren<QLabel*>()) {
                    if (!label->text().isEmpty()) {
                        shown->labels << label->text();
                    }
                }
                shown->windowTitle = dialog->windowTitle();
            }
            act(*dialog);
        });
        return kestrio_run_alert("Title", "Body text", 1, buttons.data(),
                                 static_cast<int>(buttons.size()), returnButton);
    }

    static std::function<void(QWidget&)> click(int index) {
        return [index](QWidget& dialog) {
            dialog.findChild<QPushButton*>(QStringLiteral("button%1").arg(index))->click();
        };
    }
    static std::function<void(QWidget&)> key(int code) {
        return [code](QWidget& dialog) {
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
            QApplication::sendEvent(&dialog, &press);
        };
    }
};

TEST_F(QtAlertDialog, ButtonsInOrderAndTheirResponses) {
    Shown shown;
    EXPECT_EQ(show({"Open Login Items", "Later", "Remove Helper\u2026"}, 0, click(2), &shown),
              1002);
    EXPECT_EQ(shown.buttons, (QStringList{"Open Login Items", "Later", "Remove Helper\u2026"}));
    EXPECT_EQ(shown.windowTitle, "Title");
    EXPECT_TRUE(shown.labels.contains("Title"));
    EXPECT_TRUE(shown.labels.contains("Body text"));
    EXPECT_EQ(show({"Done"}, 0, click(0)), 1000);
}

TEST_F(QtAlertDialog, ReturnPressesTheChosenButtonAndEscapeOrClosingDismisses) {
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, key(Qt::Key_Return)), 1000);
    EXPECT_EQ(show({"Remove", "Cancel"}, 1, key(Qt::Key_Return)), 1001);
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, key(Qt::Key_Escape)), 0);
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, [](QWidget& dialog) { dialog.close(); }), 0);
}

} // namespace
