#include <thread>
#include <unistd.h>

#include "ending.h"
#include "handover.h"
#include "monitor.h"
#include "procfs.h"
#include "session.h"

// Arguments and environment are not read: there is nothing to configure.
int main()
{
    nameThisProcess();
    takeEndingSignals();
    // Only so we hold no directory busy: where / cannot be entered, staying put is harmless.
    if (chdir("/") != 0) {
    }
    followSession();
    requireBattery();
    handover();
    std::thread(send_notifs_empty).detach();
    battery();
}
