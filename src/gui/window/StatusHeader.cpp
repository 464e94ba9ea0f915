/*
 * Builds the window's header and maps the engine's state, the routing state and the settings onto
 * its labels, status dot, buttons and switches. The constructor lays out two rows, the engine
 * status with its sign-in prompt and Start and Stop, then the setting switches with the schedule
 * summary and its edit button; clicks and flips are re-emitted as the header's own signals and not
 * acted on here. show_engine picks text and dot colour and sets showing_sign_in_, which
 * show_last_activity checks so a sign-in prompt is not overwritten. show_settings loads the
 * switches from the config and dims what test mode locks. The dot's opacity effect is shared by
 * the pulse animation, the pulse helpers and show_transition.
 */
#include "gui/window/StatusHeader.h"

#include "core/Config.h"
#include "core/OperatingSchedule.h"
#include "core/Text.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace gui {

namespace {

constexpr const char* AMBER = "#F59E0B";
constexpr const char* GREEN = "#16A34A";
constexpr const char* RED = "#DC2626";
constexpr const char* GREY = "#9CA3AF";

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// Lowercases the text and matches substrings; connection markers are checked before sign-in
// markers, so text holding both "max retries" and "token" gets the connection message. Empty text
// gives an empty string, and text matching neither group gets the general message.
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

// Whole units, rounded down: 59 s reads "just now", 150 s gives floor(2.5) = 2 and "2 min ago",
// 7200 s gives "2 hr ago". A negative age falls into the first branch.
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

StatusHeader::StatusHeader(QWidget* parent)
    : QWidget(parent)
{
    auto* header = this;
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
    // The dot's colour comes from _set_dot's style sheet, while its opacity is driven separately
    // by dot_effect_ and the pulse.
    router_dot_ = new QLabel(QStringLiteral("\u25CF"), status);
    router_dot_->setFixedWidth(16);
    router_dot_->setAlignment(Qt::AlignCenter);
    router_dot_->setAccessibleName(QStringLiteral("Routing status"));
    // _set_dot touches only router_dot_, so it can run before the other labels exist; the header
    // starts grey, matching the "stopped" text.
    _set_dot(GREY);
    router_state_ = new QLabel(QStringLiteral("Sorvanta stopped"), status);
    router_state_->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 800;"));
    // Hidden until show_engine has a sign-in prompt or an engine note to put in it.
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
    connect(reconnect_btn_, &QPushButton::clicked, this, &StatusHeader::reconnect_clicked);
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
    connect(start_btn_, &QPushButton::clicked, this, &StatusHeader::start_clicked);
    connect(stop_btn_, &QPushButton::clicked, this, &StatusHeader::stop_clicked);
    row1->addWidget(start_btn_);
    row1->addWidget(stop_btn_);
    layout->addLayout(row1);

    // Row 2: the switches and the schedule.
    auto* row2 = new QHBoxLayout;
    row2->setSpacing(14);
    auto* group1 = new QHBoxLayout;
    group1->setSpacing(12);
    // All four switches start unchecked; show_settings gives them the configured state.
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
    // The three rows that test mode locks are kept as members so _apply_dry_run_lockout_ui can dim
    // each row whole, label and help dot included.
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
    connect(edit_schedule_btn_, &QPushButton::clicked, this, &StatusHeader::edit_schedule_clicked);
    group2->addWidget(edit_schedule_btn_);
    group2->addStretch(1);
    row2->addLayout(group2);
    row2->addStretch(1);
    layout->addLayout(row2);

    // Each setting switch reports under its config key; the schedule switch goes to its own signal
    // instead.
    connect(dry_run_toggle_, &ToggleSwitch::toggled, this,
            [this](bool on) { emit setting_flipped(QStringLiteral("dry_run"), on); });
    connect(move_to_allocated_toggle_, &ToggleSwitch::toggled, this,
            [this](bool on) { emit setting_flipped(QStringLiteral("move_to_allocated"), on); });
    connect(colour_code_toggle_, &ToggleSwitch::toggled, this,
            [this](bool on) { emit setting_flipped(QStringLiteral("colour_code_original"), on); });
    connect(schedule_toggle_, &ToggleSwitch::toggled, this, &StatusHeader::schedule_flipped);

    // The pulse animates this effect's opacity from 0.45 to 1.0 over 2.4 s and loops without end
    // (loop count -1); _set_dimmed skips router_dot_, so dimming never replaces this effect.
    dot_effect_ = new QGraphicsOpacityEffect(router_dot_);
    dot_effect_->setOpacity(1.0);
    router_dot_->setGraphicsEffect(dot_effect_);
    pulse_ = new QPropertyAnimation(dot_effect_, "opacity", this);
    pulse_->setDuration(2400);
    pulse_->setStartValue(0.45);
    pulse_->setEndValue(1.0);
    pulse_->setEasingCurve(QEasingCurve::InOutSine);
    pulse_->setLoopCount(-1);
}

// Reparents the toggle into a new row with its label and help dot; the help text also becomes the
// toggle's accessible description, and secondary rows get grey label text.
QWidget* StatusHeader::_labelled_switch(ToggleSwitch* toggle, const QString& label, const QString& help, bool secondary)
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

// Absent keys read as test mode on, prefix on and Move to Allocated off. The lockout follows the
// test-mode switch as just set, so the dimming matches what is shown.
void StatusHeader::show_settings(const core::Json& cfg, const QString& schedule_summary)
{
    dry_run_toggle_->setChecked(core::read_flag(cfg, "dry_run", true));
    move_to_allocated_toggle_->setChecked(core::read_flag(cfg, "move_to_allocated", false));
    colour_code_toggle_->setChecked(core::read_flag(cfg, "colour_code_original", true));
    schedule_toggle_->setChecked(core::schedule_enabled(cfg));
    schedule_summary_->setText(schedule_summary);
    _apply_dry_run_lockout_ui(dry_run_toggle_->isChecked());
}

// In test mode the three dependent switches and the edit button are disabled and their rows, the
// summary included, are dimmed; the test-mode switch itself stays usable.
void StatusHeader::_apply_dry_run_lockout_ui(bool is_dry)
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

// Dims through an opacity effect, creating one only when dimming. Undimming sets an existing
// opacity effect back to 1.0 rather than removing it, and removes an effect of any other kind. The
// router dot is skipped so its pulse effect is kept.
void StatusHeader::_set_dimmed(QWidget* widget, bool dim)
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

void StatusHeader::toast(const QString& msg, bool is_error)
{
    // Errors show in bold red, other messages in regular purple.
    toast_label_->setStyleSheet(is_error ? QStringLiteral("color: #DC2626; font-size: 12px; font-weight: 600;")
                                         : QStringLiteral("color: #5B2EA6; font-size: 12px;"));
    toast_label_->setText(msg);
    // Earlier timers are not cancelled: each one clears whatever the label holds when it fires, so
    // a toast shown soon after another can vanish before its own TOAST_MS. The label as context
    // ties the timer to the label's lifetime.
    QTimer::singleShot(TOAST_MS, toast_label_, [label = toast_label_] { label->clear(); });
}

void StatusHeader::_set_dot(const char* colour)
{
    router_dot_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(QLatin1String(colour)));
    // The colour is also kept as the "statusColour" property, readable without parsing the style
    // sheet.
    router_dot_->setProperty("statusColour", QString::fromLatin1(colour));
}

