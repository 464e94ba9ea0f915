/*
 * Builds the modal "Choose icon" dialog with one fixed-size button per entry of people::DOTS,
 * placed inside a styled frame. Each button is tagged with its dot and with whether it is the
 * current one. A click only hands the dot to on_pick, so whoever owns the callback decides whether
 * the dialog closes.
 */
#include "gui/pages/PeopleIconPicker.h"

#include "gui/pages/PeopleLogic.h"
#include "gui/pages/PeopleStyle.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace gui {

PeopleIconPicker::PeopleIconPicker(QWidget* parent, const std::string& current_dot,
                                   std::function<void(const std::string&)> on_pick)
    : QDialog(parent)
    , on_pick_(std::move(on_pick))
{
    setObjectName(QStringLiteral("iconPicker"));
    setWindowTitle(tr("Choose icon"));
    setModal(true);
    setStyleSheet(QString::fromLatin1(people_style::DIALOG) +
                  QStringLiteral(" QFrame#pickerFrame { background: #FFFFFF; border: 1px solid #D8D2E0;"
                                 " border-radius: 12px; }"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("pickerFrame"));
    outer->addWidget(frame);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* heading = new QLabel(tr("Choose icon"), frame);
    heading->setObjectName(QStringLiteral("pickerHeading"));
    column->addWidget(heading);

    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    for (std::size_t i = 0; i < people::DOTS.size(); ++i) {
        const std::string dot = people::DOTS[i];
        auto* button = new QPushButton(QString::fromStdString(dot), frame);
        button->setObjectName(QStringLiteral("pickerDot"));
        button->setFixedSize(34, 34);
        // With autoDefault off, no dot button becomes the dialog's default, so pressing Enter does
        // not pick a dot.
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        // DOT_NAMES is indexed in parallel with DOTS, so the two arrays must keep the same order
        // and length.
        button->setAccessibleName(tr(people::DOT_NAMES[i]));
        button->setToolTip(tr(people::DOT_NAMES[i]));
        button->setProperty("dot", QString::fromStdString(dot));
        // The stylesheet rule pickerDot[current="true"] reads this property to frame the current
        // dot; a current_dot that is not in DOTS frames none.
        button->setProperty("current", dot == current_dot);
        connect(button, &QPushButton::clicked, this, [this, dot]() {
            // The callback is called through a copy, so the callable stays valid even if the
            // callback deletes this dialog and with it on_pick_.
            const auto pick = on_pick_;
            if (pick) {
                pick(dot);
            }
        });
        row->addWidget(button);
        dot_buttons_.append(button);
        if (dot == current_dot) {
            button->setFocus();
        }
    }
    column->addLayout(row);
}

} // namespace gui
