/*
 * A modal dialog that collects a name, an email and an icon for a new person. The constructor
 * builds the fields and one button per entry of people::DOTS, then preselects the next dot chosen
 * from the people already configured. on_save checks that both fields are filled, that the email
 * is an address and not the shared inbox, and asks before reusing a taken dot. It then passes a
 * change to apply_and_refresh_ and closes only when that reports success. select_dot keeps
 * selected_ and the buttons' "selected" property in step.
 */
#include "gui/pages/AddPersonDialog.h"

#include "core/Config.h"
#include "core/Text.h"
#include "core/WizardData.h"
#include "gui/Prompts.h"
#include "gui/pages/PeopleLogic.h"
#include "gui/pages/PeopleStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace gui {

// Yes is index 0 and the default; No is index 1 and bound to Escape. The function returns true
// only when ask returns 0, so Escape or No gives false.
bool confirm_dot_in_use(Prompts& prompts, QWidget* parent, const std::string& existing_name)
{
    PromptSpec spec;
    spec.icon = QMessageBox::Warning;
    spec.title = QObject::tr("Icon already in use");
    spec.text = QObject::tr("%1 is already using this icon.\n\nDo you want to use it anyway?")
                    .arg(QString::fromStdString(existing_name));
    spec.buttons = {PromptButton::of(QMessageBox::Yes), PromptButton::of(QMessageBox::No)};
    spec.default_button = 0;
    spec.escape_button = 1;
    return prompts.ask(parent, spec) == 0;
}

AddPersonDialog::AddPersonDialog(QWidget* parent, const core::Json& cfg, ApplyAndRefresh apply_and_refresh,
                                 std::shared_ptr<Prompts> prompts)
    : QDialog(parent)
    , cfg_(cfg)
    , apply_and_refresh_(std::move(apply_and_refresh))
    , prompts_(std::move(prompts))
{
    setObjectName(QStringLiteral("addPersonDialog"));
    setWindowTitle(tr("Add person"));
    setModal(true);
    setMinimumWidth(520);
    setStyleSheet(QString::fromLatin1(people_style::DIALOG));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    auto* heading = new QLabel(tr("Add person"), this);
    heading->setObjectName(QStringLiteral("addHeading"));
    column->addWidget(heading);
    auto* line = new QLabel(tr("Add a new person to this mailbox."), this);
    line->setObjectName(QStringLiteral("dialogLine"));
    column->addWidget(line);

    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("nameField"));
    name_->setPlaceholderText(tr("Name, e.g. Mary Ann"));
    name_->setAccessibleName(tr("Name"));
    column->addWidget(name_);
    email_ = new QLineEdit(this);
    email_->setObjectName(QStringLiteral("emailField"));
    email_->setPlaceholderText(tr("Email, e.g. mary.ann@example.com"));
    email_->setAccessibleName(tr("Email"));
    column->addWidget(email_);

    auto* icon_label = new QLabel(tr("Icon"), this);
    icon_label->setObjectName(QStringLiteral("fieldLabel"));
    column->addWidget(icon_label);
    auto* dots = new QHBoxLayout();
    dots->setSpacing(6);
    // DOTS and DOT_NAMES are read with the same index i, so DOT_NAMES must have at least as many
    // entries as DOTS.
    for (std::size_t i = 0; i < people::DOTS.size(); ++i) {
        const std::string dot = people::DOTS[i];
        auto* button = new QPushButton(QString::fromStdString(dot), this);
        button->setObjectName(QStringLiteral("dotButton"));
        button->setFixedSize(30, 30);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setAccessibleName(tr(people::DOT_NAMES[i]));
        button->setToolTip(tr(people::DOT_NAMES[i]));
        // The "dot" property lets select_dot find the buttons by their icon string. The lambda
        // captures its own copy of dot.
        button->setProperty("dot", QString::fromStdString(dot));
        connect(button, &QPushButton::clicked, this, [this, dot]() { select_dot(dot); });
        dots->addWidget(button);
        dot_buttons_.append(button);
    }
    dots->addStretch(1);
    column->addLayout(dots);
    // first() requires at least one button, so DOTS must not be empty.
    icon_label->setBuddy(dot_buttons_.first());

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(tr("Save"), this);
    save_->setObjectName(QStringLiteral("saveButton"));
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &AddPersonDialog::on_save);

    // When the config has no "people", an empty object is used, so the next dot is chosen as if
    // nobody were configured.
    const core::Json* people = core::find_key(cfg_, "people");
    select_dot(people::_next_dot(people ? *people : core::Json::object()));
    name_->setFocus();
}

