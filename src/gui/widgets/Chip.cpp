#include "gui/widgets/Chip.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace gui {

const char* const Chip::STYLE =
    "QFrame#chip { background: #F5F4F7; border: 1px solid #E3E0E8; border-radius: 14px; }"
    " QLabel#chipText { font-size: 12px; font-weight: 500; color: #211827; background: transparent;"
    " border: none; padding: 0px; }"
    " QPushButton#chipRemove { border: none; background: transparent; color: #67636D; font-size: 14px;"
    " font-weight: 700; padding: 0px 2px; margin: 0px; }"
    " QPushButton#chipRemove:hover { color: #24113A; }"
    " QPushButton#chipRemove:focus { color: #5B2EA6; border: 1px solid #8B5CF6; border-radius: 4px; }";

Chip::Chip(const QString& text, std::function<void()> on_remove, QWidget* parent, bool own_style)
    : QFrame(parent)
    , on_remove_(std::move(on_remove))
{
    setObjectName(QStringLiteral("chip"));
    if (own_style) {
        setStyleSheet(QString::fromLatin1(STYLE));
    }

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
    remove_button_->setAccessibleName(tr("Remove %1").arg(text));
    row->addWidget(remove_button_);

    connect(remove_button_, &QPushButton::clicked, this, [this]() {
        // Copy first: the action usually schedules this chip for deletion.
        const auto action = on_remove_;
        if (action) {
            action();
        }
    });
}

void Chip::set_removable_by_keyboard(bool on)
{
    remove_button_->setFocusPolicy(on ? Qt::TabFocus : Qt::NoFocus);
    if (on) {
        remove_button_->installEventFilter(this);
    } else {
        remove_button_->removeEventFilter(this);
    }
}

bool Chip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == remove_button_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            remove_button_->click();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

QString Chip::text() const
{
    return label_->text();
}

} // namespace gui
