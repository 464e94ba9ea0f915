#pragma once

#include <QFrame>

#include <functional>
#include <string>

namespace gui {

class SlidingToggleSwitch;

// One person's row in a special round robin: whether they are in the group and whether they
// are special-only (only possible when in the group). on_change runs after every switch click.
class SpecialMemberRow final : public QFrame
{
    Q_OBJECT
public:
    struct Value
    {
        std::string person_id;
        bool included = false;
        bool special_only = false;
    };

    SpecialMemberRow(const std::string& person_id, const QString& display_name, const QString& dot_text,
                     const QString& status_text, bool included, bool special_only,
                     std::function<void(SpecialMemberRow*)> on_change, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SpecialMemberRow)

    Value value() const;
    SlidingToggleSwitch* include_switch() const { return include_; }
    SlidingToggleSwitch* special_only_switch() const { return special_only_; }

private:
    void couple();

    std::string person_id_;
    std::function<void(SpecialMemberRow*)> on_change_;
    SlidingToggleSwitch* include_ = nullptr;
    SlidingToggleSwitch* special_only_ = nullptr;
};

} // namespace gui
