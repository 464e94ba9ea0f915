#pragma once

#include <QWidget>

namespace gui {

// One line of plain text that never makes its column wider: when the space given is too
// narrow, the text is cut at the end with an ellipsis and the whole text is in the tool tip.
// Font and colour come from the style sheet (font-size, font-weight, color).
class ElidedLabel final : public QWidget
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(ElidedLabel)

    QString text() const { return text_; }
    void setText(const QString& text);
    // The text as drawn at the current width.
    QString shown_text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void update_tool_tip();

    QString text_;
};

} // namespace gui
