#pragma once

#include "core/Clock.h"
#include "core/JsonIo.h"
#include "gui/pages/ApplyChange.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace gui {

namespace people {
class Availability;
}
class Prompts;
class SlidingToggleSwitch;

// Saves one change through the host and, when it was saved, reloads and redraws the page.
// Returns false when nothing was saved (the host has told the user why).
using ApplyAndRefresh = std::function<bool(const ConfigChange&)>;

// The People page: one card per team member, grouped by what they are doing now (active,
// available, off), with their availability, schedule switch, work hours, icon and deletion, and
// "Add person".
//
// Constructed by the main window as
//     PeopleView(cfg, apply_change, prompts, clock)
// where cfg is the window's current configuration (first build only), apply_change the window's
// single save path, prompts the message boxes, and clock the time source (the system clock when
// null). Every change goes through apply_change; afterwards the page reloads config.json and
// redraws. A 5-second tick redraws only when what the page shows has changed, so focus and the
// scroll position stay.
class PeopleView final : public QWidget
{
    Q_OBJECT
public:
    PeopleView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts = nullptr,
               std::shared_ptr<const core::Clock> clock = nullptr, QWidget* parent = nullptr);
    ~PeopleView() override;
    Q_DISABLE_COPY_MOVE(PeopleView)

    const core::Json& config() const { return cfg_; }
    const core::Clock& clock() const { return *clock_; }
    Prompts& prompts() const { return *prompts_; }
    int rebuild_count() const { return rebuild_count_; }
    QTimer* tick_timer() const { return timer_; }

    // The clock refresh: reloads the configuration and redraws the page when what it shows
    // changed. Returns true when it redrew.
    bool tick();
    // Saves a change; when it was saved, reloads and redraws. False when nothing was saved, in
    // which case the page is drawn again from the configuration it already had.
    bool apply_and_refresh(const ConfigChange& change);

    // The person's card on the page now, or null.
    QWidget* card_for(const std::string& pid) const;
    QPushButton* add_person_button() const { return add_btn_; }
    QLabel* count_label() const { return count_label_; }

    // Handlers of the cards' controls.
    void _set_availability(const std::string& pid, const std::string& desired_state);
    void _toggle_auto_hours(const std::string& pid, bool desired_state, QPointer<SlidingToggleSwitch> toggle);
    void on_add_person();
    void on_edit_hours(const std::string& pid);
    void on_choose_icon(const std::string& pid);
    void on_delete_person(const std::string& pid);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _build();
    QWidget* _build_card(const std::string& pid, const core::Json& person, const QString& routing_status,
                         const people::Availability& availability);
    // Everything the page shows, as one text: a redraw is needed exactly when it changes.
    QString _display_signature() const;
    void _redraw();

    core::Json cfg_;
    ApplyChange apply_change_;
    std::shared_ptr<Prompts> prompts_;
    std::shared_ptr<const core::Clock> clock_;
    std::string last_text_; // the config.json text cfg_ was read from
    QString shown_signature_;
    bool refreshing_ = false;
    int rebuild_count_ = 0;

    QTimer* timer_ = nullptr;
    QVBoxLayout* root_ = nullptr;
    QWidget* body_ = nullptr;
    QPushButton* add_btn_ = nullptr;
    QLabel* count_label_ = nullptr;
};

} // namespace gui