void StatusHeader::_stop_pulse()
{
    // Stopping leaves the effect at whatever opacity the animation reached, so it is set back to
    // full below.
    if (pulse_) {
        pulse_->stop();
    }
    if (dot_effect_) {
        dot_effect_->setOpacity(1.0);
    }
}

void StatusHeader::_start_pulse()
{
    // Starting only when not already running keeps repeated show_engine calls from restarting the
    // loop at 0.45 on every refresh.
    if (pulse_ && pulse_->state() != QAbstractAnimation::Running) {
        pulse_->start();
    }
}

bool StatusHeader::pulse_running() const
{
    return pulse_ && pulse_->state() == QAbstractAnimation::Running;
}

// A steady amber dot with both buttons disabled; they stay disabled until show_engine enables them
// again.
void StatusHeader::show_transition(const QString& text)
{
    router_state_->setText(text);
    _set_dot(AMBER);
    _stop_pulse();
    start_btn_->setEnabled(false);
    stop_btn_->setEnabled(false);
}

void StatusHeader::show_engine(const engine::EngineStatus& st, const core::Json& rs, const QString& schedule,
                               bool schedule_enabled)
{
    if (st.state == "running") {
        // A pending sign-in comes before the schedule: red dot, the prompt, the Reconnect button,
        // and an early return that skips the dimming and the engine note below, so Start and Stop
        // are enabled but keep whatever dimming they had.
        if (core::read_flag(rs, "auth_required", false)) {
            router_state_->setText(QStringLiteral("Microsoft sign-in required"));
            _set_dot(RED);
            _stop_pulse();
            // A blank or whitespace-only code gives the reconnect prompt instead of an empty
            // "Code: ".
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
        // A running engine outside the schedule reads as paused with amber, an invalid schedule as
        // red, and any other value, such as "off" or "inside", as running with green; the dot
        // pulses in all three cases.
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
        // A crash with no routing state reads the same as stopped; one with routing state shows as
        // a connection issue.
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

    // Start and Stop stay enabled while the schedule is on and are only dimmed to mark it.
    start_btn_->setEnabled(true);
    stop_btn_->setEnabled(true);
    _set_dimmed(start_btn_, schedule_enabled);
    _set_dimmed(stop_btn_, schedule_enabled);

    // Only notes carrying one of these error markers are rewritten; the rest are shown as they
    // are. "loop error" is not a connection marker in _friendly_engine_error, so "Loop error:
    // token expired" becomes the sign-in message and a bare "loop error" the general one.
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
}

void StatusHeader::show_last_activity(std::optional<double> age_seconds)
{
    if (showing_sign_in_) {
        return; // the label reads "Routing paused" while a sign-in is pending
    }
    // Without an age the label shows the waiting text instead of a time.
    if (age_seconds) {
        router_last_processed_->setText(_last_activity_text(*age_seconds));
    } else {
        router_last_processed_->setText(QStringLiteral("Waiting for new emails"));
    }
}

} // namespace gui
