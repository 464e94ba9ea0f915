#pragma once

#include "core/WizardData.h"
#include "gui/Prompts.h"
#include "gui/wizard/DesktopServices.h"

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>
#include <string>

namespace gui {

class WizardPage;
class MicrosoftLoginPage;
class FinishPage;

// What the wizard talks to besides Microsoft: message boxes, the browser and the hand-over.
struct WizardServices
{
    std::shared_ptr<Prompts> prompts;
    std::shared_ptr<BrowserOpener> browser;
    std::shared_ptr<Launcher> launcher;
};

// The first-run setup: seven pages in a fixed order, the user moving forward only from a
// valid page; "Finish" writes the first config.json (in test mode), checks the mailbox and
// starts the control panel. Requests run off the GUI thread; closing the window drops them.
class WizardWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit WizardWindow(WizardServices services, QWidget* parent = nullptr);
    ~WizardWindow() override;
    Q_DISABLE_COPY_MOVE(WizardWindow)

    static QFrame* make_card(QWidget* parent = nullptr);
    static QString style_sheet();

    core::WizardData& data() { return data_; }
    const std::string& access_token() const { return access_token_; }
    void set_access_token(std::string token) { access_token_ = std::move(token); }

    Prompts& prompts() { return *services_.prompts; }
    BrowserOpener& browser() { return *services_.browser; }

    void update_nav();
    // Puts the keyboard on the current page's first field or button, else on Next or Finish.
    void focus_page_start();
    void go_back();
    void go_next();
    void finish();

    int current_index() const;
    int page_count() const { return static_cast<int>(pages_.size()); }
    WizardPage* page(int index) const { return pages_.value(index); }
    WizardPage* current_page() const { return page(current_index()); }
    QPushButton* back_button() const { return back_btn_; }
    QPushButton* next_button() const { return next_btn_; }
    QPushButton* finish_button() const { return finish_btn_; }
    QLabel* step_label() const { return step_label_; }

signals:
    // The wizard wrote the configuration, checked the mailbox and handed over.
    void setup_completed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void _show_page(int index);
    void _setup_failed(const QString& message);
    void _complete();
    void _back_to_sign_in();

    WizardServices services_;
    core::WizardData data_;
    std::string access_token_;
    QStackedWidget* shell_ = nullptr;
    QList<WizardPage*> pages_;
    MicrosoftLoginPage* login_page_ = nullptr;
    FinishPage* finish_page_ = nullptr;
    QLabel* step_label_ = nullptr;
    QPushButton* back_btn_ = nullptr;
    QPushButton* next_btn_ = nullptr;
    QPushButton* finish_btn_ = nullptr;
    bool finishing_ = false;
};

} // namespace gui
