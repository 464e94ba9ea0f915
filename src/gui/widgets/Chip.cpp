/*
 * Draws removable chips without a label widget. A custom layout item, TextSlot, reserves the
 * text's place in the chip's row beside a "×" button, and paintEvent draws the text into that
 * place, cut with an ellipsis when narrower. The button runs a copy of the owner's remove action.
 * An event filter, installed only when keyboard removal is on, turns Delete or Backspace on the
 * focused button into a click. A font change makes the slot measure again. add_chips_hidden hides
 * the host around a batch of insertions and parks the focus on another widget meanwhile.
 */
#include "gui/widgets/Chip.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayoutItem>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace gui {

// The selectors match the "chip" and "chipRemove" object names, so the sheet works both on the
// chip itself and from an ancestor.
const char* const Chip::STYLE =
    "QFrame#chip { background: #F5F4F7; border: 1px solid #E3E0E8; border-radius: 14px;"
    " font-size: 12px; font-weight: 500; color: #211827; }"
    " QPushButton#chipRemove { border: none; background: transparent; color: #67636D; font-size: 14px;"
    " font-weight: 700; padding: 0px 2px; margin: 0px; }"
    " QPushButton#chipRemove:hover { color: #24113A; }"
    " QPushButton#chipRemove:focus { color: #5B2EA6; border: 1px solid #8B5CF6; border-radius: 4px; }";

// The place of the text in the chip's row, as wide as the text (at most max_width when that
// is above 0) and as tall as a line of the chip's font.
class Chip::TextSlot final : public QLayoutItem
{
public:
    TextSlot(const Chip* chip, int max_width)
        : chip_(chip)
        , max_width_(max_width)
    {
    }

    QSize sizeHint() const override
    {
        const QFontMetrics fm = chip_->fontMetrics();
        // One pixel over the measured advance, so a text that fits exactly is not cut.
        int width = fm.horizontalAdvance(chip_->text_) + 1;
        if (max_width_ > 0) {
            // Example: a 300-pixel text with max_width 120 gets a 120-pixel slot.
            width = std::min(width, max_width_);
        }
        return {width, fm.height()};
    }
    QSize minimumSize() const override
    {
        const QSize hint = sizeHint();
        // With a maximum set, the slot may shrink to 24 pixels, or less when the hint is already
        // smaller, e.g. a 120 hint gives 24 and a 15 hint gives 15. Without a maximum it never
        // shrinks below its hint.
        return max_width_ > 0 ? QSize(std::min(hint.width(), 24), hint.height()) : hint;
    }
    // The slot never grows past its hint, so extra row space goes elsewhere.
    QSize maximumSize() const override { return sizeHint(); }
    Qt::Orientations expandingDirections() const override { return {}; }
    // Never empty, so the layout gives the slot room and spacing even for empty text.
    bool isEmpty() const override { return false; }
    // The rectangle is only stored; paintEvent and shown_text read it.
    void setGeometry(const QRect& rect) override { rect_ = rect; }
    QRect geometry() const override { return rect_; }

private:
    const Chip* chip_;
    int max_width_;
    QRect rect_;
};

Chip::Chip(const QString& text, std::function<void()> on_remove, QWidget* parent, bool own_style)
    : Chip(text, std::move(on_remove), 0, parent, own_style)
{
}

Chip::Chip(const QString& text, std::function<void()> on_remove, int max_text_width, QWidget* parent,
           bool own_style)
    : QFrame(parent)
    , text_(text)
    , on_remove_(std::move(on_remove))
{
    setObjectName(QStringLiteral("chip"));
    setAccessibleName(text);
    if (own_style) {
        setStyleSheet(QString::fromLatin1(STYLE));
    }

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 8, 5);
    row->setSpacing(6);

    slot_ = new TextSlot(this, max_text_width);
    row->addItem(slot_);

    remove_button_ = new QPushButton(QStringLiteral("×"), this);
    remove_button_->setObjectName(QStringLiteral("chipRemove"));
    remove_button_->setFixedSize(18, 18);
    remove_button_->setCursor(Qt::PointingHandCursor);
    // Out of the Tab chain by default; set_removable_by_keyboard switches it to Tab focus.
    remove_button_->setFocusPolicy(Qt::NoFocus);
    remove_button_->setFlat(true);
    remove_button_->setDefault(false);
    remove_button_->setAutoDefault(false);
    remove_button_->setToolTip(tr("Remove"));
    remove_button_->setAccessibleName(tr("Remove %1").arg(text));
    row->addWidget(remove_button_);

    connect(remove_button_, &QPushButton::clicked, this, [this]() {
        // Copy first: the action usually schedules this chip for deletion.
        const auto action = on_remove_;
        if (action) {
            action();
        }
    });
}

QString Chip::shown_text() const
{
    // Before the first layout the text has the width it asks for.
    const QRect place = slot_->geometry();
    // Before the first layout the rectangle is invalid, so the hint width is used instead.
    const int width = place.isValid() ? place.width() : slot_->sizeHint().width();
    return fontMetrics().elidedText(text_, Qt::ElideRight, width);
}

void Chip::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // The frame paints its background first; the text is drawn over it, left-aligned and centred
    // vertically in the slot.
    p.drawText(slot_->geometry(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

void Chip::changeEvent(QEvent* event)
{
    // The style sheet's font arrives when the chip is polished: measure the text again.
    if (event->type() == QEvent::FontChange && layout()) {
        // invalidate() drops the cached sizes, and updateGeometry() tells the parent layout that
        // the hint changed.
        layout()->invalidate();
        updateGeometry();
    }
    QFrame::changeEvent(event);
}

void Chip::set_removable_by_keyboard(bool on)
{
    remove_button_->setFocusPolicy(on ? Qt::TabFocus : Qt::NoFocus);
    if (on) {
        // The filter is present only while keyboard removal is on, so Delete and Backspace do
        // nothing on the button otherwise.
        remove_button_->installEventFilter(this);
    } else {
        remove_button_->removeEventFilter(this);
    }
}

bool Chip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == remove_button_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
            // click() emits clicked, which runs the remove action; returning true keeps the key
            // from going further.
            remove_button_->click();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void add_chips_hidden(QWidget* editor, QWidget* host, QWidget* parking, const std::function<void()>& add)
{
    // When the host is not visible, add runs directly with no hiding and no focus handling.
    const bool shown = host->isVisible();
    QWidget* focused = QApplication::focusWidget();
    // Focus is parked only when the focused widget lies inside the visible host.
    const bool had_focus = shown && focused && host->isAncestorOf(focused);
    if (had_focus) {
        // A control without focus handlers, so hiding the host moves nothing.
        parking->setFocus(Qt::OtherFocusReason);
    }
    if (shown) {
        // Updates are off on the editor, so the hide and the show are not painted separately.
        editor->setUpdatesEnabled(false);
        host->hide();
    }
    add();
    if (shown) {
        host->show();
        editor->setUpdatesEnabled(true);
        if (had_focus) {
            // The keyboard goes back to the widget that had it before the batch.
            focused->setFocus(Qt::OtherFocusReason);
        }
    }
}

} // namespace gui
