/*
 * Tests the Qt alert behind kestrio_run_alert in an offscreen QApplication, checking its buttons,
 * labels, title, return codes and that every shipped text draws without missing glyphs. show()
 * queues a timer callback before calling kestrio_run_alert, which blocks while the dialog is up.
 * The callback runs once the dialog is the active modal widget: it records what is shown and then
 * clicks, presses a key or closes. A click on a button returns 1000 plus its index; Escape or
 * closing returns 0.
 */
#include "HelperInstallStrings.h"
#include "KestrioHelperInstall/HelperDialogTexts.h"
#include "QtAlertDialog.h"

#include <QApplication>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextLayout>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Created once for the whole suite and shared by every test; it is never deleted.
QApplication* application = nullptr;

class QtAlertDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must be set before the QApplication is built, so the tests need no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static because QApplication keeps referring to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "QtAlertDialogTests";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }

    struct Shown {
        QStringList buttons;
        QStringList labels;
        QString windowTitle;
        // The lines of each text that the font the dialog draws them with (fallbacks included)
        // cannot draw: some character comes out as the missing-glyph box.
        std::vector<std::string> undrawable;
    };

    // The lines of `text` in which `font`, with the fallbacks the toolkit resolves for it, draws
    // some character as the missing glyph (glyph 0).
    static std::vector<std::string> undrawableLines(const QString& text, const QFont& font) {
        std::vector<std::string> undrawable;
        // Empty lines are skipped, so the blank lines between paragraphs produce no entries.
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QTextLayout layout(line, font);
            layout.beginLayout();
            // Lays out lines until the text is used up; glyphRuns() holds glyphs only after layout
            // has run.
            while (layout.createLine().isValid()) {
            }
            layout.endLayout();
            bool missing = false;
            for (const QGlyphRun& run : layout.glyphRuns()) {
                for (quint32 glyph : run.glyphIndexes()) {
                    // One missing glyph anywhere in the line is enough to report the whole line.
                    missing = missing || glyph == 0;
                }
            }
            if (missing) {
                undrawable.push_back(line.toStdString());
            }
        }
        return undrawable;
    }

    // Shows an alert; once it is on screen, records it and does `act` to it.
    long show(std::vector<const char*> buttons, int returnButton, std::function<void(QWidget&)> act,
              Shown* shown = nullptr, const char* title = "Title", const char* body = "Body text") {
        // Queued before the blocking call, so it can only fire inside the dialog's modal loop; the
        // 50 ms delay gives the dialog time to become the active modal widget.
        QTimer::singleShot(50, [act, shown] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            if (shown) {
                // Buttons are recorded in the order findChildren returns them, and the first test
                // compares that order with the order given.
                for (auto* button : dialog->findChildren<QPushButton*>()) {
                    shown->buttons << button->text();
                    for (auto& line : undrawableLines(button->text(), button->font())) {
                        shown->undrawable.push_back(line);
                    }
                }
                for (auto* label : dialog->findChildren<QLabel*>()) {
                    // Labels with no text are left out of both the record and the glyph check.
                    if (!label->text().isEmpty()) {
                        shown->labels << label->text();
                        for (auto& line : undrawableLines(label->text(), label->font())) {
                            shown->undrawable.push_back(line);
                        }
                    }
                }
                shown->windowTitle = dialog->windowTitle();
            }
            act(*dialog);
        });
        // Blocks until the dialog is dismissed, then returns its response code.
        return kestrio_run_alert(title, body, 1, buttons.data(), static_cast<int>(buttons.size()),
                                 returnButton);
    }

    static std::function<void(QWidget&)> click(int index) {
        return [index](QWidget& dialog) {
            // Buttons are found by their object names, "button0", "button1" and so on, so click(2)
            // presses the third button given.
            dialog.findChild<QPushButton*>(QStringLiteral("button%1").arg(index))->click();
        };
    }
    static std::function<void(QWidget&)> key(int code) {
        return [code](QWidget& dialog) {
            // The key event goes straight to the dialog widget, not to whichever child has focus.
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
            QApplication::sendEvent(&dialog, &press);
        };
    }
};

