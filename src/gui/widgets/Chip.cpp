#include "gui/widgets/Chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace gui {

Chip::Chip(const QString& text, std::function<void()> on_remove, QWidget* parent)
    : QFrame(parent)
    , on_remove_(std::move(on_remove))
{
    setObjectName(QStringLiteral("chip"));
    setStyleSheet(QStringLiteral(
        "QFrame#chip { background: #F5F4F7; border: 1px solid #E3E0E8; border-radius: 14px; }"
        " QLabel#chipText { font-size: 12px; font-weight: 500; color: #211827; background: transparent;"
        " border: none; padding: 0px; }"
        " QPushButton#chipRemove { border: none; background: transparent; color: #67636D; font-size: 14px;"
        " font-weight: 700; padding: 0px 2px; margin: 0px; }"
        " QPushButton#chipRemove:hover { color: #24113A; }"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 8, 5);
    row->setSpacing(6);

    label_ = new QLabel(text, this);
    label_->setObjectName(QStringLiteral("chipText"));
    label_->setTextFormat(Qt::PlainText);
    row->addWidget(label_);

    remove_button_ = new QPushButton(QStringLiteral("×"), this);
    remove_button_->setObjectName(QStringLiteral("chipRemove"));
    remove_button_->setFixedSize(18, 18);
    remove_button_->setCursor(Qt::PointingHandCursor);
    remove_button_->setFocusPolicy(Qt::NoFocus);
    remove_button_->setFlat(true);
    remove_button_->setDefault(false);
    remove_button_->setAutoDefault(false);
    remove_button_->setToolTip(tr("Remove"));
    row->addWidget(remove_button_);

    connect(remove_button_, &QPushButton::clicked, this, [this]() {
        // Copy first: the action usually schedules this chip for deletion.
        const auto action = on_remove_;
        if (action) {
            action();
        }
    });
}

QString Chip::text() const
{
    return label_->text();
}

} // namespace gui
