#pragma once

// The messages an edit would handle differently, grouped by how (now caught by a filter, a
// different person, …), each with its time, sender, subject and "was → would be", under the
// run's one-line summary. Every text from the mailbox is shown as plain text.

#include "engine/WhatIf.h"

#include <QDialog>

class QLabel;
class QTreeWidget;

namespace gui {

class WhatIfDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit WhatIfDialog(const engine::WhatIfResult& result, QWidget* parent = nullptr);

    QLabel* summary_label() const { return summary_; }
    // One top-level item per group, its messages as children (columns: time, from, subject, change).
    QTreeWidget* groups() const { return groups_; }

private:
    QLabel* summary_ = nullptr;
    QTreeWidget* groups_ = nullptr;
};

} // namespace gui
