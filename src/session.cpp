#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <systemd/sd-login.h>
#include <thread>
#include <unistd.h>

#include "ending.h"

namespace {

struct Free {
    void operator()(char* text) const { std::free(text); }
};
using Text = std::unique_ptr<char, Free>;

struct Unref {
    void operator()(sd_login_monitor* monitor) const { (void)sd_login_monitor_unref(monitor); }
};
using Monitor = std::unique_ptr<sd_login_monitor, Unref>;

// Ours, else the user's primary one; none where logind knows neither.
Text sessionToFollow()
{
    char* id = nullptr;
    if (sd_pid_get_session(0, &id) >= 0 || sd_uid_get_display(getuid(), &id) >= 0)
        return Text(id);
    return nullptr;
}

enum class State { Lives, Over, Unknown };

State stateOf(const char* session)
{
    char* text = nullptr;
    const int got = sd_session_get_state(session, &text);
    Text state(text);
    if (got == -ENXIO)
        return State::Over;  // logind has let it go
    if (got < 0)
        return State::Unknown;
    return std::strcmp(state.get(), "closing") == 0 ? State::Over : State::Lives;
}

[[noreturn]] void watch(Monitor monitor, const std::string& session)
{
    (void)pthread_setname_np(pthread_self(), "vornel-session");
    pollfd changes{sd_login_monitor_get_fd(monitor.get()), static_cast<short>(sd_login_monitor_get_events(monitor.get())),
                   0};
    for (;;) {
        (void)poll(&changes, 1, -1);  // woken by a change to any session, which is rare
        (void)sd_login_monitor_flush(monitor.get());
        if (stateOf(session.c_str()) == State::Over)
            exitVornel(0);
    }
}

}  // namespace

void followSession()
{
    Text session = sessionToFollow();
    if (!session)
        return;
    // Watched before the first look, so that no change in between is missed.
    sd_login_monitor* opened = nullptr;
    if (sd_login_monitor_new("session", &opened) < 0)
        return;
    Monitor monitor(opened);
    if (sd_login_monitor_get_fd(monitor.get()) < 0)
        return;
    switch (stateOf(session.get())) {
    case State::Over: exitVornel(0);
    case State::Unknown: return;  // nothing we could tell its end by
    case State::Lives: break;
    }
    std::thread(watch, std::move(monitor), std::string(session.get())).detach();
}
