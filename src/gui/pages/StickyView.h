#pragma once

#include "core/JsonIo.h"
#include "gui/pages/ApplyChange.h"

#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;

namespace gui {

class ListEditor;
class Prompts;
class ToggleSwitch;
class WhatIfRunner;

// The "Sticky" page: whether sticky ownership is used and for how long (the first
// "sticky_thread" rule), the lists that steer customer-address extraction, and the senders
// that never become sticky. It shows what routing uses and never touches the routing state.
// Opening it writes nothing; every edit is one apply_change, after which the page reloads
// config.json and shows what was stored (also when the save was refused).
//
// Built by the main window as StickyView(cfg, apply_change, prompts); the page asks nothing,
// the prompts are taken so every page is built alike.
class StickyView final : public QWidget
{
    Q_OBJECT
public:
    // (label, hours) in the order offered.
    static const std::vector<std::pair<QString, long long>> DURATION_CHOICES;
    static constexpr long long DEFAULT_TTL_HOURS = 48;

    StickyView(const core::Json& cfg, ApplyChange apply_change, std::shared_ptr<Prompts> prompts = nullptr,
               QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(StickyView)

    // Position in `rules` of the first object whose type, trimmed and in any case, is
    // "sticky_thread".
    static std::optional<std::size_t> _find_sticky_rule(const core::Json& cfg);
    // The sticky rule of cfg, inserted before the first "round_robin" rule (or at the end)
    // with the given state when there is none.
    static core::Json& _ensure_sticky_rule(core::Json& cfg, bool enabled, long long ttl_hours);
    // What routing uses: on only with an enabled rule; the rule's ttl_hours as a whole
    // number of at least 1, else 48.
    static bool _sticky_enabled(const core::Json& cfg);
    static long long _sticky_hours(const core::Json& cfg);
    // The label of a duration in the choice: its own entry when it is one, else "{n} hours".
    static QString _hours_label(long long hours);

    const core::Json& config() const { return cfg_; }
    // "Try on recent mail" of the page.
    WhatIfRunner* what_if() const { return what_if_; }

private:
    void _build();
    void _load_controls();
    void _fill_durations(long long hours);
    QWidget* _ownership_card();
    QWidget* _extraction_card();
    QWidget* _exclusions_card();

    void on_enabled_toggled(bool on);
    void on_duration_activated(int index);
    void on_extract_list_changed(const char* key, const QStringList& items);
    void on_ignore_list_changed(const QStringList& items);

    bool _save(const ConfigChange& change);
    void _reload();
    // The entries typed in the list editors' fields but not added yet, as the changes adding them would save.
    ConfigChange _pending_edit() const;

    core::Json cfg_;
    WhatIfRunner* what_if_ = nullptr;
    ApplyChange apply_change_;

    ToggleSwitch* enabled_ = nullptr;
    QComboBox* duration_ = nullptr;
    ListEditor* sender_list_ = nullptr;
    ListEditor* subject_list_ = nullptr;
    ListEditor* domain_list_ = nullptr;
    ListEditor* ignore_list_ = nullptr;
};

} // namespace gui
