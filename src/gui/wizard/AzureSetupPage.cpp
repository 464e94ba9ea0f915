/*
 * Builds the wizard page where the user registers an app in Microsoft Entra and pastes its client
 * and tenant IDs. The constructor lays out two cards: numbered instructions with a button that
 * opens Entra through the wizard's browser opener, then two labelled ID fields. on_enter fills the
 * fields from the wizard's shared data. validate_page trims them, checks that both are present and
 * GUID-shaped, and only then writes them back. A rejected page therefore leaves the stored IDs as
 * they were.
 */
#include "gui/wizard/AzureSetupPage.h"

#include "core/WizardData.h"
#include "gui/wizard/WizardWindow.h"

#include <QUrl>

namespace gui {

namespace {

constexpr const char* ENTRA_URL = "https://entra.microsoft.com/";
// Shown only as placeholder text, which text() does not return, so a field the user never touched
// reads as empty and fails the emptiness check in validate_page.
constexpr const char* GUID_PLACEHOLDER = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

QString instructions()
{
    // Steps are separated by newlines in one plain string; the QLabel that shows it wraps long
    // steps and lets the user select and copy permission names.
    return QStringLiteral(
        "1. In Microsoft Entra, open App registrations.\n"
        "2. Click New registration.\n"
        "3. Name the application Sorvanta.\n"
        "4. Under Supported account types, choose Accounts in this organizational directory only (single "
        "tenant).\n"
        "5. Leave Redirect URI empty and click Register.\n"
        "6. On the Overview page, copy the Application (client) ID.\n"
        "7. On the same page, copy the Directory (tenant) ID.\n"
        "8. Open API permissions and click Add a permission.\n"
        "9. Choose Microsoft Graph, then Delegated permissions.\n"
        "10. Add User.Read.\n"
        "11. Add Mail.ReadWrite and Mail.ReadWrite.Shared.\n"
        "12. Add Mail.Send and Mail.Send.Shared.\n"
        "13. Add MailboxSettings.ReadWrite.\n"
        "14. Click Grant admin consent and confirm.\n"
        "15. Open Authentication and go to the Settings tab.\n"
        "16. Set Allow public client flows to Yes.\n"
        "17. Click Save.");
}

// The visible label doubles as the accessible name, so assistive tools announce the same words the
// user sees above the field.
QLineEdit* id_field(const QString& label, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(QString::fromLatin1(GUID_PLACEHOLDER));
    edit->setAccessibleName(label);
    return edit;
}

} // namespace

AzureSetupPage::AzureSetupPage(WizardWindow* wizard)
    : WizardPage(wizard, QStringLiteral("Connect Sorvanta to Azure"),
                 QStringLiteral("Follow these steps in Microsoft Entra, then paste the two IDs below."))
{
    QFrame* steps = WizardWindow::make_card(this);
    auto* steps_layout = card_layout(steps, 10);
    steps_layout->addWidget(section_label(QStringLiteral("Set up your Microsoft connection"), steps));
    auto* open = new QPushButton(QStringLiteral("Open Microsoft Entra"), steps);
    steps_layout->addWidget(open, 0, Qt::AlignLeft);
    // The result of open_url is ignored, so if no browser opens the page simply stays as it is and
    // the user can follow the written steps.
    connect(open, &QPushButton::clicked, this,
            [this] { this->wizard()->browser().open_url(QUrl(QString::fromLatin1(ENTRA_URL))); });
    auto* text = new QLabel(instructions(), steps);
    text->setWordWrap(true);
    // Selectable by mouse and keyboard so the permission names can be copied into the Entra search
    // boxes.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    steps_layout->addWidget(text);
    steps_layout->addWidget(muted_label(QStringLiteral("This only needs to be set up once for your organisation."), steps));
    body()->addWidget(steps);

    QFrame* ids = WizardWindow::make_card(this);
    auto* ids_layout = card_layout(ids, 12);
    ids_layout->addWidget(section_label(QStringLiteral("Paste the IDs from the Overview page"), ids));
    const QString client_label = QStringLiteral("Application (client) ID — paste here");
    auto* client_title = new QLabel(client_label, ids);
    ids_layout->addWidget(client_title);
    client_edit_ = id_field(client_label, ids);
    // The buddy link lets the label hand keyboard focus to its field.
    client_title->setBuddy(client_edit_);
    ids_layout->addWidget(client_edit_);
    ids_layout->addWidget(muted_label(QStringLiteral("Copy this from the Overview page → then paste it here."), ids));
    const QString tenant_label = QStringLiteral("Directory (tenant) ID — paste here");
    auto* tenant_title = new QLabel(tenant_label, ids);
    ids_layout->addWidget(tenant_title);
    tenant_edit_ = id_field(tenant_label, ids);
    tenant_title->setBuddy(tenant_edit_);
    ids_layout->addWidget(tenant_edit_);
    ids_layout->addWidget(muted_label(
        QStringLiteral("Copy this from the same page → then paste it here before clicking Next."), ids));
    ids_layout->addWidget(muted_label(QStringLiteral("If you choose a shared inbox later, the Microsoft user you sign "
                                                     "in with must already have access to it in Outlook."),
                                      ids));
    body()->addWidget(ids);
    finish_layout();
}

void AzureSetupPage::on_enter()
{
    // Refilled on every entry, so going Back and then Next again shows the IDs accepted earlier
    // and drops any edits that were never validated.
    client_edit_->setText(QString::fromStdString(wizard()->data().azure_client_id));
    tenant_edit_->setText(QString::fromStdString(wizard()->data().azure_tenant_id));
}

bool AzureSetupPage::validate_page()
{
    // Trimming happens before both the checks and the store, so an ID pasted with a trailing space
    // or newline is accepted and saved without it.
    const std::string client = client_edit_->text().trimmed().toStdString();
    const std::string tenant = tenant_edit_->text().trimmed().toStdString();
    Prompts& prompts = wizard()->prompts();
    // Checks run in a fixed order: a missing ID gives one combined warning, then the client ID is
    // checked before the tenant ID, so only the first problem found is reported.
    if (client.empty() || tenant.empty()) {
        prompts.show_warning(wizard(), QStringLiteral("Azure details required"),
                             QStringLiteral("Please enter both the Application (client) ID and Directory (tenant) ID."));
        return false;
    }
    if (!core::is_guid(client)) {
        prompts.show_warning(wizard(), QStringLiteral("Invalid Client ID"),
                             QStringLiteral("Application (client) ID must be a valid GUID."));
        return false;
    }
    if (!core::is_guid(tenant)) {
        prompts.show_warning(wizard(), QStringLiteral("Invalid Tenant ID"),
                             QStringLiteral("Directory (tenant) ID must be a valid GUID."));
        return false;
    }
    // Reached only after all three checks pass; this is the single place the page changes the
    // wizard's data.
    wizard()->data().azure_client_id = client;
    wizard()->data().azure_tenant_id = tenant;
    return true;
}

} // namespace gui
