/*
 * Collects the people who receive email into team_members in wizard data. The entry card checks
 * the name and email and appends a member, and the list card is rebuilt from the data after every
 * add, every remove and each entry to the page. Rows keep no state of their own: each Remove
 * button captures its row index, which stays valid because every change rebuilds the whole list.
 * An event filter turns Enter in the entry card into an add. validate_page requires at least one
 * member.
 */
#include "gui/wizard/TeamSetupPage.h"

#include "core/WizardData.h"
#include "gui/widgets/ToggleSwitch.h"
#include "gui/wizard/WizardWindow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRegularExpression>

namespace gui {

TeamSetupPage::TeamSetupPage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Who should receive emails?"),
                 QStringLiteral("Add people who should receive emails."))
{
    QFrame* entry = WizardWindow::make_card(this);
    auto* entry_layout = card_layout(entry, 12);
    auto* name_label = new QLabel(QStringLiteral("Name"), entry);
    entry_layout->addWidget(name_label);
    name_ = new QLineEdit(entry);
    name_->setPlaceholderText(QStringLiteral("Sarah"));
    name_->setAccessibleName(QStringLiteral("Name"));
    name_label->setBuddy(name_);
    entry_layout->addWidget(name_);
    auto* email_label = new QLabel(QStringLiteral("Email"), entry);
    entry_layout->addWidget(email_label);
    email_ = new QLineEdit(entry);
    email_->setPlaceholderText(QStringLiteral("sarah@yourcompany.com"));
    email_->setAccessibleName(QStringLiteral("Email"));
    email_label->setBuddy(email_);
    entry_layout->addWidget(email_);
    auto* toggle_row = new QHBoxLayout;
    toggle_row->setSpacing(8);
    active_ = new ToggleSwitch(true, QColor(QStringLiteral("#5B2EA6")), entry);
    active_->setAccessibleName(QStringLiteral("Active now"));
    toggle_row->addWidget(active_);
    auto* active_label = new QLabel(QStringLiteral("Active now"), entry);
    active_label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    toggle_row->addWidget(active_label);
    toggle_row->addStretch(1);
    entry_layout->addLayout(toggle_row);
    add_ = new QPushButton(QStringLiteral("Add team member"), entry);
    entry_layout->addWidget(add_, 0, Qt::AlignLeft);
    body()->addWidget(entry);

    QFrame* list_card = WizardWindow::make_card(this);
    auto* list_layout = card_layout(list_card, 10);
    list_ = new QWidget(list_card);
    auto* rows = new QVBoxLayout(list_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    list_layout->addWidget(list_);
    body()->addWidget(list_card);
    finish_layout();

    // The bool result of on_add_member is ignored here; a refusal has already shown its warning.
    connect(add_, &QPushButton::clicked, this, [this] { on_add_member(); });
    // Enter in either field, or on the switch while a person is typed in, adds the person
    // instead of leaving the page without them.
    name_->installEventFilter(this);
    email_->installEventFilter(this);
    active_->installEventFilter(this);
    _rebuild_list();
}

bool TeamSetupPage::eventFilter(QObject* watched, QEvent* event)
{
    // Only key presses on the three entry widgets are filtered; everything else goes to the base
    // class.
    if ((watched == name_ || watched == email_ || watched == active_) && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool typed = !name_->text().trimmed().isEmpty() || !email_->text().trimmed().isEmpty();
        // On the switch, Enter with both fields blank is not taken and reaches normal handling.
        // Everywhere else the key is consumed even when the add is refused, so a bad entry shows
        // its warning instead of leaving the page.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (watched != active_ || typed)) {
            on_add_member();
            return true;
        }
    }
    return WizardPage::eventFilter(watched, event);
}

QString TeamSetupPage::initials(const QString& name)
{
    // Splits on runs of whitespace and drops empty parts, so each word has at least one character.
    // For example, "  anna  maria lopez" gives "AM".
    const QStringList words = name.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    QString out;
    for (int i = 0; i < words.size() && i < 2; ++i) {
        const QString& word = words[i];
        // When the first character is a high surrogate, both UTF-16 units are taken so a character
        // outside the BMP is not cut in half.
        out += word.left(word.at(0).isHighSurrogate() && word.size() > 1 ? 2 : 1).toUpper();
    }
    return out.isEmpty() ? QStringLiteral("?") : out;
}