TEST_F(QtAlertDialog, ButtonsInOrderAndTheirResponses) {
    Shown shown;
    // click(2) presses "Remove Helper…", so the result is 1000 + 2 = 1002.
    EXPECT_EQ(show({"Open Login Items", "Later", "Remove Helper\u2026"}, 0, click(2), &shown),
              1002);
    EXPECT_EQ(shown.buttons, (QStringList{"Open Login Items", "Later", "Remove Helper\u2026"}));
    EXPECT_EQ(shown.windowTitle, "Title");
    EXPECT_TRUE(shown.labels.contains("Title"));
    EXPECT_TRUE(shown.labels.contains("Body text"));
    EXPECT_EQ(show({"Done"}, 0, click(0)), 1000);
}

TEST_F(QtAlertDialog, ReturnPressesTheChosenButtonAndEscapeOrClosingDismisses) {
    // Return presses the chosen button: with returnButton 1 it gives 1001, not 1000.
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, key(Qt::Key_Return)), 1000);
    EXPECT_EQ(show({"Remove", "Cancel"}, 1, key(Qt::Key_Return)), 1001);
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, key(Qt::Key_Escape)), 0);
    EXPECT_EQ(show({"Set Up", "Quit"}, 0, [](QWidget& dialog) { dialog.close(); }), 0);
}

TEST_F(QtAlertDialog, EveryTextIsDrawnWithGlyphsInBothLanguages) {
    using namespace kestrio;
    std::vector<HelperDialogContent> contents;
    for (const auto language : {HelperInstallLanguage::english, HelperInstallLanguage::japanese}) {
        // Only each entry's outcome is used, so both languages cover the same outcomes.
        for (const auto& text : texts::japanese()) {
            contents.push_back(HelperInstallStrings::content(text.outcome, language));
        }
        contents.push_back(HelperInstallStrings::removalConfirmation(language));
        // The Linux table, as every kind of session has it.
        for (int access = 0; access <= static_cast<int>(HelperSessionAccess::unknown); ++access) {
            const auto platform =
                HelperTextPlatform::onLinux(static_cast<HelperSessionAccess>(access));
            for (const auto& text : texts::japanese()) {
                contents.push_back(HelperInstallStrings::content(text.outcome, language, platform));
            }
            contents.push_back(HelperInstallStrings::removalConfirmation(language, platform));
        }
        HelperDialogContent ended =
            HelperInstallStrings::content(HelperSetupOutcome::running(), language,
                                          HelperTextPlatform::onLinux(HelperSessionAccess::x11));
        // Covers the longer body formed when the otherCopyEnded paragraph is appended to a running
        // outcome.
        ended.body +=
            "\n\n" + HelperInstallStrings::otherCopyEnded("~/Applications/K.app", language);
        contents.push_back(ended);
    }
    for (const auto& content : contents) {
        std::vector<const char*> buttons = {content.primaryButton.c_str()};
        if (content.secondaryButton) {
            buttons.push_back(content.secondaryButton->c_str());
        }
        if (content.removalButton) {
            buttons.push_back(content.removalButton->c_str());
        }
        Shown shown;
        // Escape dismisses each dialog as soon as it has been recorded; its return code is not
        // checked.
        show(buttons, 0, key(Qt::Key_Escape), &shown, content.title.c_str(), content.body.c_str());
        EXPECT_TRUE(shown.labels.contains(QString::fromStdString(content.title)));
        // Streaming the title names the content whose lines failed.
        EXPECT_EQ(shown.undrawable, std::vector<std::string>{}) << content.title;
    }
    // And the check sees a character no font has (a private-use scalar).
    EXPECT_EQ(undrawableLines(QStringLiteral("a\uE000"), QApplication::font()),
              std::vector<std::string>{"a\uE000"});
}

} // namespace
