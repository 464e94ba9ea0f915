#pragma once

#include "core/JsonIo.h"

#include <QDialog>
#include <QList>
#include <QPair>

namespace gui {

// "Activity detail": why one logged message went where it went, and every detail of the entry.
class ActivityDetailDialog final : public QDialog
{
    Q_OBJECT
public:
    ActivityDetailDialog(const core::Json& entry, const core::Json& cfg, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ActivityDetailDialog)

    // The explanation under "Why this was assigned", "" when the dialog has none.
    QString explanation() const { return explanation_; }
    // The (heading, value) pairs shown, in order.
    QList<QPair<QString, QString>> fields() const { return fields_; }
    QStringList warnings() const { return warnings_; }

    // The same texts without building a dialog.
    static QString explanation_for(const core::Json& entry, const core::Json& cfg);
    static QList<QPair<QString, QString>> fields_for(const core::Json& entry, const core::Json& cfg);

private:
    QString explanation_;
    QList<QPair<QString, QString>> fields_;
    QStringList warnings_;
};

} // namespace gui
