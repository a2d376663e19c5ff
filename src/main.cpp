#include <thread>
#include <unistd.h>

#include "lifecycle.h"
#include "monitor.h"

// Arguments and environment are not read: there is nothing to configure.
int main()
{
    (void)chdir("/");  // only so we hold no directory busy; failing to is harmless
    handover();
    std::thread(send_notifs_empty).detach();
    battery();
}
