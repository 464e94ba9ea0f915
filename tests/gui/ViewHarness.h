#pragma once

// Hosts one control-panel page in a test: a temporary data directory with config.json, the
// host's single save path (counting saves, able to refuse the next one, running a hook after
// each save), a window with the panel's style sheet around a scroll area, recorded message
// boxes, PNG capture into SORVANTA_SCREENSHOT_DIR when that is set, and a mouse click as a
// user makes it.

#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/JsonIo.h"
#include "gui/Prompts.h"
#include "gui/Style.h"
#include "gui/pages/ApplyChange.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace harness {

// Answers boxes from a queue (index of the button to press; -1 closes the box) and records
// every box shown. ask_yes_no answers from the same queue: 0 is Yes, anything else No.
class RecordingPrompts final : public gui::Prompts
{
public:
    struct Shown
    {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QStringList buttons; // the custom texts, or the standard button's number
        int default_button = -1;
        int escape_button = -1;
        QString informative; // the further text of a general box
    };

    std::deque<int> answers;  // consumed front first
    int default_answer = -1;  // when the queue is empty
    QList<Shown> shown;
    std::function<void(const Shown&)> on_show; // runs while the "box" is open (e.g. a tick)

    int ask(QWidget*, const gui::PromptSpec& spec) override
    {
        Shown s{spec.icon, spec.title, spec.text, {}, spec.default_button, spec.escape_button, spec.informative_text};
        for (const auto& b : spec.buttons) {
            s.buttons.append(b.standard != QMessageBox::NoButton ? QString::number(int(b.standard)) : b.text);
        }
        return record(s);
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override
    {
        return record({QMessageBox::Question, title, text, {}, -1, -1, {}}) == 0;
    }
    void show_critical(QWidget*, const QString& title, const QString& text) override
    {
        record({QMessageBox::Critical, title, text, {}, -1, -1, {}});
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override
    {
        record({QMessageBox::Warning, title, text, {}, -1, -1, {}});
    }
    void show_information(QWidget*, const QString& title, const QString& text) override
    {
        record({QMessageBox::Information, title, text, {}, -1, -1, {}});
    }

    QStringList titles() const
    {
        QStringList out;
        for (const auto& s : shown) {
            out.append(s.title);
        }
        return out;
    }

private:
    int record(const Shown& s)
    {
        shown.append(s);
        if (on_show) {
            on_show(s);
        }
        if (answers.empty()) {
            return default_answer;
        }
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
};

// A data directory with config.json and the host's save path over it.
class ConfigHost
{
public:
    explicit ConfigHost(const core::Json& cfg)
        : env_("SORVANTA_DATA_DIR", dir_.path().string())
    {
        std::filesystem::create_directories(dir_.path());
        core::save_config(cfg, config_path());
        // The first save leaves a backup of nothing; start counting from here.
        std::filesystem::remove_all(dir_.path() / "backups");
    }

    std::filesystem::path data_dir() const { return dir_.path(); }
    std::filesystem::path config_path() const { return dir_.path() / "config.json"; }
    std::string config_text() const { return support::read_text(config_path()); }
    core::Json stored() const { return core::load_config(config_path()); }

    int backup_count() const
    {
        const auto backups = dir_.path() / "backups";
        if (!std::filesystem::exists(backups)) {
            return 0;
        }
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(backups)) {
            ++n;
        }
        return n;
    }

    int saves = 0;          // successful saves
    int refusals = 0;       // saves refused (by refuse_next or by the store)
    bool refuse_next = false;
    QString last_error;
    std::function<void()> after_save; // e.g. rebuild the page, as the main window does

    // The host's single save path: load afresh, change, save. Never throws.
    gui::ApplyChange apply_change()
    {
        return [this](const gui::ConfigChange& change) {
            if (refuse_next) {
                refuse_next = false;
                ++refusals;
                last_error = QStringLiteral("refused by the test");
                return false;
            }
            try {
                core::Json cfg = core::load_config(config_path());
                change(cfg);
                core::save_config(cfg, config_path());
            } catch (const std::exception& e) {
                ++refusals;
                last_error = QString::fromStdString(e.what());
                return false;
            }
            ++saves;
            if (after_save) {
                after_save();
            }
            return true;
        };
    }

    QStringList toasts;
    gui::Toast toast()
    {
        return [this](const QString& text) { toasts.append(text); };
    }

private:
    support::TempDir dir_;
    support::ScopedEnv env_;
};

// A window with the panel's style sheet around a scroll area, holding one page at a time.
class PageHost
{
public:
    PageHost()
    {
        window_.setObjectName(QStringLiteral("pageHost"));
        window_.setStyleSheet(gui::style::window_style_sheet());
        window_.resize(760, 820);
        auto* outer = new QVBoxLayout(&window_);
        outer->setContentsMargins(0, 0, 0, 0);
        scroll_ = new QScrollArea(&window_);
        scroll_->setWidgetResizable(true);
        scroll_->setFrameShape(QFrame::NoFrame);
        outer->addWidget(scroll_);
        auto* inner = new QWidget;
        layout_ = new QVBoxLayout(inner);
        layout_->setContentsMargins(18, 18, 18, 18);
        scroll_->setWidget(inner);
    }

    // Puts the page in (the previous one is deleted later, as the main window does).
    template <typename Page>
    Page* set_page(Page* page)
    {
        if (page_) {
            page_->hide();
            page_->deleteLater();
        }
        while (QLayoutItem* item = layout_->takeAt(0)) {
            delete item;
        }
        page_ = page;
        layout_->addWidget(page);
        layout_->addStretch(1);
        return page;
    }

    QWidget* page() const { return page_; }
    QWidget* window() { return &window_; }
    QScrollArea* scroll_area() const { return scroll_; }

    void show()
    {
        window_.show();
        window_.activateWindow();
    }

    // Saves a PNG of the window (or of widget) under SORVANTA_SCREENSHOT_DIR, when that is set.
    static void capture(QWidget* widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("SORVANTA_SCREENSHOT_DIR");
        if (dir.isEmpty() || widget == nullptr) {
            return;
        }
        QDir().mkpath(dir);
        QApplication::processEvents();
        const qreal ratio = widget->devicePixelRatioF();
        QString file = name;
        if (ratio > 1.0) {
            file += QStringLiteral("@%1x").arg(ratio);
        }
        widget->grab().save(QDir(dir).filePath(file + QStringLiteral(".png")));
    }
    void capture(const QString& name) { capture(&window_, name); }

private:
    QWidget window_;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QWidget* page_ = nullptr;
};

// A click as the window gets it from a user: pressed at the widget's centre, the event loop
// running while the button is down, released at the same place in the window. What the press
// sets off (a field losing the focus saves) has run before the release, and the release goes
// to whatever is under the pointer by then.
inline void click_as_user(QWidget* widget)
{
    QWindow* window = widget->window()->windowHandle();
    const QPoint at = window->mapFromGlobal(widget->mapToGlobal(widget->rect().center()));
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QTest::qWait(30);
    QTest::mouseRelease(window, Qt::LeftButton, {}, at);
}

} // namespace harness
