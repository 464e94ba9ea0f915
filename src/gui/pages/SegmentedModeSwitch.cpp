/*
 * Keeps a two-value mode choice and draws it as two checkable buttons whose checked state and
 * style sheet follow value_. The constructor stores the mode, builds the buttons and paints them
 * through restyle before it connects toggled, so the initial setChecked calls report nothing.
 * After that, a button toggled on goes through choose, which stores the new value, restyles and
 * reports it. A button toggled off only restyles, which checks the button matching value_ again.
 */
#include "gui/pages/SegmentedModeSwitch.h"

#include <QHBoxLayout>
#include <QPushButton>

namespace gui {

namespace {

// restyle gives exactly one button SELECTED and the other UNSELECTED; both share the focus border,
// so keyboard focus shows whichever is chosen.
constexpr const char* SELECTED =
    "QPushButton { background: #211827; color: #FFFFFF; border: 1px solid #211827; border-radius: 10px;"
    " padding: 8px 14px; font-weight: 600; text-align: center; min-height: 20px; }"
    " QPushButton:focus { border: 2px solid #8B5CF6; }";
constexpr const char* UNSELECTED =
    "QPushButton { background: #FFFFFF; color: #211827; border: 1px solid #D8D2E0; border-radius: 10px;"
    " padding: 8px 14px; font-weight: 600; text-align: center; min-height: 20px; }"
    " QPushButton:hover { background: #F8F7FA; }"
    " QPushButton:focus { border: 2px solid #8B5CF6; }";

} // namespace

SegmentedModeSwitch::SegmentedModeSwitch(const std::string& value, std::function<void(const std::string&)> on_change,
                                         QWidget* parent)
    : QWidget(parent)
    , value_(value == "round_robin" ? "round_robin" : "single")
    , on_change_(std::move(on_change))
{
    setObjectName(QStringLiteral("modeSwitch"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    single_ = new QPushButton(tr("Single person"), this);
    single_->setObjectName(QStringLiteral("modeSingle"));
    round_robin_ = new QPushButton(tr("Special Round Robin"), this);
    round_robin_->setObjectName(QStringLiteral("modeRoundRobin"));
    for (QPushButton* b : {single_, round_robin_}) {
        b->setCheckable(true);
        b->setMinimumHeight(38);
        b->setCursor(Qt::PointingHandCursor);
        // Not auto-default, so inside a dialog a focused segment does not become the button that
        // Enter presses.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    // The stretch takes the spare width, so the buttons keep their natural size at the left.
    row->addStretch(1);
    restyle();
    // Followed through toggled, not clicked: a screen reader's toggle action checks or
    // unchecks a segment without clicking it. Unchecking the chosen one checks it again.
    connect(single_, &QPushButton::toggled, this, [this](bool on) { on ? choose("single") : restyle(); });
    connect(round_robin_, &QPushButton::toggled, this, [this](bool on) { on ? choose("round_robin") : restyle(); });
}

void SegmentedModeSwitch::choose(const std::string& value)
{
    // Reached when restyle re-checks the chosen button after the user clicked it off; it only
    // repaints and reports nothing.
    if (value == value_) {
        restyle();
        return;
    }
    value_ = value;
    restyle();
    // The call goes through a local copy, so the callable and its captures stay alive even if the
    // callback replaces on_change_ or tears this switch down; no member is read after the call.
    const auto callback = on_change_;
    if (callback) {
        callback(value_);
    }
}

void SegmentedModeSwitch::restyle()
{
    // Each setChecked can emit toggled and re-enter through the lambdas. The nested restyle finds
    // the buttons already as wanted, so the recursion ends after one level.
    const bool single = value_ == "single";
    single_->setChecked(single);
    round_robin_->setChecked(!single);
    single_->setStyleSheet(QString::fromLatin1(single ? SELECTED : UNSELECTED));
    round_robin_->setStyleSheet(QString::fromLatin1(single ? UNSELECTED : SELECTED));
}

} // namespace gui
