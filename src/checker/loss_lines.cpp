/*
 * Words a loss report in steps: the counts form a phrase, the uncounted part qualifies or replaces
 * it, and the device's departure adds a line of its own. A report with nothing set gives no lines.
 */
#include "loss_lines.h"

namespace {

std::string Counted(std::uint32_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::vector<std::string> LossLines(const MessageLoss& loss)
{
    std::vector<std::string> lines;
    std::string what;
    if (loss.messages != 0)
        what = Counted(loss.messages, "message", "messages");
    if (loss.sysexBytes != 0) {
        if (!what.empty())
            what += " and ";
        // With 1 message, 300 bytes and missed set, the line reads "-- at least 1 message and 300
        // system-exclusive bytes lost by this computer --".
        what += Counted(loss.sysexBytes, "system-exclusive byte", "system-exclusive bytes");
    }
    // Input the driver missed may have held more than it could count.
    if (!what.empty() && (loss.uncounted || loss.missed))
        what = "at least " + what;
    // Comes after the "at least" step, so that an uncounted loss alone reads plainly as
    // "messages".
    if (what.empty() && loss.uncounted)
        what = "messages";
    if (!what.empty())
        lines.push_back("-- " + what + " lost by this computer --");
    else if (loss.missed)
        lines.push_back("-- messages may have been lost by this computer --");
    if (loss.deviceGone)
        lines.push_back("-- the device has gone away: nothing more will arrive from it --");
    return lines;
}
