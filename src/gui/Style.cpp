#include "gui/Style.h"

#include "gui/widgets/Chip.h"

namespace gui::style {

QString window_style_sheet()
{
    return QStringLiteral(R"(
QMainWindow { background: #F8F7FA; }
QWidget {
    font-family: "-apple-system", "BlinkMacSystemFont", "Segoe UI", sans-serif;
    font-size: 14px;
    color: #211827;
}
QWidget#headerSurface { background: #F8F7FA; border: 1px solid #E3E0E8; border-radius: 14px; }
QWidget#routerStatusWrap { background: #FFFFFF; border: 1px solid #E3E0E8; border-radius: 12px; }
QLabel#headerToast { padding: 0px 6px 0px 0px; }
QToolButton#infoDot {
    background: #F8F7FA;
    border: 1px solid #D8D2E0;
    border-radius: 9px;
    color: #67636D;
    font-weight: 800;
    font-size: 12px;
    padding: 0px;
}
QToolButton#infoDot:hover { background: #F5F4F7; border: 1px solid #8B5CF6; color: #5B2EA6; }
QWidget#sidebar { background: #FFFFFF; border-right: 1px solid #E3E0E8; }
QFrame#card { background: #FFFFFF; border-radius: 14px; border: 1px solid #E3E0E8; }
QLineEdit#timeInput {
    background: #FFFFFF;
    border: 1px solid #E3E0E8;
    border-radius: 8px;
    padding: 6px 8px;
    font-size: 14px;
    min-width: 92px;
    max-width: 92px;
}
QLineEdit#timeInput:focus { border: 1px solid #8B5CF6; background: #FFFFFF; }
QPushButton {
    background: #FFFFFF;
    border: 1px solid #E3E0E8;
    padding: 9px 12px;
    border-radius: 10px;
    text-align: left;
    font-weight: 600;
}
QPushButton:hover { background: #F8F7FA; border: 1px solid #E3E0E8; }
QPushButton:pressed { background: #F5F4F7; border: 1px solid #D8D2E0; }
QPushButton:checked, QPushButton:checked:hover {
    background: #F5F4F7;
    color: #24113A;
    font-weight: 800;
    border: 1px solid #D8D2E0;
}
QPushButton:disabled { color: #9CA3AF; background: #F8F7FA; }
gui--ComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: center right;
    width: 24px;
    border: none;
    background: transparent;
}
)")
           // The chips of the list and chip editors. Here once rather than on each editor: a
           // sheet of its own on a widget holding a thousand chips makes every move of that
           // widget to another parent restyle each chip.
           + QString::fromLatin1(Chip::STYLE);
}

} // namespace gui::style
