/*
 * Shows the shared widgets on one page, in sample states. Below a title and a short note, a
 * two-column grid holds four cards: switches, time inputs, list editors and chip editors.
 * card_with creates each card and returns its body layout through an out parameter, and the
 * constructor reuses one pointer for every card in turn. The list editors are given no change
 * callback, so their edits go nowhere.
 */
#include "gui/preview/WidgetGallery.h"

#include "gui/widgets/Card.h"
#include "gui/widgets/ChipEditor.h"
#include "gui/widgets/InfoDot.h"
#include "gui/widgets/KeywordEditor.h"
#include "gui/widgets/ListEditor.h"
#include "gui/widgets/SectionTitle.h"
#include "gui/widgets/SlidingToggleSwitch.h"
#include "gui/widgets/SubtleLabel.h"
#include "gui/widgets/TimeInput.h"
#include "gui/widgets/ToggleSwitch.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace gui {

namespace {

// A small grey heading placed above a group of samples inside a card.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600; color: #67636D;"));
    return label;
}

// A labelled switch as the main window's header shows it.
QWidget* labelled_switch(const QString& text, bool on, const QString& help, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new ToggleSwitch(on, QColor(0x5B, 0x2E, 0xA6), row), 0, Qt::AlignVCenter);
    auto* label = new QLabel(text, row);
    label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(label, 0, Qt::AlignVCenter);
    // The help text appears in the info dot next to the label.
    layout->addWidget(new InfoDot(help, row), 0, Qt::AlignVCenter);
    layout->addStretch();
    return row;
}

// body must point to a writable pointer. It is overwritten with the new card's layout, and the
// previous value is discarded.
Card* card_with(QWidget* parent, QVBoxLayout** body)
{
    auto* card = new Card(parent);
    *body = new QVBoxLayout(card);
    (*body)->setContentsMargins(18, 16, 18, 18);
    (*body)->setSpacing(12);
    return card;
}

} // namespace

WidgetGallery::WidgetGallery(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("widgetGallery"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(34, 30, 34, 30);
    column->setSpacing(18);
    column->addWidget(new SectionTitle(tr("Widgets"), this));
    column->addWidget(new SubtleLabel(tr("The shared building blocks of every view, in their usual states."), this));

    // Two rows of two cards: switches and times on top, lists and chips below.
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(18);
    column->addLayout(grid);

    // Switches.
    QVBoxLayout* body = nullptr;
    Card* switches = card_with(this, &body);
    body->addWidget(caption(tr("Painted switch"), switches));
    body->addWidget(labelled_switch(tr("Test mode"), true,
                                    tr("When on, Sorvanta checks what would happen but does not change the mailbox."),
                                    switches));
    body->addWidget(labelled_switch(tr("Move to Allocated"), false, tr("Moves routed e-mails out of the inbox."),
                                    switches));
    auto* locked = new ToggleSwitch(true, QColor(0x5B, 0x2E, 0xA6), switches);
    // A disabled switch that is on, to show the state that cannot be changed.
    locked->setEnabled(false);
    body->addWidget(locked);
    body->addWidget(caption(tr("Sliding switch (46 × 26 and 30 × 16)"), switches));
    auto* slide_row = new QHBoxLayout();
    slide_row->setSpacing(14);
    slide_row->addWidget(new SlidingToggleSwitch(true, QColor(0x5B, 0x2E, 0xA6), switches));
    slide_row->addWidget(new SlidingToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6), switches));
    // The last two arguments give the smaller 30 by 16 size named in the caption.
    slide_row->addWidget(new SlidingToggleSwitch(true, QColor(0x5B, 0x2E, 0xA6), switches, 30, 16));
    slide_row->addWidget(new SlidingToggleSwitch(false, QColor(0x5B, 0x2E, 0xA6), switches, 30, 16));
    slide_row->addStretch();
    body->addLayout(slide_row);
    body->addStretch();
    grid->addWidget(switches, 0, 0);

    // Times.
    Card* times = card_with(this, &body);
    body->addWidget(caption(tr("Time input"), times));
    auto* time_row = new QHBoxLayout();
    time_row->setSpacing(10);
    // Two sample starting texts, one without a separator and one with a dot, to show how TimeInput
    // displays them.
    time_row->addWidget(new TimeInput(QStringLiteral("930"), times));
    auto* dash = new QLabel(QStringLiteral("–"), times);
    time_row->addWidget(dash);
    time_row->addWidget(new TimeInput(QStringLiteral("17.30"), times));
    time_row->addStretch();
    body->addLayout(time_row);
    auto* bad = new TimeInput(QStringLiteral("09:00"), times);
    // Built with a valid time and then given an impossible one, so the card shows an entry that
    // cannot be read as a time.
    bad->setText(QStringLiteral("25:00"));
    body->addWidget(bad);
    body->addWidget(new SubtleLabel(tr("An unreadable time stays as typed."), times));
    body->addStretch();
    grid->addWidget(times, 0, 1);

    // List editor.
    Card* lists = card_with(this, &body);
    body->addWidget(new ListEditor(tr("Ignore these senders"),
                                   {QStringLiteral("noreply@example.com"), QStringLiteral("@newsletters.example")},
                                   nullptr, QStringLiteral("Add…"), true,
                                   tr("Messages from these addresses never create sticky ownership."), lists));
    // An editor with no items and std::nullopt where the first editor has its help text.
    body->addWidget(new ListEditor(tr("Empty list"), {}, nullptr, QStringLiteral("Add…"), true, std::nullopt, lists));
    body->addStretch();
    grid->addWidget(lists, 1, 0);

    // Chip editors.
    Card* chips = card_with(this, &body);
    body->addWidget(caption(tr("Keywords"), chips));
    body->addWidget(new KeywordEditor({QStringLiteral("invoice"), QStringLiteral("refund"),
                                       QStringLiteral("payment reminder"), QStringLiteral("credit note"),
                                       QStringLiteral("billing address"), QStringLiteral("VAT")},
                                      nullptr, QStringLiteral("Add keyword or phrase…"), chips));
    body->addWidget(caption(tr("Forward to"), chips));
    body->addWidget(new ChipEditor({QStringLiteral("ops@example.com"), QStringLiteral("finance-team@example.org")},
                                   nullptr, QStringLiteral("Add address…"),
                                   [](const QString& text) { return text.contains(QLatin1Char('@')); }, chips));
    body->addStretch();
    grid->addWidget(chips, 1, 1);

    // Equal stretch factors, so the two columns share the spare width evenly.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    column->addStretch();
}

} // namespace gui