void AddPersonDialog::select_dot(const std::string& dot)
{
    selected_ = dot;
    for (QPushButton* button : dot_buttons_) {
        const bool selected = button->property("dot").toString().toStdString() == dot;
        button->setProperty("selected", selected);
        // Re-polishing makes the style sheet apply the changed "selected" property. Without it,
        // the highlight would stay on the old button.
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
}

void AddPersonDialog::on_save()
{
    // simplified() trims the ends and collapses inner whitespace, so "  Mary   Ann " becomes "Mary
    // Ann". The email is only trimmed.
    const QString name = name_->text().simplified();
    const QString email = email_->text().trimmed();
    if (name.isEmpty() || email.isEmpty()) {
        prompts_->show_information(this, tr("Missing details"), tr("Please enter a name and email."));
        return;
    }
    // Every routed e-mail to the person goes to this address: one that cannot be an address
    // would fail at every poll.
    if (!core::is_email_address(email.toStdString())) {
        prompts_->show_information(this, tr("Invalid email"),
                                   tr("\u201C%1\u201D is not an email address. Please enter the person's email "
                                      "address, such as name@example.com.")
                                       .arg(email));
        email_->setFocus();
        email_->selectAll();
        return;
    }
    // The shared inbox is copied on nearly every message: as a member it would take them all.
    const std::string inbox = core::to_lower(core::ConfigView(cfg_).shared_inbox());
    if (!inbox.empty() && core::to_lower(core::trim(email.toStdString())) == inbox) {
        prompts_->show_information(this, tr("Shared inbox"),
                                   tr("%1 is the shared inbox that Sorvanta routes. Please enter the person's own "
                                      "email address.")
                                       .arg(email));
        return;
    }
    const core::Json* people = core::find_key(cfg_, "people");
    // If no dot was picked, the next free dot is worked out again from the current config.
    const std::string dot =
        selected_.empty() ? people::_next_dot(people ? *people : core::Json::object()) : selected_;
    // If another person already uses the dot, the user is asked. Answering No returns here and
    // keeps the dialog open.
    if (const auto existing = people::_person_using_dot(cfg_, dot)) {
        if (!confirm_dot_in_use(*prompts_, this, *existing)) {
            return;
        }
    }
    const std::string name_text = name.toStdString();
    const std::string email_text = email.toStdString();
    // The change captures copies of the text and runs on the config that apply_and_refresh_ passes
    // in. A missing or non-object "people" is replaced with an empty object before the insert.
    const bool saved = apply_and_refresh_([name_text, email_text, dot](core::Json& cfg) {
        if (!cfg.contains("people") || !cfg["people"].is_object()) {
            cfg["people"] = core::Json::object();
        }
        core::Json& all = cfg["people"];
        // The id is made from the name and then made unique against the existing keys, so a second
        // "Mary Ann" gets an id that does not overwrite the first.
        const std::string id = people::_unique_person_id(people::_make_person_id(name_text), all);
        // A new person starts active, with automatic hours off and Monday-to-Friday work hours
        // between the default start and end.
        all[id] = core::Json{{"name", name_text},
                             {"email", email_text},
                             {"active", true},
                             {"availability", "active"},
                             {"dot", dot},
                             {"auto_hours_enabled", false},
                             {"work_hours",
                              core::Json{{"days", core::Json::array({"mon", "tue", "wed", "thu", "fri"})},
                                         {"start", people::DEFAULT_START},
                                         {"end", people::DEFAULT_END}}}};
    });
    // If the change was not saved, the dialog stays open with its fields intact.
    if (saved) {
        accept();
    }
}

} // namespace gui
