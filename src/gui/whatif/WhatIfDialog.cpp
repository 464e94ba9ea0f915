/*
 * Builds a read-only dialog from a finished what-if result: a selectable plain-text summary, a
 * four-column tree of changed messages, and a Close button. The constructor walks result.changes
 * once. It opens a new bold top-level group whenever a change's kind differs from the previous
 * change's kind, so changes are grouped only as far as equal kinds arrive next to each other. Once
 * the tree is filled, each group title gets its child count, the columns are measured, and the
 * window width is derived from the header length and limited by the screen. With no changes, only
 * the summary and the button show, in a small window.
 */
#include "gui/whatif/WhatIfDialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace gui {

namespace {

QString text_of(const std::string& text)
{
    return QString::fromStdString(text);
}

// "17 Dec 09:41" in local time; Graph's text as it came when it is not a date.
QString local_time(const std::string& received)
{
    // Parsed as ISO text; anything that does not parse, empty text included, falls back to the raw
    // string.
    const QDateTime when = QDateTime::fromString(text_of(received), Qt::ISODate);
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("d MMM HH:mm")) : text_of(received);
}

QString change_text(const engine::WhatIfChange& change)
{
    // A side contributes its text only when the decision is an object with a string "text" member;
    // otherwise that side is empty, so a missing "was" reads as " → new".
    const auto text = [](const core::Json& decision) {
        return decision.is_object() && decision.contains("text") && decision["text"].is_string()
                   ? text_of(decision["text"].get<std::string>())
                   : QString();
    };
    return text(change.was) + QStringLiteral(" → ") + text(change.would_be);
}

} // namespace

WhatIfDialog::WhatIfDialog(const engine::WhatIfResult& result, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Try on recent mail"));
    setAccessibleName(QStringLiteral("What the changes would do to recent mail"));
    auto* layout = new QVBoxLayout(this);

    summary_ = new QLabel(text_of(result.summary), this);
    summary_->setTextFormat(Qt::PlainText);
    summary_->setWordWrap(true);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    summary_->setAccessibleName(QStringLiteral("Summary"));
    layout->addWidget(summary_);

    groups_ = new QTreeWidget(this);
    groups_->setColumnCount(4);
    groups_->setHeaderLabels({QStringLiteral("Received"), QStringLiteral("From"), QStringLiteral("Subject"),
                              QStringLiteral("Was → would be")});
    groups_->setAccessibleName(QStringLiteral("Messages handled differently"));
    groups_->setRootIsDecorated(true);
    groups_->setUniformRowHeights(true);
    groups_->setAlternatingRowColors(true);
    groups_->setFocusPolicy(Qt::StrongFocus);
    std::optional<engine::ChangeKind> kind;
    QTreeWidgetItem* group = nullptr;
    for (const engine::WhatIfChange& change : result.changes) {
        // The optional starts empty, so the first change always opens a group. After that, two
        // runs of one kind split by another kind give two groups with the same title.
        if (!kind || *kind != change.kind) {
            kind = change.kind;
            group = new QTreeWidgetItem(groups_, {text_of(std::string(engine::change_kind_title(change.kind)))});
            group->setFirstColumnSpanned(true);
            QFont bold = group->font(0);
            bold.setBold(true);
            group->setFont(0, bold);
        }
        auto* item = new QTreeWidgetItem(group, {local_time(change.received), text_of(change.sender),
                                                 text_of(change.subject), change_text(change)});
        // The change column is often cut by the column width; the tooltip keeps the whole "was →
        // would be" readable.
        item->setToolTip(3, item->text(3));
    }
    // Counts are added only after every child exists, e.g. a group with three messages reads
    // "Title (3)".
    for (int i = 0; i < groups_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = groups_->topLevelItem(i);
        item->setText(0, item->text(0) + QStringLiteral(" (%1)").arg(item->childCount()));
    }
    // Expanded before measuring, so the message rows are among the rows measured.
    groups_->expandAll();
    // Widths measured on the first hundred rows: a thousand would keep the window waiting.
    groups_->header()->setResizeContentsPrecision(100);
    for (int column = 0; column < 4; ++column) {
        groups_->resizeColumnToContents(column);
    }
    // With no changes, the tree is hidden and the summary alone explains the result.
    groups_->setVisible(!result.changes.empty());
    layout->addWidget(groups_, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setAccessibleName(QStringLiteral("Close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    if (result.changes.empty()) {
        resize(480, 140);
    } else {
        // Wide enough for every column when the screen allows, so "was → would be" reads whole.
        const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
        // Without any screen, a 1280×800 room is assumed.
        const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
        const int margins = layout->contentsMargins().left() + layout->contentsMargins().right();
        const int wanted = groups_->header()->length() + 2 * groups_->frameWidth() +
                           groups_->verticalScrollBar()->sizeHint().width() + margins;
        // Example: header 900, frame 1, scroll bar 15, margins 22 gives 939. On a 1920-wide screen
        // the limit is 1728, so the width is 939. On a 700-wide screen 630 is below 720, so the
        // width is 720.
        resize(std::clamp(wanted, 720, std::max(720, room.width() * 9 / 10)), 420);
    }
    if (!result.changes.empty()) {
        // Focus goes to the tree so the arrow keys reach the rows at once.
        groups_->setFocus();
    }
}

} // namespace gui
