#pragma once

#include <QLayout>
#include <QList>

namespace gui {

// Places its items left to right at their size hints and wraps onto new lines; reports the
// height it needs for a given width. Items are never shrunk or stretched.
class FlowLayout final : public QLayout
{
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, int margin = 0, int hspacing = 8, int vspacing = 8);
    ~FlowLayout() override;
    Q_DISABLE_COPY_MOVE(FlowLayout)

    int horizontal_spacing() const { return hspacing_; }
    int vertical_spacing() const { return vspacing_; }

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    int place(const QRect& rect, bool dry_run) const;

    QList<QLayoutItem*> items_;
    int hspacing_;
    int vspacing_;
};

} // namespace gui
