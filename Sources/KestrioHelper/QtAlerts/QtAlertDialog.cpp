#include "QtAlertDialog.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <unistd.h>

namespace {

// Setup's standard error carries only its diagnostic lines; the toolkit's own chatter (a missing
// runtime folder, font warnings) is not for the user. A fatal error of the toolkit (a display
// connection that breaks) would abort the process; setup ends with status 1 instead.
void quiet(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) {
        _exit(1);
    }
}

QApplication& application() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return *existing;
    }
    qInstallMessageHandler(&quiet);
    static int argc = 1;
    static char name[] = "KestrioHelper";
    static char* argv[] = {name, nullptr};
    static QApplication* created = new QApplication(argc, argv);
    return *created;
}

} // namespace

extern "C" int kestrio_start_alerts() {
    application();
    return 1;
}

extern "C" long kestrio_run_alert(const char* title, const char* body, int style,
                                  const char* const* buttons, int count, int returnButton) {
    QApplication& app = application();
    QDialog dialog;
    dialog.setWindowTitle(QString::fromUtf8(title));
    dialog.setModal(true);

    auto* layout = new QVBoxLayout(&dialog);
    // Sized to its contents: wrapped text gets the height it needs at the texts' width.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel;
    const auto standard =
        style == 0 ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
    icon->setPixmap(app.style()->standardIcon(standard).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* heading = new QLabel(QString::fromUtf8(title));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    auto* text = new QLabel(QString::fromUtf8(body));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    heading->setTextFormat(Qt::PlainText);
    heading->setFixedWidth(400);
    text->setFixedWidth(400);
    texts->addWidget(heading);
    texts->addWidget(text);
    top->addLayout(texts, 1);
    layout->addLayout(top);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (int i = 0; i < count; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(buttons[i]));
        button->setObjectName(QStringLiteral("button%1").arg(i));
        button->setAutoDefault(false);
        button->setDefault(i == returnButton);
        QObject::connect(button, &QPushButton::clicked, &dialog,
                         [&dialog, i] { dialog.done(1000 + i); });
        row->addWidget(button);
    }
    layout->addLayout(row);
    dialog.raise();
    dialog.activateWindow();
    // Escape and closing the window end the dialog as rejected: 0, no button.
    return dialog.exec();
}
