#include "gui/window/MainWindow.h"

#include "core/Config.h"
#include "core/ConfigStore.h"
#include "core/DataDir.h"
#include "core/OperatingSchedule.h"
#include "core/RuntimeStatus.h"
#include "core/Text.h"
#include "gui/activity/ActivityPanel.h"
#include "gui/AppIcon.h"
#include "gui/Prompts.h"
#include "gui/window/ScheduleDialog.h"
#include "gui/pages/AccountView.h"
#include "gui/pages/FilterView.h"
#include "gui/pages/OptionsView.h"
#include "gui/pages/PeopleView.h"
#include "gui/pages/SpecialView.h"
#include "gui/pages/StickyView.h"
#include "gui/Style.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <sys/stat.h>

namespace gui {

namespace {

constexpr const char* AMBER = "#F59E0B";
constexpr const char* GREEN = "#16A34A";
constexpr const char* RED = "#DC2626";
constexpr const char* GREY = "#9CA3AF";

// A first read of a log longer than this runs on a worker thread.
constexpr std::uint64_t LOG_BACKGROUND_BYTES = 1024 * 1024;

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// The newest entry with a non-zero numeric `ts`, walking from the end.
std::optional<double> newest_activity(const std::vector<core::Json>& entries)
{
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const core::Json* ts = core::find_key(*it, "ts");
        if (ts && ts->is_number() && ts->get<double>() != 0.0) {
            return ts->get<double>();
        }
    }
    return std::nullopt;
}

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
    return ec ? 0 : size;
}

} // namespace

QString _friendly_engine_error(const QString& text)
{
    const QString t = text.toLower();
    if (t.isEmpty()) {
        return {};
    }
    if (t.contains(QLatin1String("login.microsoftonline.com")) || t.contains(QLatin1String("connectionpool")) ||
        t.contains(QLatin1String("connection pool")) || t.contains(QLatin1String("max retries"))) {
        return QStringLiteral("Connection issue. Sorvanta could not reach Microsoft. Emails will remain safely in the "
                              "inbox.");
    }
    if (t.contains(QLatin1String("token")) || t.contains(QLatin1String("auth")) || t.contains(QLatin1String("sign"))) {
        return QStringLiteral("Microsoft sign-in required. Please reconnect Sorvanta.");
    }
    return QStringLiteral("Sorvanta needs attention. Emails remain safely in Outlook.");
}

QString _last_activity_text(double age_seconds)
{
    QString label;
    if (age_seconds < 60) {
        label = QStringLiteral("just now");
    } else if (age_seconds < 3600) {
        label = QStringLiteral("%1 min ago").arg(static_cast<long long>(std::floor(age_seconds / 60)));
    } else {
        label = QStringLiteral("%1 hr ago").arg(static_cast<long long>(std::floor(age_seconds / 3600)));
    }
    return QStringLiteral("Last activity: ") + label;
}

struct MainWindow::StartOutcome
{
    enum class Lease
    {
        Allowed,
        Refused,
        Failed,
    } lease = Lease::Failed;
    core::Json answer;
    std::string error;
    bool launched = false;    // the supervisor was asked to start
    bool launch_failed = false;
    std::string state;        // the engine's state after the start
};

struct MainWindow::StopOutcome
{
    std::string state;
    bool failed = false;
};

struct MainWindow::HeartbeatOutcome
{
    bool answered = false;
    bool held = false;
    std::string error;
};

