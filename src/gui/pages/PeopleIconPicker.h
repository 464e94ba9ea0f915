#pragma once

#include <QDialog>
#include <QList>

#include <functional>
#include <string>

class QPushButton;

namespace gui {

// "Choose icon": the eight dots in a row, the person's current one framed. A click reports the
// dot to the owner, who decides whether the picker closes; Escape or closing the window cancels.
class PeopleIconPicker final : public QDialog
{
    Q_OBJECT
public:
    PeopleIconPicker(QWidget* parent, const std::string& current_dot, std::function<void(const std::string&)> on_pick);
    Q_DISABLE_COPY_MOVE(PeopleIconPicker)

    const QList<QPushButton*>& dot_buttons() const { return dot_buttons_; }

private:
    std::function<void(const std::string&)> on_pick_;
    QList<QPushButton*> dot_buttons_;
};

} // namespace gui
