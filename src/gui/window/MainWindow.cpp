/*
 * Builds the main window: a sidebar of view buttons, a status header, a scroll area holding one
 * view at a time and an activity panel. Every configuration change, from a view, a header switch
 * or the schedule dialog, goes through apply_change, which edits the stored configuration, reloads
 * cfg_ and passes it to the routing controller, header and activity panel. A timer refreshes
 * engine status and the age of the newest logged activity, reading a long log once on a worker
 * thread. Closing the window and quitting the application both consult the routing controller
 * before leaving is allowed.
 */
#include "gui/window/MainWindow.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/OperatingSchedule.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "gui/AppIcon.h"
#include "gui/Prompts.h"
#include "gui/Style.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/pages/AccountView.h"
#include "gui/pages/FilterView.h"
#include "gui/pages/OptionsView.h"
#include "gui/pages/PeopleView.h"
#include "gui/pages/SpecialView.h"
#include "gui/pages/StickyView.h"
#include "gui/whatif/WhatIfRunner.h"
#include "gui/widgets/ToggleSwitch.h"
#include "gui/window/ScheduleDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

namespace gui {

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A first read of a log longer than this runs on a worker thread.
constexpr std::uint64_t LOG_BACKGROUND_BYTES = 1024 * 1024;

// The newest entry with a non-zero numeric `ts`, walking from the end.
std::optional<double> newest_activity(const std::vector<core::Json>& entries)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const core::Json* ts = core::find_key(*it, "ts");
        // Entries whose ts is missing, not a number or zero are skipped, so an older entry with a
        // real time can still answer.
        if (ts && ts->is_number() && ts->get<double>() != 0.0) {
            return ts->get<double>();
        }
    }
    return std::nullopt;
}

// Identifies the file's current version by inode, size and modification time to the nanosecond,
// e.g. inode 12, size 512, mtime 40 s and 7 ns give "12:512:40.7"; a failed stat gives an empty
// string.
std::string file_key(const std::filesystem::path& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return {};
    }
#if defined(__APPLE__)
    const auto& m = st.st_mtimespec;
#else
    const auto& m = st.st_mtim;
#endif
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(m.tv_sec) + "." +
           std::to_string(m.tv_nsec);
}

std::uint64_t size_of(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A missing or unreadable file counts as size 0, so its read is never sent to the worker.
    return ec ? 0 : size;
}

} // namespace

