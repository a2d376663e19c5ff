#include "notifications.h"

#include <cstdlib>

std::string commandLine(const NoticeText& text, std::string_view level)
{
    std::string command;
    command.reserve(text.prefix.size() + level.size() + text.suffix.size());
    command.append(text.prefix).append(level).append(text.suffix);
    return command;
}

std::string commandLine(const NoticeText& text, int32_t level)
{
    return commandLine(text, std::to_string(level));
}

void runCommand(const std::string& command)
{
    // A lost notice is not worth stopping for: nothing to report it to.
    (void)std::system(command.c_str());
}

void send_notifs_charge(const int32_t& level, int32_t mode)
{
    runCommand(commandLine(mode == 1 ? chargingText : dischargingText, level));
}

void send_notifs_warn(const int32_t& level)
{
    runCommand(commandLine(warningText, level));
}

void send_notifs_full()
{
    runCommand(std::string(fullCommand));
}
