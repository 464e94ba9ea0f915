// sorvanta-preview: the activity panel and the shared widgets on a sample data directory,
// without the rest of the control panel. Used for screenshots and while developing views.
//
//   sorvanta-preview [--data DIR] [--in-place] [--view panel|gallery|both|detail|popup|account]
//                    [--screenshot FILE.png] [--size WxH]
//
// The data directory (default: the sample in tests/data/preview) is copied to a temporary
// folder first, so "Reset" and "Skip" never change the sample; --in-place uses it directly.

#include "core/Config.h"
#include "core/JsonIo.h"
#include "gui/activity/ActivityDetailDialog.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/AppIcon.h"
#include "gui/activity/ClickableActivityRow.h"
#include "gui/pages/AccountView.h"
#include "gui/Prompts.h"
#include "gui/Style.h"
#include "gui/preview/WidgetGallery.h"
#include "gui/widgets/InfoDot.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QHBoxLayout>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

// A missing file, unparseable text or a non-object value all give an empty object, so the preview
// still opens.
core::Json load_config(const fs::path& dir)
{
    const auto text = core::read_file(dir / "config.json");
    if (!text) {
        return core::Json::object();
    }
    auto parsed = core::parse_json(*text);
    return parsed.value && parsed.value->is_object() ? *parsed.value : core::Json::object();
}

// The activity column as the main window holds it: 532 px wide, the panel fixed at 500 px.
QWidget* activity_column(const core::Json& cfg, QWidget* parent)
{
    auto* column = new QWidget(parent);
    column->setFixedWidth(532);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(12, 20, 20, 20);
    auto* panel = new gui::ActivityPanel(cfg, 15, 2000, gui::message_box_prompts(), nullptr, column);
    // The panel's width matches the column's 532 px minus its 12 px and 20 px side margins.
    panel->setFixedWidth(500);
    layout->addWidget(panel);
    return column;
}

QWidget* gallery_scroll(QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    // The gallery follows the viewport's width and scrolls only vertically when it is taller.
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* gallery = new gui::WidgetGallery();
    // A plain QWidget subclass paints a style-sheet background only with WA_StyledBackground set.
    gallery->setAttribute(Qt::WA_StyledBackground);
    gallery->setStyleSheet(QStringLiteral("QWidget#widgetGallery { background: #F8F7FA; }"));
    scroll->setWidget(gallery);
    return scroll;
}

// The Account page as the main window shows it: a scroll area with 28 px margins. It changes
// no configuration, so its save path refuses.
QWidget* account_scroll(const core::Json& cfg, QWidget* parent)
{
    auto* scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget();
    inner->setObjectName(QStringLiteral("accountHost"));
    inner->setAttribute(Qt::WA_StyledBackground);
    inner->setStyleSheet(QStringLiteral("QWidget#accountHost { background: #F8F7FA; }"));
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->addWidget(new gui::AccountView(cfg, [](const gui::ConfigChange&) { return false; }));
    scroll->setWidget(inner);
    return scroll;
}