MainWindow::MainWindow(core::Json cfg, MainWindowOptions options)
    : cfg_(std::move(cfg))
    , prompts_(options.prompts ? options.prompts : message_box_prompts())
    , clock_(options.clock ? options.clock : std::make_shared<core::SystemClock>())
    , account_services_(std::move(options.account))
    , monotonic_(options.monotonic ? options.monotonic : steady_seconds)
    , engine_(options.launch ? std::make_shared<engine::EngineSupervisor>(*options.launch)
                             : std::make_shared<engine::EngineSupervisor>())
    , lease_(options.lease ? options.lease : std::make_shared<engine::RouterLockClient>())
{
    // Operations are serialised by operation_; the second thread serves a heartbeat that is
    // still waiting for its answer when an operation begins.
    pool_.setMaxThreadCount(2);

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
    edit_schedule_btn_->setMinimumWidth(std::max(130, edit_schedule_btn_->sizeHint().width()));
    setMinimumSize(minimumSize().expandedTo(minimumSizeHint()));

    dot_effect_ = new QGraphicsOpacityEffect(router_dot_);
    dot_effect_->setOpacity(1.0);
    router_dot_->setGraphicsEffect(dot_effect_);
    pulse_ = new QPropertyAnimation(dot_effect_, "opacity", this);
    pulse_->setDuration(2400);
    pulse_->setStartValue(0.45);
    pulse_->setEndValue(1.0);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    pulse_->setLoopCount(-1);

    log_reader_ = std::make_unique<core::ActivityLogReader>(core::activity_log_path());

    status_timer_ = new QTimer(this);
    connect(status_timer_, &QTimer::timeout, this, &MainWindow::refresh_engine_status);
    schedule_timer_ = new QTimer(this);
    connect(schedule_timer_, &QTimer::timeout, this, &MainWindow::_enforce_schedule);
    lease_timer_ = new QTimer(this);
    connect(lease_timer_, &QTimer::timeout, this, &MainWindow::_router_lock_heartbeat);
    lease_retry_timer_ = new QTimer(this);
    lease_retry_timer_->setSingleShot(true);
    lease_retry_timer_->setInterval(LEASE_RETRY_MS);
    connect(lease_retry_timer_, &QTimer::timeout, this, &MainWindow::_router_lock_heartbeat);
    if (options.start_timers) {
        status_timer_->start(STATUS_REFRESH_MS);
        schedule_timer_->start(SCHEDULE_TICK_MS);
        lease_timer_->start(LEASE_HEARTBEAT_MS);
    }

    refresh_engine_status();
    _refresh_top_controls_from_config();
    // An engine found running (left by an earlier window) is renewed at once instead of a
    // minute later, so its lease does not lapse meanwhile.
    if (_engine_is_running()) {
        QTimer::singleShot(0, this, &MainWindow::_router_lock_heartbeat);
    }
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow()
{
    qApp->removeEventFilter(this);
    pool_.waitForDone();
}

template <typename T>
void MainWindow::_run(std::function<T()> work, std::function<void(const T&)> done)
{
    auto* watcher = new QFutureWatcher<T>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(&pool_, std::move(work)));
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
    column->addWidget(_build_header());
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
    activity_column->setFixedWidth(532);
    auto* activity_layout = new QVBoxLayout(activity_column);
    activity_layout->setContentsMargins(12, 20, 20, 20);
    activity_panel_ = new ActivityPanel(cfg_, 15, 2000, prompts_, clock_, activity_column);
    activity_panel_->setFixedWidth(500);
    activity_layout->addWidget(activity_panel_);
    row->addWidget(activity_column);

    setCentralWidget(central);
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
    if (!logo.isNull()) {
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
        auto* button = new QPushButton(QString::fromUtf8(symbol) + QStringLiteral("  ") + view, sidebar);
        button->setCheckable(true);
        button->setAccessibleName(view);
        button->setObjectName(QStringLiteral("nav") + view);
        connect(button, &QPushButton::clicked, this, [this, view = view] { render_view(view); });
        nav_buttons_.insert(view, button);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    return sidebar;
}

QWidget* MainWindow::_labelled_switch(ToggleSwitch* toggle, const QString& label, const QString& help, bool secondary)
{
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // Sized by its contents whenever they change (a fixed size taken before the style sheet's
    // bold font applied cut the label and hid the help dot under the next switch).
    row->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toggle->setParent(row);
    toggle->setAccessibleName(label);
    toggle->setAccessibleDescription(help);
    auto* text = new QLabel(label, row);
    text->setStyleSheet(secondary ? QStringLiteral("font-weight: 600; color: #67636D;")
                                  : QStringLiteral("font-weight: 600;"));
    auto* info = new InfoDot(help, row);
    info->setAccessibleName(label + QStringLiteral(" help"));
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    layout->addWidget(info, 0, Qt::AlignVCenter);
    return row;
}

QWidget* MainWindow::_build_header()
{
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("headerSurface"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(16, 14, 16, 16);
    layout->setSpacing(12);

    // Row 1: the engine's status, the toast, Start and Stop.
    auto* row1 = new QHBoxLayout;
    row1->setSpacing(12);
    auto* status = new QWidget(header);
    status->setObjectName(QStringLiteral("routerStatusWrap"));
    status->setAttribute(Qt::WA_StyledBackground, true);
    auto* status_layout = new QHBoxLayout(status);
    status_layout->setContentsMargins(10, 6, 10, 6);
    status_layout->setSpacing(10);
    router_dot_ = new QLabel(QStringLiteral("\u25CF"), status);
    router_dot_->setFixedWidth(16);
    router_dot_->setAlignment(Qt::AlignCenter);
    router_dot_->setAccessibleName(QStringLiteral("Routing status"));
    _set_dot(GREY);
    router_state_ = new QLabel(QStringLiteral("Sorvanta stopped"), status);
    router_state_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 800;"));
    router_pid_ = new QLabel(status);
    router_pid_->setStyleSheet(QStringLiteral("color: #67636D; font-size: 13px;"));
    router_pid_->hide();
    reconnect_btn_ = new QPushButton(QStringLiteral("Reconnect Microsoft"), status);
    reconnect_btn_->setFixedHeight(28);
    reconnect_btn_->setStyleSheet(QStringLiteral(
        "QPushButton { background: #DC2626; color: white; border: 1px solid #B91C1C; border-radius: 9px;"
        " padding: 5px 12px; font-weight: 800; text-align: center; }"
        " QPushButton:hover { background: #B91C1C; }"
        " QPushButton:focus { border: 2px solid #24113A; }"));
    reconnect_btn_->hide();
    connect(reconnect_btn_, &QPushButton::clicked, this, &MainWindow::on_reconnect_auth);
    router_last_processed_ = new QLabel(status);
    router_last_processed_->setStyleSheet(QStringLiteral("color: #67636D; font-size: 12px;"));
    status_layout->addWidget(router_dot_);
    status_layout->addWidget(router_state_);
    status_layout->addWidget(router_pid_);
    status_layout->addWidget(reconnect_btn_);
    status_layout->addWidget(router_last_processed_);
    row1->addWidget(status);
    row1->addStretch(1);
    toast_label_ = new QLabel(header);
    toast_label_->setObjectName(QStringLiteral("headerToast"));
    toast_label_->setFixedHeight(16);
    toast_label_->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    row1->addWidget(toast_label_, 0, Qt::AlignVCenter);
    start_btn_ = new QPushButton(QStringLiteral("Start"), header);
    stop_btn_ = new QPushButton(QStringLiteral("Stop"), header);
    connect(start_btn_, &QPushButton::clicked, this, &MainWindow::on_start_engine);
    connect(stop_btn_, &QPushButton::clicked, this, &MainWindow::on_stop_engine);
    row1->addWidget(start_btn_);
    row1->addWidget(stop_btn_);
    layout->addLayout(row1);

    // Row 2: the switches and the schedule.
    auto* row2 = new QHBoxLayout;
    row2->setSpacing(14);
    auto* group1 = new QHBoxLayout;
    group1->setSpacing(12);
    dry_run_toggle_ = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6));
    move_to_allocated_toggle_ = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6));
    colour_code_toggle_ = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6));
    schedule_toggle_ = new ToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6));
    group1->addWidget(_labelled_switch(
        dry_run_toggle_, QStringLiteral("Test mode"),
        QStringLiteral("When on, Sorvanta checks what would happen but does not change the mailbox: nothing is "
                       "forwarded, moved, marked or renamed, and activity is shown as simulated. When off, Sorvanta "
                       "is live and processes emails normally. Use it when setting up or checking rules."),
        false));
    move_row_ = _labelled_switch(move_to_allocated_toggle_, QStringLiteral("Move to Allocated"),
                                 QStringLiteral("When on, the original email is moved to the Allocated folder after "
                                                "processing. When off, it stays in the inbox. Default: on."),
                                 true);
    group1->addWidget(move_row_);
    prefix_row_ = _labelled_switch(colour_code_toggle_, QStringLiteral("Add prefix"),
                                   QStringLiteral("When on, the assigned person's prefix is added to the original "
                                                  "email's subject after processing. When off, no prefix is added. "
                                                  "Default: on."),
                                   true);
    group1->addWidget(prefix_row_);
    row2->addLayout(group1);
    row2->addSpacing(6);
    auto* group2 = new QHBoxLayout;
    group2->setSpacing(8);
    schedule_row_ = _labelled_switch(schedule_toggle_, QStringLiteral("Schedule"),
                                     QStringLiteral("When on, Sorvanta only processes emails during the configured "
                                                    "schedule. Use \"Edit schedule\" to choose the days and hours."),
                                     true);
    group2->addWidget(schedule_row_);
    schedule_summary_ = new QLabel(header);
    schedule_summary_->setStyleSheet(QStringLiteral("color: #67636D; font-size: 12px; font-weight: 600;"));
    schedule_summary_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    schedule_summary_->setMinimumWidth(150);
    schedule_summary_->setMaximumWidth(190);
    group2->addWidget(schedule_summary_);
    edit_schedule_btn_ = new QPushButton(QStringLiteral("Edit schedule"), header);
    edit_schedule_btn_->setMinimumWidth(130);
    edit_schedule_btn_->setFixedHeight(34);
    connect(edit_schedule_btn_, &QPushButton::clicked, this, &MainWindow::on_edit_schedule);
    group2->addWidget(edit_schedule_btn_);
    group2->addStretch(1);
    row2->addLayout(group2);
    row2->addStretch(1);
    layout->addLayout(row2);

    connect(dry_run_toggle_, &ToggleSwitch::toggled, this, [this](bool on) { _flip_setting("dry_run", on); });
    connect(move_to_allocated_toggle_, &ToggleSwitch::toggled, this,
            [this](bool on) { _flip_setting("move_to_allocated", on); });
    connect(colour_code_toggle_, &ToggleSwitch::toggled, this,
            [this](bool on) { _flip_setting("colour_code_original", on); });
    connect(schedule_toggle_, &ToggleSwitch::toggled, this, &MainWindow::on_schedule_toggle_changed);
    return header;
}

