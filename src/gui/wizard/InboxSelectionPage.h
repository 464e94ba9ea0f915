#pragma once

#include "gui/wizard/WizardPage.h"

#include <QFrame>
#include <QLineEdit>

#include <string>
#include <vector>

namespace gui {

// One entry of the mailbox listing.
struct InboxEntry
{
    std::string title;
    std::string email;
    std::string subtitle;
};

// One inbox to choose: title, address and subtitle. Selected by a click, or by Space or
// Enter while it has the focus.
class InboxOptionCard final : public QFrame
{
    Q_OBJECT
    Q_PROPERTY(bool selected READ is_selected WRITE set_selected)
public:
    InboxOptionCard(const QString& title, const QString& email, const QString& subtitle, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(InboxOptionCard)

    QString email() const { return email_; }
    bool is_selected() const { return selected_; }
    void set_selected(bool on);

signals:
    void chosen(const QString& email);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString email_;
    bool selected_ = false;
};

// Step 4: the inbox Sorvanta will manage, from the signed-in user's own mailbox or typed.
class InboxSelectionPage final : public WizardPage
{
    Q_OBJECT
public:
    explicit InboxSelectionPage(WizardWindow* wizard);

    void on_enter() override;
    bool validate_page() override;

    const std::vector<InboxOptionCard*>& cards() const { return cards_; }
    QLineEdit* manual_edit() const { return manual_; }
    // The selected card's address; empty when none is selected.
    QString selected_email() const;

private:
    void _build_cards(const std::vector<InboxEntry>& entries);
    void _preselect(const QString& address);
    void _select(const QString& email);

    QVBoxLayout* cards_layout_ = nullptr;
    QLabel* no_cards_ = nullptr;
    std::vector<InboxOptionCard*> cards_;
    QLineEdit* manual_ = nullptr;
};

} // namespace gui
