/*
 * Implements the self-pipe: the signal handler only writes the signal number as one byte to a
 * pipe, and a socket notifier on the read end calls the callback from the event loop for each byte
 * read.
 */
#include "gui/QuitSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace gui {

namespace {

int pipe_fds[2] = {-1, -1};
constexpr std::array<int, 3> SIGNALS = {SIGTERM, SIGINT, SIGHUP};
struct sigaction previous[SIGNALS.size()];

void on_posix_signal(int signal)
{
    // write() may change errno, and the interrupted code must see its own value again.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto n = ::write(pipe_fds[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent)
    , on_signal_(std::move(on_signal))
{
    // Without a pipe no notifier or handlers are set up, and the destructor then does nothing.
    if (::pipe(pipe_fds) != 0) {
        return;
    }
    for (int fd : pipe_fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        // Reads until the non-blocking pipe is empty, so signals arriving together each reach the
        // callback once.
        while (::read(pipe_fds[0], &byte, 1) == 1) {
            if (on_signal_) {
                on_signal_(byte);
            }
        }
    });
    struct sigaction action = {};
    action.sa_handler = on_posix_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        ::sigaction(SIGNALS[i], &action, &previous[i]);
    }
}

QuitSignals::~QuitSignals()
{
    if (!notifier_) {
        return;
    }
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
        ::sigaction(SIGNALS[i], &previous[i], nullptr);
    }
    delete notifier_;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
}

} // namespace gui
