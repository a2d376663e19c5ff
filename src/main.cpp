#include <thread>
#include <unistd.h>

#include "monitor.h"

// Arguments and environment are not read: there is nothing to configure.
int main()
{
    (void)chdir("/");  // only so we hold no directory busy; failing to is harmless
    std::thread(send_notifs_empty).detach();
    battery();
}