// Prints the written path to stdout, or an error to stderr. The result becomes the exit status.
bool save_png(const QPixmap& shot, const QString& file)
{
    if (!shot.save(file, "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(file));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("sorvanta-preview"));
    QApplication::setWindowIcon(gui::app_icon());

    QCommandLineParser parser;
    parser.addHelpOption();
    // SORVANTA_SOURCE_DIR is joined to the path as a string literal at build time.
    const QCommandLineOption data_opt(QStringLiteral("data"), QStringLiteral("Sample data directory."),
                                      QStringLiteral("dir"),
                                      QStringLiteral(SORVANTA_SOURCE_DIR "/tests/data/preview"));
    const QCommandLineOption in_place_opt(QStringLiteral("in-place"), QStringLiteral("Use the directory itself."));
    const QCommandLineOption view_opt(QStringLiteral("view"),
                                      QStringLiteral("panel, gallery, both, detail, popup or account (default both)."),
                                      QStringLiteral("view"), QStringLiteral("both"));
    const QCommandLineOption shot_opt(QStringLiteral("screenshot"), QStringLiteral("Save a PNG and quit."),
                                      QStringLiteral("file"));
    const QCommandLineOption size_opt(QStringLiteral("size"), QStringLiteral("Window size WxH."),
                                      QStringLiteral("size"), QStringLiteral("1460x980"));
    parser.addOptions({data_opt, in_place_opt, view_opt, shot_opt, size_opt});
    parser.process(app);

    const fs::path source = parser.value(data_opt).toStdString();
    // Must outlive the event loop, since data points into it. Its folder and the copy are removed
    // when main returns.
    QTemporaryDir scratch;
    fs::path data = source;
    if (!parser.isSet(in_place_opt)) {
        std::error_code ec;
        data = fs::path(scratch.path().toStdString()) / "data";
        // Reports failure through ec instead of throwing, and a failed copy ends the program with
        // status 1.
        fs::copy(source, data, fs::copy_options::recursive, ec);
        if (ec) {
            std::fprintf(stderr, "could not copy %s: %s\n", source.c_str(), ec.message().c_str());
            return 1;
        }
    }
    ::setenv("SORVANTA_DATA_DIR", data.c_str(), 1);
    // Read from the same directory that SORVANTA_DATA_DIR was just set to: the copy, or the source
    // with --in-place.
    const core::Json cfg = load_config(data);

    const QString view = parser.value(view_opt);
    const QStringList size = parser.value(size_opt).split(QLatin1Char('x'));
    // "1200x800" gives 1200 by 800. A missing or non-positive part falls back on its own: "900"
    // gives 900 by 980, and "abc" gives 1460 by 980.
    const QSize window_size(size.value(0).toInt() > 0 ? size.value(0).toInt() : 1460,
                            size.value(1).toInt() > 0 ? size.value(1).toInt() : 980);

    QWidget window;
    window.setObjectName(QStringLiteral("previewWindow"));
    window.setWindowTitle(QStringLiteral("Sorvanta preview"));
    window.setStyleSheet(gui::style::window_style_sheet()
                         + QStringLiteral("QWidget#previewWindow { background: #F8F7FA; }"));
    window.setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // "both" shows the gallery and the panel, "popup" only the gallery, and "detail" only the
    // panel. An unknown view name leaves the window empty.
    if (view == QLatin1String("gallery") || view == QLatin1String("both") || view == QLatin1String("popup")) {
        row->addWidget(gallery_scroll(&window), 1);
    }
    if (view == QLatin1String("panel") || view == QLatin1String("both") || view == QLatin1String("detail")) {
        row->addWidget(activity_column(cfg, &window));
    }
    if (view == QLatin1String("account")) {
        row->addWidget(account_scroll(cfg, &window));
    }
    // Views showing only the activity column are made exactly the column's fixed width and keep
    // the asked height.
    window.resize(view == QLatin1String("panel") || view == QLatin1String("detail") ? QSize(532, window_size.height())
                                                                                     : window_size);
    window.show();

    if (!parser.isSet(shot_opt)) {
        if (view == QLatin1String("detail")) {
            if (auto* first = window.findChild<gui::ClickableActivityRow*>()) {
                // exec blocks until the dialog is closed; the event loop of the main window then
                // starts.
                gui::ActivityDetailDialog(first->entry(), cfg, &window).exec();
            }
        }
        return app.exec();
    }

    const QString file = parser.value(shot_opt);
    int status = 0;
    // The Account page checks for updates 1.5 s after it opens; wait for the answer.
    QTimer::singleShot(view == QLatin1String("account") ? 8000 : 700, &window, [&]() {
        if (view == QLatin1String("detail")) {
            // The first held or returned entry shows most of the dialog's fields.
            const auto rows = window.findChildren<gui::ClickableActivityRow*>();
            // Falls back to the first row. rfind at position 0 matches only at the start, so the
            // loop picks the first entry whose matched_rule begins with RETURN_TO_ROTATION.
            const gui::ClickableActivityRow* pick = rows.isEmpty() ? nullptr : rows.first();
            for (const auto* r : rows) {
                if (core::read_text(r->entry(), "matched_rule").rfind("RETURN_TO_ROTATION", 0) == 0) {
                    pick = r;
                    break;
                }
            }
            // No rows at all ends the program with status 1 and no screenshot.
            if (pick == nullptr) {
                status = 1;
                app.quit();
                return;
            }
            auto* dialog = new gui::ActivityDetailDialog(pick->entry(), cfg, &window);
            dialog->setStyleSheet(window.styleSheet());
            dialog->show();
            // dialog is captured by value, because the outer lambda's pointer is gone when the
            // grab runs 500 ms later.
            QTimer::singleShot(500, &window, [&, dialog]() {
                status = save_png(dialog->grab(), file) ? 0 : 1;
                app.quit();
            });
            return;
        }
        if (view == QLatin1String("popup")) {
            // Open the first help popup; it is a window of its own, so take the screen.
            if (auto* dot = window.findChild<gui::InfoDot*>()) {
                dot->click();
            }
            QTimer::singleShot(500, &window, [&]() {
                QScreen* screen = window.screen();
                // Grabs only the top half of the window's frame rectangle from the screen.
                const QRect area = window.frameGeometry();
                status = save_png(screen->grabWindow(0, area.x(), area.y(), area.width(), area.height() / 2), file)
                             ? 0
                             : 1;
                app.quit();
            });
            return;
        }
        // Every other view grabs the window widget itself.
        status = save_png(window.grab(), file) ? 0 : 1;
        app.quit();
    });
    // Runs until one of the timers calls quit, then returns the status it set.
    app.exec();
    return status;
}