// --- Views -----------------------------------------------------------------------------------

void MainWindow::render_view(const QString& name)
{
    current_view_ = name;
    while (QLayoutItem* item = view_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (auto it = nav_buttons_.begin(); it != nav_buttons_.end(); ++it) {
        it.value()->setChecked(it.key() == name);
    }
    QWidget* view = _create_view(name);
    view_widget_ = view;
    view_layout_->addWidget(view);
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
    return new QWidget;
}

// --- Saving ----------------------------------------------------------------------------------

bool MainWindow::apply_change(const ConfigChange& change)
{
    try {
        core::Json fresh = core::load_config();
        change(fresh);
        core::save_config(fresh);
        cfg_ = core::load_config();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Changes not saved: %s\n", e.what());
        try {
            cfg_ = core::load_config();
        } catch (const std::exception&) {
            // cfg_ keeps the last configuration that loaded.
        }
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
    activity_panel_->set_config(cfg_);
    toast(QStringLiteral("Changes saved."));
    _refresh_top_controls_from_config();
    refresh_engine_status();
    if (current_view_ == QLatin1String("Options")) {
        render_view(current_view_);
    }
    return true;
}

ApplyChange MainWindow::apply_change_function()
{
    QPointer<MainWindow> self(this);
    return [self](const ConfigChange& change) { return self ? self->apply_change(change) : false; };
}

void MainWindow::_flip_setting(const char* key, bool checked)
{
    const std::string name = key;
    apply_change([name, checked](core::Json& cfg) { cfg[name] = checked; });
}

void MainWindow::_refresh_top_controls_from_config()
{
    const core::Json& cfg = cfg_;
    dry_run_toggle_->setChecked(core::read_flag(cfg, "dry_run", true));
    move_to_allocated_toggle_->setChecked(core::read_flag(cfg, "move_to_allocated", false));
    colour_code_toggle_->setChecked(core::read_flag(cfg, "colour_code_original", true));
    schedule_toggle_->setChecked(core::schedule_enabled(cfg));
    schedule_summary_->setText(_format_operating_schedule());
    _apply_dry_run_lockout_ui(dry_run_toggle_->isChecked());
}

void MainWindow::_apply_dry_run_lockout_ui(bool is_dry)
{
    move_to_allocated_toggle_->setEnabled(!is_dry);
    colour_code_toggle_->setEnabled(!is_dry);
    schedule_toggle_->setEnabled(!is_dry);
    edit_schedule_btn_->setEnabled(!is_dry);
    for (QWidget* w : {move_row_, prefix_row_, schedule_row_, static_cast<QWidget*>(schedule_summary_),
                       static_cast<QWidget*>(edit_schedule_btn_)}) {
        _set_dimmed(w, is_dry);
    }
}

void MainWindow::_set_dimmed(QWidget* widget, bool dim)
{
    if (widget == router_dot_) {
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (dim) {
        if (!effect) {
            effect = new QGraphicsOpacityEffect(widget);
            widget->setGraphicsEffect(effect);
        }
        effect->setOpacity(0.45);
    } else if (effect) {
        effect->setOpacity(1.0);
    } else if (widget->graphicsEffect()) {
        widget->setGraphicsEffect(nullptr);
    }
}

void MainWindow::toast(const QString& msg, bool is_error)
{
    toast_label_->setStyleSheet(is_error ? QStringLiteral("color: #DC2626; font-size: 12px; font-weight: 600;")
                                         : QStringLiteral("color: #5B2EA6; font-size: 12px;"));
    toast_label_->setText(msg);
    QTimer::singleShot(TOAST_MS, toast_label_, [label = toast_label_] { label->clear(); });
}

// --- Status ----------------------------------------------------------------------------------

void MainWindow::_set_dot(const char* colour)
{
    router_dot_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(QLatin1String(colour)));
    router_dot_->setProperty("statusColour", QString::fromLatin1(colour));
}

void MainWindow::_stop_pulse()
{
    if (pulse_) {
        pulse_->stop();
    }
    if (dot_effect_) {
        dot_effect_->setOpacity(1.0);
    }
}

void MainWindow::_start_pulse()
{
    if (pulse_ && pulse_->state() != QAbstractAnimation::Running) {
        pulse_->start();
    }
}

bool MainWindow::pulse_running() const
{
    return pulse_ && pulse_->state() == QAbstractAnimation::Running;
}

const core::Json& MainWindow::_runtime_status()
{
    const auto path = core::runtime_status_path();
    std::string key = file_key(path);
    if (key != runtime_status_key_ || key.empty()) {
        runtime_status_ = core::read_runtime_status(path);
        runtime_status_key_ = std::move(key);
    }
    return runtime_status_;
}

void MainWindow::_show_transition(const QString& text)
{
    transition_text_ = text;
    router_state_->setText(text);
    _set_dot(AMBER);
    _stop_pulse();
    start_btn_->setEnabled(false);
    stop_btn_->setEnabled(false);
}

void MainWindow::refresh_engine_status()
{
    if (is_busy()) {
        // The operation owns the supervisor until it ends; the header keeps its transition.
        _show_transition(transition_text_);
        _refresh_last_activity();
        return;
    }
    engine::EngineStatus st;
    try {
        st = engine_->get_status();
    } catch (const std::exception&) {
        st.state = "stopped";
    }
    const core::Json& rs = _runtime_status();

    if (st.state == "running") {
        if (core::read_flag(rs, "auth_required", false)) {
            router_state_->setText(QStringLiteral("Microsoft sign-in required"));
            _set_dot(RED);
            _stop_pulse();
            const std::string code = core::trim(core::read_text(rs, "auth_code"));
            router_pid_->setText(code.empty() ? QStringLiteral("Click Reconnect Microsoft to continue.")
                                              : QStringLiteral("Code: %1").arg(qs(code)));
            router_pid_->show();
            reconnect_btn_->show();
            router_last_processed_->setText(QStringLiteral("Routing paused"));
            showing_sign_in_ = true;
            start_btn_->setEnabled(true);
            stop_btn_->setEnabled(true);
            return;
        }
        reconnect_btn_->hide();
        showing_sign_in_ = false;
        const QString schedule = _get_schedule_status();
        if (schedule == QLatin1String("outside")) {
            router_state_->setText(QStringLiteral("Sorvanta paused \u2022 Outside schedule"));
            _set_dot(AMBER);
        } else if (schedule == QLatin1String("invalid")) {
            router_state_->setText(QStringLiteral("Schedule needs attention"));
            _set_dot(RED);
        } else {
            router_state_->setText(QStringLiteral("Sorvanta running"));
            _set_dot(GREEN);
        }
        _start_pulse();
    } else if (st.state == "crashed") {
        showing_sign_in_ = false;
        if (rs.empty()) {
            router_state_->setText(QStringLiteral("Sorvanta stopped"));
            _set_dot(GREY);
        } else {
            router_state_->setText(QStringLiteral("Connection issue"));
            _set_dot(RED);
        }
        _stop_pulse();
    } else {
        showing_sign_in_ = false;
        router_state_->setText(QStringLiteral("Sorvanta stopped"));
        _set_dot(GREY);
        _stop_pulse();
    }

    start_btn_->setEnabled(true);
    stop_btn_->setEnabled(true);
    const bool dim = core::schedule_enabled(cfg_);
    _set_dimmed(start_btn_, dim);
    _set_dimmed(stop_btn_, dim);

    QString note = qs(core::trim(core::read_text(rs, "engine_note")));
    if (note.isEmpty()) {
        router_pid_->clear();
        router_pid_->hide();
    } else {
        const QString lower = note.toLower();
        if (lower.contains(QLatin1String("loop error")) || lower.contains(QLatin1String("max retries")) ||
            lower.contains(QLatin1String("login.microsoftonline.com")) ||
            lower.contains(QLatin1String("connectionpool")) || lower.contains(QLatin1String("connection pool"))) {
            note = _friendly_engine_error(note);
        }
        router_pid_->setText(note);
        router_pid_->show();
    }
    _refresh_last_activity();
}

void MainWindow::_take_log_update(const core::ActivityLogReader::Update& update)
{
    if (update.reset) {
        last_activity_ts_.reset();
    }
    if (auto ts = newest_activity(update.added)) {
        last_activity_ts_ = ts;
    }
}

void MainWindow::_show_last_activity()
{
    if (showing_sign_in_) {
        return; // the label reads "Routing paused" while a sign-in is pending
    }
    if (last_activity_ts_) {
        router_last_processed_->setText(_last_activity_text(clock_->now_epoch() - *last_activity_ts_));
    } else {
        router_last_processed_->setText(QStringLiteral("Waiting for new emails"));
    }
}

void MainWindow::_refresh_last_activity()
{
    if (log_loading_) {
        return; // the first read of a long log is still under way
    }
    if (log_reader_->offset() == 0 && size_of(log_reader_->path()) > LOG_BACKGROUND_BYTES) {
        // A long log is read once on a worker thread; later refreshes read only what was appended.
        log_loading_ = new QFutureWatcher<core::ActivityLogReader::Update>(this);
        core::ActivityLogReader* reader = log_reader_.get();
        connect(log_loading_, &QFutureWatcherBase::finished, this, [this] {
            const auto update = log_loading_->result();
            log_loading_->deleteLater();
            log_loading_ = nullptr;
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
    return QString::fromLatin1(core::schedule_status_name(core::schedule_status(cfg_, clock_->now_local())));
}

bool MainWindow::_engine_is_running()
{
    if (is_busy()) {
        return operation_ == Operation::Stopping;
    }
    try {
        return engine_->get_status().state == "running";
    } catch (const std::exception&) {
        return false;
    }
}

// --- Start, Stop, Reconnect --------------------------------------------------------------------

void MainWindow::on_start_engine()
{
    if (schedule_toggle_->isChecked()) {
        toast(QStringLiteral("Schedule is controlling the engine. Turn Schedule off for manual control."), true);
        return;
    }
    _begin_start(StartReason::Button);
}

void MainWindow::on_stop_engine()
{
    if (schedule_toggle_->isChecked()) {
        toast(QStringLiteral("Schedule is on. Turn Schedule off to stop manually."), true);
        return;
    }
    _begin_stop(StopReason::Button);
}

void MainWindow::on_reconnect_auth()
{
    const core::Json rs = core::load_runtime_status();
    const QString code = qs(core::trim(core::read_text(rs, "auth_code")));
    const QString url = qs(core::trim(core::read_text(rs, "auth_url")));
    if (!code.isEmpty()) {
        QApplication::clipboard()->setText(code);
    }
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(QUrl(url));
    }
    toast(code.isEmpty() ? QStringLiteral("Microsoft login opened.")
                         : QStringLiteral("Microsoft login opened. Code copied to clipboard."));
}

void MainWindow::_begin_start(StartReason reason)
{
    if (is_busy() || quitting_) {
        return;
    }
    operation_ = Operation::Starting;
    ++operation_generation_;
    lease_retry_timer_->stop();
    _show_transition(QStringLiteral("Sorvanta starting\u2026"));
    auto engine = engine_;
    auto lease = lease_;
    _run<StartOutcome>(
        [engine, lease] {
            StartOutcome out;
            core::Json cfg;
            try {
                cfg = core::load_config();
                out.answer = lease->claim_router_lock(cfg);
            } catch (const std::exception& e) {
                out.lease = StartOutcome::Lease::Failed;
                out.error = e.what();
                return out;
            }
            if (!engine::lease_allowed(out.answer)) {
                out.lease = StartOutcome::Lease::Refused;
                return out;
            }
            out.lease = StartOutcome::Lease::Allowed;
            out.launched = true;
            try {
                out.state = engine->start().state;
            } catch (const std::exception& e) {
                out.launch_failed = true;
                out.error = e.what();
            }
            if (out.launch_failed || out.state != "running") {
                try {
                    lease->release_router_lock(cfg);
                } catch (...) {
                    // Releases are best effort.
                }
            }
            return out;
        },
        [this, reason](const StartOutcome& outcome) { _finish_start(reason, outcome); });
}

void MainWindow::_finish_start(StartReason reason, const StartOutcome& outcome)
{
    operation_ = Operation::None;
    refresh_engine_status();
    const bool may_box = reason == StartReason::Button || !schedule_claim_boxed_;
    using Lease = StartOutcome::Lease;
    if (outcome.lease == Lease::Failed) {
        std::fprintf(stderr, "Lease claim failed: %s\n", outcome.error.c_str());
        if (may_box && !quitting_) {
            schedule_claim_boxed_ = schedule_claim_boxed_ || reason == StartReason::Schedule;
            _show_lease_box(QStringLiteral("Could not check router lock"),
                            QStringLiteral("Sorvanta could not check whether this inbox is already routing on another "
                                           "Mac."),
                            QStringLiteral("For email safety, Sorvanta has not started routing. Please check your "
                                           "internet connection and try again."));
        }
    } else if (outcome.lease == Lease::Refused) {
        static const core::Json empty = core::Json::object();
        const core::Json* holder = core::find_key(outcome.answer, "active_router");
        const core::Json& router = holder && holder->is_object() ? *holder : empty;
        QString machine = qs(core::trim(core::read_text(router, "machine_label")));
        if (machine.isEmpty()) {
            machine = QStringLiteral("another Mac");
        }
        const QString last_seen = qs(core::trim(core::read_text(router, "last_seen_at")));
        QString further = QStringLiteral("Sorvanta is already routing this shared inbox on %1.").arg(machine);
        if (!last_seen.isEmpty()) {
            further += QStringLiteral("\n\nLast seen: %1").arg(last_seen);
        }
        further += QStringLiteral("\n\nStop Sorvanta on the other Mac, then try again. This prevents the same email "
                                  "being routed twice.");
        if (may_box && !quitting_) {
            schedule_claim_boxed_ = schedule_claim_boxed_ || reason == StartReason::Schedule;
            _show_lease_box(QStringLiteral("Sorvanta already running"),
                            QStringLiteral("This shared inbox is already being routed."), further);
        }
        toast(QStringLiteral("Sorvanta is already routing this inbox on another Mac."), true);
    } else {
        schedule_claim_boxed_ = false;
        if (outcome.launch_failed) {
            std::fprintf(stderr, "Engine could not be launched: %s\n", outcome.error.c_str());
            toast(QStringLiteral("Sorvanta could not start. Check diagnostics."));
        } else if (reason == StartReason::Button) {
            toast(outcome.state == "running" ? QStringLiteral("Sorvanta started.")
                                             : QStringLiteral("Sorvanta could not start. Check diagnostics."));
        }
    }
    _after_operation();
}

void MainWindow::_show_lease_box(const QString& title, const QString& text, const QString& informative)
{
    if (lease_box_open_) {
        return;
    }
    lease_box_open_ = true;
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = title;
    spec.text = text;
    spec.informative_text = informative;
    spec.buttons = {PromptButton::of(QMessageBox::Ok)};
    prompts_->ask(this, spec);
    lease_box_open_ = false;
}

void MainWindow::_begin_stop(StopReason reason)
{
    if (is_busy()) {
        return;
    }
    operation_ = Operation::Stopping;
    ++operation_generation_;
    lease_retry_timer_->stop();
    // A lost lease keeps the "paused" label its heartbeat set while the engine stops.
    _show_transition(reason == StopReason::LeaseLost ? QStringLiteral("Sorvanta paused")
                                                     : QStringLiteral("Sorvanta stopping\u2026"));
    const double wait = reason == StopReason::Button || reason == StopReason::Schedule ? STOP_WAIT_SECONDS
                                                                                      : QUIT_STOP_WAIT_SECONDS;
    const bool release = reason != StopReason::LeaseLost;
    auto engine = engine_;
    auto lease = lease_;
    _run<StopOutcome>(
        [engine, lease, wait, release] {
            StopOutcome out;
            try {
                out.state = engine->stop(wait).state;
            } catch (const std::exception&) {
                out.failed = true;
            }
            if (release) {
                try {
                    lease->release_router_lock();
                } catch (...) {
                    // Releases are best effort.
                }
            }
            return out;
        },
        [this, reason](const StopOutcome& outcome) { _finish_stop(reason, outcome); });
}

void MainWindow::_finish_stop(StopReason reason, const StopOutcome& outcome)
{
    operation_ = Operation::None;
    if (reason == StopReason::Quit) {
        quit_stop_done_ = true;
    }
    refresh_engine_status();
    if (reason == StopReason::Button) {
        toast(outcome.state == "stopped" ? QStringLiteral("Sorvanta stopped.")
                                         : QStringLiteral("Sorvanta stop attempted. Check diagnostics."));
    } else if (reason == StopReason::LeaseLost && !quitting_) {
        _show_lease_box(QStringLiteral("Router lock lost"), QStringLiteral("Sorvanta has stopped routing."),
                        QStringLiteral("This Mac no longer holds the routing lock for this shared inbox. This can "
                                       "happen if routing was started on another Mac. Your emails will remain "
                                       "safely in Outlook."));
    }
    _after_operation();
}

void MainWindow::_after_operation()
{
    if (quitting_) {
        _continue_shutdown();
        return;
    }
    if (pending_close_) {
        pending_close_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    } else if (pending_quit_) {
        pending_quit_ = false;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
}

// --- Schedule --------------------------------------------------------------------------------

void MainWindow::on_edit_schedule()
{
    ScheduleDialog dialog(this, cfg_);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const core::Json value = dialog.get_value();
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
    if (!saved) {
        return;
    }
    schedule_toggle_changed_at_ = monotonic_();
    if (checked) {
        QTimer::singleShot(SCHEDULE_SETTLE_MS, this, &MainWindow::_enforce_schedule);
    } else {
        schedule_claim_boxed_ = false;
    }
}

void MainWindow::_enforce_schedule()
{
    if (quitting_ || is_busy() || lease_box_open_) {
        return;
    }
    if (monotonic_() - schedule_toggle_changed_at_ < SCHEDULE_GUARD_SECONDS) {
        return;
    }
    const auto status = core::schedule_status(cfg_, clock_->now_local());
    if (status == core::ScheduleStatus::Off || status == core::ScheduleStatus::Invalid) {
        return;
    }
    const bool should_run = status == core::ScheduleStatus::Inside;
    const bool running = _engine_is_running();
    if (should_run && !running) {
        _begin_start(StartReason::Schedule);
    } else if (!should_run && running) {
        _begin_stop(StopReason::Schedule);
    }
}

// --- Lease heartbeat -------------------------------------------------------------------------

bool MainWindow::heartbeat_retry_pending() const
{
    return lease_retry_timer_->isActive();
}

void MainWindow::_router_lock_heartbeat()
{
    if (quitting_ || is_busy() || heartbeat_in_flight_) {
        return;
    }
    if (!_engine_is_running()) {
        lease_retry_timer_->stop();
        return;
    }
    heartbeat_in_flight_ = true;
    const unsigned generation = operation_generation_;
    auto lease = lease_;
    _run<HeartbeatOutcome>(
        [lease] {
            HeartbeatOutcome out;
            try {
                out.held = engine::lease_held(lease->heartbeat_router_lock());
                out.answered = true;
            } catch (const std::exception& e) {
                out.error = e.what();
            }
            return out;
        },
        [this, generation](const HeartbeatOutcome& outcome) {
            heartbeat_in_flight_ = false;
            // A start or stop began meanwhile: this answer speaks of a lease that has moved on.
            if (generation != operation_generation_ || is_busy() || quitting_) {
                return;
            }
            if (!outcome.answered) {
                // The engine keeps running; try again soon rather than a minute later.
                std::fprintf(stderr, "Lease heartbeat failed: %s\n", outcome.error.c_str());
                lease_retry_timer_->start();
                return;
            }
            lease_retry_timer_->stop();
            if (outcome.held) {
                return;
            }
            router_state_->setText(QStringLiteral("Sorvanta paused"));
            _set_dot(AMBER);
            _begin_stop(StopReason::LeaseLost);
        });
}

// --- Closing and quitting --------------------------------------------------------------------

bool MainWindow::_confirm_stop_routing(const QString& action)
{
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
    spec.default_button = 1;
    spec.escape_button = -1;
    return prompts_->ask(this, spec) == 0;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (is_busy()) {
        // Closing waits for the operation under way, then decides.
        event->ignore();
        if (!quitting_) {
            pending_close_ = true;
        }
        return;
    }
    if (quitting_) {
        if (!quit_stop_done_ && _engine_is_running()) {
            event->ignore();
            pending_close_ = true;
            _continue_shutdown();
            return;
        }
        event->accept();
        return;
    }
    if (!_engine_is_running()) {
        event->accept();
        return;
    }
    event->ignore();
    if (_confirm_stop_routing(QStringLiteral("close"))) {
        quitting_ = true;
        pending_close_ = true;
        _continue_shutdown();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != qApp || event->type() != QEvent::Quit) {
        return QMainWindow::eventFilter(watched, event);
    }
    if (is_busy()) {
        pending_quit_ = true;
        event->ignore();
        return true;
    }
    if (quitting_) {
        if (!quit_stop_done_ && _engine_is_running()) {
            pending_quit_ = true;
            _continue_shutdown();
            event->ignore();
            return true;
        }
        return false;
    }
    if (!_engine_is_running()) {
        return false;
    }
    event->ignore();
    if (_confirm_stop_routing(QStringLiteral("quit"))) {
        quitting_ = true;
        pending_quit_ = true;
        _continue_shutdown();
    }
    return true;
}

void MainWindow::shut_down_without_asking()
{
    quitting_ = true;
    pending_quit_ = true;
    if (!is_busy()) {
        _continue_shutdown();
    }
}

void MainWindow::_continue_shutdown()
{
    if (is_busy()) {
        return; // resumed when the operation ends
    }
    if (!quit_stop_done_ && _engine_is_running()) {
        _begin_stop(StopReason::Quit);
        return;
    }
    quit_stop_done_ = true;
    if (pending_quit_) {
        pending_quit_ = false;
        pending_close_ = false;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    } else if (pending_close_) {
        pending_close_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

void MainWindow::_stop_engine_for_quit()
{
    quitting_ = true;
    // An operation still under way is waited for; its result no longer matters.
    pool_.waitForDone();
    operation_ = Operation::None;
    if (quit_stop_done_) {
        return;
    }
    quit_stop_done_ = true;
    try {
        if (engine_->get_status().state != "running") {
            return;
        }
        router_state_->setText(QStringLiteral("Sorvanta stopping\u2026"));
        _set_dot(AMBER);
        engine_->stop(QUIT_STOP_WAIT_SECONDS);
        try {
            lease_->release_router_lock();
        } catch (...) {
        }
        refresh_engine_status();
    } catch (...) {
        // Quitting goes on whatever happens here.
    }
}

} // namespace gui
