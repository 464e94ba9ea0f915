#pragma once

#include <QLabel>

namespace gui {

// The large heading of a view (22 px, weight 600).
class SectionTitle final : public QLabel
{
    Q_OBJECT
public:
    explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SectionTitle)
};

} // namespace gui
