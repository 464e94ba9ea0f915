#pragma once

#include "gui/wizard/BackgroundTask.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

namespace gui {

class WizardWindow;

// One page of the setup wizard: a title, a subtitle and a column of cards. Pages run their
// requests through run(); while one runs the page shows a busy line and counts as busy.
class WizardPage : public QWidget
{
    Q_OBJECT
public:
    WizardPage(WizardWindow* wizard, const QString& title, const QString& subtitle);
    Q_DISABLE_COPY_MOVE(WizardPage)

    QString title() const { return title_; }
    QString subtitle() const { return subtitle_; }

    // Each time the page becomes current (also when going back).
    virtual void on_enter() {}
    // Before leaving the page forward; shows its own warning when it returns false.
    virtual bool validate_page() { return true; }

    bool is_busy() const { return !running_.empty(); }
    // Drops every request of the page (their results are ignored) and hides the busy line.
    void abandon();

    QLabel* busy_label() const { return busy_label_; }
    QPushButton* busy_cancel_button() const { return busy_cancel_; }

    void show_busy(const QString& text, bool cancellable = false);

    // Runs work off the GUI thread; done runs on it unless the page abandoned the request.
    template <class R>
    void run(std::function<R(const std::atomic<bool>&)> work, std::function<void(R)> done)
    {
        auto holder = std::make_shared<StopFlag>();
        *holder = run_in_background<R>(this, std::move(work), [this, holder, done = std::move(done)](R result) {
            forget(*holder);
            done(std::move(result));
        });
        running_.push_back(*holder);
        emit busy_changed();
    }

signals:
    void busy_changed();

protected:
    WizardWindow* wizard() const { return wizard_; }
    QVBoxLayout* body() const { return body_; }

    static QLabel* section_label(const QString& text, QWidget* parent);
    static QLabel* muted_label(const QString& text, QWidget* parent);
    // A card with a vertical layout of the given spacing (margins as the style gives).
    static QVBoxLayout* card_layout(QFrame* card, int spacing);

    // Ends the page's layout: the busy line, then the bottom stretch.
    void finish_layout();

    // The busy line's "Cancel": abandons by default.
    virtual void on_cancel_busy() { abandon(); }

private:
    void forget(const StopFlag& flag);
    void _end_busy();

    WizardWindow* wizard_;
    QString title_;
    QString subtitle_;
    QVBoxLayout* body_ = nullptr;
    QWidget* busy_row_ = nullptr;
    QLabel* busy_label_ = nullptr;
    QPushButton* busy_cancel_ = nullptr;
    std::vector<StopFlag> running_;
};

} // namespace gui