// Options left empty fall back to message-box prompts, the system clock and a supervisor with
// default launch settings.
MainWindow::MainWindow(core::Json cfg, MainWindowOptions options)
    : cfg_(std::move(cfg))
    , prompts_(options.prompts ? options.prompts : message_box_prompts())
    , clock_(options.clock ? options.clock : std::make_shared<core::SystemClock>())
    , account_services_(std::move(options.account))
    , engine_(options.launch ? std::make_shared<engine::EngineSupervisor>(*options.launch)
                             : std::make_shared<engine::EngineSupervisor>())
{
    // The routing controller reaches the supervisor only through supervisor_control, and gets the
    // lease, both clocks and the timer choice; it is parented to the window.
    RoutingControllerOptions routing;
    routing.engine = supervisor_control(engine_);
    routing.lease = options.lease;
    routing.clock = clock_;
    routing.monotonic = options.monotonic;
    routing.start_timers = options.start_timers;
    routing_ = new RoutingController(cfg_, std::move(routing), this);
    // One worker thread, so at most one pooled log read runs at a time.
    pool_.setMaxThreadCount(1);

    setWindowTitle(QStringLiteral("Sorvanta v%1").arg(QString::fromLatin1(engine::APP_VERSION)));
    setMinimumSize(1860, 920);
    resize(1960, 980);
    // The sheet is set before the widgets exist, so each view is styled as it is created.
    QString sheet = style::window_style_sheet();
    sheet += QStringLiteral(R"(
QWidget#content { background: #FFFFFF; border-left: 1px solid #E3E0E8; border-right: 1px solid #E3E0E8; }
QLineEdit { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 10px; padding: 8px 12px; min-width: 320px; }
QPushButton:focus { border: 1px solid #8B5CF6; }
QScrollArea#viewScroll, QWidget#viewContainer { background: transparent; }
QScrollArea#viewScroll QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 0px 2px 0px; }
QScrollArea#viewScroll QScrollBar::handle:vertical { background: rgba(17, 24, 39, 46); border-radius: 5px; min-height: 30px; }
QScrollArea#viewScroll QScrollBar::handle:vertical:hover { background: rgba(17, 24, 39, 71); }
QScrollArea#viewScroll QScrollBar::add-line:vertical, QScrollArea#viewScroll QScrollBar::sub-line:vertical { height: 0px; }
QScrollArea#viewScroll QScrollBar::add-page:vertical, QScrollArea#viewScroll QScrollBar::sub-page:vertical { background: transparent; }
QScrollArea#viewScroll QScrollBar:horizontal { height: 0px; background: transparent; }
)");
    setStyleSheet(sheet);
    QToolTip::setFont(font());

    _build_ui();
    // The header's labels must fit at the smallest size too, whatever the system's font.
    ensurePolished();
    QPushButton* edit_schedule = header_->edit_schedule_button();
    edit_schedule->setMinimumWidth(std::max(130, edit_schedule->sizeHint().width()));
    // Each dimension takes the larger of the fixed 1860 x 920 and what the laid-out widgets need.
    setMinimumSize(minimumSize().expandedTo(minimumSizeHint()));

    log_reader_ = std::make_unique<core::ActivityLogReader>(core::activity_log_path());

    status_timer_ = new QTimer(this);
    connect(status_timer_, &QTimer::timeout, this, &MainWindow::refresh_engine_status);
    // Without start_timers the status refreshes only when called, e.g. by the routing controller's
    // refresh_requested.
    if (options.start_timers) {
        status_timer_->start(STATUS_REFRESH_MS);
    }
    _connect_routing();

    // One refresh now, so the header shows engine, schedule and settings before the first timer
    // tick.
    refresh_engine_status();
    _refresh_top_controls_from_config();
    // Filtering the application is how its Quit event reaches eventFilter.
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow()
{
    // Quitting destroys the window while it is shown. The keyboard leaves it first, while
    // every part is whole: a field that saves when it loses the keyboard saves its edit now,
    // instead of into a window half taken apart.
    if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        focused->clearFocus();
    }
    qApp->removeEventFilter(this);
    // A pooled log read uses log_reader_ through a raw pointer; waiting here keeps the reader
    // alive until that read returns.
    pool_.waitForDone();
}

void MainWindow::_connect_routing()
{
    connect(header_, &StatusHeader::start_clicked, this, &MainWindow::on_start_engine);
    connect(header_, &StatusHeader::stop_clicked, this, &MainWindow::on_stop_engine);
    connect(header_, &StatusHeader::reconnect_clicked, this, &MainWindow::on_reconnect_auth);
    connect(header_, &StatusHeader::edit_schedule_clicked, this, &MainWindow::on_edit_schedule);
    connect(header_, &StatusHeader::setting_flipped, this, &MainWindow::_flip_setting);
    connect(header_, &StatusHeader::schedule_flipped, this, &MainWindow::on_schedule_toggle_changed);

    // The controller reaches back only through signals: transitions go to the header, and close
    // and quit requests pass through closeEvent and eventFilter again.
    connect(routing_, &RoutingController::transition, header_, &StatusHeader::show_transition);
    connect(routing_, &RoutingController::refresh_requested, this, &MainWindow::refresh_engine_status);
    connect(routing_, &RoutingController::toast, this, &MainWindow::toast);
    connect(routing_, &RoutingController::lease_box, this, &MainWindow::_show_lease_box);
    connect(routing_, &RoutingController::close_requested, this, &QWidget::close);
    connect(routing_, &RoutingController::quit_requested, qApp, &QCoreApplication::quit);
}

void MainWindow::_show_lease_box(const QString& title, const QString& text, const QString& informative)
{
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = title;
    spec.text = text;
    spec.informative_text = informative;
    spec.buttons = {PromptButton::of(QMessageBox::Ok)};
    prompts_->ask(this, spec);
}

// --- Building --------------------------------------------------------------------------------

void MainWindow::_build_ui()
{
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    row->addWidget(_build_sidebar());

    auto* content = new QWidget(central);
    content->setObjectName(QStringLiteral("content"));
    content->setAttribute(Qt::WA_StyledBackground, true);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(34, 34, 34, 34);
    column->setSpacing(10);
    header_ = new StatusHeader(this);
    column->addWidget(header_);
    column->addSpacing(2);
    // Named before it joins the styled window: its scroll bars take their look from rules that
    // address it by name, and a name given after they were styled is not seen.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("viewScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* container = new QWidget(scroll);
    container->setObjectName(QStringLiteral("viewContainer"));
    view_layout_ = new QVBoxLayout(container);
    view_layout_->setContentsMargins(0, 0, 0, 0);
    view_layout_->setSpacing(18);
    view_layout_->setAlignment(Qt::AlignTop);
    scroll->setWidget(container);
    column->addWidget(scroll, 1);
    row->addWidget(content, 1);

    auto* activity_column = new QWidget(central);
    // 532 is the panel's fixed 500 plus the 12 and 20 side margins.
    activity_column->setFixedWidth(532);
    auto* activity_layout = new QVBoxLayout(activity_column);
    activity_layout->setContentsMargins(12, 20, 20, 20);
    // The panel gets cfg_ here and again after each successful save.
    activity_panel_ = new ActivityPanel(cfg_, 15, 2000, prompts_, clock_, activity_column);
    activity_panel_->setFixedWidth(500);
    activity_layout->addWidget(activity_panel_);
    row->addWidget(activity_column);

    setCentralWidget(central);
    // Runs last, once nav_buttons_ and view_layout_ exist, so the People button starts checked.
    render_view(QStringLiteral("People"));
}

QWidget* MainWindow::_build_sidebar()
{
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setAttribute(Qt::WA_StyledBackground, true);
    sidebar->setFixedWidth(250);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setSpacing(6);
    layout->setContentsMargins(20, 30, 20, 20);

    auto* logo_row = new QHBoxLayout;
    const QString logo_file = QString::fromStdString((core::program_app_dir() / "assets" / "sorvanta_logo.png").string());
    QPixmap logo(logo_file);
    const qreal ratio = screen() ? screen()->devicePixelRatio() : devicePixelRatioF();
    if (logo.isNull()) {
        // Without a logo file the application's own icon stands in.
        logo = app_icon().pixmap(QSize(26, 26) * ratio);
    }
    // If both the file and the icon fail, the row shows the name alone.
    if (!logo.isNull()) {
        // Scaling to 26 px times the pixel ratio and then tagging that ratio keeps the logo sharp
        // at 26 logical pixels; at ratio 2 the bitmap is 52 x 52.
        QPixmap scaled = logo.scaled(QSize(26, 26) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        auto* image = new QLabel(sidebar);
        image->setPixmap(scaled);
        image->setFixedSize(30, 30);
        image->setAlignment(Qt::AlignCenter);
        logo_row->addWidget(image);
    }
    auto* name = new QLabel(QStringLiteral("Sorvanta"), sidebar);
    name->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 700; color: #24113A;"));
    logo_row->addWidget(name);
    logo_row->addStretch(1);
    layout->addLayout(logo_row);
    layout->addSpacing(26);

    const std::pair<const char*, QString> views[] = {
        {"\u2659", QStringLiteral("People")},  {"\u25BD", QStringLiteral("Filter")},
        {"\u2318", QStringLiteral("Sticky")},  {"\u2605", QStringLiteral("Special")},
        {"\u2699", QStringLiteral("Options")}, {"\u25CC", QStringLiteral("Account")},
    };
    for (const auto& [symbol, view] : views) {
        // The label is the symbol, two spaces, then the view name.
        auto* button = new QPushButton(QString::fromUtf8(symbol) + QStringLiteral("  ") + view, sidebar);
        button->setCheckable(true);
        // The accessible name and the map key are the bare view name, without the symbol.
        button->setAccessibleName(view);
        button->setObjectName(QStringLiteral("nav") + view);
        // view is copied into the lambda, so each button renders its own view.
        connect(button, &QPushButton::clicked, this, [this, view = view] { render_view(view); });
        nav_buttons_.insert(view, button);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return sidebar;
}

// --- Views -----------------------------------------------------------------------------------

void MainWindow::render_view(const QString& name)
{
    current_view_ = name;
    // Every item goes, the trailing stretch too; widgets are deleted later because apply_change
    // can rebuild the Options view while a call from that view is still running.
    while (QLayoutItem* item = view_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Hidden at once so it stops showing until its deferred deletion.
            w->deleteLater();
        }
        delete item;
    }
    for (auto it = nav_buttons_.begin(); it != nav_buttons_.end(); ++it) {
        // Only the button whose key matches is checked; an unknown name checks none.
        it.value()->setChecked(it.key() == name);
    }
    QWidget* view = _create_view(name);
    view_widget_ = view;
    view_layout_->addWidget(view);
    // The stretch under the view keeps it at the top of the scroll area.
    view_layout_->addStretch(1);
}

QWidget* MainWindow::_create_view(const QString& name)
{
    // A view is built afresh at every opening from the configuration as last loaded.
    const ApplyChange save = apply_change_function();
    if (name == QLatin1String("People")) {
        return new PeopleView(cfg_, save, prompts_, clock_);
    }
    if (name == QLatin1String("Filter")) {
        return new FilterView(cfg_, save, prompts_);
    }
    if (name == QLatin1String("Sticky")) {
        return new StickyView(cfg_, save, prompts_);
    }
    if (name == QLatin1String("Special")) {
        // Guarded by QPointer so a toast the view asks for after the window is gone does nothing.
        QPointer<MainWindow> self(this);
        const Toast toast = [self](const QString& msg) {
            if (self) {
                self->toast(msg);
            }
        };
        return new SpecialView(cfg_, save, toast, prompts_, clock_);
    }
    if (name == QLatin1String("Options")) {
        return new OptionsView(cfg_, save, prompts_);
    }
    if (name == QLatin1String("Account")) {
        return new AccountView(cfg_, save, prompts_, account_services_);
    }
    // An unknown name yields an empty widget.
    return new QWidget;
}

// --- Saving ----------------------------------------------------------------------------------

bool MainWindow::apply_change(const ConfigChange& change)
{
    try {
        // The change is applied to the configuration as stored, not to cfg_, so it lands on
        // whatever the store currently holds.
        core::Json fresh = core::load_config();
        change(fresh);
        core::save_config(fresh);
        // Reloaded after saving so cfg_ holds exactly what the store now returns.
        cfg_ = core::load_config();
        routing_->set_config(cfg_);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Changes not saved: %s\n", e.what());
        try {
            cfg_ = core::load_config();
            routing_->set_config(cfg_);
        } catch (const std::exception&) {
            // cfg_ keeps the last configuration that loaded.
        }
        // Redrawn from cfg_ so a header switch the user flipped shows the stored value again.
        _refresh_top_controls_from_config();
        PromptSpec spec;
        spec.icon = QMessageBox::Warning;
        spec.title = QStringLiteral("Changes not saved");
        spec.text = QStringLiteral("Your change could not be saved.");
        spec.informative_text = QString::fromStdString(e.what());
        spec.buttons = {PromptButton::of(QMessageBox::Ok)};
        prompts_->ask(this, spec);
        return false;
    } catch (...) {
        _refresh_top_controls_from_config();
        return false;
    }
    // After a save the panel, the header and the engine status all take up the new cfg_.
    activity_panel_->set_config(cfg_);
    toast(QStringLiteral("Changes saved."));
    _refresh_top_controls_from_config();
    refresh_engine_status();
    if (current_view_ == QLatin1String("Options")) {
        // The page built anew tries the changes against the configuration the page was
        // opened with, not against this save.
        const auto* before = qobject_cast<OptionsView*>(view_widget_);
        // Read before render_view replaces the page; when the view is not an OptionsView, the new
        // cfg_ is used instead.
        core::Json opened = before ? before->what_if()->opened_config() : cfg_;
        render_view(current_view_);
        if (auto* page = qobject_cast<OptionsView*>(view_widget_)) {
            page->what_if()->set_opened_config(std::move(opened));
        }
    }
    // True tells callers such as on_schedule_toggle_changed that the change is stored.
    return true;
}

ApplyChange MainWindow::apply_change_function()
{
    QPointer<MainWindow> self(this);
    // Views keep this function; once the window is gone it returns false without saving.
    return [self](const ConfigChange& change) { return self ? self->apply_change(change) : false; };
}

void MainWindow::_flip_setting(const QString& key, bool checked)
{
    const std::string name = key.toStdString();
    // The header's key names a top-level configuration entry, set to the switch's state.
    apply_change([name, checked](core::Json& cfg) { cfg[name] = checked; });
}

void MainWindow::_refresh_top_controls_from_config()
{
    // The header's switches and schedule line are redrawn from cfg_, not from their own state.
    header_->show_settings(cfg_, _format_operating_schedule());
}

void MainWindow::toast(const QString& msg, bool is_error)
{
    header_->toast(msg, is_error);
}

// --- Status ----------------------------------------------------------------------------------

const core::Json& MainWindow::_runtime_status()
{
    const auto path = core::runtime_status_path();
    std::string key = file_key(path);
    // Reread when the file's key changed, and also whenever stat fails, since an empty key always
    // rereads.
    if (key != runtime_status_key_ || key.empty()) {
        runtime_status_ = core::read_runtime_status(path);
        runtime_status_key_ = std::move(key);
    }
    return runtime_status_;
}

void MainWindow::refresh_engine_status()
{
    if (routing_->is_busy()) {
        // The operation owns the supervisor until it ends; the header keeps its transition.
        header_->show_transition(routing_->transition_text());
        _refresh_last_activity();
        return;
    }
    header_->show_engine(routing_->engine_status(), _runtime_status(), _get_schedule_status(),
                         core::schedule_enabled(cfg_));
    if (!header_->showing_sign_in()) {
        _refresh_last_activity();
    }
}

void MainWindow::_take_log_update(const core::ActivityLogReader::Update& update)
{
    // A reset drops the old time before the new entries are searched; when no dated entry was
    // added, the previous time stays.
    if (update.reset) {
        last_activity_ts_.reset();
    }
    if (auto ts = newest_activity(update.added)) {
        last_activity_ts_ = ts;
    }
}

void MainWindow::_show_last_activity()
{
    // The age shown is now_epoch minus the newest ts, e.g. 1000 and 940 give 60, or nothing when
    // no time is known.
    header_->show_last_activity(last_activity_ts_ ? std::optional<double>(clock_->now_epoch() - *last_activity_ts_)
                                                  : std::nullopt);
}

void MainWindow::_refresh_last_activity()
{
    if (log_loading_) {
        return; // the first read of a long log is still under way
    }
    // E.g. a 3 MiB log at offset 0 goes to the worker; a 100 KiB log, or any log already read, is
    // polled right here.
    if (log_reader_->offset() == 0 && size_of(log_reader_->path()) > LOG_BACKGROUND_BYTES) {
        // A long log is read once on a worker thread; later refreshes read only what was appended.
        log_loading_ = new QFutureWatcher<core::ActivityLogReader::Update>(this);
        core::ActivityLogReader* reader = log_reader_.get();
        connect(log_loading_, &QFutureWatcherBase::finished, this, [this] {
            // The watcher is cleared before the update is used, so the next refresh may poll
            // again.
            const auto update = log_loading_->result();
            log_loading_->deleteLater();
            log_loading_ = nullptr;
            // The worker's update is applied on the main thread, inside this finished handler.
            _take_log_update(update);
            _show_last_activity();
        });
        log_loading_->setFuture(QtConcurrent::run(&pool_, [reader] { return reader->poll(); }));
        return;
    }
    _take_log_update(log_reader_->poll());
    _show_last_activity();
}

QString MainWindow::_format_operating_schedule() const
{
    return qs(core::format_operating_schedule(cfg_));
}

QString MainWindow::_get_schedule_status() const
{
    return routing_->schedule_status();
}

// --- Start, Stop, Reconnect --------------------------------------------------------------------

void MainWindow::on_start_engine()
{
    // While the schedule switch is on, a manual start is refused with an error toast; stop below
    // does the same.
    if (header_->schedule_toggle()->isChecked()) {
        toast(QStringLiteral("Schedule is controlling the engine. Turn Schedule off for manual control."), true);
        return;
    }
    routing_->start_by_button();
}

void MainWindow::on_stop_engine()
{
    if (header_->schedule_toggle()->isChecked()) {
        toast(QStringLiteral("Schedule is on. Turn Schedule off to stop manually."), true);
        return;
    }
    routing_->stop_by_button();
}

void MainWindow::on_reconnect_auth()
{
    // Read from disk, not from the cached status, so the newest code and link are used.
    const core::Json rs = core::load_runtime_status();
    const QString code = qs(core::trim(core::read_text(rs, "auth_code")));
    const QString url = qs(core::trim(core::read_text(rs, "auth_url")));
    // An empty code or link is skipped; the toast mentions the copy only when a code was copied.
    if (!code.isEmpty()) {
        QApplication::clipboard()->setText(code);
    }
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(QUrl(url));
    }
    toast(code.isEmpty() ? QStringLiteral("Microsoft login opened.")
                         : QStringLiteral("Microsoft login opened. Code copied to clipboard."));
}

// --- Schedule --------------------------------------------------------------------------------

void MainWindow::on_edit_schedule()
{
    ScheduleDialog dialog(this, cfg_, prompts_);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const core::Json value = dialog.get_value();
    // Only days, start and end are written, so the enabled flag and any other schedule keys stay
    // as stored; a missing or non-object master_control is first replaced by an empty object.
    apply_change([value](core::Json& cfg) {
        if (!cfg.contains("master_control") || !cfg["master_control"].is_object()) {
            cfg["master_control"] = core::Json::object();
        }
        core::Json& mc = cfg["master_control"];
        mc["days"] = value["days"];
        mc["start"] = value["start"];
        mc["end"] = value["end"];
    });
}

void MainWindow::on_schedule_toggle_changed(bool checked)
{
    const bool saved = apply_change([checked](core::Json& cfg) {
        if (!cfg.contains("master_control") || !cfg["master_control"].is_object()) {
            cfg["master_control"] = core::Json::object();
        }
        cfg["master_control"]["enabled"] = checked;
    });
    // The controller hears of the switch only when it was saved; on failure apply_change has
    // already redrawn the header.
    if (!saved) {
        return;
    }
    routing_->schedule_switched(checked);
}

// --- Closing and quitting --------------------------------------------------------------------

bool MainWindow::_confirm_stop_routing(const QString& action)
{
    // Any action other than "quit" gets the closing wording.
    const bool quit = action == QLatin1String("quit");
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = quit ? QStringLiteral("Quit Sorvanta?") : QStringLiteral("Close Sorvanta?");
    spec.text = QStringLiteral("Sorvanta is currently routing emails.");
    spec.informative_text = QStringLiteral("%1 Sorvanta will stop email routing.\n\nNo new emails will be routed "
                                           "until Sorvanta is opened and started again.")
                                .arg(quit ? QStringLiteral("Quitting") : QStringLiteral("Closing"));
    spec.buttons = {PromptButton::custom(quit ? QStringLiteral("Stop Routing and Quit")
                                              : QStringLiteral("Stop Routing and Close"),
                                         QMessageBox::DestructiveRole),
                    PromptButton::custom(QStringLiteral("Cancel"), QMessageBox::RejectRole)};
    // Cancel, the second button, is the default; only choosing the first button returns true.
    spec.default_button = 1;
    spec.escape_button = -1;
    return prompts_->ask(this, spec) == 0;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    using Leave = RoutingController::Leave;
    // Checked in order: operation under way, leaving already begun, engine stopped, engine
    // running.
    if (routing_->is_busy()) {
        // Closing waits for the operation under way, then decides.
        event->ignore();
        // A quit already pending is not replaced by a close.
        if (!routing_->is_quitting()) {
            routing_->leave_when_idle(Leave::Close);
        }
        return;
    }
    if (routing_->is_quitting()) {
        // Leaving already begun: the close is accepted only once nothing still needs stopping;
        // otherwise shut_down goes on and the close is refused.
        if (routing_->needs_stop_before_leaving()) {
            event->ignore();
            routing_->shut_down(Leave::Close);
            return;
        }
        event->accept();
        return;
    }
    if (!routing_->engine_is_running()) {
        event->accept();
        return;
    }
    // The close is refused here either way; confirming hands it to shut_down.
    event->ignore();
    if (_confirm_stop_routing(QStringLiteral("close"))) {
        routing_->shut_down(Leave::Close);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Only the Quit event sent to the application is examined; everything else passes on.
    if (watched != qApp || event->type() != QEvent::Quit) {
        return QMainWindow::eventFilter(watched, event);
    }
    using Leave = RoutingController::Leave;
    // Same order as closeEvent; returning true swallows the quit, false lets it proceed.
    if (routing_->is_busy()) {
        // Unlike closeEvent, a busy quit is always queued, even when leaving has begun.
        routing_->leave_when_idle(Leave::Quit);
        event->ignore();
        return true;
    }
    if (routing_->is_quitting()) {
        if (routing_->needs_stop_before_leaving()) {
            routing_->shut_down(Leave::Quit);
            event->ignore();
            return true;
        }
        // Leaving has begun and nothing is left to stop, so the quit goes on.
        return false;
    }
    if (!routing_->engine_is_running()) {
        // A stopped engine needs no question, so the quit goes on.
        return false;
    }
    // The quit is swallowed either way; confirming hands it to shut_down.
    event->ignore();
    if (_confirm_stop_routing(QStringLiteral("quit"))) {
        routing_->shut_down(Leave::Quit);
    }
    return true;
}

} // namespace gui
