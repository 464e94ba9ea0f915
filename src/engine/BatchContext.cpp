/*
 * Classifies an unconfirmed send by searching Sent Items for its copy: a failed lookup is reported
 * and gives Unknown, and a found copy gives Found; an absent copy gives OnItsWay within
 * SENT_COPY_GRACE_SECONDS of the attempt and Missing after that.
 */
#include "engine/BatchContext.h"

#include "engine/EngineOutput.h"

namespace engine {

SentItemsVerdict BatchContext::look_in_sent_items(const graph::SentCopy& copy, double attempted,
                                                  std::string_view what) const
{
    auto found = client.find_sent_message(token, mailbox, copy);
    if (!found) {
        say("⚠️ Could not check an unconfirmed " + std::string(what) + ": " + found.error().message);
        return SentItemsVerdict::Unknown;
    }
    if (*found) {
        return SentItemsVerdict::Found;
    }
    return static_cast<double>(now()) - attempted < SENT_COPY_GRACE_SECONDS ? SentItemsVerdict::OnItsWay
                                                                            : SentItemsVerdict::Missing;
}

} // namespace engine