bool TeamSetupPage::on_add_member()
{
    const QString name = name_->text().trimmed();
    const QString email = email_->text().trimmed();
    // The name is checked before the email, so when both are bad only the name warning shows. The
    // trimmed email is both the one checked and the one stored.
    if (name.isEmpty()) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Name required"), QStringLiteral("Please enter a name."));
        return false;
    }
    if (!core::is_email_address(email.toStdString())) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Invalid email"),
                                         QStringLiteral("Please enter a valid email address."));
        return false;
    }
    core::TeamMember member;
    member.name = name.toStdString();
    member.email = email.toStdString();
    member.active = active_->isChecked();
    // Duplicates are not checked; the same name or address can be added twice.
    wizard()->data().team_members.push_back(std::move(member));
    name_->clear();
    email_->clear();
    // The switch goes back to on, matching its starting state, and focus returns to the name field
    // for the next person.
    active_->setChecked(true);
    _rebuild_list();
    name_->setFocus();
    return true;
}

void TeamSetupPage::on_enter()
{
    // Rebuilding on entry keeps the list matching team_members whenever the page becomes current.
    _rebuild_list();
}

void TeamSetupPage::_rebuild_list()
{
    auto* rows = static_cast<QVBoxLayout*>(list_->layout());
    // takeAt(0) returns null once the layout is empty. Widgets are hidden at once and deleted
    // later, because this runs from a Remove button's own clicked handler and deleting that button
    // now would destroy it mid-call.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const auto& members = wizard()->data().team_members;
    // The placeholder sits in the same layout, so the next rebuild removes it like any row.
    if (members.empty()) {
        rows->addWidget(muted_label(QStringLiteral("No team members added yet"), list_));
        return;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const core::TeamMember& member = members[i];
        const QString name = QString::fromStdString(member.name);
        auto* row = new QFrame(list_);
        row->setObjectName(QStringLiteral("TeamRow"));
        // Lets the row receive hover events so style-sheet hover rules apply to it.
        row->setAttribute(Qt::WA_Hover);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(10);
        auto* avatar = new QLabel(initials(name), row);
        avatar->setObjectName(QStringLiteral("Avatar"));
        // Plain text keeps typed names and addresses from being read as rich text.
        avatar->setTextFormat(Qt::PlainText);
        avatar->setFixedSize(32, 32);
        avatar->setAlignment(Qt::AlignCenter);
        layout->addWidget(avatar);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name_label = new QLabel(name, row);
        name_label->setObjectName(QStringLiteral("TeamName"));
        name_label->setTextFormat(Qt::PlainText);
        texts->addWidget(name_label);
        auto* email_label = new QLabel(QString::fromStdString(member.email), row);
        email_label->setObjectName(QStringLiteral("TeamEmail"));
        email_label->setTextFormat(Qt::PlainText);
        texts->addWidget(email_label);
        layout->addLayout(texts);
        layout->addStretch(1);
        auto* pill = new QLabel(member.active ? QStringLiteral("Active now") : QStringLiteral("Not active yet"), row);
        pill->setObjectName(QStringLiteral("StatusPillSmall"));
        // Style sheets can select on this property to style inactive pills differently.
        pill->setProperty("inactive", !member.active);
        layout->addWidget(pill, 0, Qt::AlignVCenter);
        auto* remove = new QPushButton(QStringLiteral("Remove"), row);
        remove->setObjectName(QStringLiteral("DangerButton"));
        remove->setAccessibleDescription(QStringLiteral("Remove %1").arg(name));
        layout->addWidget(remove, 0, Qt::AlignVCenter);
        // i is the index at build time. For example, with three members, removing index 1 erases
        // it, and the rebuild renumbers the old index 2 as 1. The bounds check skips an index that
        // is already past the end.
        connect(remove, &QPushButton::clicked, this, [this, i] {
            auto& team = wizard()->data().team_members;
            if (i < team.size()) {
                team.erase(team.begin() + static_cast<std::ptrdiff_t>(i));
            }
            _rebuild_list();
            name_->setFocus();
        });
        rows->addWidget(row);
    }
}

bool TeamSetupPage::validate_page()
{
    // Only emptiness is checked; each member was validated when it was added.
    if (wizard()->data().team_members.empty()) {
        wizard()->prompts().show_warning(wizard(), QStringLiteral("Add at least one person"),
                                         QStringLiteral("Please add at least one team member before continuing."));
        return false;
    }
    return true;
}

} // namespace gui
