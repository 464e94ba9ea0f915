#pragma once

#include "core/JsonIo.h"

#include <QWidget>

#include <functional>

class QLabel;

namespace gui {

class ElidedLabel;

// One entry of the activity list: sender, time, the readable result (or the hold line) and
// the subject; a left click hands the entry to the owner.
class ClickableActivityRow final : public QWidget
{
    Q_OBJECT
public:
    ClickableActivityRow(const core::Json& entry, std::function<void(const core::Json&)> on_click,
                         const QString& held_tooltip = {}, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ClickableActivityRow)

    // The look of rows and their labels, addressed by object name; set once on the list.
    static QString style_sheet();

    const core::Json& entry() const { return entry_; }
    ElidedLabel* sender_label() const { return sender_; }
    QLabel* time_label() const { return time_; }
    // The readable result line, or the hold line of a held entry.
    QLabel* result_label() const { return result_; }
    QLabel* subject_label() const { return subject_; }
    QLabel* warning_badge() const { return badge_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void set_hover(bool on);

    core::Json entry_;
    std::function<void(const core::Json&)> on_click_;
    ElidedLabel* sender_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* result_ = nullptr;
    QLabel* subject_ = nullptr;
    QLabel* badge_ = nullptr;
};

} // namespace gui
