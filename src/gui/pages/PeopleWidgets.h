#pragma once

// Small pieces shared by the People and Special pages.

#include <QLabel>
#include <QResizeEvent>
#include <QString>

namespace gui {

// A one-line label that cuts a long text with "…" to fit its width and shows the whole text in
// its tool tip.
class NameLabel final : public QLabel
{
public:
    explicit NameLabel(const QString& text, QWidget* parent = nullptr)
        : QLabel(parent)
        , full_(text)
    {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(24);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        QLabel::setText(text);
        setAccessibleName(text);
    }

    QString full_text() const { return full_; }
    QSize minimumSizeHint() const override { return {24, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        refit();
    }
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            refit();
        }
    }

private:
    void refit()
    {
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
        if (shown != text()) {
            QLabel::setText(shown);
        }
        setToolTip(shown == full_ ? QString() : full_);
    }

    QString full_;
};

} // namespace gui
