#include <thread>
#include <unistd.h>

#include "lifecycle.h"
#include "monitor.h"

// Arguments and environment are not read: there is nothing to configure.
int main()
{
    // Only so we hold no directory busy: where / cannot be entered, staying put is harmless.
    if (chdir("/") != 0) {
    }
    handover();  // told to end meanwhile, it ends at once: it has no notices to end yet
    holdEndingSignals();  // before the alarm thread starts, so that it holds them back too
    std::thread(send_notifs_empty).detach();
    battery();
}
