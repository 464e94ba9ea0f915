#pragma once

#include "core/JsonIo.h"
#include "engine/EngineSupervisor.h"

#include <QString>
#include <QWidget>

#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace gui {

class ToggleSwitch;

inline constexpr int TOAST_MS = 5000;

// The sentence shown for an engine note that names a failure ("" for an empty note).
QString _friendly_engine_error(const QString& text);
// "Last activity: just now | N min ago | N hr ago" for an entry `age` seconds old.
QString _last_activity_text(double age_seconds);

// The main window's header (object name headerSurface): whether e-mail is routed and why not
// (the status dot with its pulse, the state, the detail and the last activity), the Reconnect
// button, the toast, Start and Stop; below, the four switches with their help dots, the
// schedule summary and "Edit schedule". It shows what it is told and reports clicks; it
// decides nothing about routing.
class StatusHeader final : public QWidget
{
    Q_OBJECT
public:
    explicit StatusHeader(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(StatusHeader)

    // The engine as the supervisor reports it, with the engine's status document and the
    // schedule's status ("off", "invalid", "inside", "outside"). Start and Stop are enabled,
    // and dimmed while the schedule is on.
    void show_engine(const engine::EngineStatus& status, const core::Json& runtime_status,
                     const QString& schedule_status, bool schedule_enabled);
    // While a sign-in is pending the last-activity label keeps "Routing paused".
    bool showing_sign_in() const { return showing_sign_in_; }
    // The age in seconds of the newest activity, none when there is none.
    void show_last_activity(std::optional<double> age_seconds);
    // An operation under way: the text in amber, no pulse, Start and Stop disabled.
    void show_transition(const QString& text);
    // The switches and the schedule summary from the configuration, without saving anything.
    void show_settings(const core::Json& cfg, const QString& schedule_summary);
    void toast(const QString& msg, bool is_error = false);

    bool pulse_running() const;
    QLabel* router_dot() const { return router_dot_; }
    QLabel* router_state() const { return router_state_; }
    QLabel* router_pid() const { return router_pid_; }
    QPushButton* reconnect_button() const { return reconnect_btn_; }
    QLabel* last_activity_label() const { return router_last_processed_; }
    QPushButton* start_button() const { return start_btn_; }
    QPushButton* stop_button() const { return stop_btn_; }
    ToggleSwitch* dry_run_toggle() const { return dry_run_toggle_; }
    ToggleSwitch* move_to_allocated_toggle() const { return move_to_allocated_toggle_; }
    ToggleSwitch* colour_code_toggle() const { return colour_code_toggle_; }
    ToggleSwitch* schedule_toggle() const { return schedule_toggle_; }
    QLabel* schedule_summary() const { return schedule_summary_; }
    QPushButton* edit_schedule_button() const { return edit_schedule_btn_; }
    QLabel* toast_label() const { return toast_label_; }

signals:
    void start_clicked();
    void stop_clicked();
    void reconnect_clicked();
    void edit_schedule_clicked();
    // A switch flipped by the user: "dry_run", "move_to_allocated" or "colour_code_original".
    void setting_flipped(const QString& key, bool on);
    void schedule_flipped(bool on);

private:
    QWidget* _labelled_switch(ToggleSwitch* toggle, const QString& label, const QString& help, bool secondary);
    void _apply_dry_run_lockout_ui(bool is_dry);
    void _set_dimmed(QWidget* widget, bool dim);
    void _set_dot(const char* colour);
    void _stop_pulse();
    void _start_pulse();

    bool showing_sign_in_ = false;

    QLabel* router_dot_ = nullptr;
    QLabel* router_state_ = nullptr;
    QLabel* router_pid_ = nullptr;
    QPushButton* reconnect_btn_ = nullptr;
    QLabel* router_last_processed_ = nullptr;
    QPushButton* start_btn_ = nullptr;
    QPushButton* stop_btn_ = nullptr;
    ToggleSwitch* dry_run_toggle_ = nullptr;
    ToggleSwitch* move_to_allocated_toggle_ = nullptr;
    ToggleSwitch* colour_code_toggle_ = nullptr;
    ToggleSwitch* schedule_toggle_ = nullptr;
    QWidget* move_row_ = nullptr;
    QWidget* prefix_row_ = nullptr;
    QWidget* schedule_row_ = nullptr;
    QLabel* schedule_summary_ = nullptr;
    QPushButton* edit_schedule_btn_ = nullptr;
    QLabel* toast_label_ = nullptr;
    QGraphicsOpacityEffect* dot_effect_ = nullptr;
    QPropertyAnimation* pulse_ = nullptr;
};

} // namespace gui
