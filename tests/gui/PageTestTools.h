#pragma once

// Small helpers for the page tests beside ViewHarness.h: running queued work, walking the
// focus chain, and screenshots that include a popup window (a combo box list, a help
// bubble, a message box) drawn over the page where it stands on the screen.

#include "ViewHarness.h"

#include "core/JsonIo.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace pagetest {

// JSON compared as its one-line text, which the failure message then shows.
inline QString json_text(const core::Json& value)
{
    return QString::fromStdString(core::dump_utf8(value, -1));
}
#define QCOMPARE_JSON(actual, expected) QCOMPARE(pagetest::json_text(actual), pagetest::json_text(expected))

// Runs queued calls and deletes what was scheduled for deletion.
inline void flush()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

inline QString focus_name()
{
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QString();
}

// Presses Tab `steps` times from the current focus and names each widget reached.
inline QStringList tab_walk(int steps)
{
    QStringList names;
    for (int i = 0; i < steps; ++i) {
        QWidget* w = QApplication::focusWidget();
        if (w == nullptr) {
            break;
        }
        QTest::keyClick(w, Qt::Key_Tab);
        names.append(focus_name());
    }
    return names;
}

// Saves window with the popups drawn where they are on the screen (under
// SORVANTA_SCREENSHOT_DIR; nothing when it is not set).
inline void capture_with_popups(QWidget* window, const QList<QWidget*>& popups, const QString& name)
{
    const QString dir = qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR");
    if (dir.isEmpty() || window == nullptr) {
        return;
    }
    QApplication::processEvents();
    const QPoint origin = window->mapToGlobal(QPoint(0, 0));
    QRect area(QPoint(0, 0), window->size());
    for (QWidget* popup : popups) {
        area = area.united(QRect(popup->mapToGlobal(QPoint(0, 0)) - origin, popup->size()));
    }
    const qreal ratio = window->devicePixelRatioF();
    QPixmap canvas((area.size() * ratio));
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(QColor(0xF8, 0xF7, 0xFA));
    {
        QPainter p(&canvas);
        p.drawPixmap(-area.topLeft(), window->grab());
        for (QWidget* popup : popups) {
            p.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - origin - area.topLeft(), popup->grab());
        }
    }
    QDir().mkpath(dir);
    QString file = name;
    if (ratio > 1.0) {
        file += QStringLiteral("@%1x").arg(ratio);
    }
    canvas.save(QDir(dir).filePath(file + QStringLiteral(".png")));
}

// Records and answers boxes through a RecordingPrompts; with a screenshot folder set, it
// also shows the real box over `window` once and saves a picture of it under `shot_name`.
class CapturingPrompts final : public gui::Prompts
{
public:
    harness::RecordingPrompts recorder;
    QWidget* window = nullptr;
    QString shot_name;

    int ask(QWidget* parent, const gui::PromptSpec& spec) override
    {
        if (!shot_name.isEmpty() && !qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR").isEmpty()) {
            QMessageBox box(spec.icon, spec.title, spec.text, QMessageBox::NoButton, parent);
            box.setTextFormat(Qt::PlainText);
            QList<QAbstractButton*> made;
            for (const auto& b : spec.buttons) {
                made.append(b.standard != QMessageBox::NoButton ? box.addButton(b.standard)
                                                                : box.addButton(b.text, b.role));
            }
            if (spec.default_button >= 0) {
                box.setDefaultButton(qobject_cast<QPushButton*>(made[spec.default_button]));
            }
            box.show();
            QApplication::processEvents();
            if (window) {
                box.move(window->mapToGlobal(QPoint((window->width() - box.width()) / 2,
                                                    (window->height() - box.height()) / 3)));
            }
            QApplication::processEvents();
            capture_with_popups(window, {&box}, shot_name);
            box.hide();
            shot_name.clear();
        }
        return recorder.ask(parent, spec);
    }
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override
    {
        return recorder.ask_yes_no(parent, title, text);
    }
    void show_critical(QWidget* parent, const QString& title, const QString& text) override
    {
        recorder.show_critical(parent, title, text);
    }
    void show_warning(QWidget* parent, const QString& title, const QString& text) override
    {
        recorder.show_warning(parent, title, text);
    }
    void show_information(QWidget* parent, const QString& title, const QString& text) override
    {
        recorder.show_information(parent, title, text);
    }
};

} // namespace pagetest
